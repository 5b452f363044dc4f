#!/usr/bin/env bash
# needs: kestrixd_main kxload fanout_ref fanout_floor
# Relay fan-out: kestrixd against fanout_ref (libevent bufferevent_openssl, the same i/o threads, TLS
# method and suites, every message written to every other registered link with no routing), both
# driven by kxload's plain OpenSSL leaves that say hello, register one stream and send stream
# messages carrying their send time.
#   S1: 1 sender, KX_LISTENERS (200) TLS listeners, 50 messages/s of 200 bytes for KX_S1_SECS (60);
#       kestrixd also takes a burst of 200 registrations mid-run. Server CPU per delivered message
#       (utime + stime over the sending window / deliveries), p50/p99/max delay; for kestrixd the
#       routing queue's submit failures and _deniedConnections (goal: both 0). kestrixd runs with its
#       status report, link graph, route map and stream statistics export on (every second), and once
#       more with them off, so their effect on the delays shows.
#       The bare floor: fanout_floor writes the same messages to as many loopback receivers, over plain
#       TCP and over TLS, with write()/SSL_write in one loop; its CPU per delivered message is the
#       least any server can reach on this machine, shown beside kestrixd's and fanout_ref's.
#       WebSocket row: the same load on kestrixd alone, every leaf on a WebSocket link (the relay
#       frames each copy for its receiver under a masking key of its own).
#       UDP rows: the same load on kestrixd alone, every listener taking its copies as datagrams of
#       the encrypted UDP media path, crypto type 1 (AES-256-CBC) and 3 (ChaCha20), each receiver
#       under a key of its own.
#   S2: 1, 10, 100 and 500 receivers at saturation (KX_S2_RATE messages/s offered, KX_S2_SECS each):
#       delivered messages/s of kestrixd / those of fanout_ref (goal at least 0.8).
#   S3: 1000 TLS leaves ramped at 200/s, each registered and receiving 1 message/s for KX_S3_SECS
#       (60): none refused or dropped, relay memory per leaf (goal at most 50 KB).
#
# Both servers run in sessions of their own; with the kernel's automatic session groups each one then
# weighs as much as a single busy thread of any other session, so on a loaded machine the delays are
# mostly time spent waiting for a CPU. KX_SERVER_NICE (e.g. -10) sets both servers' group weight, to
# see the servers' own paths on such a machine.
#
#   bench/products/src/kestrix/fanout_scenario.sh BUILD_TREE
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scenario_setup.sh"
scenario_enter_namespace "$@"

build="$(realpath "${1:?usage: $0 BUILD_TREE}")"
kestrixd="$build/products/src/kestrix/kestrixd"
kxload="$build/bench/tools/kestrix/kxload"
fanout="$build/bench/tools/kestrix/fanout_ref"
floor="$build/bench/tools/kestrix/fanout_floor"
listeners="${KX_LISTENERS:-200}"
s1secs="${KX_S1_SECS:-60}"
s2rate="${KX_S2_RATE:-20000}"
s2secs="${KX_S2_SECS:-10}"
s3secs="${KX_S3_SECS:-60}"
pools="${KX_IO_POOLS:-2}"
hard="$(ulimit -Hn)"
if [ "$hard" = unlimited ] || [ "$hard" -gt 1048576 ]; then hard=1048576; fi
ulimit -n "$hard" 2>/dev/null || true

work="$(mktemp -d /tmp/kx-fanout-XXXXXX)"
server=""
stop_server() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    [ -e "$work/console" ] && { echo q >&3 || true; }
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
  fi
  server=""
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

scenario_make_certificates
port=7443
cat > relay.json <<EOF
{
  "id": "fanout-relay", "listenPort": $port, "ipFamily": 4, "ioPools": $pools,
  "certificate": {"certificate": "@file://$work/relay.crt", "key": "@file://$work/relay.key"},
  "tls": {"verifyPeers": true, "allowSelfSignedCertificates": false, "caCertificates": ["@file://$work/ca.crt"]},
  "udpStreaming": {"enabled": false}, "watchdog": {"enabled": false},
  "configurationCheckSignalName": "",
  "limits": {"denyNewConnectionCpuThreshold": 101, "maxInboundBacklog": 1024, "maxClients": 2048, "maxPeers": 0}
}
EOF
# The outputs every second; files in the work folder.
sed 's|"configurationCheckSignalName": "",|"configurationCheckSignalName": "",\
  "statusReport": {"enabled": true, "fileName": "'"$work"'/status.json", "intervalSecs": 1},\
  "linkGraph": {"enabled": true, "fileName": "'"$work"'/links.dot", "minRefreshSecs": 1},\
  "routeMap": {"enabled": true, "fileName": "'"$work"'/routes.json", "minRefreshSecs": 1},\
  "streamStatsExport": {"enabled": true, "fileName": "'"$work"'/export-${file_num}.csv", "intervalSecs": 1},|' \
  relay.json > relay-reports.json
