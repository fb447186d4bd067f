#!/usr/bin/env bash
# Runs the benchmark programs of a Release build and prints one table: work, anchor, ours,
# ratio, goal, met. Each program checks its own output; the script exits 1 when one of
# them fails (its row then reads FAILED), 0 otherwise, whether goals are met or not.
# Every ratio is "above 1: ours is better" (anchor / ours for times, ours / anchor for
# rates, each row saying what it divides); "met" is yes or NO where a goal is judged on
# evidence, and "—" where the row only shows a figure.
#
#   bench/run_all.sh [build dir, default build-rel]
# Environment: BENCH_ROUNDS (default 5) rounds per figure, for every program (the side
# exchanges take 1000 samples each instead, as their row says).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-rel}
rounds=${BENCH_ROUNDS:-5}

rows=$(mktemp)
log=$(mktemp)
trap 'rm -f "$rows" "$log"' EXIT

status=0
run() {
  local name=$1
  shift
  local exe="$build/bench/bench_$name"
  if [[ ! -x "$exe" ]]; then
    echo "ROW|bench_$name: not built|||||NO" >>"$rows"
    status=1
    return
  fi
  echo "running bench_$name $*" >&2
  local code=0
  "$exe" "$@" >"$log" 2>&1 || code=$?
  grep '^ROW|' "$log" >>"$rows"
  if ((code != 0)); then
    status=1
    sed -n 's/^BENCHMARK FAILED: /  /p' "$log" >&2
    # A program that failed without saying so still shows a FAILED row.
    grep -q '^ROW|FAILED' "$log" ||
      echo "ROW|FAILED: bench_$name ended with status $code|||||FAILED" >>"$rows"
  fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run velk7_codecs "$rounds"
run xml_parse 20000 "$rounds"
run menu_convert --rounds "$rounds" 20000 100000
run menu_archive 8 "$rounds"
run status_page --rounds "$rounds"
run tablet_abuse --rounds "$rounds"
run tablet_load --rounds "$rounds"
run shutdown --rounds "$rounds"
run open_files --rounds "$rounds"
run message_db 3000 "$rounds"
run image_sync 10000 "$rounds"
run side_exchanges
run orders --rounds "$rounds"
# The restaurant evening: 200 tablets for 10 minutes with every fault; its picture is kept
# beside the build.
run evening --picture "$build/evening.png"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "Benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average" \
  "$load_before at the start and $load_after at the end; median of $rounds rounds ±spread"
{
  echo "work|anchor|ours|ratio|goal|met"
  echo "----|------|----|-----|----|---"
  sed 's/^ROW|//' "$rows"
} | column -t -s '|' -o ' | '
exit $status
