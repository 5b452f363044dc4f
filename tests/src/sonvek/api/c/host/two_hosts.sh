# shellcheck shell=bash
# Sourced by the scripts that run two engines, each in the plain C host built against the installed
# tree and in its own network namespace, with a veth pair between the two namespaces.

# Ends the script unless every named tool is on the path.
sv_require() {   # tool...
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
  done
}

# A working directory and the names of the two namespaces; on exit the processes in pids are
# killed, the namespaces go and the directory is removed unless keep is 1 (set to 0 on success).
sv_workspace() {   # mktemp-prefix namespace-prefix
  dir=$(mktemp -d "/tmp/$1_XXXXXX")
  nsA="$2-$$-a"
  nsB="$2-$$-b"
  pids=()
  trap sv_cleanup EXIT
  keep=1
}

sv_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  if [ "${keep:-0}" = 0 ]; then rm -rf "$dir"; else echo "kept $dir"; fi
}

# The host, built as an application would build it: installed tree, pkg-config, gcc.
sv_build_host() {   # build-dir c_host.c "sanitizer flags"
  cmake --install "$1" --prefix "$dir/prefix" >"$dir/install.log" 2>&1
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
