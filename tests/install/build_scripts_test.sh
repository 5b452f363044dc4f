#!/usr/bin/env bash
# What the build scripts promise, checked without compiling anything:
#  - scripts/build.sh builds, in a tree configured as it configures build/release, every file that
#    `cmake --install` puts into a prefix, with as many jobs as SONVEK_BUILD_JOBS names;
#  - scripts/test.sh refuses an unknown option with its usage and checks for root and the network
#    namespace before it installs or builds anything; it passes SONVEK_BUILD_JOBS to its build and
#    its other arguments to ctest as labels;
#  - scripts/build.sh and scripts/run.sh configure build/release alike, and each ends its build
#    with a line counting the compiler warnings the build printed, and with no such line when it
#    printed none (run.sh before it starts the program).
# The scripts run for real with stand-ins for `cmake`, `unshare`, `id` and `dpkg-query` first on the
# path; the first two record each call, and the configure call of scripts/build.sh goes on to the real
# cmake, into a folder of this test instead of build/release.
# Usage: build_scripts_test.sh <source tree> <work folder>
set -euo pipefail
src=$1 work=$2
# The phase log belongs to the caller's own run of scripts/test.sh, not to the runs made here.
unset SONVEK_PHASE_LOG
rm -rf "$work"
mkdir -p "$work/bin"
calls=$work/calls
fail() { echo "FAIL: $*" >&2; [ ! -s "$calls" ] || { echo "calls:" >&2; cat "$calls" >&2; }; exit 1; }

cat >"$work/bin/cmake" <<'SH'
#!/usr/bin/env bash
echo "cmake $*" >>"$SV_CALLS"
# A build prints what the caller put in SV_BUILD_OUTPUT, as a compiler's output would come.
if [ "$1" = --build ] && [ -n "${SV_BUILD_OUTPUT:-}" ]; then
  printf '%s\n' "$SV_BUILD_OUTPUT"
fi
if [ -n "${SV_CONFIGURE_INTO:-}" ] && [ "$1" = -S ]; then
  args=()
  while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then args+=(-B "$SV_CONFIGURE_INTO"); shift 2; else args+=("$1"); shift; fi
  done
  exec "$SV_REAL_CMAKE" "${args[@]}" >"$SV_CONFIGURE_INTO.log" 2>&1
fi
SH
cat >"$work/bin/unshare" <<'SH'
#!/usr/bin/env bash
echo "unshare $(printf '%q ' "$@")" >>"$SV_CALLS"
exit "${SV_UNSHARE_RC:-0}"
SH
cat >"$work/bin/id" <<'SH'
#!/usr/bin/env bash
[ "$*" = -u ] && echo "${SV_UID:-0}"
SH
# Every package counts as installed: the scripts' package step has nothing to do.
cat >"$work/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
echo "install ok installed"
SH
chmod +x "$work/bin/"*
export SV_CALLS=$calls SV_REAL_CMAKE
SV_REAL_CMAKE=$(command -v cmake)

# ---- scripts/test.sh: a table of runs (arguments, environment, exit code, what it says, calls) ----
check_test_sh() {   # what args env rc said-pattern calls-pattern (empty: no call at all)
  : >"$calls"
  local out rc=0
  # shellcheck disable=SC2086
  out=$(env PATH="$work/bin:$PATH" $3 bash "$src/scripts/test.sh" $2 2>&1) || rc=$?
  [ "$rc" = "$4" ] || fail "$1: exit code $rc, not $4: $out"
  grep -q -- "$5" <<<"$out" || fail "$1: no '$5' in: $out"
  if [ -z "$6" ]; then
    ! grep -q "^cmake" "$calls" || fail "$1: cmake ran"
  else
    grep -q -- "$6" "$calls" || fail "$1: no call matching '$6'"
  fi
}
check_test_sh "unknown option" "--tasn" "" 2 "unknown option '--tasn'" ""
check_test_sh "usage with the refusal" "--bogus" "" 2 "usage: scripts/test.sh \[--tsan\] \[LABEL...\]" ""
check_test_sh "not root" "" "SV_UID=1000" 1 "run it as root" ""
check_test_sh "no namespace" "" "SV_UNSHARE_RC=1" 1 "run it as root" ""
check_test_sh "jobs bound the build" "" "SONVEK_BUILD_JOBS=3" 0 "" "^cmake --build build/test-asan -j 3$"
check_test_sh "labels reach ctest" "--tsan examples api_c" "" 0 "" "build/test-tsan [0-9]* -L examples -L api_c $"
grep -q "^cmake -S . -B build/test-tsan .*-DSONVEK_SANITIZE=tsan" "$calls" || fail "--tsan configured no tsan tree"

