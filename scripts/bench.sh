#!/usr/bin/env bash
# Builds a Release tree and runs the benchmarks: all of them, or those of one folder, given as its
# source path or its bench path (scripts/bench.sh src/shared/transport, or bench/src/shared/transport).
# Arguments after the folder go to every benchmark program (e.g. --benchmark_filter=Pool). Like the
# tests, the benchmarks run inside a network namespace of their own, so nothing they send leaves the
# machine; the machine's load is printed first, since the timings depend on it.
# Scenarios, bench/<folder>/*_scenario.sh, run after the folder's benchmarks with the build tree as
# their argument; a line "# needs: <targets>" in one names the programs it runs. SONVEK_BUILD_JOBS
# bounds the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

folder=""
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  folder="$1"
  shift
fi
folder="${folder#./}"
folder="${folder#bench/}"
folder="${folder%/}"
# Named groups: "relay" is the relay server's benchmarks and scenarios.
if [ "$folder" = "relay" ]; then
  folder="products/src/kestrix"
fi

if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
  echo "scripts/bench.sh: the benchmarks run only inside a network namespace of their own; run it as root" >&2
  exit 1
fi

bash scripts/install-deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF -DSONVEK_BUILD_BENCH=ON >/dev/null

# "<folder> <program>" per line, written by the configure step.
programs=()
while read -r rel program; do
  [ -n "$rel" ] || continue
  if [ -z "$folder" ] || [ "$rel" = "$folder" ]; then
    programs+=("$program")
  fi
done < "$build/bench/benchmarks.txt"

if [ ${#programs[@]} -eq 0 ]; then
  echo "scripts/bench.sh: no benchmarks for '${folder}'; folders with benchmarks:" >&2
  cut -d' ' -f1 "$build/bench/benchmarks.txt" | sed 's/^/  /' >&2
  exit 1
fi

scenarios=()
if [ -z "$folder" ]; then
  mapfile -t scenarios < <(find bench -name '*_scenario.sh' | sort)
elif [ -d "bench/$folder" ]; then
  mapfile -t scenarios < <(find "bench/$folder" -maxdepth 1 -name '*_scenario.sh' | sort)
fi

targets=()
for p in "${programs[@]}"; do targets+=("$(basename "$p")"); done
for s in "${scenarios[@]}"; do
  read -r -a needs <<<"$(sed -n 's/^# needs: //p' "$s")"
  targets+=("${needs[@]}")
done
cmake --build "$build" -j "${SONVEK_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

echo "machine: $(nproc) cores,$(uptime | sed 's/.*load average/ load average/')"
exec unshare --net env SONVEK_BENCH_NAMESPACE=1 bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  build=$1; n=$2; m=$3; shift 3
  programs=("${@:1:$n}")
  scenarios=("${@:$((n + 1)):$m}")
  for p in "${programs[@]}"; do
    echo "== $p"
    "$p" "${@:$((n + m + 1))}"
  done
  for s in "${scenarios[@]}"; do
    echo "== $s"
    bash "$s" "$build"
  done
' bash "$build" "${#programs[@]}" "${#scenarios[@]}" "${programs[@]}" "${scenarios[@]}" "$@"
