#!/usr/bin/env bash
# The README's first hour, in its order, as a new user meets it. The commands are the README's own,
# read from it (tests/install/readme_command.py), with only the build tree, the prefix and the state
# folder put in; every program runs with no library path set.
#   1. Commands: the relay's first run writes its configuration and identity; a CA and a client
#      certificate are made; the CA is named in the configuration (and, on a shared machine, the CPU
#      threshold raised); after a restart `openssl s_client` verifies the relay ("Verify return code: 0").
#   2. The build (scripts/build.sh) and `cmake --install` into a fresh prefix: the installed programs
#      start from it (sonvek-talk's run path is relative to itself).
#   3. See it work: the demo passes every step; its WAVE holds 3 s of 1 kHz; the relay forwarded
#      every packet engine A sent, as many as engine B received.
#   4. Talk from C: an identity and a tone made as shown; two installed sonvek-talk programs on one
#      machine (two terminals) talk with the sample policy and group as they are installed.
#
# Usage (as root; it makes network namespaces):
#   readme_sequence.sh --fresh [--keep]
#       the whole sequence on a fresh clone of this checkout's HEAD: scripts/run.sh builds and runs the
#       relay, scripts/build.sh makes the release build (minutes of compiling; by hand, not in the suite)
#   readme_sequence.sh --build <tree> [--keep]
#       every step after the build, against a build tree built whole (the test suite's entry)
# --keep keeps the working folder. A failing step names itself and shows the end of its log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

mode="" tree="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --fresh) mode=fresh; shift ;;
    --build) mode=build; tree=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    *) mode=""; break ;;
  esac
done
[ -n "$mode" ] || { echo "usage: $0 --fresh | --build <tree> [--keep]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0 makes network namespaces: run it as root" >&2; exit 1; }
[ ! -e /etc/kestrixd/kestrixd_conf.json ] ||
  { echo "/etc/kestrixd/kestrixd_conf.json exists: kestrixd would take it instead of its first-run files" >&2; exit 1; }

