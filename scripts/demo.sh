#!/usr/bin/env bash
# Shows two engines talking through a relay on this one machine. Engines A and B and one kestrixd
# each run in a network namespace of their own, with a throwaway PKI; A links to the relay over TLS,
# B over WebSocket. A sends a 3 s tone, B writes what it heard into a WAVE file, and each step is
# printed as it happens.
#
# Usage (as root): scripts/demo.sh [--build <build-dir>] [--out <folder>]
# Without --build it installs what the build needs and makes a release build, as scripts/run.sh
# does. The WAVE is left in the folder (./sonvek-demo by default); the namespaces go on every exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
outdir=$PWD/sonvek-demo
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) outdir=$2; shift 2 ;;
    *) echo "usage: $0 [--build <build-dir>] [--out <folder>]"; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "demo.sh makes network namespaces: run it as root"; exit 1; }

# Every line carries its time since the start; an engine's event is shown with the time it happened,
# whenever its line is read.
now_ms() { local us=${EPOCHREALTIME//[!0-9]/}; echo $((us / 1000)); }
start_ms=$(now_ms)
step_at() {   # wall-clock-ms text
  local e=$(($1 - start_ms))
  printf '[%6s s] %s\n' "$((e / 1000)).$((e % 1000 / 100))" "$2"
}
step() { step_at "$(now_ms)" "$*"; }

if [ -z "$build" ]; then
  step "installing what the build needs and building (release)"
  bash "$root/scripts/build.sh"
  build=$root/build/release
fi
kestrixd=$build/products/src/kestrix/kestrixd
host_dir=$root/tests/src/sonvek/api/c/host
# shellcheck source=../tests/src/sonvek/api/c/host/two_hosts.sh
. "$host_dir/two_hosts.sh"
sv_require sox openssl pkg-config gcc ip python3 setsid
sv_workspace sonvek_demo svd

# A sanitized build needs its runtime in the host program too.
flags=""
case $(sed -n 's/^SONVEK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null) in
  asan) flags="-fsanitize=address,undefined" ;;
  tsan) flags="-fsanitize=thread" ;;
esac
step "building the plain C host against the installed tree"
sv_build_host "$build" "$host_dir/c_host.c" "$flags"

# Namespaces a (engine A), b (engine B) and c (the relay), each two joined by a veth pair.
net=10.86
sv_triangle "svd$$" "$net"
relay_a=$net.2.3 relay_b=$net.3.3 port=7443
sv_pki "relay:$relay_a,$relay_b" engine-a engine-b
sv_relay_config relay $port 1 "$relay_a" "" '[]' \
  "\"streamStatsExport\":{\"enabled\":true,\"intervalSecs\":1,\"format\":0,\"fileName\":\"$dir/relay/streams-\${file_num}.csv\"}"
sv_start_relay relay "$nsC" "$kestrixd"
step "relay up in its namespace: TLS and WebSocket on $relay_a:$port and $relay_b:$port"

mkdir -p "$dir/A" "$dir/B"
python3 - "$dir" "svd$$ac" "svd$$bc" "$relay_a" "$relay_b" $port <<'PY'
import json, sys
d, nic_a, nic_b, relay_a, relay_b, port = sys.argv[1:7]
port = int(port)
pem = lambda n: open("%s/pki/%s" % (d, n)).read()
for side, nic, relay, proto in (("A", nic_a, relay_a, 0), ("B", nic_b, relay_b, 1)):
    who = "engine-" + side.lower()
    policy = {"security": {"certificate": {"certificate": "@file://%s/pki/%s.pem" % (d, who),
                                           "key": "@file://%s/pki/%s.key" % (d, who)}},
              "dataDirectory": "%s/%s/data" % (d, side),
              "networking": {"defaultNic": nic, "kxUdpStreaming": {"enabled": True}},
              "discovery": {k: {"enabled": False} for k in ("ssdp", "sap", "cistech", "corvane", "trellisware")},
              "timelines": {"enabled": False}, "database": {"enabled": False},
              "internals": {"watchdog": {"enabled": False}}}
    entry = {"host": {"address": relay, "port": port}, "protocol": proto,
             "certificate": pem(who + ".pem"), "certificateKey": pem(who + ".key"),
             "caCertificates": [pem("ca.pem")]}
    audio = {"enabled": True, "inputId": 2, "outputId": -1} if side == "A" else {"enabled": True, "outputId": 2, "inputId": -1}
    group = {"id": "demo", "type": 1, "name": "demo", "rx": {"address": "239.86.0.1", "port": 36000},
             "tx": {"address": "239.86.0.1", "port": 36000}, "txAudio": {"encoder": 1, "enabled": True, "framingMs": 20},
             "timeline": {"enabled": False}, "audio": audio, "kestrixCluster": {"kestrixs": [entry]}}
    json.dump(policy, open("%s/%s/policy.json" % (d, side), "w"))
    json.dump(group, open("%s/%s/group.json" % (d, side), "w"))
    json.dump({"nodeId": "{%s}" % ("6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6e" if side == "A" else
                                    "7b2e4d3f-9c5e-4f60-8b1c-2d3e4f5a6b7f"), "userId": who},
              open("%s/%s/identity.json" % (d, side), "w"))
json.dump({"alias": "demoTalkerA"}, open("%s/A/tone.params" % d, "w"))
PY
sox -n -r 16000 -c 2 -b 16 "$dir/tone.wav" synth 3 sine 1000

# One line per engine event worth telling, from both engines' event files as they grow, in the order
# and with the times the hosts stamped them (their monotonic clock, turned into wall-clock time here);
# ends after one last look once $dir/watched exists.
watch_events() {
  python3 -u - "$dir" <<'PY' | while IFS=$'\t' read -r ms line; do step_at "$ms" "$line"; done
import json, os, sys, time
d = sys.argv[1]
wall_minus_monotonic_ms = int(time.time() * 1000 - time.monotonic() * 1000)
files = {side: open("%s/%s/events.jsonl" % (d, side)) for side in "AB"}
rest = {side: "" for side in files}
heard = set()

def told(side, e):
    ev, args = e["event"], e["args"]
    if ev == "kx_connected":
        c = json.loads(args[1])["kestrixConnectionDetail"]
        return ["engine %s linked to the relay at %s:%s over %s" % (side, c["host"], c["port"],
                "TLS" if c["protocol"] == "tcp" else "WebSocket")]
    if ev == "group_connected":
        return ["engine %s: group \"%s\" connected through the relay" % (side, args[0])]
    if ev == "group_tx_started":
        return ["engine %s: sending a 3 s tone of 1 kHz" % side]
    if ev == "group_tx_ended":
        return ["engine %s: tone sent" % side]
    lines = []
    if ev == "group_rx_speakers_changed" and args[1]:
        doc = json.loads(args[1])
        doc = next((v for v in doc.values() if isinstance(v, dict)), doc) if "list" not in doc else doc
        for t in doc.get("list", []):
            if (side, t.get("alias")) not in heard:
                heard.add((side, t.get("alias")))
                lines.append("engine %s: hearing %s" % (side, t.get("alias")))
    return lines

while True:
    last = os.path.exists(d + "/watched")
    batch = []
    for side, f in files.items():
        text = rest[side] + f.read()
        *complete, rest[side] = text.split("\n")
        for line in complete:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            batch += [(e["ms"], t) for t in told(side, e)]
    for ms, t in sorted(batch):
        print("%d\t%s" % (ms + wall_minus_monotonic_ms, t))
    if last:
        break
    time.sleep(0.05)
PY
}
: >"$dir/A/events.jsonl"
: >"$dir/B/events.jsonl"
sv_spawn watch_events
watcher=$!

# Both engines stay in the group until the relay has exported its counters once more after the talk
# ended: the export lists only the streams it still routes, so a stream that both leave within the
# export interval would never show its last packets.
counted=$dir/relay-counted
sv_spawn sv_run_host B "$dir/B/steps" "$dir/B/events.jsonl" "$dir/B/host.log" \
  "speaker 2 $dir/B/heard.wav" "create $dir/B/group.json" "join demo" "wait group_connected demo 1 30000" \
  "wait group_rx_ended demo 1 60000" "presence_await $counted 30000" "stats demo" "leave demo"
bpid=$!
sv_wait_for "$dir/B/events.jsonl" '"group_connected"' "$bpid" "engine B did not connect" || { cat "$dir/B/host.log"; exit 1; }
sv_spawn sv_run_host A "$dir/A/steps" "$dir/A/events.jsonl" "$dir/A/host.log" \
  "mic 2 $dir/tone.wav demo" "create $dir/A/group.json" "join demo" "wait group_connected demo 1 30000" \
  "begin demo $dir/A/tone.params" "wait group_tx_ended demo 1 40000" "presence_await $counted 30000" \
  "stats demo" "leave demo"
apid=$!
# The hosts' own waits bound these: a host that gives up ends.
until_event() {   # side event pid message
  until grep -q "\"$2\"" "$dir/$1/events.jsonl"; do
    kill -0 "$3" 2>/dev/null || { echo "$4"; cat "$dir/$1/host.log"; exit 1; }
    sleep 0.1
  done
}
until_event A group_tx_ended "$apid" "engine A's talk did not end"
until_event B group_rx_ended "$bpid" "engine B heard no end of the talk"
# An export numbered two past the last one now begins after this moment (each export is due a whole
# interval after the previous one has been written).
exports() { find "$dir/relay" -name 'streams-*.csv' | wc -l; }
due=$(($(exports) + 2))
for _ in $(seq 1 300); do [ "$(exports)" -ge "$due" ] && break; sleep 0.1; done
[ "$(exports)" -ge "$due" ] || { echo "the relay exported no stream statistics after the talk"; tail -20 "$dir/relay/kestrixd.log"; exit 1; }
: >"$counted"
wait "$apid" || { echo "engine A failed:"; cat "$dir/A/host.log"; exit 1; }
wait "$bpid" || { echo "engine B failed:"; cat "$dir/B/host.log"; exit 1; }
: >"$dir/watched"
wait "$watcher" || true

mkdir -p "$outdir"
cp "$dir/B/heard.wav" "$outdir/heard.wav"
heard_ok=0
heard=$(python3 - "$outdir/heard.wav" "$root/tests/support" "$dir/B/events.jsonl" <<'PY'
import json, sys, wave
sys.path.insert(0, sys.argv[2])
from tone_frequency import peak_frequency
with wave.open(sys.argv[1]) as w:
    rate, ch, raw = w.getframerate(), w.getnchannels(), w.readframes(w.getnframes())
s = memoryview(raw).cast("h")
block = rate // 50 * ch
loud = sum(1 for i in range(0, len(s) - block + 1, block) if sum(x * x for x in s[i:i + block]) / block > 1e6)
who = set()
for line in open(sys.argv[3]):
    e = json.loads(line)
    if e["event"] == "group_rx_speakers_changed" and e["args"][1]:
        d = json.loads(e["args"][1])
        d = next((v for v in d.values() if isinstance(v, dict)), d) if "list" not in d else d
        who.update(t.get("alias", "?") for t in d.get("list", []))
peak = peak_frequency(sys.argv[1])
print("%.2f s of %.0f Hz from %s" % (loud / 50.0, peak, ", ".join(sorted(who)) or "nobody"))
sys.exit(0 if loud / 50.0 >= 2.5 and abs(peak - 1000) < 20 and who else 3)
PY
) || heard_ok=$?
step "engine B heard $heard"
# The relay's stream statistics, exported every second (the counters only grow), beside what the
# engines themselves counted.
forwarded=$(python3 - "$dir" <<'PY'
import csv, glob, json, sys
d = sys.argv[1]
best = {}
for fn in glob.glob(d + "/relay/streams-*.csv"):
    for row in list(csv.reader(open(fn, newline="")))[1:]:
        if len(row) == 6:
            best[row[1]] = max(best.get(row[1], (0, 0, 0, 0)), tuple(int(v) for v in row[2:]))
def traffic(side, key):
    for line in open("%s/%s/events.jsonl" % (d, side)):
        e = json.loads(line)
        if e["event"] == "group_stats_report":
            return json.loads(e["args"][1])["groupStats"][key]["packets"]
    return 0
print("; ".join("stream %s: %d packets in (%d bytes), %d out (%d bytes)" % ((k,) + v) for k, v in sorted(best.items()))
      or "nothing")
print("engine A sent %d packets, engine B received %d" % (traffic("A", "txTraffic"), traffic("B", "rxTraffic")))
PY
)
step "the relay forwarded: $(echo "$forwarded" | head -1)"
step "$(echo "$forwarded" | tail -1)"
step "what B heard is in $outdir/heard.wav"
[ "$heard_ok" = 0 ] || { echo "B did not hear the 3 s tone from A"; exit 1; }
keep=0
