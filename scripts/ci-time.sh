#!/usr/bin/env bash
# Times the README's test command (what .ci/run runs) on a fresh clone of HEAD, pinned to N cores
# (default 2), as a small CI machine would run it: no compiler cache, no build tree to reuse, and the
# environment of a fresh root shell (the caller's PATH, compiler launchers, library paths and the like
# are left behind). Prints the wall and CPU time of each phase (dependencies, configure, build, test),
# the compile time by kind of source, the ten slowest build steps, the ten slowest tests, the
# warnings of the build and the machine's load before and after. Needs root, as the test command does.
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
phases="$work/phases"
echo "ci-time: $(git rev-parse --short HEAD) on cores $cpus, load $(cut -d' ' -f1-3 /proc/loadavg), clone in $work"

# The CPU of every process this script has run and waited for so far.
cpu_so_far() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($16 + $17) / hz }' "/proc/$$/stat"; }
cpu0=$(cpu_so_far)
t0=$(date +%s.%N)
echo "start $t0 0" > "$phases"
# A fresh root shell of a CI machine: its PATH and nothing of the caller's (a compiler cache or
# launcher, a python3 shim, LIBRARY_PATH would all change what is measured).
(cd "$work/src" && exec env -i HOME="$HOME" USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  CI=true SONVEK_PHASE_LOG="$phases" taskset -c "$cpus" bash .ci/run) > "$work/run.log" 2>&1
rc=$?
t1=$(date +%s.%N)
echo "end $t1 $(awk -v a="$(cpu_so_far)" -v b="$cpu0" 'BEGIN { printf "%.2f", a - b }')" >> "$phases"

python3 - "$work" "$rc" "$cores" <<'PY'
import os, re, sys
work, rc, cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
marks = []
for line in open(os.path.join(work, "phases")):
    f = line.split()
    marks.append((f[0], float(f[1]), float(f[2]) if len(f) > 2 else None))
print("phase times (wall, and CPU of the phase's processes over %d cores):" % cores)
for (name, t, c), (_, t_next, c_next) in zip(marks, marks[1:]):
    wall = t_next - t
    cpu = "" if c is None or c_next is None else "   CPU %7.1f s (%3.0f%% of the cores)" % (
        c_next - c, 100.0 * (c_next - c) / (wall * cores) if wall > 0 else 0)
    print("  %-12s %7.1f s%s" % (name if name != "start" else "deps", wall, cpu))
total = marks[-1][1] - marks[0][1]
print("  %-12s %7.1f s  (%.1f min)" % ("total", total, total / 60))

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
    kinds = {}
    for out, ms in steps.items():
        if out.endswith(".gch"):
            kind = "precompiled headers"
        elif not out.endswith(".o"):
            kind = "links and archives"
        elif "/tests/" in "/" + out or "test_pch" in out:
            kind = "test sources"
        elif out.startswith("fuzz/"):
            kind = "fuzz sources"
        elif out.startswith("bench/"):
            kind = "benchmark sources"
        else:
            kind = "library sources"
        n, t = kinds.get(kind, (0, 0))
        kinds[kind] = (n + 1, t + ms)
    for kind, (n, ms) in sorted(kinds.items(), key=lambda kv: -kv[1][1]):
        print("  %-20s %4d steps %6.1f min (%2.0f%%)" % (kind, n, ms / 60000.0, 100.0 * ms / total if total else 0))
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
warnings = [l.rstrip() for l in open(os.path.join(work, "run.log"), errors="replace")
            if re.search(r"\bwarning\b", l, re.I)]
print("lines with \"warning\" in the output: %d" % len(warnings))
for l in warnings[:10]:
    print("  " + l[:200])
print("result: %s (exit %d)" % ("passed" if rc == 0 else "FAILED", rc))
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
tail -n 5 "$work/run.log" | sed 's/^/  | /'
if [ "$keep" -eq 0 ] && [ "$rc" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work (run.log holds the whole output)"; fi
exit "$rc"