# ---- scripts/build.sh: its build covers the install ----
: >"$calls"
tree=$work/release
env PATH="$work/bin:$PATH" SV_CONFIGURE_INTO="$tree" SONVEK_BUILD_JOBS=3 bash "$src/scripts/build.sh" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" "$tree.log" 2>/dev/null; fail "scripts/build.sh failed"; }
build=$(grep "^cmake --build" "$calls") || fail "scripts/build.sh built nothing"
[[ $build == "cmake --build build/release -j 3"* ]] || fail "scripts/build.sh does not build build/release with 3 jobs: $build"
targets=$(echo "$build" | sed -n 's/.*--target //p')
python3 - "$tree" "${targets:-all}" <<'PY' || fail "scripts/build.sh leaves out what cmake --install installs"
import glob, os, re, subprocess, sys
tree, targets = sys.argv[1], sys.argv[2].split()
# Every file the build of those targets reaches: the nodes of its dependency graph.
graph = subprocess.run(["ninja", "-C", tree, "-t", "graph"] + targets, capture_output=True, text=True,
                       check=True).stdout
built = set(re.findall(r'\[label="([^"]+)"', graph))
missing, installed = [], 0
for script in glob.glob(tree + "/**/cmake_install.cmake", recursive=True):
    for rule in re.findall(r'file\(INSTALL DESTINATION [^\n]*?FILES\s+(.*?)\)', open(script).read(), re.S):
        for path in re.findall(r'"([^"]+)"', rule):
            installed += 1
            rel = os.path.relpath(path, tree)
            # Sources and what the configure step wrote are there already; the rest must be built. A
            # library's versioned names come from the step that links it under its plain name.
            soname = re.match(r"(.*\.so)(\.\d+)+$", rel)
            if not os.path.exists(path) and rel not in built and not (soname and soname.group(1) in built):
                missing.append(rel)
print("%d installed files; not built by scripts/build.sh: %s" % (installed, " ".join(missing) or "none"))
sys.exit(1 if missing or installed == 0 else 0)
PY

# ---- scripts/build.sh and scripts/run.sh: one release tree, and the compiler warnings counted ----
grep -q "^cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF$" \
  "$calls" || fail "scripts/build.sh does not configure build/release as expected"
configure=$(grep "^cmake -S" "$calls")
# The scripts in a tree of their own, where the stand-in build makes nothing and the program run.sh
# starts is a stand-in that says it ran.
fake=$work/fake
mkdir -p "$fake/scripts" "$fake/build/release/products/src/kestrix"
cp "$src/scripts/build.sh" "$src/scripts/run.sh" "$src/scripts/install-deps.sh" "$fake/scripts/"
printf '#!/usr/bin/env bash\necho "kestrixd ran with $*"\n' >"$fake/build/release/products/src/kestrix/kestrixd"
chmod +x "$fake/build/release/products/src/kestrix/kestrixd"
warned='../src/a.cpp:12:7: warning: unused variable ‘x’ [-Wunused-variable]
[2/3] Building CXX object b.o
../src/b.cpp: In function ‘void f()’:
../src/b.cpp:30:5: warning: ‘y’ may be used uninitialized [-Wmaybe-uninitialized]
[3/3] Linking CXX executable prog'
clean='[1/2] Building CXX object a.o
[2/2] Linking CXX executable prog'
check_count() {   # script output-of-build expected-count
  : >"$calls"
  local out
  out=$(env PATH="$work/bin:$PATH" SV_BUILD_OUTPUT="$2" bash "$fake/scripts/$1" -version 2>&1) ||
    fail "$1 failed: $out"
  grep -q "^cmake -S" "$calls" || fail "$1 configured nothing"
  [ "$(grep "^cmake -S" "$calls")" = "$configure" ] || fail "$1 configures build/release otherwise than scripts/build.sh"
  if [ "$3" = 0 ]; then
    ! grep -qi "warning" <<<"$out" || fail "$1 speaks of warnings after a clean build: $out"
  else
    grep -q "^scripts/$1: the build printed $3 compiler warning(s), above; a release build prints none$" <<<"$out" ||
      fail "$1 does not count the build's $3 warnings: $out"
  fi
  if [ "$1" = run.sh ]; then
    [ "$(echo "$out" | tail -n 1)" = "kestrixd ran with -version" ] || fail "run.sh did not start the program last: $out"
  else
    [ "$3" = 0 ] || [ "$(echo "$out" | tail -n 1 | grep -c "compiler warning")" = 1 ] ||
      fail "build.sh's count is not its last line: $out"
  fi
}
check_count build.sh "$warned" 2
check_count build.sh "$clean" 0
check_count run.sh "$warned" 2
check_count run.sh "$clean" 0

echo "the build scripts keep their promises"
