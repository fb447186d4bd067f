#!/usr/bin/env bash
# Builds when needed, lays out the demo program folder in runtime/ (untracked) and runs
# the server there in the foreground. Without DINERVA_POS (host:port of a real POS
# server) the POS simulator serves the demo restaurant on loopback. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

rt=runtime
mkdir -p "$rt"
cp -r demo/. "$rt"/

sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [[ -z "${DINERVA_POS:-}" && -x build/tools/possim/dinerva-possim ]]; then
  build/tools/possim/dinerva-possim --data demo/restaurant --listen 127.0.0.1:2233 --ini "$rt/Dinerva.ini" &
  sim_pid=$!
  echo "run.sh: POS simulator on 127.0.0.1:2233 (pid $sim_pid)"
elif [[ -n "${DINERVA_POS:-}" ]]; then
  sed -i "s/^ServAddr=.*/ServAddr=${DINERVA_POS}/I" "$rt/Dinerva.ini"
fi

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
