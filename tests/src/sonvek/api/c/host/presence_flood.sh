#!/usr/bin/env bash
# One host on a presence group's link announces 200,000 nodes that do not exist, each promising its
# next announcement 63 years on, while a real site carries on. Engines A and B run in the plain C
# host, each in its namespace, both joined to one presence group with the default bound of nodes (a
# period of 1 s); from a second address of b, presence_sender.py sends the flood onto the wire once B
# and A know each other, and once it has ended a third engine C joins from b's namespace. The flood
# is A's: it is kept off b's own host, where B would spend as much again reading it and nothing of
# B's is judged.
#
# It checks, sampling /proc all along:
#   - nearly all of the 200,000 datagrams reach A's group (a loaded machine may lose a few from a
#     full socket buffer: two cores running three tests lost 2.4 %), and A's resident memory stays
#     within 64 MB of where it started;
#   - A keeps B throughout: B is never reported gone;
#   - every node of the flood that A took in goes (an undiscovered event for each discovered one):
#     held to twenty minutes, they fill A's table, and a full table lets a node go once it has been
#     silent for two minutes, so they go about 120 s after the flood's start;
#   - A discovers C, the genuine newcomer its full table turned away, within three minutes of C's
#     join (about 20 s after it, once the flood's nodes have gone);
#   - the heap they held comes back: A's live heap (the allocator's count of bytes handed out, which
#     its resident size does not show, as the allocator keeps freed pages) falls by at least the
#     descriptors' texts and keeps at most half of what the flood added. The engine's packet and
#     buffer pools keep what a backlog left in them (4 MB each at most, more of it the slower the
#     machine fell behind), so the heap is counted without the bytes A's status report says they
#     hold;
#   - A's log holds at most a few dozen lines of info and above from the flood's start to the end.
#
# Usage: presence_flood.sh <build-dir> <c_host.c> <presence_sender.py> "<sanitizer flags>"
# (needs root for the namespaces, openssl; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
sender=$3
sanitize=${4:-}

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require openssl pkg-config gcc ip python3 pgrep
sv_workspace sv_pfl pfl

flood_nodes=200000
# Under the thread sanitizer everything runs several times slower, so the socket buffer loses a
# quarter of the flood, and resident memory is mostly the shadow its runtime keeps of what the
# engine touched: the datagrams' floor is lower there and the resident bound is left to the other
# builds. The live heap is the allocator's own count and holds everywhere.
tsan=0
case "$sanitize" in *thread*) tsan=1 ;; esac
flood_delivered=$((tsan ? 100000 : 190000))
flood_rate=2000
flood_size=560
salt=f100d5ed
group=239.88.0.7
port=33888
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=500"

sv_build_host "$build" "$host_source" "$sanitize"
devA="pfa$$"
devB="pfb$$"
sv_wire "$devA" "$devB" 10.88.0
flooder=10.88.0.3
ip -n "$nsB" addr add "$flooder/24" dev "$devB"
sv_policies presence "$devA" "$devB"
python3 - "$dir/A/policy.json" "$dir/A/status.json" <<'EOF'
import json, sys
policy = json.load(open(sys.argv[1]))
policy["statusReport"] = {"enabled": True, "intervalSecs": 1, "fileName": sys.argv[2], "includeMemoryDetail": True}
json.dump(policy, open(sys.argv[1], "w"))
EOF
nodeA="{2f0e9d1a-5b7f-4a21-8c63-d2e4f6a8b0aa}"
nodeB="{2f0e9d1a-5b7f-4a21-8c63-d2e4f6a8b0bb}"
nodeC="{2f0e9d1a-5b7f-4a21-8c63-d2e4f6a8b0cc}"
echo "{\"nodeId\":\"$nodeA\",\"userId\":\"engine-a\"}" >"$dir/A/identity.json"
echo "{\"nodeId\":\"$nodeB\",\"userId\":\"engine-b\"}" >"$dir/B/identity.json"
# C: B's policy with a data directory of its own, on b's end of the wire.
mkdir -p "$dir/C"
sed "s#$dir/B/data#$dir/C/data#" "$dir/B/policy.json" >"$dir/C/policy.json"
echo "{\"nodeId\":\"$nodeC\",\"userId\":\"engine-c\"}" >"$dir/C/identity.json"
echo "{\"id\":\"p\",\"type\":2,\"name\":\"presence\",\"rx\":{\"address\":\"$group\",\"port\":$port},
 \"tx\":{\"address\":\"$group\",\"port\":$port},\"presence\":{\"intervalSecs\":1,\"minIntervalSecs\":1}}" \
  >"$dir/group.json"

