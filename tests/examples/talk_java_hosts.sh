#!/usr/bin/env bash
# Two SonvekTalk programs talk as the README's "Talk from Java" shows, with its own commands (read
# from it by tests/install/readme_command.py, with only the build tree and the prefix put in): the
# build installed into a fresh prefix, an identity and a tone made in the installed examples folder,
# and the example's source file run with the installed jar, which loads the library installed beside
# it. The sample files are used as they are: the policy names no interface, so the host class's
# default list must offer the wire's end. Each VM runs in its own network namespace with a veth pair
# between them; B hears into a WAVE file, A sends the tone, which must be in B's file, as long as sent.
# Then the README's first program of one's own, copied from it as a reader does, talks from A's
# namespace to a listener in B's: the listener shows its alias and hears its tone.
#
# Usage: talk_java_hosts.sh <build-dir> <source-dir> <two_hosts.sh> <java>
# (needs root for the namespaces, sox and openssl; runs inside the suite's own namespace)
set -euo pipefail

build=$1
src=$2
java=$4

# shellcheck source=/dev/null
. "$3"
sv_require sox openssl ip python3 ldd
sv_workspace sv_talk_java svj
sv_wire "sja$$" "sjb$$" 10.83.0

# The six commands in one pass over the README (a Python start costs about a second on a loaded machine).
mapfile -t cmds < <(python3 -c '
import sys
sys.path.insert(0, sys.argv[1])
from readme_command import command
for first in sys.argv[4:]:
    found = command(sys.argv[2], sys.argv[3], first)
    if found is None:
        sys.exit("README.md: no command beginning %r in %r" % (first, sys.argv[3]))
    print(found)
' "$src/tests/install" "$src/README.md" "Talk from Java" "cmake --install" "cd examples && ./make-identity.sh" "sox " \
  "export CLASSPATH=" "java java/SonvekTalk.java java/policy.json groups/multicast.json --user b" \
  "java java/SonvekTalk.java java/policy.json groups/multicast.json --user a")
[ ${#cmds[@]} = 6 ] || exit 1
install_cmd=${cmds[0]} identity_cmd=${cmds[1]} tone_cmd=${cmds[2]} classpath_cmd=${cmds[3]}
hear_cmd=${cmds[4]} send_cmd=${cmds[5]}
prefix=$dir/prefix

eval "$(echo "$install_cmd" | sed "s|build/release|$build|; s|~/.local|$prefix|")" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; exit 1; }
[ -f "$prefix/lib/sonvek-engine.jar" ] && [ -f "$prefix/lib/sonvek-engine-sources.jar" ] ||
  { echo "the jars are not installed beside the library"; exit 1; }

# The configured JDK's java, with the VM's JNI checks on; a library built with AddressSanitizer needs
# its runtime (and the C++ library it finds at start) loaded before anything else in the VM.
export PATH=$(dirname "$java"):$PATH
export JDK_JAVA_OPTIONS="-Xcheck:jni -Xmx128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1"
preload=$(ldd "$prefix/lib/libsonvek-shared.so" | awk '/libasan|libstdc\+\+/ {print $3}' | paste -sd: -)
[[ $preload == *libasan* ]] || preload=""

cp -r "$prefix/share/sonvek/examples" "$dir/talk"
cd "$dir/talk"
eval "${identity_cmd#cd examples && }" >make-identity.log 2>&1 || { cat make-identity.log; exit 1; }
eval "$tone_cmd"
eval "${classpath_cmd//\~\/.local/$prefix}"

# Replaces the shell that runs it by the VM, so a job of it is the VM itself and its status the VM's;
# run it in the foreground in a subshell of its own. Its input is /dev/null unless one is named.
talk() {   # namespace log command [input]
  exec ip netns exec "$1" env ${preload:+LD_PRELOAD=$preload} \
    ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=0 \
    bash -c "$3" >"$2" 2>&1 <"${4:-/dev/null}"
}

# B listens until told to quit on its input, which stays open meanwhile.
mkfifo b.in
exec 3<>b.in
sv_spawn talk "$nsB" B.log "$hear_cmd" b.in
bpid=$!
# Meanwhile, a mistyped option is refused with the usage before anything starts.
rc=0
java java/SonvekTalk.java java/policy.json groups/multicast.json --hera heard.wav >usage.log 2>&1 || rc=$?
[ "$rc" = 2 ] && grep -q "unknown option --hera" usage.log && grep -q "^usage: SonvekTalk" usage.log ||
  { echo "an unknown option was not refused with the usage (exit $rc)"; cat usage.log; exit 1; }
sv_wait_for B.log "event onGroupConnected" "$bpid" "B did not connect" || { cat B.log; exit 1; }

(talk "$nsA" A.log "$send_cmd") || { echo "A failed"; cat A.log; exit 1; }
grep -q "event onGroupTxEnded" A.log || { echo "A's talk did not end"; cat A.log; exit 1; }

sv_wait_for B.log "event onGroupRxEnded" "$bpid" "B heard no end of reception" || { cat A.log B.log; exit 1; }
echo quit >&3
wait "$bpid" || { echo "B failed"; cat B.log; exit 1; }
grep -q "event onGroupRxStarted" B.log || { echo "B saw no reception start"; cat B.log; exit 1; }
# The name A gave with --user is the alias B sees for its talker.
grep "event onGroupRxSpeakersChanged" B.log | grep '"alias":"a"' >/dev/null ||
  { echo "B did not see A's --user as the talker's alias"; grep "Speakers" B.log; exit 1; }
if grep -E "WARNING in native method|FATAL ERROR in native method|JNI local refs|SIGPIPE handler modified" A.log B.log; then
  exit 1
fi

python3 "$src/tests/examples/check_heard.py" heard.wav --hz 1000 --seconds 2 || { cat A.log B.log; exit 1; }

# The README's own program, from its import to the line before the command that runs it.
python3 - "$src/README.md" >Hello.java <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
start = lines.index("    import com.quilmar.sonvek.engine.Engine;")
end = next(i for i in range(start, len(lines)) if lines[i].startswith("    java Hello.java"))
print("\n".join(l[4:] for l in lines[start:end]).rstrip())
PY
hello_cmd=$(python3 "$src/tests/install/readme_command.py" "$src/README.md" "Talk from Java" "java Hello.java")
mkfifo c.in
exec 4<>c.in
sv_spawn talk "$nsB" C.log "${hear_cmd/heard.wav/hello.wav}" c.in
cpid=$!
sv_wait_for C.log "event onGroupConnected" "$cpid" "the listener did not connect" || { cat C.log; exit 1; }
(talk "$nsA" Hello.log "$hello_cmd") || { echo "the README's program failed"; cat Hello.log; exit 1; }
sv_wait_for C.log "event onGroupRxEnded" "$cpid" "the listener heard no end of reception" || { cat Hello.log C.log; exit 1; }
echo quit >&4
wait "$cpid" || { echo "the listener failed"; cat C.log; exit 1; }
grep "event onGroupRxSpeakersChanged" C.log | grep '"alias":"hello"' >/dev/null ||
  { echo "the listener did not see the README program's alias"; cat Hello.log; grep "Speakers" C.log; exit 1; }
python3 "$src/tests/examples/check_heard.py" hello.wav --hz 1000 --seconds 2 || { cat Hello.log C.log; exit 1; }
keep=0
