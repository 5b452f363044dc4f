#!/usr/bin/env bash
# One host on the same link floods discovery while a real site carries on. Engine A runs in the plain
# C host in namespace a with SAP, CISTECH and the discovery core (SSDP) on; kestrixd runs beside it
# with SSDP on. In namespace b, engine B joins a group and advertises it by SAP, and from a second
# address of b, discovery_flood.py sends for 20 s what the figures of the fault report describe:
# valid group adverts of 30 new group ids each, CISTECH announcements of new channels and SSDP
# announcements of new devices whose configuration lies on a server that never answers.
#
# It checks, sampling /proc all along:
#   - A discovers B's genuine group within two of its advert rounds, flood or not;
#   - A's resident memory stays within 64 MB of where it started, and comes back down once the
#     flood's entries have aged out (the sanitizer's quarantine is kept small, so what is measured is
#     the engine's own memory);
#   - A's threads and kestrixd's never exceed their start counts plus the fetch bound (4);
#   - A's log holds at most a few dozen lines of info and above from the flood's start to the end;
#   - kestrixd keeps within its bound of devices and stops within 2 s, under the flood.
#
# Usage: discovery_flood.sh <build-dir> <c_host.c> <discovery-tests-dir> <kestrixd> "<sanitizer flags>"
# (needs root for the namespaces, openssl; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
discovery=$3
kestrixd=$4
sanitize=${5:-}

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require openssl pkg-config gcc ip ss python3 pgrep
sv_workspace sv_dfl dfl

salt="{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}"
fetch_bound=4
flood_secs=20
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500"
# Under the thread sanitizer resident memory is mostly the shadow of what the engine touched, which
# its runtime keeps: the memory bounds measure it, not the engine, and everything runs several times
# slower. The other checks hold there too; the waits are longer.
tsan=0
case "$sanitize" in *thread*) tsan=1 ;; esac
slow=$((tsan ? 3 : 1))

sv_build_host "$build" "$host_source" "$sanitize"
devA="dfa$$"
devB="dfb$$"
sv_wire "$devA" "$devB" 10.87.0
flooder=10.87.0.3
ip -n "$nsB" addr add "$flooder/24" dev "$devB"

mkdir -p "$dir/A" "$dir/B" "$dir/kx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=flood" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
policy() {   # nic discovery-json
  cat <<EOF
{"security":{"certificate":{"certificate":"@file://$dir/cert.pem","key":"@file://$dir/key.pem"}},
 "networking":{"defaultNic":"$1"},"discovery":$2,
 "audio":{"enabled":false},"timelines":{"enabled":false},"database":{"enabled":false},
 "internals":{"watchdog":{"enabled":false}}}
EOF
}
policy "$devA" '{"sap":{"enabled":true,"ageTimeoutMs":15000},
 "cistech":{"enabled":true,"address":{"address":"239.87.0.9","port":5150},"ageTimeoutMs":5000},
 "corvane":{"enabled":true},"ssdp":{"enabled":false},"trellisware":{"enabled":false}}' >"$dir/A/policy.json"
policy "$devB" '{"sap":{"enabled":true,"ageTimeoutMs":30000,"advertising":{"enabled":true,"intervalMs":1000}},
 "cistech":{"enabled":false},"corvane":{"enabled":false},"ssdp":{"enabled":false},"trellisware":{"enabled":false}}' \
  >"$dir/B/policy.json"
echo '{"nodeId":"{1a2b3c4d-0000-4000-8000-00000000000a}","userId":"engine-a"}' >"$dir/A/identity.json"
echo '{"nodeId":"{1a2b3c4d-0000-4000-8000-00000000000b}","userId":"engine-b"}' >"$dir/B/identity.json"
echo '{"id":"genuine","type":1,"name":"genuine","rx":{"address":"239.87.0.1","port":36000},
 "tx":{"address":"239.87.0.1","port":36000},"txAudio":{"encoder":1,"enabled":true,"framingMs":20},
 "timeline":{"enabled":false},"audio":{"enabled":false}}' >"$dir/B/group.json"
cat >"$dir/kx/kestrixd.json" <<EOF
{"id":"flooded","listenPort":7443,"ipFamily":4,
 "certificate":{"certificate":"@file://$dir/cert.pem","key":"@file://$dir/key.pem"},"tls":{"verifyPeers":false},
 "udpStreaming":{"enabled":false},"watchdog":{"enabled":false},"configurationCheckSignalName":"",
 "advertising":{"enabled":false},"multicastInterfaceName":"$devA",
 "discovery":{"ssdp":{"enabled":true,"address":{"address":"239.255.255.251","port":1900}}}}
EOF

# The gateway that never answers: it takes connections and reads nothing.
sv_spawn ip netns exec "$nsB" python3 -c "
import socket, time
s = socket.socket(); s.bind(('$flooder', 8080)); s.listen(4096); open('$dir/silent.ready', 'w').close()
time.sleep(600)"

