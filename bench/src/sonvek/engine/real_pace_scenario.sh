#!/usr/bin/env bash
# needs: real_pace
# The engine at real pace beside the smallest real-time receiver and transmitter, in the same run,
# each in a process of its own (real_pace.c says what each role does):
# - receive: 1, 4, 16 and 64 unicast audio groups with a talker each, and 64 joined groups with no
#   talker; one sender replays the same pre-encoded Opus 20 ms 16 kHz frames at real pace to the
#   engine's groups and to the bare receiver's sockets;
# - transmit: one group sending an application microphone fed every 20 ms, beside a 20 ms timer,
#   opus_encode with the engine's settings and sendto.
# A third process, "shaped", does the bare work with the engine's hand-overs between threads and
# nothing else: what the thread shape alone costs, the engine's floor on this machine.
# Reported per case: µs of CPU per talker-second (per idle group-second, per transmitted second) and
# wake-ups (context switches) per second, over a steady window after a warm-up; then the engine's
# threads by name over the same window. Goal: the engine within 1.2x the bare receiver and
# transmitter, and 64 idle groups within 1 % of one core (10,000 µs per second).
#
#   bench/src/sonvek/engine/real_pace_scenario.sh BUILD_TREE
#
# scripts/bench.sh src/sonvek/engine runs it after the engine's benchmarks. Settings from the
# environment: PACE_WINDOW (10 s), PACE_WARMUP (3 s), PACE_CASES ("1 4 16 64 idle64 tx"),
# PACE_THREADS (5: the engine's busiest thread names shown per case).
set -euo pipefail

# Everything sent stays inside a network namespace of its own, with multicast routed over lo.
if [ "${SONVEK_BENCH_NAMESPACE:-}" != 1 ]; then
  exec unshare --net env SONVEK_BENCH_NAMESPACE=1 bash -c \
    'ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo; exec bash "$0" "$@"' "$0" "$@"
fi

build="$(realpath "${1:?usage: $0 BUILD_TREE}")"
prog="$build/bench/src/sonvek/engine/real_pace"
window="${PACE_WINDOW:-10}"
warmup="${PACE_WARMUP:-3}"
cases="${PACE_CASES:-1 4 16 64 idle64 tx}"
shown="${PACE_THREADS:-5}"
# Below the ephemeral range (32768 on), where the groups' own transmit sockets would take ports.
engine_port=20000
bare_port=21000
tx_port=22000
shaped_port=23000

work="$(mktemp -d /tmp/sv-real-pace-XXXXXX)"
sender=""
cleanup() {
  if [ -n "$sender" ] && kill -0 "$sender" 2>/dev/null; then
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# One "result" line of a role's output: role units cpu_us wakeups seconds frames.
result() { grep '^result ' "$1" || { echo "no result in $1:" >&2; tail -n 5 "$1" >&2; return 1; }; }

# "case units bare engine ratio shaped ratio bare_wake engine_wake shaped_wake frames_bare frames_engine"
row() {
  local name="$1" bare="$2" engine="$3" shaped="$4"
  if ! result "$bare" >/dev/null || ! result "$engine" >/dev/null || ! result "$shaped" >/dev/null; then
    printf "| %-8s | failed: see above |\n" "$name" >>"$work/table"
    return 0
  fi
  read -r _ _ units bcpu bwake bsecs bframes <<<"$(result "$bare")"
  read -r _ _ _ ecpu ewake esecs eframes <<<"$(result "$engine")"
  read -r _ _ _ scpu swake ssecs _ <<<"$(result "$shaped")"
  awk -v n="$name" -v u="$units" -v bc="$bcpu" -v bw="$bwake" -v bs="$bsecs" -v bf="$bframes" \
      -v ec="$ecpu" -v ew="$ewake" -v es="$esecs" -v ef="$eframes" -v sc="$scpu" -v sw="$swake" -v ss="$ssecs" 'BEGIN {
    b = bc / bs / u; e = ec / es / u; h = sc / ss / u
    printf "| %-8s | %5d | %10.0f | %10.0f | %6.2fx | %10.0f | %6.2fx | %8.0f | %8.0f | %8.0f | %7d | %7d |\n",
           n, u, b, e, (b > 0 ? e / b : 0), h, (b > 0 ? h / b : 0), bw / bs, ew / es, sw / ss, bf, ef }' >>"$work/table"
  {
    echo "$name: the engine's threads, µs CPU per second and wake-ups per second (count of threads)"
    grep '^thread ' "$engine" | head -n "$shown" |
      awk -v s="$esecs" '{ printf "  %-18s x%-3d %9.0f µs/s %7.0f /s\n", $2, $3, $4 / s, $5 / s }'
  } >>"$work/threads"
}

run_receive() {
  local name="$1" talkers="$2" groups="$3"
  local seconds
  seconds=$(awk -v w="$window" -v u="$warmup" 'BEGIN { print w + u + 30 }')
  sender=""
  if [ "$talkers" -gt 0 ]; then
    "$prog" send "$talkers" "$seconds" "$engine_port" "$bare_port" "$shaped_port" &
    sender=$!
  fi
  "$prog" engine-rx "$groups" "$engine_port" "$warmup" "$window" >"$work/$name.engine" 2>&1 &
  local engine=$!
  "$prog" shaped-rx "$groups" "$shaped_port" "$warmup" "$window" >"$work/$name.shaped" 2>&1 &
  local shaped=$!
  "$prog" bare-rx "$groups" "$bare_port" "$warmup" "$window" >"$work/$name.bare" 2>&1 || true
  wait "$engine" || true
  wait "$shaped" || true
  if [ -n "$sender" ]; then
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    sender=""
  fi
  row "$name" "$work/$name.bare" "$work/$name.engine" "$work/$name.shaped"
}

run_transmit() {
  "$prog" engine-tx "$tx_port" "$warmup" "$window" >"$work/tx.engine" 2>&1 &
  local engine=$!
  "$prog" shaped-tx "$tx_port" "$warmup" "$window" >"$work/tx.shaped" 2>&1 &
  local shaped=$!
  "$prog" bare-tx "$tx_port" "$warmup" "$window" >"$work/tx.bare" 2>&1 || true
  wait "$engine" || true
  wait "$shaped" || true
  row "tx" "$work/tx.bare" "$work/tx.engine" "$work/tx.shaped"
}

echo "real pace: ${window} s window after ${warmup} s of warm-up; load before: $(cat /proc/loadavg)"
: >"$work/table"
: >"$work/threads"
for c in $cases; do
  case "$c" in
    idle*) run_receive "$c" 0 "${c#idle}" ;;
    tx) run_transmit ;;
    *) run_receive "rx$c" "$c" "$c" ;;
  esac
done

echo "| case     | units | bare µs/s  | engine µs/s | ratio  | shaped µs/s | ratio  | bare wk/s | eng wk/s | shp wk/s | bare fr | eng fr  |"
echo "|----------|-------|------------|------------|--------|------------|--------|----------|----------|----------|---------|---------|"
cat "$work/table"
echo "(µs of CPU per talker-second, per idle group-second or per transmitted second; wake-ups are the"
echo " whole process's context switches per second; frames: decoded or sent by the bare process,"
echo " speaker blocks with sound or microphone blocks taken by the engine; shaped: the bare work"
echo " handed between threads where the engine hands it on, the least the engine's thread shape costs)"
cat "$work/threads"
echo "load after: $(cat /proc/loadavg)"
