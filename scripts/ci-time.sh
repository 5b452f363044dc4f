#!/usr/bin/env bash
# Times the README's test command (what .ci/run runs) on a fresh clone of HEAD, pinned to N cores
# (default 2), as a small CI machine would run it: no compiler cache, no build tree to reuse. Prints
# the wall time of each phase (dependencies, configure, build, test), the ten slowest compile steps
# and the ten slowest tests. Needs root, as the test command does.
#   scripts/ci-time.sh [N] [--keep]      N cores (the first N the kernel lists), --keep keeps the clone
set -uo pipefail
cd "$(dirname "$0")/.."

cores=2
keep=0
for a in "$@"; do
  case "$a" in
    --keep) keep=1 ;;
    ''|*[!0-9]*) echo "usage: scripts/ci-time.sh [N] [--keep]" >&2; exit 2 ;;
    *) cores="$a" ;;
  esac
done
online=$(taskset -cp $$ | sed 's/.*: //')
cpus=$(python3 - "$online" "$cores" <<'PY'
import sys
ids = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    ids += range(int(a), int(b or a) + 1)
n = int(sys.argv[2])
if n < 1 or n > len(ids):
    sys.exit("asked for %d cores, %d available" % (n, len(ids)))
print(','.join(str(i) for i in ids[:n]))
PY
) || exit 2

work=$(mktemp -d /tmp/ci-time.XXXXXX)
git clone -q . "$work/src"
# A compiler cache or launcher from the caller's environment would make the figures meaningless.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_LINKER_LAUNCHER CMAKE_CXX_LINKER_LAUNCHER
unset SONVEK_BUILD_JOBS
export SONVEK_PHASE_LOG="$work/phases"
echo "ci-time: $(git rev-parse --short HEAD) on cores $cpus, load $(cut -d' ' -f1-3 /proc/loadavg), clone in $work"

t0=$(date +%s.%N)
echo "start $t0" > "$SONVEK_PHASE_LOG"
(cd "$work/src" && CI=true taskset -c "$cpus" bash .ci/run) > "$work/run.log" 2>&1
rc=$?
t1=$(date +%s.%N)
echo "end $t1" >> "$SONVEK_PHASE_LOG"

python3 - "$work" "$rc" <<'PY'
import os, sys
work, rc = sys.argv[1], int(sys.argv[2])
marks = []
for line in open(os.path.join(work, "phases")):
    name, t = line.split()
    marks.append((name, float(t)))
print("phase times (wall):")
for (name, t), (_, t_next) in zip(marks, marks[1:]):
    print("  %-12s %7.1f s" % (name if name != "start" else "deps", t_next - t))
print("  %-12s %7.1f s  (%.1f min)" % ("total", marks[-1][1] - marks[0][1], (marks[-1][1] - marks[0][1]) / 60))

build = os.path.join(work, "src", "build", "test-asan")
log = os.path.join(build, ".ninja_log")
if os.path.exists(log):
    steps = {}
    for line in open(log):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if len(f) >= 4:
            steps[f[3]] = int(f[1]) - int(f[0])
    total = sum(steps.values())
    print("build steps: %d, %.1f min of step time" % (len(steps), total / 60000.0))
    print("ten slowest build steps:")
    for out, ms in sorted(steps.items(), key=lambda kv: -kv[1])[:10]:
        print("  %6.1f s  %s" % (ms / 1000.0, out))
cost = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
if os.path.exists(cost):
    rows = []
    for line in open(cost):
        f = line.split()
        if len(f) == 3:
            try:
                rows.append((float(f[2]), f[0]))
            except ValueError:
                pass
    print("tests: %d, %.1f min of test time" % (len(rows), sum(r[0] for r in rows) / 60))
    print("ten slowest tests:")
    for secs, name in sorted(rows, reverse=True)[:10]:
        print("  %6.1f s  %s" % (secs, name))
print("result: %s (exit %d)" % ("passed" if rc == 0 else "FAILED", rc))
PY
tail -n 5 "$work/run.log" | sed 's/^/  | /'
if [ "$keep" -eq 0 ] && [ "$rc" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work (run.log holds the whole output)"; fi
exit "$rc"