for side in A B; do
  steps=("log_to $dir/$side/engine.log 3" "create $dir/group.json" "join p" "wait group_connected p 1 20000")
  [ $side = A ] && steps+=("presence_heap $dir/A/heap.txt")
  steps+=("presence_mark $dir/$side/joined")
  [ $side = A ] && steps+=("presence_await $dir/flooded 600000" "documents" "stats p")
  steps+=("presence_await $dir/done 600000")
  sv_spawn sv_run_host "$side" "$dir/$side/run.steps" "$dir/$side/events.jsonl" "$dir/$side/host.log" "${steps[@]}"
  eval "host$side=$!"
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A knows B (and B knows A) before the flood: B's node is then no new node A could turn away.
known=0
for _ in $(seq 1 300); do
  if [ -e "$dir/A/joined" ] && [ -e "$dir/B/joined" ] &&
     grep -F '"event":"group_node_discovered"' "$dir/A/events.jsonl" 2>/dev/null | grep -F "${nodeB:1:36}" >/dev/null &&
     grep -F '"event":"group_node_discovered"' "$dir/B/events.jsonl" 2>/dev/null | grep -F "${nodeA:1:36}" >/dev/null; then
    known=1
    break
  fi
  kill -0 "$hostA" 2>/dev/null && kill -0 "$hostB" 2>/dev/null || break
  sleep 0.1
done
[ $known = 1 ] || { echo "A and B did not find each other"; tail -5 "$dir/A/host.log" "$dir/B/host.log"; exit 1; }
pidA=$(pgrep -f "c_host --steps $dir/A/policy.json" | head -1)
[ -n "$pidA" ] || { echo "no pid for A"; exit 1; }

# A process's resident kB, read without forking (the machine may be busy).
rss() {   # pid
  local key value rest
  if [ -r "/proc/$1/status" ]; then
    while read -r key value rest; do
      [ "$key" = VmRSS: ] && { echo "$value"; return; }
    done <"/proc/$1/status"
  fi
  echo 0
}
# What A's pools hold by its last status report, and A's live heap as last sampled less that.
pooled() {
  python3 -c '
import json, sys
try:
    print(sum(p.get("pooledBytes", 0) for p in json.load(open(sys.argv[1]))["memory"].values()))
except (OSError, ValueError, KeyError):
    print(0)' "$dir/A/status.json"
}
heap() {
  tail -n 1 "$dir/A/heap.txt" | awk -v pooled="$(pooled)" '{ print $2 - pooled }'
}
rss0=$(rss "$pidA")
heap0=$(heap)
# shellcheck disable=SC2317  # run by sv_spawn
sample() {
  while [ ! -e "$dir/sampling.done" ]; do
    echo "$EPOCHREALTIME $(rss "$pidA")"
    sleep 0.1
  done
}
sv_spawn sample >"$dir/samples.txt"

flood_line=$(($(wc -l <"$dir/A/engine.log") + 1))
floodStart=$SECONDS
ip netns exec "$nsB" python3 "$sender" "$group" "$port" "$flooder" "$flood_nodes" --salt "$salt" \
  --horizon $((63 * 365 * 24 * 3600)) --size "$flood_size" --rate "$flood_rate" --wire-only >"$dir/flood.out" 2>&1 \
  || fail "the flood did not run: $(cat "$dir/flood.out")"
cat "$dir/flood.out"
flooded=$EPOCHREALTIME

# The newcomer joins as the flood ends.
printf '%s\n' "log_to $dir/C/engine.log 3" "create $dir/group.json" "join p" "wait group_connected p 1 20000" \
  "presence_mark $dir/C/joined" "presence_await $dir/done 600000" >"$dir/C/run.steps"
sv_spawn ip netns exec "$nsB" env -u SONVEK_DISABLE_DATABASE "$dir/c_host" --steps "$dir/C/policy.json" \
  "$dir/C/identity.json" "$dir/C/tmp" "$dir/C/events.jsonl" "$dir/C/run.steps" >"$dir/C/host.log" 2>&1
hostC=$!

# What A has read by now it takes in within a few seconds: then it counts what reached the group.
sleep 3
touch "$dir/flooded"
packets=""
for _ in $(seq 1 300); do
  packets=$(python3 - "$dir/A/events.jsonl" <<'EOF' || true
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "document" and e["args"][1] == "group_stats_report":
        print(json.loads(e["args"][2])["groupStats"]["rxTraffic"]["packets"])
EOF
)
  [ -n "$packets" ] && break
  sleep 0.1
done
echo "A's group received ${packets:-no count of} datagrams"
[ -n "$packets" ] && [ "$packets" -ge "$flood_delivered" ] || fail "fewer than $flood_delivered datagrams reached A's group"
rssFlooded=$(awk -v t="$flooded" '$1 <= t && $2 > 0 { r = $2 } END { print r + 0 }' "$dir/samples.txt")
heapHeld=$(heap)
pooledHeld=$(pooled)