for side in A B; do
  steps=("log_to $dir/$side/engine.log 4" "presence_mark $dir/$side/logging")
  if [ $side = B ]; then
    steps+=("presence_await $dir/join 120000" "create $dir/B/group.json" "join genuine"
            "wait group_connected genuine 1 20000")
  fi
  steps+=("presence_await $dir/done $((180000 * slow))")
  sv_spawn sv_run_host "$side" "$dir/$side/run.steps" "$dir/$side/events.jsonl" "$dir/$side/host.log" "${steps[@]}"
  eval "host$side=$!"
done

: >"$dir/kx/kestrixd.log"
SONVEK_LOG_SYSLOG=n ip netns exec "$nsA" setsid "$kestrixd" -cfg:"$dir/kx/kestrixd.json" -nosyslog -ll:4 \
  >"$dir/kx/kestrixd.log" 2>&1 &
kxJob=$!
pids+=("$kxJob")
sv_wait_for "$dir/kx/kestrixd.log" "reached non-interactive running state" "$kxJob" "kestrixd did not start" \
  || { tail -20 "$dir/kx/kestrixd.log"; exit 1; }

# Ready once both hosts log, A has bound its three discovery ports and the silent server listens.
for _ in $(seq 1 600); do
  [ -e "$dir/A/logging" ] && [ -e "$dir/B/logging" ] && [ -e "$dir/silent.ready" ] &&
    ip netns exec "$nsA" ss -Hlun 'sport = :9875' | grep -q . &&
    ip netns exec "$nsA" ss -Hlun 'sport = :5150' | grep -q . && break
  kill -0 "$hostA" 2>/dev/null && kill -0 "$hostB" 2>/dev/null || break
  sleep 0.1
done
ip netns exec "$nsA" ss -Hlun 'sport = :5150' | grep -q . \
  || { echo "A's discovery did not start"; cat "$dir/A/host.log"; tail -30 "$dir/A/engine.log"; exit 1; }
pidA=$(pgrep -f "c_host --steps $dir/A/policy.json" | head -1)
pidKx=$(pgrep -f -- "-cfg:$dir/kx/kestrixd.json" | head -1)
[ -n "$pidA" ] && [ -n "$pidKx" ] || { echo "no pid for A ($pidA) or kestrixd ($pidKx)"; exit 1; }

# A process's resident kB and threads, read without forking (the machine may be busy).
status() {   # pid
  local key value rest rss=0 threads=0
  if [ -r "/proc/$1/status" ]; then
    while read -r key value rest; do
      case $key in
        VmRSS:) rss=$value ;;
        Threads:) threads=$value ;;
      esac
    done <"/proc/$1/status"
  fi
  echo "$rss $threads"
}
read -r rss0 threads0 < <(status "$pidA")
read -r _ kxThreads0 < <(status "$pidKx")

# Samples every tenth of a second until told to stop: time, A's RSS (kB) and threads, kestrixd's
# RSS and threads (until it is told to stop: its stop brings a monitor thread of its own).
# shellcheck disable=SC2317  # run by sv_spawn
sample() {
  local kx
  while [ ! -e "$dir/sampling.done" ]; do
    kx="0 0"
    [ -e "$dir/kx.stopping" ] || kx=$(status "$pidKx")
    echo "$EPOCHREALTIME $(status "$pidA") $kx"
    sleep 0.1
  done
}
sv_spawn sample >"$dir/samples.txt"

flood_line=$(($(wc -l <"$dir/A/engine.log") + 1))
sv_spawn ip netns exec "$nsB" python3 "$discovery/discovery_flood.py" "$flooder" "$flood_secs" "$salt" \
  "sap=1000@224.2.127.254:9875" "cistech=1000@239.87.0.9:5150" "ssdp=150@239.255.255.250:1900" \
  "ssdp=150@239.255.255.251:1900" >"$dir/flood.out" 2>&1
flood=$!
sleep 1
touch "$dir/join"
joined=$(date +%s)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# B's adverts go out at its housekeeping rounds (every 10 s): two rounds and a margin.
discovered=0
for _ in $(seq 1 250); do
  grep -qF 'onGroupDiscovered GENUINE = [' "$dir/A/engine.log" && { discovered=1; break; }
  kill -0 "$hostA" 2>/dev/null || break
  sleep 0.1
done
[ $discovered = 1 ] || fail "A did not discover B's group within 25 s of its join, under the flood"
echo "discovered after $(( $(date +%s) - joined )) s"

wait "$flood" || fail "the flood did not run"
cat "$dir/flood.out"

# kestrixd stops, under the flood's last devices, within 2 s by its own log (from "stopping..." to
# "stopped"), and exits well inside its 10 s shutdown watchdog. The exit is timed apart: it also
# holds the signal's one-second poll and the sanitizer's checks at exit, which a loaded machine
# stretches.
touch "$dir/kx.stopping"
kxStop=$(date +%s%N)
kill -TERM "$pidKx"
for _ in $(seq 1 400); do
  kill -0 "$pidKx" 2>/dev/null || break
  sleep 0.02
