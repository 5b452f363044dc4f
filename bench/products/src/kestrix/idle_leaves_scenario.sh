#!/usr/bin/env bash
# needs: kestrixd_main kxload
# Idle leaves: the relay program, started with a soft open-file limit of 1024 and its admission limits
# set here, takes LEAVES TLS leaves ramped by kxload at RATE per second and holds them for HOLD
# seconds. Reported: the refusals the relay counted (its console's statistics and its log), the
# refusals and drops kxload saw, and the relay's resident memory per idle leaf. Goal: none refused or
# dropped, at most 50 KB per leaf.
#
#   bench/products/src/kestrix/idle_leaves_scenario.sh BUILD_TREE
#
# scripts/bench.sh relay runs it after the relay's benchmarks. Settings from the environment:
# KX_LEAVES (1000), KX_RATE (200), KX_HOLD (60), KX_CPU_THRESHOLD (101), KX_LOW_QUEUE (64),
# KX_NORMAL_QUEUE (256), KX_BACKLOG (1024), KX_MAX_CLIENTS (1024), KX_IO_POOLS (the relay's default).
# The CPU threshold of 101 % never refuses: the machines this runs on are shared and often saturated
# by other work, which would refuse every leaf at any threshold up to 100. On a machine of its own,
# run it with KX_CPU_THRESHOLD=90 or so.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scenario_setup.sh"
scenario_enter_namespace "$@"

build="$(realpath "${1:?usage: $0 BUILD_TREE}")"
kestrixd="$build/products/src/kestrix/kestrixd"
kxload="$build/bench/tools/kestrix/kxload"
leaves="${KX_LEAVES:-1000}"
rate="${KX_RATE:-200}"
hold="${KX_HOLD:-60}"
cpu="${KX_CPU_THRESHOLD:-101}"
lowq="${KX_LOW_QUEUE:-64}"
normalq="${KX_NORMAL_QUEUE:-256}"
backlog="${KX_BACKLOG:-1024}"
maxclients="${KX_MAX_CLIENTS:-1024}"
port=7443
hard="$(ulimit -Hn)"
if [ "$hard" = unlimited ] || [ "$hard" -gt 1048576 ]; then hard=1048576; fi

work="$(mktemp -d /tmp/kx-idle-leaves-XXXXXX)"
relay=""
cleanup() {
  if [ -n "$relay" ] && kill -0 "$relay" 2>/dev/null; then
    kill -KILL "$relay" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

scenario_make_certificates

pools=""
[ -n "${KX_IO_POOLS:-}" ] && pools="\"ioPools\": ${KX_IO_POOLS},"
cat > relay.json <<EOF
{
  "id": "idle-leaves-relay",
  "listenPort": $port,
  "ipFamily": 4,
  $pools
  "certificate": {"certificate": "@file://$work/relay.crt", "key": "@file://$work/relay.key"},
  "tls": {"verifyPeers": true, "allowSelfSignedCertificates": false, "caCertificates": ["@file://$work/ca.crt"]},
  "udpStreaming": {"enabled": false},
  "configurationCheckSignalName": "",
  "limits": {"denyNewConnectionCpuThreshold": $cpu, "lowPriorityQueueThreshold": $lowq,
             "normalPriorityQueueThreshold": $normalq, "maxInboundBacklog": $backlog,
             "maxClients": $maxclients, "maxPeers": 0}
}
EOF

echo "== idle leaves: $leaves TLS leaves at $rate/s, hold $hold s; relay soft open-file limit 1024 (hard $hard)"
echo "   admission: cpu threshold $cpu %, low-priority queue $lowq, normal-priority queue $normalq," \
     "backlog $backlog, maxClients $maxclients, maxPeers 0"
echo "   machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "   before:$(uptime | sed 's/.*load average/ load average/')"

# The console reads a FIFO held open here, so its statistics can be asked for at the end.
mkfifo console
exec 3<>console
# A session of its own: the relay's stop monitor ends its whole process group when a stop hangs.
SONVEK_LOG_LEVEL=3 SONVEK_LOG_SYSLOG=n setsid prlimit --nofile="1024:$hard" "$kestrixd" -cfg:"$work/relay.json" \
  -nosyslog -interactive <console >relay.log 2>&1 &
relay=$!

ready=0
for _ in $(seq 1 600); do
  if grep -q "kestrix> " relay.log 2>/dev/null; then ready=1; break; fi
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" != 1 ] || [ "$(basename "$(readlink "/proc/$relay/exe" 2>/dev/null)")" != kestrixd ]; then
  echo "the relay did not come up:"; tail -n 40 relay.log
  exit 1
fi
grep -m1 "open file limit raised" relay.log | sed 's/^/   relay: /' || true
sleep 2  # let the relay settle before its idle memory is read

set +e
"$kxload" -connect:127.0.0.1:$port -leaves:"$leaves" -rate:"$rate" -hold:"$hold" -cert:leaf.crt -key:leaf.key \
  -ca:ca.crt -sni:localhost -relaypid:"$relay" | tee kxload.out
set -e

echo s >&3
denied=""
for _ in $(seq 1 100); do
  denied="$(grep -aoE 'denied( connections)?[=.[:space:]]*[0-9]+' relay.log | tail -n1 | grep -oE '[0-9]+$' || true)"
  [ -n "$denied" ] && break
  sleep 0.1
done
denial_lines="$(grep -ac "client connection request denied" relay.log || true)"
echo q >&3
for _ in $(seq 1 300); do kill -0 "$relay" 2>/dev/null || break; sleep 0.1; done

summary="$(grep '^kxload: leaves=' kxload.out || true)"
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$summary"; }
refused="$(field refused)"; dropped="$(field dropped)"; per_leaf="$(field relayRssPerLeafKB)"
echo "   relay: _deniedConnections=${denied:-unknown} (console statistics), denial lines in its log: $denial_lines"
echo "   after:$(uptime | sed 's/.*load average/ load average/')"
if [ "$refused" = 0 ] && [ "$dropped" = 0 ] && [ "${denied:-x}" = 0 ] && [ -n "$per_leaf" ] &&
   awk -v v="$per_leaf" 'BEGIN { exit !(v <= 50) }'; then
  echo "   goal met: none refused or dropped, ${per_leaf} KB per idle leaf (at most 50)"
else
  echo "   goal NOT met: refused=${refused:-?} dropped=${dropped:-?} denied=${denied:-?} KB per leaf=${per_leaf:-?}"
  grep -a -m 5 "cannot accept incoming connection\|denied" relay.log | sed 's/^/   relay: /' || true
  exit 1
fi
