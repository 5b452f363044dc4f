# shellcheck shell=bash
# Sourced by the scripts that run two engines, each in the plain C host built against the installed
# tree and in its own network namespace, with a veth pair between the two namespaces.

# Ends the script unless every named tool is on the path.
sv_require() {   # tool...
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
  done
}

# A working directory and the names of the two namespaces; on exit what the script started in the
# background ends (sv_end_jobs), the namespaces go and the directory is removed unless keep is 1 (set
# to 0 on success).
sv_workspace() {   # mktemp-prefix namespace-prefix
  dir=$(mktemp -d "/tmp/$1_XXXXXX")
  nsA="$2-$$-a"
  nsB="$2-$$-b"
  pids=()
  trap sv_cleanup EXIT
  keep=1
}

# Starts a command, or a function of the script, in the background as a process group of its own
# and records it in pids; $! is its pid. The cleanup ends the whole group, so what a function runs
# ends with it. Its input is /dev/null, as a background command's is. A program that makes a session
# of its own (setsid) is started with a plain "&" instead: it leads a group already, and setsid forks
# when it is started as a group's leader.
sv_spawn() {   # command...
  set -m
  "$@" </dev/null &
  set +m
  pids+=("$!")
}

# Ends what the script started in the background and waits for it: each job in pids that still runs
# gets SIGTERM, to its whole group when it leads one (as sv_spawn's and setsid's do), and the cleanup
# waits until no process of those groups is left; what still runs 30 s after the signal is killed.
# A job the script has already waited for is left alone: its number may by now be another process's.
sv_end_jobs() {
  local running p left=() still tries
  running=" $(jobs -pr | tr '\n' ' ') "
  for p in "${pids[@]}"; do
    [[ "$running" == *" $p "* ]] || continue
    kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true
    left+=("$p")
  done
  for tries in $(seq 1 350); do
    running=" $(jobs -pr | tr '\n' ' ') "
    still=()
    for p in "${left[@]}"; do
      if kill -0 -- "-$p" 2>/dev/null || [[ "$running" == *" $p "* ]]; then still+=("$p"); fi
    done
    left=("${still[@]}")
    [ ${#left[@]} -gt 0 ] || return 0
    if [ "$tries" = 300 ]; then
      echo "still running 30 s after SIGTERM, killed: ${left[*]}"
      for p in "${left[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
    fi
    sleep 0.1
  done
}

sv_cleanup() {
  sv_end_jobs
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  if [ "${keep:-0}" = 0 ]; then rm -rf "$dir"; else echo "kept $dir"; fi
}

# The host, built as an application would build it: installed tree, pkg-config, gcc.
# A step that fails shows the end of its log, which names the reason.
sv_build_host() {   # build-dir c_host.c "sanitizer flags"
  cmake --install "$1" --prefix "$dir/prefix" >"$dir/install.log" 2>&1 ||
    { echo "cmake --install $1 failed:"; tail -n 20 "$dir/install.log"; return 1; }
  local flags
  flags=$(PKG_CONFIG_PATH="$dir/prefix/lib/pkgconfig" pkg-config --cflags --libs sonvekbridged)
  # shellcheck disable=SC2086
  gcc -std=c11 -Wall -pedantic $3 "$2" -o "$dir/c_host" $flags -lpthread -Wl,-rpath,"$dir/prefix/lib"
}

# The two namespaces and the wire between them: devA at subnet.1 in nsA, devB at subnet.2 in nsB,
# each routing multicast onto the wire.
sv_wire() {   # devA devB subnet (three octets)
  ip netns add "$nsA"
  ip netns add "$nsB"
  ip link add "$1" type veth peer name "$2"
  ip link set "$1" netns "$nsA"
  ip link set "$2" netns "$nsB"
  local ns dev addr
  for side in A B; do
    ns=$nsA; dev=$1; addr=$3.1/24
    if [ $side = B ]; then ns=$nsB; dev=$2; addr=$3.2/24; fi
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$addr" dev "$dev"
    ip -n "$ns" link set "$dev" up
    ip -n "$ns" link set "$dev" multicast on
    ip -n "$ns" route add 224.0.0.0/4 dev "$dev"
  done
}

# One certificate both engines present, and each side's policy in $dir/<side>/policy.json with its
# end of the wire as the default NIC; discovery, timelines, the database and the watchdog are off.
sv_policies() {   # certificate-cn devA devB
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  local nic
  for side in A B; do
    nic=$2
    [ $side = B ] && nic=$3
    mkdir -p "$dir/$side"
    cat >"$dir/$side/policy.json" <<EOF
{"security":{"certificate":{"certificate":"@file://$dir/cert.pem","key":"@file://$dir/key.pem"}},
 "dataDirectory":"$dir/$side/data","networking":{"defaultNic":"$nic"},
 "discovery":{"ssdp":{"enabled":false},"sap":{"enabled":false},"cistech":{"enabled":false},
              "corvane":{"enabled":false},"trellisware":{"enabled":false}},
 "timelines":{"enabled":false},"database":{"enabled":false},
 "internals":{"watchdog":{"enabled":false}}}
EOF
  done
}

# One --steps run of the C host in a side's namespace, with the database setting of the host's own
# environment.
sv_run_host() {   # side steps-file events-file log-file steps...
  local side=$1 steps=$2 events=$3 log=$4
  shift 4
  local ns=$nsA
  [ "$side" = B ] && ns=$nsB
  printf '%s\n' "$@" >"$steps"
  ip netns exec "$ns" env -u SONVEK_DISABLE_DATABASE "$dir/c_host" --steps "$dir/$side/policy.json" \
    "$dir/$side/identity.json" "$dir/$side/tmp" "$events" "$steps" >"$log" 2>&1
}

# Polls until the file holds the text or the process has ended; says what is missing when it fails.
sv_wait_for() {   # file text pid message
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "$4"; return 1
}

# ---- three hosts and relays ----
# A third namespace nsC beside nsA and nsB, and a veth pair between each two: a-b on <subnet>.1,
# a-c on <subnet>.2 and b-c on <subnet>.3; a host's address on each is .1 for a, .2 for b and .3
# for c (a-b: 1 and 2, a-c: 1 and 3, b-c: 2 and 3). The devices are named <prefix><two sides>, the
# a-b ends <prefix>ab in a and <prefix>ba in b. Multicast routes onto the a-b wire.
sv_triangle() {   # device-prefix subnet (two octets)
  nsC="${nsA%-a}-c"
  trap sv_cleanup_triangle EXIT
  ip netns add "$nsA"
  ip netns add "$nsB"
  ip netns add "$nsC"
  local ns
  for ns in "$nsA" "$nsB" "$nsC"; do ip -n "$ns" link set lo up; done
  sv_pair "$1" "$2.1" a "$nsA" 1 b "$nsB" 2
  sv_pair "$1" "$2.2" a "$nsA" 1 c "$nsC" 3
  sv_pair "$1" "$2.3" b "$nsB" 2 c "$nsC" 3
  ip -n "$nsA" route add 224.0.0.0/4 dev "${1}ab"
  ip -n "$nsB" route add 224.0.0.0/4 dev "${1}ba"
}

sv_pair() {   # prefix net side1 ns1 host1 side2 ns2 host2
  local d1="$1$3$6" d2="$1$6$3"
  ip link add "$d1" type veth peer name "$d2"
  ip link set "$d1" netns "$4"
  ip link set "$d2" netns "$7"
  ip -n "$4" addr add "$2.$5/24" dev "$d1"
  ip -n "$7" addr add "$2.$8/24" dev "$d2"
  ip -n "$4" link set "$d1" up multicast on
  ip -n "$7" link set "$d2" up multicast on
}

sv_cleanup_triangle() {
  sv_end_jobs
  ip netns del "$nsC" 2>/dev/null || true
  sv_cleanup
}

# A throwaway PKI in $dir/pki: a CA, a certificate per relay (CN = its id; its addresses, the
# arguments after the id separated by commas, as IP names) and one client certificate per engine.
sv_pki() {   # "r1:addr,addr r2:addr ..." client-names...
  local p=$dir/pki
  mkdir -p "$p"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=road test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$p/ca.key" -out "$p/ca.pem" >"$p/openssl.log" 2>&1 || { tail -n 20 "$p/openssl.log"; return 1; }
  local entry name san addrs ip
  for entry in $1; do
    name=${entry%%:*}
    san="DNS:$name"
    addrs=${entry#*:}
    for ip in ${addrs//,/ }; do san="$san,IP:$ip"; done
    sv_issue "$name" "$san"
  done
  shift
  for name in "$@"; do sv_issue "$name" "DNS:$name"; done
}

sv_issue() {   # name subjectAltName
  local p=$dir/pki
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n' \
    "$2" >"$p/$1.ext"
  { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$p/$1.key" \
      -out "$p/$1.csr" &&
    openssl x509 -req -in "$p/$1.csr" -CA "$p/ca.pem" -CAkey "$p/ca.key" -CAcreateserial -days 2 \
      -extfile "$p/$1.ext" -out "$p/$1.pem"; } >>"$p/openssl.log" 2>&1 || { tail -n 20 "$p/openssl.log"; return 1; }
}

# Starts kestrixd <id> in a namespace with the configuration $dir/<id>/kestrixd.json, which the
# caller has written (sv_relay_config gives the usual one), and waits until it runs. Its output is
# $dir/<id>/kestrixd.log; its pid goes into pids. A session of its own: its stop monitor ends its
# process group, never the script's.
sv_start_relay() {   # id namespace kestrixd-program
  : >"$dir/$1/kestrixd.log"
  SONVEK_LOG_SYSLOG=n ip netns exec "$2" setsid "$3" -cfg:"$dir/$1/kestrixd.json" -nosyslog -ll:4 \
    >"$dir/$1/kestrixd.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sv_wait_for "$dir/$1/kestrixd.log" "reached non-interactive running state" "$pid" "relay $1 did not start" \
    || { tail -20 "$dir/$1/kestrixd.log"; return 1; }
}

# The configuration of relay <id> in $dir/<id>/kestrixd.json: TLS on <port> (where links may also
# upgrade to WebSocket), UDP media on port + 2 with that crypto type offered at <address>, the peers it dials ("id@address"
# on the same port) in its peering file, and the inbound peers it allows. TLS verifies every far end
# against the CA; the relay asks no further proof of its clients, as a relay that dials a peer does
# not answer that question.
sv_relay_config() {   # id port crypto-type address "peer@address ..." allowed-peers-json [extra-json-members]
  local id=$1 port=$2 peers="" p
  mkdir -p "$dir/$id"
  for p in $5; do
    peers="$peers${peers:+,}{\"id\":\"${p%@*}\",\"host\":{\"address\":\"${p#*@}\",\"port\":$port}}"
  done
  echo "{\"id\":\"mesh\",\"version\":1,\"peers\":[$peers]}" >"$dir/$id/peering.json"
  cat >"$dir/$id/kestrixd.json" <<JSON
{"id":"$id","listenPort":$port,"ipFamily":4,"ioPools":2,
 "certificate":{"certificate":"@file://$dir/pki/$id.pem","key":"@file://$dir/pki/$id.key"},
 "tls":{"verifyPeers":true,"caCertificates":["@file://$dir/pki/ca.pem"]},
 "requireClientAuthentication":false,
 "udpStreaming":{"enabled":true,"cryptoType":$3,"listenPort":$((port + 2)),
                 "ipv4":{"enabled":true,"external":{"address":"$4"}},"ipv6":{"enabled":false}},
 "peeringConfigurationFileName":"$dir/$id/peering.json","peeringConfigurationFileCheckSecs":1,
 "allowedInboundPeers":$6,
 "watchdog":{"enabled":false},"configurationCheckSignalName":"",
 "limits":{"denyNewConnectionCpuThreshold":1000}${7:+,$7}}
JSON
}
