#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (build/fuzz) and runs them.
#
#   scripts/fuzz.sh [--runs N] [-j N] [TARGET[,TARGET...]|all] [SECONDS] [-- libFuzzer flags...]
#   scripts/fuzz.sh --list
#
# Each target runs for SECONDS (default 60) or, with --runs, until N executions (then SECONDS is a
# limit only when given). -j runs that many targets at once. New inputs go to a scratch corpus
# outside the tree, $SONVEK_FUZZ_DIR/<target>/corpus (default /tmp/sonvek-fuzz), which later runs
# continue from; the seed corpus fuzz/corpus/<target>/ is only read. Reproducers of crashes, leaks,
# time-outs and out-of-memory are kept in $SONVEK_FUZZ_DIR/<target>/artifacts/; fix the fault and
# add the reproducer to fuzz/corpus/<target>/ so the test suite replays it. The output of each run
# is in $SONVEK_FUZZ_DIR/<target>/fuzz.log. Ends non-zero when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=""
seconds=""
parallel=1
target=all
list=0
extra=()
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --runs=*) runs="${1#--runs=}"; shift ;;
    -j) parallel="$2"; shift 2 ;;
    -j*) parallel="${1#-j}"; shift ;;
    --list) list=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -ge 1 ] && target="${positional[0]}"
[ ${#positional[@]} -ge 2 ] && seconds="${positional[1]}"
[ ${#positional[@]} -le 2 ] || { echo "scripts/fuzz.sh: too many arguments (see --help)" >&2; exit 2; }
if [ -z "$seconds" ]; then
  if [ -n "$runs" ]; then seconds=0; else seconds=60; fi
fi

bash scripts/install-deps.sh

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DSONVEK_SANITIZE=fuzz -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF >/dev/null
mapfile -t all_targets < <(grep -v '^$' "$build/fuzz-targets.txt")

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${all_targets[@]}"
  exit 0
fi

if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
else
  IFS=, read -r -a targets <<<"$target"
  for i in "${!targets[@]}"; do
    targets[$i]="${targets[$i]#fuzz_}"
    if ! grep -qx -- "${targets[$i]}" <<<"$(printf '%s\n' "${all_targets[@]}")"; then
      echo "scripts/fuzz.sh: no fuzz target '${targets[$i]}'; targets: ${all_targets[*]}" >&2
      exit 2
    fi
  done
fi

cmake --build "$build" -j "${SONVEK_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

work="${SONVEK_FUZZ_DIR:-/tmp/sonvek-fuzz}"
# A quarantine far larger than what one execution frees still catches every use after free within
# an execution; the default (256 MB) would spend most of the time recycling it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
               -artifact_prefix="$dir/artifacts/")
  [ -n "$runs" ] && flags+=(-runs="$runs")
  local rc=0
  "$build/fuzz/fuzz_$t" "${flags[@]}" "${extra[@]}" "$dir/corpus" "fuzz/corpus/$t" >"$dir/fuzz.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

echo "fuzzing ${targets[*]} (${runs:+$runs runs, }${seconds}s limit per target; work in $work)"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
printf '\n%-24s %14s %10s  %s\n' TARGET EXECUTIONS SECONDS RESULT
for t in "${targets[@]}"; do
  dir="$work/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | tail -1 | grep -o '[0-9]*$' || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$dir/fuzz.log" | tail -1 | awk '{print $5}' || true)
  rc=$(cat "$dir/rc")
  if [ "$rc" -eq 0 ]; then
    result=clean
  else
    failed=1
    found=$(grep -o "Test unit written to .*" "$dir/fuzz.log" | tail -1 | sed 's/Test unit written to //' || true)
    result="FAULT (exit $rc): ${found:-see $dir/fuzz.log}"
  fi
  printf '%-24s %14s %10s  %s\n' "$t" "${execs:-?}" "${secs:--}" "$result"
done
exit "$failed"
