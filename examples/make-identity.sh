#!/bin/sh
# Makes the certificates the sample policy names, in the current directory:
#   ca.crt / ca.key                a small certificate authority (made once, kept afterwards); an
#                                  engine trusts a relay whose certificate it signed, and a relay
#                                  that lists ca.crt in tls.caCertificates admits the engines it signed
#   <name>.crt / <name>.key        a certificate of its own for <name> (default sonvek-talk), signed
#                                  by that authority; also usable as a relay's identity, when the
#                                  addresses engines dial it at follow the name:
#                                    make-identity.sh relay 192.0.2.10 relay.example.net
# All keys are EC P-256 and unencrypted: keep them readable by their owner only.
set -eu
name=${1:-sonvek-talk}
[ $# -gt 0 ] && shift
umask 077

if [ ! -f ca.crt ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -keyout ca.key -out ca.crt -subj "/CN=sonvek-talk example CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
fi

# Engines check that a relay's certificate names the address they dialled: every address given
# goes into it, an IP address as one, anything else as a DNS name.
san="DNS:$name,DNS:localhost,IP:127.0.0.1"
for address in "$@"; do
  case $address in
    *[!0-9.:]*) san="$san,DNS:$address" ;;
    *) san="$san,IP:$address" ;;
  esac
done
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
printf 'subjectAltName=%s\n' "$san" >"$name.ext"
openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 365 \
  -extfile "$name.ext" -out "$name.crt"
rm -f "$name.csr" "$name.ext"
echo "made $name.crt and $name.key (signed by ca.crt)"
