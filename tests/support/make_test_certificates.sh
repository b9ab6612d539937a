#!/bin/bash
# Certificates for the tests' and run.sh's TLS peers:
#   make_test_certificates.sh DIR CA_NAME
# writes DIR/ca.pem and ca.key (common name CA_NAME), other_ca.pem and other_ca.key (a foreign
# CA that signs nothing, for refusal cases) and server.pem and server.key (127.0.0.1 and
# localhost, signed by the first CA), valid for two days; openssl's output goes to
# DIR/openssl.log.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 DIR CA_NAME" >&2; exit 2; }
dir=$1 ca_name=$2
log=$dir/openssl.log

make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$1.key" -out "$dir/$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >>"$log" 2>&1
}

cat >"$dir/server.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
make_ca ca "$ca_name"
make_ca other_ca "Zelnor Other CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/server.key" \
  -out "$dir/server.csr" -subj /CN=127.0.0.1 >>"$log" 2>&1
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 2 -days 2 \
  -extfile "$dir/server.ext" -out "$dir/server.pem" >>"$log" 2>&1
