#!/usr/bin/env bash
# Two engines find each other's groups by SAP: each runs in the plain C host built against the
# installed tree, in its own network namespace, a veth pair between them, with SAP discovery and
# advertising on the wire. Each joins one multicast group (A's with one address, B's with a separate
# transmit address) and must log the other's group as discovered, then rediscovered; once both have
# left, as gone. dumpcap records the adverts on B's end; tshark dissects them and Python recomputes
# each advert's hash and salted digest from the captured bytes with the salt setting's default.
#
# The engine runs discovery housekeeping every 10 s: adverts go out, and groups age, only then. This
# case waits for three of those rounds, each wait bounded.
#
# Usage: sap_discovery.sh <build-dir> <c_host.c> <check_sap_adverts.py> <sap_advert.py> "<sanitizer flags>"
# (needs root for the namespaces, openssl, dumpcap and tshark; runs inside the suite's own namespace)
set -euo pipefail

build=$1
host_source=$2
checker=$3
sap_tool=$4
sanitize=${5:-}

# The built-in salt: every node of a deployment must share it, so a change to the default would cut
# new engines off from the ones in the field.
default_salt="{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}"

# shellcheck source=SCRIPTDIR/two_hosts.sh
. "$(dirname "${BASH_SOURCE[0]}")/two_hosts.sh"
sv_require openssl pkg-config gcc ip python3 dumpcap tshark
sv_workspace sv_sap svs

sv_build_host "$build" "$host_source" "$sanitize"
sv_wire "ssa$$" "ssb$$" 10.84.0
sv_policies sap "ssa$$" "ssb$$"
# Adverts due at every housekeeping round; a group outlives one missed round but not two.
sap='"sap":{"enabled":true,"ageTimeoutMs":15000,"advertising":{"enabled":true,"intervalMs":1000}}'
sed -i "s/\"sap\":{\"enabled\":false}/$sap/" "$dir/A/policy.json" "$dir/B/policy.json"
grep -q '"intervalMs":1000' "$dir/A/policy.json" || { echo "policy not edited"; exit 1; }

nodeA="{5c0e2b1d-7a3c-4d4e-8f9a-0b1c2d3e4f5a}"
nodeB="{6d1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b}"
echo "{\"nodeId\":\"$nodeA\",\"userId\":\"engine-a\"}" >"$dir/A/identity.json"
echo "{\"nodeId\":\"$nodeB\",\"userId\":\"engine-b\"}" >"$dir/B/identity.json"
echo '{"id":"sap-a","type":1,"name":"sap-a","rx":{"address":"239.84.0.1","port":34000},
 "tx":{"address":"239.84.0.1","port":34000},"txAudio":{"encoder":1,"enabled":true,"framingMs":20},"timeline":{"enabled":false},"audio":{"enabled":false}}' >"$dir/A/group.json"
echo '{"id":"sap-b","type":1,"name":"sap-b","rx":{"address":"239.84.0.2","port":34002},
 "tx":{"address":"239.84.0.3","port":34004},"txAudio":{"encoder":1,"enabled":true,"framingMs":20},"timeline":{"enabled":false},"audio":{"enabled":false}}' >"$dir/B/group.json"

sv_spawn ip netns exec "$nsB" dumpcap -q -P -i "ssb$$" -f "udp port 9875" -w "$dir/wire.pcap" >"$dir/dumpcap.log" 2>&1
cap=$!
sv_wait_for "$dir/dumpcap.log" "Capturing\|File:" "$cap" "no capture" || { cat "$dir/dumpcap.log"; exit 1; }

# Each host joins once both log, stays until the script says leave, then stays (left) until it says
# done. An engine discovers from its start, so an advert of a host already joined could otherwise
# reach the other before that one logs, and its first discovery would go unwritten.
for side in A B; do
  id=sap-a
  [ $side = B ] && id=sap-b
  sv_spawn sv_run_host "$side" "$dir/$side/run.steps" "$dir/$side/events.jsonl" "$dir/$side/host.log" \
    "log_to $dir/$side/engine.log 4" "presence_mark $dir/$side/logging" "presence_await $dir/join 60000" \
    "create $dir/$side/group.json" "join $id" "wait group_connected $id 1 20000" \
    "presence_await $dir/leave 120000" "leave $id" "presence_await $dir/done 120000"
  eval "pid$side=$!"
done
for side in A B; do
  pid=pid$side
  for _ in $(seq 1 600); do
    [ -e "$dir/$side/logging" ] && break
    kill -0 "${!pid}" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$dir/$side/logging" ] || { echo "$side's host did not start logging"; cat "$dir/$side/host.log"; exit 1; }
done
touch "$dir/join"

# Waits, up to a bound, until the engine log holds the text; says what is missing when it does not.
await() {   # side text seconds
  local log=$dir/$1/engine.log pid
  pid=pidA
  [ "$1" = B ] && pid=pidB
  for _ in $(seq 1 $(( $3 * 10 ))); do
    grep -qF -- "$2" "$log" 2>/dev/null && return 0
    kill -0 "${!pid}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$1 did not log: $2"; cat "$dir/$1/host.log"; grep -i "discover\|sap" "$log" | tail -40; return 1
}

status=0
# Discovered at the first advert, rediscovered at the next; the ids come upper-cased.
await A 'onGroupDiscovered SAP-B = [{' 60 && await B 'onGroupDiscovered SAP-A = [{' 30 || status=1
await A 'onGroupRediscovered SAP-B = [{' 30 && await B 'onGroupRediscovered SAP-A = [{' 30 || status=1
grep -m1 -F 'onGroupDiscovered SAP-B = [' "$dir/A/engine.log" | grep -qF '239.84.0.3' \
  || { echo "A's discovered group lacks B's transmit address"; status=1; }
touch "$dir/leave"
if [ $status = 0 ]; then
  await A "group 'SAP-B' has disappeared" 45 && await A 'onGroupUndiscovered SAP-B = [{' 5 || status=1
  await B "group 'SAP-A' has disappeared" 30 && await B 'onGroupUndiscovered SAP-A = [{' 5 || status=1
fi
touch "$dir/done"
for side in A B; do
  pid=pid$side
  wait "${!pid}" || { echo "$side's host failed"; cat "$dir/$side/host.log"; status=1; }
done
kill -INT "$cap"; wait "$cap" || true

# tshark's own dissector reads the adverts as SAP carrying our payload type.
tshark -r "$dir/wire.pcap" -Y sap -V >"$dir/dissected.txt" 2>/dev/null
grep -q "Session Announcement Protocol" "$dir/dissected.txt" && grep -q "application/vnd.quilmar.vzo" "$dir/dissected.txt" \
  || { echo "tshark did not dissect an advert"; head -60 "$dir/dissected.txt"; status=1; }
tshark -r "$dir/wire.pcap" -Y sap -T fields -e ip.src -e sap.message_identifier_hash -e sap.originating_source \
  -e sap.payload_type -e udp.payload >"$dir/adverts.tsv" 2>/dev/null
python3 "$checker" "$dir/adverts.tsv" "$sap_tool" "$default_salt" \
  "10.84.0.1|a=sonvekgroup:sap-a 1 239.84.0.1 34000|$nodeA" \
  "10.84.0.2|a=sonvekgroup:sap-b 1, 239.84.0.2 34002 239.84.0.3 34004|$nodeB" || status=1

[ $status = 0 ] && keep=0
exit $status
