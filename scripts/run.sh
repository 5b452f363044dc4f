#!/usr/bin/env bash
# Runs the relay server in the foreground: installs what the build needs, makes a release build of
# the program and replaces this shell with it, passing every argument on (e.g. -cfg:<file>). Without
# -cfg: the program keeps its configuration and identity in $XDG_STATE_HOME/kestrixd (else
# ~/.local/state/kestrixd), made on the first run. SONVEK_BUILD_JOBS bounds the build's parallel jobs.
# The release build prints no compiler warning; when one appears, a line before the program's output
# says how many the build printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF >/dev/null
log=$(mktemp)
cmake --build build/release -j "${SONVEK_BUILD_JOBS:-$(nproc)}" --target kestrixd_main 2>&1 | tee "$log" ||
  { rc=$?; rm -f "$log"; exit $rc; }
warnings=$(grep -c ': warning: ' "$log" || true)
rm -f "$log"
if [ "$warnings" != 0 ]; then
  echo "scripts/run.sh: the build printed $warnings compiler warning(s), above; a release build prints none" >&2
fi
exec build/release/products/src/kestrix/kestrixd "$@"
