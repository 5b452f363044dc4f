#!/usr/bin/env bash
# Installs the dependencies and makes a release build in build/release of everything `cmake --install`
# puts into a prefix: the three libraries, the programs kestrixd and sonvekbridged and the example
# host sonvek-talk (this configuration builds no tests or benchmarks, so that is the whole tree).
# SONVEK_BUILD_JOBS bounds the build's parallel jobs (every core by default). The release build prints
# no compiler warning; when one appears, the last line says how many the build printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --build build/release -j "${SONVEK_BUILD_JOBS:-$(nproc)}" 2>&1 | tee "$log"
echo "built in build/release: the programs products/src/kestrix/kestrixd, products/src/sonvekbridge/sonvekbridged" \
     "and examples/sonvek-talk; install them with: cmake --install build/release --prefix <folder>"
warnings=$(grep -c ': warning: ' "$log" || true)
if [ "$warnings" != 0 ]; then
  echo "scripts/build.sh: the build printed $warnings compiler warning(s), above; a release build prints none" >&2
fi
