#!/usr/bin/env bash
# needs: sonvek-shared sonvekbridged kestrixd kestrixd_main sonvekbridged_main sonvek-talk
# Relay road delay: engine A talks to engine B, each in the plain C host built against this build's
# install, each host in a network namespace of its own; a third namespace holds the relay where a
# path has one. A's host feeds its application microphone 20 tone bursts (250 ms of 1 kHz, one a
# second) per path; both hosts stamp each sound onset with CLOCK_MONOTONIC, which the namespaces of
# one machine share: A when it writes the block that holds the onset, B when it reads it from its
# application speaker (the c_host steps "onsets" and "cpu_mark").
# The microphone, the speaker and the engine's own audio ticks each run on 20 ms blocks of their own
# phase, fixed for a process's life, so that one transmission's delays differ from another's by up to
# a block whatever the path: the bursts of a path are spread over ROAD_RUNS (4) transmissions, each
# between two newly started hosts, so that every path samples several phases.
# Paths:
#   multicast      direct, on the wire between a and b
#   relay-tls      one relay (in c), media inside both engines' TLS links
#   relay-udp1     one relay, media over its encrypted UDP path, crypto type 1
#   relay-udp3     the same, crypto type 3
#   two-relays     r1 in a and r2 in b, peered over the a-b wire; both engines' media on TLS
# It prints p50 and p99 of the onset delay per path and the delay each relay hop adds over direct
# multicast (goal: at most 20 ms, one frame, at p99 on an idle machine); beside it, A's engine CPU per
# talker-second on each path and its ratio to multicast (goal: at most 1.2).
#
#   bench/products/src/kestrix/relay_road_scenario.sh BUILD_TREE
# ROAD_PATHS (e.g. "multicast relay-udp1") runs some of the paths; ROAD_BURSTS sets the count (20).
# ROAD_RX_CSV=1 logs B's packet arrivals, and the report adds, for each burst, how much later than
# at the start of its transmission its packets reached B ("road lag": what the sender and the path
# added): a delay that rises with it came from upstream, one that rises alone from B's receive side.
# ROAD_CAPTURE=1 (multicast path, with ROAD_RX_CSV) captures what A puts on the wire, and the report
# adds the "send lag" of the same packets as they left A: a road lag that A's send lag matches was
# added inside A, between its microphone and the wire.
# ROAD_STALL_MS=N holds the relays still for N ms once in each transmission, 2.5 s into the talk, as
# a hiccup of the path would: their backlog then reaches B at once (relay paths only).
# ROAD_KEEP=1 keeps the work directory.
# Output: the table (below), with the machine's load before and after.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=SCRIPTDIR/scenario_setup.sh
source "$here/scenario_setup.sh"
scenario_enter_namespace "$@"

build="$(realpath "${1:?usage: $0 BUILD_TREE}")"
top="$(cd "$here/../../../.." && pwd)"
host_dir="$top/tests/src/sonvek/api/c/host"
kestrixd="$build/products/src/kestrix/kestrixd"
paths="${ROAD_PATHS:-multicast relay-tls relay-udp1 relay-udp3 two-relays}"
bursts="${ROAD_BURSTS:-20}"
runs="${ROAD_RUNS:-4}"
per_run=$(( (bursts + runs - 1) / runs ))

# shellcheck source=SCRIPTDIR/../../../../tests/src/sonvek/api/c/host/two_hosts.sh
. "$host_dir/two_hosts.sh"
sv_require sox openssl pkg-config gcc ip python3 setsid
[ -z "${ROAD_CAPTURE:-}" ] || sv_require dumpcap tshark
sv_workspace kx_road kxr
# The host in its Release form: this build's install, no sanitizer, optimised like an application.
sv_build_host "$build" "$host_dir/c_host.c" "-O2"

net=10.86
sv_triangle "kxr$$" "$net"
a_ab=$net.1.1 b_ab=$net.1.2 c_ac=$net.2.3 c_bc=$net.3.3
port=7443
sv_pki "rc:$c_ac,$c_bc r1:$a_ab r2:$b_ab" engine-a engine-b
allowed='["rc","r1","r2"]'
for t in 1 3; do
  sv_relay_config rc $port $t "$c_ac" "" "$allowed"
  mv "$dir/rc/kestrixd.json" "$dir/rc/kestrixd-udp$t.json"
done
# r1's status report, every second, shows when its peer link to r2 stands.
sv_relay_config r1 $port 1 "$a_ab" "r2@$b_ab" "$allowed" \
  "\"statusReport\":{\"enabled\":true,\"fileName\":\"$dir/r1/status.json\",\"intervalSecs\":1,\"includeLinks\":true}"
