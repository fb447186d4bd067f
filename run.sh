#!/usr/bin/env bash
# Builds when needed, lays out the demo program folder in runtime/ (untracked) and runs
# the server there in the foreground. Without DINERVA_POS (host:port of a real POS
# server) the POS simulator serves the demo restaurant on loopback; the card and older-POS
# simulators start when the settings point them at loopback. "./run.sh older-pos" runs the
# older POS generation's variant (demo/older-pos/). Ctrl-C stops them all.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

rt=runtime
mkdir -p "$rt"
cp -r demo/. "$rt"/
rm -rf "$rt/older-pos"
# "./run.sh older-pos": the older POS generation's variant of the demo settings.
if [[ "${1:-}" == "older-pos" ]]; then
  cp -r demo/older-pos/. "$rt"/
fi

sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# ini_get SECTION KEY: the value in the runtime settings (sections and keys in any case).
ini_get() {
  awk -v s="$1" -v k="$2" '
    /^[ \t]*\[/ { sec = tolower($0); gsub(/[][ \t\r]/, "", sec); next }
    sec == tolower(s) {
      i = index($0, "="); if (i == 0) next
      key = substr($0, 1, i - 1); gsub(/[ \t]/, "", key)
      if (tolower(key) == tolower(k)) { v = substr($0, i + 1); gsub(/\r/, "", v); print v; exit }
    }' "$rt/Dinerva.ini"
}
is_loopback() { [[ "$1" == 127.* ]]; }

if [[ -z "${DINERVA_POS:-}" && -x build/tools/possim/dinerva-possim ]]; then
  build/tools/possim/dinerva-possim --data demo/restaurant --listen 127.0.0.1:2233 --ini "$rt/Dinerva.ini" &
  sim_pids+=($!)
  echo "run.sh: POS simulator on 127.0.0.1:2233 (pid $!)"
elif [[ -n "${DINERVA_POS:-}" ]]; then
  sed -i "s/^ServAddr=.*/ServAddr=${DINERVA_POS}/I" "$rt/Dinerva.ini"
fi

# The loyalty card server simulator, when the card settings point at loopback.
card_ip=$(ini_get Bonra BonraServIP)
card_port=$(ini_get Bonra BonraServPort)
if [[ -n "$card_ip" && -n "$card_port" ]] && is_loopback "$card_ip"; then
  build/tools/cardsim/dinerva-cardsim --listen "$card_ip:$card_port" \
    --term-type "$(ini_get Bonra BonraTermType)" &
  sim_pids+=($!)
  echo "run.sh: card server simulator on $card_ip:$card_port (pid $!)"
fi

# The older generation's message server simulator, when its settings point at loopback.
dorn_ip=$(ini_get VELK6 DORN_IP)
dorn_port=$(ini_get VELK6 DORN_PORT)
if [[ -n "$dorn_ip" && -n "$dorn_port" && "$dorn_port" != 0 ]] && is_loopback "$dorn_ip"; then
  build/tools/dornsim/dinerva-dornsim --listen "$dorn_ip:$dorn_port" &
  sim_pids+=($!)
  echo "run.sh: older POS message server simulator on $dorn_ip:$dorn_port (pid $!)"
fi

# The two ODBC databases on SQLite files in the runtime folder, through a configuration of
# this folder alone (nothing is written to the machine's own ODBC configuration). The
# messages database keeps what the server stored in earlier runs; the poster is laid anew.
sqlite_driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so 2>/dev/null | head -1 || true)
mkdir -p "$rt/odbc"
printf '[DinervaSQLite]\nDriver=%s\n' "$sqlite_driver" >"$rt/odbc/odbcinst.ini"
{
  printf '[DinervaMsgs]\nDriver=DinervaSQLite\nDatabase=%s\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode=WAL\n' "$PWD/$rt/msgs.db"
  printf '[DinervaPoster_FB]\nDriver=DinervaSQLite\nDatabase=%s\nTimeout=5000\n' "$PWD/$rt/poster.db"
} >"$rt/odbc/odbc.ini"
export ODBCSYSINI="$PWD/$rt/odbc" ODBCINI="$PWD/$rt/odbc/odbc.ini"
if [[ ! -f "$rt/msgs.db" ]]; then
  sqlite3 "$rt/msgs.db" <demo/messages.sql
fi
rm -f "$rt/poster.db"
{ cat demo/poster/schema.sql; iconv -f UTF-8 -t WINDOWS-1251 demo/poster/demo.sql; } | sqlite3 "$rt/poster.db"
rm -rf "$rt/poster" "$rt/messages.sql"

echo "run.sh: server in $rt (log: $rt/Serv.log); Ctrl-C stops it"
log_size=$(stat -c %s "$rt/Serv.log" 2>/dev/null || echo 0)
build/src/app/dinerva --dir "$rt" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true' INT TERM
# The status page's address, as this run logs it (StatusPort, StatusAddr in Dinerva.ini).
page=""
for _ in $(seq 1 50); do
  page=$(tail -c +"$((log_size + 1))" "$rt/Serv.log" 2>/dev/null | tr -d '\r' |
    grep -a -o 'StatusPage: .*' | tail -1 || true)
  [[ -n "$page" ]] && break
  sleep 0.2
done
case "$page" in
  "StatusPage: START. "*) echo "run.sh: status page at ${page#StatusPage: START. }" ;;
  "") echo "run.sh: the status page did not report in time; see $rt/Serv.log" ;;
  *) echo "run.sh: ${page}" ;;
esac
wait "$server_pid" || true
wait "$server_pid" 2>/dev/null || true
