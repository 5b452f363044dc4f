#!/usr/bin/env bash
# Installs the dependencies and makes a release build of the three libraries and the two programs.
# SONVEK_BUILD_JOBS bounds the build's parallel jobs (every core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=OFF
cmake --build build/release -j "${SONVEK_BUILD_JOBS:-$(nproc)}" --target sonvek-shared sonvekbridged sonvekbridged_main kestrixd kestrixd_main
ls -l build/release/src/sonvek/libsonvek-shared.so build/release/products/src/sonvekbridge/libsonvekbridged.so \
      build/release/products/src/kestrix/libkestrixd.so
