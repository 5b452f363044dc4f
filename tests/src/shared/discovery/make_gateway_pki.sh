#!/bin/sh
# Certificates for gateway interrogation tests, made with the openssl command:
#   make_gateway_pki.sh DIR IP...
# DIR/ca.pem           the CA the engine trusts
# DIR/server.{pem,key} a gateway server certificate from that CA for every IP given
# DIR/clientca.pem     the CA the servers ask client certificates of: a CA apart, so that a server
#                      sends its own certificate alone rather than completing the chain to ca.pem
# DIR/client.{pem,key} the engine's client certificate from clientca (CN sonvek-engine)
# DIR/other.{pem,key}  a server certificate for the same IPs from a CA nobody trusts
set -e
dir=$1
shift
san=""
for ip in "$@"; do san="${san:+$san,}IP:$ip"; done
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
for ca in ca clientca otherca; do
    openssl req -x509 $ec -days 2 -subj "/CN=Gateway Test $ca" -keyout $ca.key -out $ca.pem \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
issue() { # name cn ca ext
    openssl req -new $ec -subj "/CN=$2" -keyout $1.key -out $1.csr 2>/dev/null
    openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 2 -out $1.pem -extfile $4 2>/dev/null
}
issue server gateway ca server.ext
issue client sonvek-engine clientca client.ext
issue other gateway otherca server.ext