sv_relay_config r2 $port 1 "$b_ab" "" "$allowed"

# The microphone's file: a second of silence, then the bursts.
sox -n -r 16000 -c 2 -b 16 "$dir/silence.wav" trim 0 0.75
sox -n -r 16000 -c 2 -b 16 "$dir/burst.wav" synth 0.25 sine 1000 vol 0.5
sox -n -r 16000 -c 2 -b 16 "$dir/lead.wav" trim 0 1
parts=("$dir/lead.wav")
for _ in $(seq 1 "$per_run"); do parts+=("$dir/burst.wav" "$dir/silence.wav"); done
sox "${parts[@]}" "$dir/mic.wav"
echo '{"alias":"roadBench","includeNodeId":true}' >"$dir/params.json"
echo '{"nodeId":"{6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6e}","userId":"engine-a"}' >"$dir/identity-A.json"
echo '{"nodeId":"{7b2e4d3f-9c5e-4f60-8b1c-2d3e4f5a6b7f}","userId":"engine-b"}' >"$dir/identity-B.json"

# Policy and group of one side for a path: relay "" is multicast; udp 1 streams media to the relay.
write_side() {   # side nic relay-address udp
  local side=$1
  mkdir -p "$dir/$side"
  cp "$dir/identity-$side.json" "$dir/$side/identity.json"
  python3 - "$dir" "$side" "$2" "$3" "$4" "$port" <<'PY'
import json, sys
d, side, nic, relay, udp, port = sys.argv[1:7]
who = "engine-" + side.lower()
pem = lambda n: open("%s/pki/%s" % (d, n)).read()
policy = {"security": {"certificate": {"certificate": "@file://%s/pki/%s.pem" % (d, who),
                                       "key": "@file://%s/pki/%s.key" % (d, who)}},
          "dataDirectory": "%s/%s/data" % (d, side),
          "networking": {"defaultNic": nic, "kxUdpStreaming": {"enabled": udp == "1"}},
          "discovery": {k: {"enabled": False} for k in ("ssdp", "sap", "cistech", "corvane", "trellisware")},
          "timelines": {"enabled": False}, "database": {"enabled": False},
          "internals": {"watchdog": {"enabled": False}}}
audio = {"enabled": True, "inputId": 2, "outputId": -1} if side == "A" else \
        {"enabled": True, "outputId": 2, "inputId": -1}
group = {"id": "road", "type": 1, "name": "road",
         "rx": {"address": "239.86.0.1", "port": 35000}, "tx": {"address": "239.86.0.1", "port": 35000},
         "txAudio": {"encoder": 1, "enabled": True, "framingMs": 20}, "timeline": {"enabled": False},
         "audio": audio}
if relay:
    group["kestrixCluster"] = {"kestrixs": [{
        "host": {"address": relay, "port": int(port)}, "protocol": 0,
        "certificate": pem(who + ".pem"), "certificateKey": pem(who + ".key"),
        "caCertificates": [pem("ca.pem")], "verifyPeer": True}]}
for name, doc in (("policy", policy), ("group", group)):
    with open("%s/%s/%s.json" % (d, side, name), "w") as f:
        json.dump(doc, f)
PY
}

# A relay at the information level (the test's debug level would log every forwarded message).
relay_pids=()
start_relay() {   # id namespace [configuration file]
  [ -z "${3:-}" ] || cp "$3" "$dir/$1/kestrixd.json"
  : >"$dir/$1/kestrixd.log"
  SONVEK_LOG_SYSLOG=n ip netns exec "$2" setsid "$kestrixd" -cfg:"$dir/$1/kestrixd.json" -nosyslog -ll:3 \
    >"$dir/$1/kestrixd.log" 2>&1 &
  relay_pids+=("$!")
  pids+=("$!")
  sv_wait_for "$dir/$1/kestrixd.log" "reached non-interactive running state" "$!" "relay $1 did not start" \
    || { tail -20 "$dir/$1/kestrixd.log"; return 1; }
}
stop_relays() {
  local p
  for p in "${relay_pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  relay_pids=()
}

