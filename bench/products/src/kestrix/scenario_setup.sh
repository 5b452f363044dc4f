# Set-up shared by the relay scenarios (*_scenario.sh), which source this file: it is not a scenario
# of its own and runs nothing when sourced.

# Everything a scenario sends stays inside a network namespace of its own: the scenario starts itself
# again there, with lo up. Call it with the scenario's own arguments.
scenario_enter_namespace() {
  if [ "${SONVEK_BENCH_NAMESPACE:-}" != 1 ]; then
    exec unshare --net env SONVEK_BENCH_NAMESPACE=1 bash -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
  fi
}

# A root, the relay's identity and one client certificate shared by every leaf, all EC P-256, made in
# the current folder: ca.crt/ca.key, relay.crt/relay.key, leaf.crt/leaf.key.
scenario_make_certificates() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj /CN=scenario-root -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  cat > leaf.ext <<'EOF'
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyAgreement
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost,IP:127.0.0.1
EOF
  local name
  for name in relay leaf; do
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" \
      -subj "/CN=scenario-$name" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext \
      -out "$name.crt" 2>/dev/null
  done
}
