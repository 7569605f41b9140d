#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for SECONDS (default 60) on its corpus: the seeds
# under tests/fuzz/corpus/<target>, grown in build-fuzz/corpus/<target>.
# Prints one line per target: executions, executions per second, corpus
# size, crashes. Exits 1 if any target crashed (the crashing input is left in
# build-fuzz/crashes/) or ended with any other non-zero status: a target that
# did not run (a missing binary, a dictionary libFuzzer rejects) fails too.
# ORVANE_FUZZ_JOBS runs that many targets at once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${ORVANE_FUZZ_JOBS:-1}
bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz >/dev/null
mkdir -p build-fuzz/crashes build-fuzz/logs

# One target per tests/fuzz/fuzz_<name>.cpp, as tests/fuzz/CMakeLists.txt builds them.
mapfile -t targets < <(find tests/fuzz -maxdepth 1 -name 'fuzz_*.cpp' | sed 's|.*/fuzz_||; s|\.cpp$||' | sort)
declare -A dict=([cli]=cli.dict [os_release]=os_release.dict [yaml]=yaml.dict [json_read]=json.dict)

run_one() {
  local t=$1 work=build-fuzz/corpus/$1
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="build-fuzz/crashes/$t-")
  [ -n "${dict[$t]:-}" ] && args+=(-dict="tests/fuzz/${dict[$t]}")
  local status=0
  build-fuzz/tests/fuzz/fuzz_"$t" "${args[@]}" "$work" >"build-fuzz/logs/$t.log" 2>&1 || status=$?
  local execs rate corpus crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "build-fuzz/logs/$t.log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  crashes=$(find build-fuzz/crashes -name "$t-*" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    echo "$status" > "build-fuzz/failed/$t"
    [ "$crashes" -eq 0 ] && crashes=1
  fi
  printf '%-11s executions %11s  exec/s %7s  corpus %6s  crashes %s\n' \
    "$t" "${execs:-0}" "${rate:-0}" "$corpus" "$crashes"
}

rm -rf build-fuzz/crashes/* build-fuzz/failed
mkdir -p build-fuzz/failed
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
if [ -n "$(find build-fuzz/crashes -type f)" ]; then
  echo "fuzz: crashes in build-fuzz/crashes; logs in build-fuzz/logs" >&2
  exit 1
fi
if [ -n "$(find build-fuzz/failed -type f)" ]; then
  for f in build-fuzz/failed/*; do
    echo "fuzz: $(basename "$f") ended with status $(cat "$f"); see build-fuzz/logs/$(basename "$f").log" >&2
  done
  exit 1
fi