done
kxStopMs=$(( ($(date +%s%N) - kxStop) / 1000000 ))
kill -0 "$pidKx" 2>/dev/null && fail "kestrixd still runs $kxStopMs ms after it was told to stop"
logMs() {
  local at
  at=$(grep -E "main: $1\b" "$dir/kx/kestrixd.log" | tail -1 \
       | grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}' || true)
  if [ -n "$at" ]; then echo $(( $(date -u -d "$at" +%s%N) / 1000000 )); fi
}
kxFrom=$(logMs stopping); kxTo=$(logMs stopped)
echo "kestrixd exited $kxStopMs ms after the signal; its stop sequence:"
grep -E "Kestrix: (stopping|stopped)|main: (stopping|stopped)" "$dir/kx/kestrixd.log" | cut -c1-120 | tail -4
if [ -z "$kxFrom" ] || [ -z "$kxTo" ]; then
  fail "kestrixd logged no whole stop sequence"
else
  [ $((kxTo - kxFrom)) -lt 2000 ] || fail "kestrixd took $((kxTo - kxFrom)) ms from stopping to stopped"
fi
[ "$kxStopMs" -lt 8000 ] || fail "kestrixd took $kxStopMs ms to exit after the signal"
grep -q "limits.maxServices" "$dir/kx/kestrixd.log" || fail "kestrixd never reached its bound of devices"

# Aged out: A's housekeeping (every 10 s) forgets the flood's groups, channels and devices; the
# channels' groups are deleted with them (and the groups, devices and channels of the flood all aged
# in the same rounds).
aged=0
for _ in $(seq 1 $((400 * slow))); do
  created=$(grep -c '"event":"group_created"' "$dir/A/events.jsonl" || true)
  deleted=$(grep -c '"event":"group_deleted"' "$dir/A/events.jsonl" || true)
  if [ "$created" -gt 0 ] && [ "$created" = "$deleted" ]; then
    aged=1
    break
  fi
  sleep 0.1
done
[ $aged = 1 ] || fail "the flood's channels did not age out: $created groups made, $deleted deleted"
echo "the flood's channels made and deleted $created groups"
agedAt=$EPOCHREALTIME

# Memory comes back down by at least a third of the flood's growth (the channels' groups are most of
# it; the sanitizer's allocator keeps some of what it once held): it gives it back in its own time,
# so the samples are watched for it, bounded.
rssMax=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$dir/samples.txt")
back=$tsan
for _ in $(seq 1 $((tsan ? 0 : 150))); do
  rssMax=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$dir/samples.txt")
  if awk -v t="$agedAt" -v limit=$((rssMax - (rssMax - rss0) / 3)) '$1 >= t && $2 > 0 && $2 <= limit { ok = 1 }
       END { exit !ok }' "$dir/samples.txt"; then
    back=1
    break
  fi
  sleep 0.1
done
rssEnd=$(awk -v t="$agedAt" '$1 >= t && $2 > 0 { r = $2 } END { print r + 0 }' "$dir/samples.txt")
touch "$dir/sampling.done"

touch "$dir/done"
wait "$hostA" || fail "A's host failed: $(tail -3 "$dir/A/host.log")"
wait "$hostB" || fail "B's host failed: $(tail -3 "$dir/B/host.log")"

threadsMax=$(awk 'BEGIN { m = 0 } $3 > m { m = $3 } END { print m }' "$dir/samples.txt")
kxThreadsMax=$(awk 'BEGIN { m = 0 } $5 > m { m = $5 } END { print m }' "$dir/samples.txt")
echo "A: rss start $rss0 kB, peak $rssMax kB, end $rssEnd kB; threads start $threads0, peak $threadsMax"
echo "kestrixd: threads start $kxThreads0, peak $kxThreadsMax"
if [ $tsan = 1 ]; then
  echo "memory bounds not checked under the thread sanitizer (its shadow memory is what the figures show)"
else
  [ "$rssMax" -le $((rss0 + 64 * 1024)) ] || fail "A grew by $(( (rssMax - rss0) / 1024 )) MB"
fi
[ $back = 1 ] ||
  fail "A kept $(( (rssEnd - rss0) / 1024 )) MB of its $(( (rssMax - rss0) / 1024 )) MB peak after the flood aged out"
[ "$threadsMax" -le $((threads0 + fetch_bound)) ] || fail "A ran $threadsMax threads (start $threads0)"
[ "$kxThreadsMax" -le $((kxThreads0 + fetch_bound)) ] || fail "kestrixd ran $kxThreadsMax threads (start $kxThreads0)"

# Info and above, from the flood's start to the end (the level is the line's first field); the
# queue's lines about tasks slower than its threshold depend on the machine, not on the flood.
tail -n +"$flood_line" "$dir/A/engine.log" | awk '$1 <= 3' | grep -v "exceeded slow execution threshold" \
  >"$dir/A/flood-lines.txt" || true
lines=$(wc -l <"$dir/A/flood-lines.txt")
echo "A logged $lines lines of info and above about the flood:"
head -n 60 "$dir/A/flood-lines.txt" | cut -c1-40,80-220
[ "$lines" -le 40 ] || fail "A logged $lines lines"

[ $failures = 0 ] && keep=0
exit $failures