for t in 1 3; do
  sed 's|"udpStreaming": {"enabled": false}|"udpStreaming": {"enabled": true, "cryptoType": '$t', "listenPort": 7444, "ipv4": {"enabled": true, "external": {"address": "127.0.0.1"}}, "ipv6": {"enabled": false}}|' \
    relay.json > "relay-udp$t.json"
done

weigh_server() {
  if [ -n "${KX_SERVER_NICE:-}" ]; then echo "$KX_SERVER_NICE" >"/proc/$server/autogroup" || true; fi
}
start_kestrixd() {  # [configuration file]
  rm -f console; mkfifo console; exec 3<>console
  SONVEK_LOG_LEVEL=3 SONVEK_LOG_SYSLOG=n setsid "$kestrixd" -cfg:"$work/${1:-relay.json}" -nosyslog -interactive \
    <console >relay.log 2>&1 &
  server=$!
  weigh_server
  for _ in $(seq 1 600); do grep -q "kestrix> " relay.log 2>/dev/null && return 0; sleep 0.1; done
  echo "kestrixd did not come up:"; tail -n 30 relay.log; exit 1
}
start_fanout() {
  rm -f console
  setsid "$fanout" -port:$port -ioPools:"$pools" -cert:relay.crt -key:relay.key >fanout.log 2>&1 &
  server=$!
  weigh_server
  for _ in $(seq 1 300); do grep -q "listening" fanout.log 2>/dev/null && return 0; sleep 0.1; done
  echo "fanout_ref did not come up"; cat fanout.log; exit 1
}
load() {  # leaves rate hold extra...
  local leaves="$1" rate="$2" hold="$3"; shift 3
  "$kxload" -connect:127.0.0.1:$port -leaves:"$leaves" -rate:"$rate" -hold:"$hold" -cert:leaf.crt -key:leaf.key \
    -ca:ca.crt -sni:localhost -relaypid:"$server" -stream:FANOUT "$@" || true
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" <<<"$1" | head -n1; }
relay_stats() {
  echo s >&3
  # The console's statistics view prints the routing queue's refusals as two lines; show the latest pair.
  for _ in $(seq 1 50); do grep -aq "np queue denials" relay.log && break; sleep 0.1; done
  grep -aE "(lp|np) queue denials" relay.log | tail -n2 | tr -s '\t.' ' ' | paste -sd';'
}

echo "== relay fan-out: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), ioPools $pools"
echo "   before:$(uptime | sed 's/.*load average/ load average/')"
[ -n "${KX_SERVER_NICE:-}" ] && echo "   servers' session group weight: nice $KX_SERVER_NICE"

declare -A cpu p50 p99 pmax
for srv in kestrixd kestrixd-reports-off fanout_ref; do
  case "$srv" in
    kestrixd) start_kestrixd relay-reports.json ;;
    kestrixd-reports-off) start_kestrixd ;;
    *) start_fanout ;;
  esac
  burst=""
  if [ "$srv" != fanout_ref ]; then
    ( sleep $((s1secs / 2 + 5)); load 200 1000 3 >burst.out 2>&1 ) &
    burst=$!
  fi
  out="$(load $((listeners + 1)) 200 "$s1secs" -send:50 -bytes:200 | tee "s1-$srv.out" | grep '^kxload: stream' || true)"
  [ -n "$burst" ] && wait "$burst" || true
  cpu[$srv]="$(field "$out" relayCpuUsPerDelivery)"; p50[$srv]="$(field "$out" p50Us)"
  p99[$srv]="$(field "$out" p99Us)"; pmax[$srv]="$(field "$out" maxUs)"
  echo "   S1 $srv: $out"
  if [ "$srv" != fanout_ref ]; then
    echo "   S1 $srv burst: $(grep '^registered' burst.out || echo none)"
    echo "   S1 $srv console: $(relay_stats)"
  fi
  stop_server
