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
build/src/app/dinerva --dir "$rt" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true' INT TERM
wait "$server_pid" || true
wait "$server_pid" 2>/dev/null || true
