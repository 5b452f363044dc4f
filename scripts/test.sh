#!/usr/bin/env bash
# Installs the dependencies, builds the AddressSanitizer + UndefinedBehaviorSanitizer test build and
# runs the whole suite inside a network namespace of its own, so no test can send a packet off this
# machine (multicast included), and a PID namespace of its own: a process that a test started and
# left running fails the run, named with its command line, and ends with the namespace. Needs root,
# for the packages and the namespaces; root and the namespaces are checked before anything is
# installed or built.
#
#   scripts/test.sh [--tsan] [LABEL...]
#     --tsan     builds and runs the ThreadSanitizer variant (build/test-tsan) instead of build/test-asan
#     LABEL      runs only the tests carrying a matching ctest label (a regular expression, as ctest's
#                -L takes it; with several, a test must match each), e.g. `scripts/test.sh examples`;
#                `ctest --test-dir build/test-asan --print-labels` lists them
# SONVEK_BUILD_JOBS=N bounds the build's parallel jobs (every core by default).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/test.sh [--tsan] [LABEL...]   (SONVEK_BUILD_JOBS=N bounds the build's jobs)"; }

mode=asan
labels=()
for a in "$@"; do
  case "$a" in
    --tsan) mode=tsan ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "scripts/test.sh: unknown option '$a'" >&2; usage >&2; exit 2 ;;
    *) labels+=(-L "$a") ;;
  esac
done

if [ "$(id -u)" -ne 0 ] || ! unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  echo "scripts/test.sh: the suite runs only inside network and PID namespaces of its own; run it as root" >&2
  exit 1
fi

# SONVEK_PHASE_LOG names a file that gets "<phase> <epoch seconds> <CPU seconds>" as each phase
# begins, the CPU being that of every process this script has run so far (scripts/ci-time.sh reads it).
phase() {
  if [ -n "${SONVEK_PHASE_LOG:-}" ]; then
    local cpu
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($16 + $17) / hz }' "/proc/$$/stat")
    echo "$1 $(date +%s.%N) $cpu" >> "$SONVEK_PHASE_LOG"
  fi
}

bash scripts/install-deps.sh

build="build/test-$mode"
# Most long tests wait on real time (a minute of speech, timers, peers' retries) far more than they
# compute: twice as many tests as cores keeps the cores busy without starving the ones that compute.
# (Three per core saturated a 2-core run and doubled the tests' CPU: the waits that poll ran longer.)
test_jobs=$(($(nproc) * 2))
phase configure
# No test runs a benchmark, and scripts/bench.sh builds them in a release tree of their own: here they
# were a twentieth of a two-core run's build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONVEK_SANITIZE="$mode" -DSONVEK_BUILD_BENCH=OFF
phase build
cmake --build "$build" -j "${SONVEK_BUILD_JOBS:-$(nproc)}"
phase test

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# The suite's shell is the PID namespace's first process: it reaps what tests orphan, and when it
# exits the kernel ends whatever is left. Test processes are numbered from 1 there, so names made of
# a pid (namespaces under /run/netns, semaphores in /dev/shm) could meet another run's: both get
# directories of this run's own.
exec unshare --net --pid --fork --mount-proc bash -c '
  set -e
  mkdir -p /run/netns
  mount -t tmpfs -o mode=0755 sonvek-test-netns /run/netns
  mount -t tmpfs -o mode=1777 sonvek-test-shm /dev/shm
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  set +e
  rc=0
  ctest --test-dir "$0" --output-on-failure -j "$1" --timeout 600 "${@:2}" || rc=$?

  # Every process but this shell (and the subshell that looks) that still runs; one that is just
  # ending gets a few seconds.
  left() {
    local d s
    for d in /proc/[1-9]*; do
      [ "${d#/proc/}" = $$ ] || [ "${d#/proc/}" = "$BASHPID" ] && continue
      { read -r s <"$d/stat"; } 2>/dev/null || continue
      s=${s##*) }
      [ "${s%% *}" = Z ] && continue
      echo "  ${d#/proc/} $(tr "\0" " " <"$d/cmdline" 2>/dev/null)"
    done
  }
  for _ in $(seq 1 50); do
    leftovers=$(left)
    [ -z "$leftovers" ] && break
    sleep 0.2
  done
  if [ -n "$leftovers" ]; then
    echo "scripts/test.sh: the suite left processes running (pid, command line):"
    echo "$leftovers"
    echo "scripts/test.sh: FAILED: $(echo "$leftovers" | wc -l) processes outlived the tests that started them"
    [ "$rc" -ne 0 ] || rc=1
  else
    echo "scripts/test.sh: no process outlived the suite"
  fi
  exit "$rc"
' "$build" "$test_jobs" "${labels[@]}"