unset LD_LIBRARY_PATH
work=$(mktemp -d /tmp/sv_readme_XXXXXX)
ns_relay="svrq-$$-r" ns_talk="svrq-$$-t" ns_peer="svrq-$$-p"
pids=()
cleanup() {
  # Only those still running as this shell's jobs: the number of one already waited for may be
  # another process's by now.
  local running p
  running=" $(jobs -pr | tr '\n' ' ') "
  for p in "${pids[@]}"; do
    if [[ "$running" == *" $p "* ]]; then kill "$p" 2>/dev/null || true; fi
  done
  for n in "$ns_relay" "$ns_talk" "$ns_peer"; do ip netns del "$n" 2>/dev/null || true; done
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

step() { echo "== $(date +%T) $*"; }
fail() { echo "FAIL: $1" >&2; [ -z "${2:-}" ] || tail -n 30 "$2" >&2; exit 1; }
# The README's command of that section that begins with those words (readme_command.py names a
# missing one).
readme() { python3 "$here/readme_command.py" "$src/README.md" "$1" "$2"; }
# Polls until the file holds the text or the process has ended.
wait_for() {   # file text pid seconds
  local end=$((SECONDS + $4))
  while [ $SECONDS -lt $end ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
    sleep 0.2
  done
  return 1
}

if [ $mode = fresh ]; then
  src=$work/src
  git clone -q "$repo" "$src"
  tree=$src/build/release
  # scripts/run.sh installs the packages too, but from inside the relay's namespace, which has no
  # route to a package mirror.
  bash "$src/scripts/install-deps.sh"
else
  src=$repo
fi
cd "$src"
# Every command taken from the README, read before anything runs: a step it lost ends the run here.
run_cmd=$(readme "Commands" "scripts/run.sh")
ca_cmds=()
for first in "openssl req -x509" "openssl req -new" "openssl x509 -req"; do
  ca_cmds+=("$(readme "Commands" "$first")") || exit 1
done
s_client_cmd=$(readme "Commands" "openssl s_client")
build_cmd=$(readme "Install" "scripts/build.sh")
install_cmd=$(readme "Install" "cmake --install")
demo_cmd=$(readme "See it work" "scripts/demo.sh")
identity_cmd=$(readme "Talk from C" "cd examples && ./make-identity.sh")
tone_cmd=$(readme "Talk from C" "sox ")
hear_cmd=$(readme "Talk from C" "sonvek-talk policy.json groups/multicast.json --user b")
send_cmd=$(readme "Talk from C" "sonvek-talk policy.json groups/multicast.json --user a")

# ---- 1. Commands: the relay's first runs, in a namespace of its own (its port is the README's) ----
ip netns add "$ns_relay"
ip -n "$ns_relay" link set lo up
export XDG_STATE_HOME=$work/state
state=$XDG_STATE_HOME/kestrixd
prefix=$work/prefix
if [ $mode = fresh ]; then
  # shellcheck disable=SC2206
  relay_cmd=($run_cmd)
  relay_wait=3600   # the first run builds it
else
  relay_cmd=("$prefix/bin/kestrixd")
  relay_wait=120
  step "install into a fresh prefix ($install_cmd)"
  eval "$(echo "$install_cmd" | sed "s|build/release|$tree|; s|~/.local|$prefix|")" >"$work/install.log" 2>&1 ||
    fail "cmake --install" "$work/install.log"
fi
relay_run() {   # log: starts the relay as the README does and waits until it runs
  ip netns exec "$ns_relay" setsid "${relay_cmd[@]}" -nosyslog >"$1" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_for "$1" "reached non-interactive running state" "$relay_pid" "$relay_wait" || fail "the relay did not start" "$1"
}
relay_stop() {   # Ctrl-C
  kill -INT "$relay_pid"
  wait "$relay_pid" || fail "the relay did not stop cleanly" "$1"
}

step "the relay's first run: $(printf '%s ' "${relay_cmd[@]}")"
relay_run "$work/relay-1.log"
for f in kestrixd_conf.json identity.crt identity.key; do
  [ -s "$state/$f" ] || fail "the first run wrote no $state/$f" "$work/relay-1.log"
done
[ "$(stat -c %a "$state")" = 700 ] || fail "$state is not mode 0700"
grep -q "tls peer verification is enabled but not CA certificates available" "$work/relay-1.log" ||
  fail "the first run did not say that no CA is configured" "$work/relay-1.log"
relay_stop "$work/relay-1.log"

step "a CA and a client certificate, made with openssl as shown"
for cmd in "${ca_cmds[@]}"; do
  (cd "$state" && eval "$cmd") >>"$work/openssl.log" 2>&1 || fail "$cmd" "$work/openssl.log"
done
# The CA named in the configuration; this machine is shared with builds, so new links are taken at
# any CPU use, as the README advises.
python3 - "$state/kestrixd_conf.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["tls"]["caCertificates"] = ["@file://ca.crt"]
c["limits"]["denyNewConnectionCpuThreshold"] = 101
json.dump(c, open(sys.argv[1], "w"), indent=4)
PY

step "restart, then connect: $s_client_cmd"
relay_run "$work/relay-2.log"
grep -q "tls peer verification is enabled but not CA certificates available" "$work/relay-2.log" &&
  fail "the restarted relay found no CA" "$work/relay-2.log"
(cd "$state" && ip netns exec "$ns_relay" bash -c "$s_client_cmd" </dev/null) \
  >"$work/s_client.log" 2>&1 || true
grep -q "Verification: OK" "$work/s_client.log" && grep -q "Verify return code: 0 (ok)" "$work/s_client.log" ||
  fail "openssl s_client did not verify the relay" "$work/s_client.log"
relay_stop "$work/relay-2.log"

# ---- 2. The build and the install ----
if [ $mode = fresh ]; then
  step "build: $build_cmd"
  eval "$build_cmd" || fail "$build_cmd"
  step "install into a fresh prefix ($install_cmd)"
  eval "$(echo "$install_cmd" | sed "s|~/.local|$prefix|")" >"$work/install.log" 2>&1 ||
    fail "cmake --install" "$work/install.log"
fi
step "the installed programs start from the prefix, with no library path"
grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib\]' <<<"$(readelf -d "$prefix/bin/sonvek-talk")" ||
  fail "sonvek-talk's run path is not relative to it: $(readelf -d "$prefix/bin/sonvek-talk" | grep -i path)"
for prog in kestrixd sonvekbridged; do
  "$prefix/bin/$prog" --version >"$work/$prog-version.log" 2>&1 || fail "$prog --version" "$work/$prog-version.log"
done
"$prefix/bin/sonvek-talk" >"$work/talk-usage.log" 2>&1 && fail "sonvek-talk without arguments answered 0"
grep -q "usage:" "$work/talk-usage.log" || fail "sonvek-talk did not start" "$work/talk-usage.log"

# ---- 3. See it work ----
step "the demo: $demo_cmd"
(cd "$work" && eval "$(echo "$demo_cmd" | sed "s|scripts/|$src/scripts/|; s|build/release|$tree|")") \
  >"$work/demo.log" 2>&1 || fail "the demo" "$work/demo.log"
cat "$work/demo.log"
python3 "$repo/tests/examples/check_heard.py" "$work/sonvek-demo/heard.wav" --hz 1000 --seconds 3 ||
  fail "the demo's WAVE does not hold 3 s of 1 kHz"
python3 - "$work/demo.log" <<'PY' || fail "the relay's count and the engines' do not agree" "$work/demo.log"
import re, sys
text = open(sys.argv[1]).read()
relay = re.search(r"packets in \(\d+ bytes\), (\d+) out", text)
into = re.search(r"stream \S+: (\d+) packets in", text)
engines = re.search(r"engine A sent (\d+) packets, engine B received (\d+)", text)
if not (relay and into and engines):
    sys.exit("the demo printed no relay count or no engine counts")
counts = [int(into.group(1)), int(relay.group(1)), int(engines.group(1)), int(engines.group(2))]
print("relay in, relay out, A sent, B received:", counts)
sys.exit(0 if len(set(counts)) == 1 and counts[0] >= 150 else 1)
PY

# ---- 4. Talk from C, two terminals of one machine: its interface is up, not loopback, multicast ----
step "talk from C with the installed sonvek-talk and the installed samples"
ip netns add "$ns_talk"
ip netns add "$ns_peer"
ip link add "svq$$t" netns "$ns_talk" type veth peer name "svq$$p" netns "$ns_peer"
ip -n "$ns_talk" link set lo up
ip -n "$ns_talk" addr add 10.83.0.1/24 dev "svq$$t"
ip -n "$ns_talk" link set "svq$$t" up
ip -n "$ns_peer" link set "svq$$p" up
talk=$work/talk
cp -r "$prefix/share/sonvek/examples" "$talk"
cd "$talk"
eval "${identity_cmd#cd examples && }" >make-identity.log 2>&1 || fail "$identity_cmd" make-identity.log
eval "$tone_cmd" || fail "$tone_cmd"
export PATH=$prefix/bin:$PATH
mkfifo b.in
exec 3<>b.in
ip netns exec "$ns_talk" bash -c "$hear_cmd" \
  <b.in >B.log 2>&1 &
bpid=$!
pids+=("$bpid")
wait_for B.log "event group_connected" "$bpid" 60 || fail "B did not connect" B.log
ip netns exec "$ns_talk" bash -c "$send_cmd" \
  </dev/null >A.log 2>&1 || fail "A failed" A.log
grep -q "event group_tx_ended" A.log || fail "A's talk did not end" A.log
wait_for B.log "event group_rx_ended" "$bpid" 60 || fail "B heard no end of the talk" B.log
echo quit >&3
wait "$bpid" || fail "B did not end on quit" B.log
python3 "$repo/tests/examples/check_heard.py" heard.wav --hz 1000 --seconds 2 || fail "B's WAVE" B.log
step "every step passed"