# With ROAD_STALL_MS set, stops the relays for that long once A's talk has run 2.5 s.
stall_relays_once() {   # A's events file
  local ms=${ROAD_STALL_MS:-0} p
  [ "$ms" -gt 0 ] && [ ${#relay_pids[@]} -gt 0 ] || return 0
  for _ in $(seq 1 600); do grep -q '"group_tx_started"' "$1" 2>/dev/null && break; sleep 0.05; done
  sleep 2.5
  for p in "${relay_pids[@]}"; do kill -STOP "$p" 2>/dev/null || true; done
  sleep "$(awk -v m="$ms" 'BEGIN { printf "%.3f", m / 1000 }')"
  for p in "${relay_pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
}

# One transmission: B listens, A sends the bursts; both hosts' events go to
# $dir/<path>/<run>/<side>.jsonl.
run_once() {   # path run
  local path=$1 out=$dir/$1/$2 talk=$((per_run + 5))
  mkdir -p "$out"
  rm -f "$dir/B/ready" "$dir/A/sent"
  : >"$out/B.jsonl"
  # With ROAD_RX_CSV set, B's jitter buffer logs each packet's arrival, for the report's road lag.
  SONVEK_RTP_CSV_LOG_BASE_NAME="${ROAD_RX_CSV:+$out/B.rtp.csv}" sv_run_host B "$out/B.steps" "$out/B.jsonl" "$out/B.log" \
    "onsets 4000" "speaker 2 $out/heard.wav" "create $dir/B/group.json" "join road" \
    "wait group_connected road 1 30000" "presence_mark $dir/B/ready" "presence_await $dir/A/sent $((talk * 2000))" \
    "sleep 500" "leave road" &
  local bpid=$!
  pids+=("$bpid")
  sv_wait_for "$out/B.jsonl" '"group_connected"' "$bpid" "B did not connect on $path" || { tail "$out/B.log"; return 1; }
  for _ in $(seq 1 100); do [ -e "$dir/B/ready" ] && break; sleep 0.05; done
  stall_relays_once "$out/A.jsonl" &
  local stall=$! cap=""
  if [ -n "${ROAD_CAPTURE:-}" ] && [ "$path" = multicast ]; then
    ip netns exec "$nsA" dumpcap -q -i "kxr$$ab" -f "udp port 35000" -w "$out/A.pcapng" >/dev/null 2>&1 &
    cap=$!
  fi
  sv_run_host A "$out/A.steps" "$out/A.jsonl" "$out/A.log" \
    "onsets 4000" "mic 2 $dir/mic.wav road" "create $dir/A/group.json" "join road" \
    "wait group_connected road 1 30000" "sleep 1000" "begin road $dir/params.json" \
    "wait group_tx_started road 1 10000" "cpu_mark talk_started" \
    "wait group_tx_ended road 1 $((talk * 1000))" "cpu_mark talk_ended" \
    "presence_mark $dir/A/sent" "leave road" || { echo "A's host failed on $path"; tail "$out/A.log"; }
  touch "$dir/A/sent"
  wait "$stall" || true
  [ -z "$cap" ] || { sleep 0.5; kill "$cap" 2>/dev/null || true; wait "$cap" 2>/dev/null || true; }
  wait "$bpid" || { echo "B's host failed on $path"; tail "$out/B.log"; }
}

echo "== relay road: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')," \
     "$((per_run * runs)) bursts a path in $runs transmissions"
echo "   before: load $(cut -d' ' -f1-3 /proc/loadavg)"
ran=()
for path in $paths; do
  case "$path" in
    multicast)
      write_side A "kxr$$ab" "" 0; write_side B "kxr$$ba" "" 0 ;;
    relay-tls|relay-udp1|relay-udp3)
      udp=1 type=1
      [ "$path" = relay-tls ] && udp=0
      [ "$path" = relay-udp3 ] && type=3
      start_relay rc "$nsC" "$dir/rc/kestrixd-udp$type.json"
      write_side A "kxr$$ac" "$c_ac" $udp; write_side B "kxr$$bc" "$c_bc" $udp ;;
    two-relays)
      start_relay r2 "$nsB"
      start_relay r1 "$nsA"
      rm -f "$dir/r1/status.json"
      for _ in $(seq 1 300); do
        python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["links"]["peers"]["count"] != 1)' \
          "$dir/r1/status.json" 2>/dev/null && break
        sleep 0.1
      done
      write_side A "kxr$$ab" "$a_ab" 0; write_side B "kxr$$ba" "$b_ab" 0 ;;
    *) echo "unknown path $path"; exit 1 ;;
  esac
  for run in $(seq 1 "$runs"); do run_once "$path" "$run" || true; done
  stop_relays
  ran+=("$path")
done
python3 "$here/relay_road_report.py" "$dir" "${ran[@]}"
echo "   after: load $(cut -d' ' -f1-3 /proc/loadavg)"
# ROAD_KEEP=1 keeps the work directory (the hosts' events and logs) for a closer look.
keep=${ROAD_KEEP:-0}