# The nodes A took in go once they have been silent for two minutes in A's full table: about 120 s
# after the flood's start (those heard first).
flood_count() {   # event
  grep -F "\"event\":\"$1\"" "$dir/A/events.jsonl" | grep -cF "$salt" || true
}
aged=0
while [ $((SECONDS - floodStart)) -lt 300 ]; do
  taken=$(flood_count group_node_discovered)
  gone=$(flood_count group_node_undiscovered)
  if [ "$taken" -gt 0 ] && [ "$taken" = "$gone" ]; then
    aged=1
    break
  fi
  kill -0 "$hostA" 2>/dev/null || break
  sleep 0.5
done
agedAt=$EPOCHREALTIME
echo "A took in $taken nodes of the flood; $gone of them aged out, $(( ${agedAt%.*} - ${flooded%.*} )) s after the flood"
[ $aged = 1 ] || fail "the flood's nodes did not age out: $taken taken in, $gone gone"

# C, turned away while the flood's nodes filled the table, is discovered at its next word once they
# have gone: within three minutes of its join.
discoveredC=0
while [ ! -e "$dir/C/joined" ] && kill -0 "$hostC" 2>/dev/null; do sleep 0.1; done
joinedC=$(stat -c %Y "$dir/C/joined" 2>/dev/null || date +%s)
while [ $(( $(date +%s) - joinedC )) -le 180 ]; do
  if grep -F '"event":"group_node_discovered"' "$dir/A/events.jsonl" | grep -F "${nodeC:1:36}" >/dev/null; then
    discoveredC=1
    break
  fi
  kill -0 "$hostC" 2>/dev/null || break
  sleep 0.1
done
if [ $discoveredC = 1 ]; then
  echo "A discovered C $(( $(date +%s) - joinedC )) s after C joined"
else
  fail "A did not discover C within three minutes of its join"
fi

# The heap comes back once they have gone, and their undiscovered events with them (the events pass
# through the engine's and the host's queues): at least the descriptors' texts, and all but what
# the engine's pools and queues kept of the burst while the table filled. Watched for, bounded.
back=0
for _ in $(seq 1 100); do
  heapEnd=$(heap)
  if [ "$heapEnd" -le $((heapHeld - taken * flood_size)) ] &&
     [ $((heapEnd - heap0)) -le $(( (heapHeld - heap0) / 2 )) ]; then
    back=1
    break
  fi
  sleep 0.1
done
rssEnd=$(rss "$pidA")
touch "$dir/sampling.done"

grep -F '"event":"group_node_undiscovered"' "$dir/A/events.jsonl" | grep -F "${nodeB:1:36}" >/dev/null &&
  fail "A reported B gone during the flood"

touch "$dir/done"
wait "$hostA" || fail "A's host failed: $(tail -3 "$dir/A/host.log")"
wait "$hostB" || fail "B's host failed: $(tail -3 "$dir/B/host.log")"
wait "$hostC" || fail "C's host failed: $(tail -3 "$dir/C/host.log")"

rssMax=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$dir/samples.txt")
heapMax=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$dir/A/heap.txt")
echo "A: rss start $rss0 kB, peak $rssMax kB, after the flood $rssFlooded kB, after ageing $rssEnd kB"
echo "A: live heap start $((heap0 / 1024)) kB, peak $((heapMax / 1024)) kB (with its pools), after the flood" \
     "$((heapHeld / 1024)) kB, after ageing $((heapEnd / 1024)) kB (without its pools, which held" \
     "$((pooledHeld / 1024)) kB after the flood and $(( $(pooled) / 1024 )) kB after ageing)"
[ $tsan = 1 ] || [ "$rssMax" -le $((rss0 + 64 * 1024)) ] || fail "A grew by $(( (rssMax - rss0) / 1024 )) MB"
[ $back = 1 ] || fail "A's live heap kept $(( (heapEnd - heap0) / 1024 )) kB of the $(( (heapHeld - heap0) / 1024 )) kB it held after the flood"

# Info and above, from the flood's start to the end (the level is the line's first field); the
# queue's lines about tasks slower than its threshold depend on the machine, not on the flood.
tail -n +"$flood_line" "$dir/A/engine.log" | awk '$1 <= 3' | grep -v "exceeded slow execution threshold" \
  >"$dir/A/flood-lines.txt" || true
lines=$(wc -l <"$dir/A/flood-lines.txt")
echo "A logged $lines lines of info and above about the flood:"
head -n 40 "$dir/A/flood-lines.txt" | cut -c1-220
grep -q "presence.maxNodes" "$dir/A/flood-lines.txt" || fail "A never named its bound of nodes"
grep -q "held to 1200 s" "$dir/A/flood-lines.txt" || fail "A never named the horizon it held the flood to"
grep -q "silent for .* let go" "$dir/A/flood-lines.txt" || fail "A never said it let the flood's silent nodes go"
[ "$lines" -le 40 ] || fail "A logged $lines lines"

[ $failures = 0 ] && keep=0
exit $failures
