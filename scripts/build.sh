#!/usr/bin/env bash
# Installs the dependencies and makes a release build in build/release of everything `cmake --install`
# puts into a prefix: the three libraries, the programs kestrixd and sonvekbridged and the example
# host sonvek-talk (this configuration builds no tests or benchmarks, so that is the whole tree).
# SONVEK_BUILD_JOBS bounds the build's parallel jobs (every core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF
cmake --build build/release -j "${SONVEK_BUILD_JOBS:-$(nproc)}"
echo "built in build/release: the programs products/src/kestrix/kestrixd, products/src/sonvekbridge/sonvekbridged" \
     "and examples/sonvek-talk; install them with: cmake --install build/release --prefix <folder>"