done
echo "   S1 CPU per delivered message (us): kestrixd ${cpu[kestrixd]:-?}, with reports off" \
     "${cpu[kestrixd-reports-off]:-?}, fanout_ref ${cpu[fanout_ref]:-?}"
echo "   S1 delay p50/p99/max (us): kestrixd ${p50[kestrixd]:-?}/${p99[kestrixd]:-?}/${pmax[kestrixd]:-?}," \
     "with reports off ${p50[kestrixd-reports-off]:-?}/${p99[kestrixd-reports-off]:-?}/${pmax[kestrixd-reports-off]:-?}," \
     "fanout_ref ${p50[fanout_ref]:-?}/${p99[fanout_ref]:-?}/${pmax[fanout_ref]:-?}"

floor_out="$("$floor" -receivers:"$listeners" -rate:50 -secs:"$s1secs" -bytes:200 -cert:relay.crt -key:relay.key || true)"
echo "$floor_out" | sed 's/^/   S1 floor: /'
floor_tcp="$(field "$(grep '^fanout_floor: tcp' <<<"$floor_out")" cpuUsPerDelivery)"
floor_tls="$(field "$(grep '^fanout_floor: tls' <<<"$floor_out")" cpuUsPerDelivery)"
echo "   S1 CPU per delivered message (us), kestrixd : fanout_ref : bare floor over TLS (over TCP):" \
     "${cpu[kestrixd]:-?} : ${cpu[fanout_ref]:-?} : ${floor_tls:-?} (${floor_tcp:-?})"

start_kestrixd
out="$(load $((listeners + 1)) 200 "$s1secs" -send:50 -bytes:200 -websocket | tee s1-ws.out | grep '^kxload: stream' || true)"
echo "   S1 kestrixd, WebSocket receivers: $out"
echo "   S1 kestrixd, WebSocket receivers, console: $(relay_stats)"
echo "   S1 kestrixd, WebSocket receivers: CPU per delivered message $(field "$out" relayCpuUsPerDelivery) us," \
     "delay p50/p99/max $(field "$out" p50Us)/$(field "$out" p99Us)/$(field "$out" maxUs) us"
stop_server

for t in 1 3; do
  start_kestrixd "relay-udp$t.json"
  out="$(load $((listeners + 1)) 200 "$s1secs" -send:50 -bytes:200 -udp:$t | tee "s1-udp$t.out" | grep '^kxload: stream' || true)"
  echo "   S1 kestrixd, UDP receivers type $t: $out"
  echo "   S1 kestrixd, UDP receivers type $t, console: $(relay_stats)"
  echo "   S1 kestrixd, UDP receivers type $t: CPU per delivered message $(field "$out" relayCpuUsPerDelivery) us," \
       "delay p50/p99/max $(field "$out" p50Us)/$(field "$out" p99Us)/$(field "$out" maxUs) us"
  stop_server
done

for n in 1 10 100 500; do
  declare -A rate
  for srv in kestrixd fanout_ref; do
    if [ "$srv" = kestrixd ]; then start_kestrixd; else start_fanout; fi
    out="$(load $((n + 1)) 500 "$s2secs" -send:"$s2rate" -bytes:200 | grep '^kxload: stream' || true)"
    d="$(field "$out" delivered)"; secs="$(field "$out" sendSecs)"
    rate[$srv]="$(awk -v d="${d:-0}" -v s="${secs:-1}" 'BEGIN { printf "%.0f", d / s }')"
    stop_server
  done
  ratio="$(awk -v a="${rate[kestrixd]}" -v b="${rate[fanout_ref]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')"
  echo "   S2 $n receivers: kestrixd ${rate[kestrixd]}/s, fanout_ref ${rate[fanout_ref]}/s, ratio $ratio"
done

start_kestrixd
sleep 2
out="$(load 1000 200 "$s3secs" -send:1 -bytes:200 | tee s3.out | grep '^kxload: ' || true)"
echo "   S3: $(tr '\n' ' ' <<<"$out")"
echo "   S3 console: $(relay_stats)"
stop_server
echo "   after:$(uptime | sed 's/.*load average/ load average/')"
