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

start=$(date +%s.%N)
step() { printf '[%6s s] %s\n' "$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN{printf "%.1f", n - s}')" "$*"; }

if [ -z "$build" ]; then
  step "installing what the build needs and building (release)"
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_BUILD_TESTS=OFF \
    -DSONVEK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/release" -j "${SONVEK_BUILD_JOBS:-$(nproc)}"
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

# One line per engine event worth telling, as it arrives.
watch_events() {   # side events-file host-pid: ends once the host has
  tail -n +1 -F --pid="$3" "$2" 2>/dev/null | python3 -u -c '
import json, sys
side = sys.argv[1]
heard = set()
for line in sys.stdin:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    ev, args = e["event"], e["args"]
    if ev == "kx_connected":
        d = json.loads(args[1])["kestrixConnectionDetail"]
        print("engine %s linked to the relay at %s:%s over %s" % (side, d["host"], d["port"],
              "TLS" if d["protocol"] == "tcp" else "WebSocket"), flush=True)
    elif ev == "group_connected":
        print("engine %s: group \"%s\" connected through the relay" % (side, args[0]), flush=True)
    elif ev == "group_tx_started":
        print("engine %s: sending a 3 s tone of 1 kHz" % side, flush=True)
    elif ev == "group_tx_ended":
        print("engine %s: tone sent" % side, flush=True)
    elif ev == "group_rx_speakers_changed" and args[1]:
        doc = json.loads(args[1])
        doc = next((v for v in doc.values() if isinstance(v, dict)), doc) if "list" not in doc else doc
        for t in doc.get("list", []):
            if t.get("alias") not in heard:
                heard.add(t.get("alias"))
                print("engine %s: hearing %s" % (side, t.get("alias")), flush=True)
' "$1" | while IFS= read -r line; do step "$line"; done
}
: >"$dir/A/events.jsonl"
: >"$dir/B/events.jsonl"

sv_run_host B "$dir/B/steps" "$dir/B/events.jsonl" "$dir/B/host.log" \
  "speaker 2 $dir/B/heard.wav" "create $dir/B/group.json" "join demo" "wait group_connected demo 1 30000" \
  "wait group_rx_ended demo 1 60000" "leave demo" &
bpid=$!
pids+=("$bpid")
watch_events B "$dir/B/events.jsonl" "$bpid" &
bwatch=$!
sv_wait_for "$dir/B/events.jsonl" '"group_connected"' "$bpid" "engine B did not connect" || { cat "$dir/B/host.log"; exit 1; }
sv_run_host A "$dir/A/steps" "$dir/A/events.jsonl" "$dir/A/host.log" \
  "mic 2 $dir/tone.wav demo" "create $dir/A/group.json" "join demo" "wait group_connected demo 1 30000" \
  "begin demo $dir/A/tone.params" "wait group_tx_ended demo 1 40000" "leave demo" &
apid=$!
pids+=("$apid")
watch_events A "$dir/A/events.jsonl" "$apid" &
awatch=$!
wait "$apid" || { echo "engine A failed:"; cat "$dir/A/host.log"; exit 1; }
wait "$bpid" || { echo "engine B failed:"; cat "$dir/B/host.log"; exit 1; }
wait "$awatch" "$bwatch" || true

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
# The relay's stream statistics, exported every second; the counters only grow.
forwarded=$(python3 -c '
import csv, glob, sys
best = {}
for fn in glob.glob(sys.argv[1] + "/streams-*.csv"):
    for row in list(csv.reader(open(fn, newline="")))[1:]:
        if len(row) == 6:
            best[row[1]] = max(best.get(row[1], (0, 0, 0, 0)), tuple(int(v) for v in row[2:]))
print("; ".join("stream %s: %d packets in (%d bytes), %d out (%d bytes)" % ((k,) + v) for k, v in sorted(best.items())))
' "$dir/relay")
step "the relay forwarded: ${forwarded:-nothing}"
step "what B heard is in $outdir/heard.wav"
[ "$heard_ok" = 0 ] || { echo "B did not hear the 3 s tone from A"; exit 1; }
keep=0
