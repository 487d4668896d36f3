#!/usr/bin/env bash
# Makes a throw-away test certificate authority, a server certificate for 127.0.0.1 signed by
# it, a second authority that signed nothing here, and two minisign key pairs without passwords,
# all in the folder given.
# RSA, not ECDSA: Wine's certificate check refuses an ECDSA signature whose r or s is shorter
# than the curve's size (a few in a hundred), so a run would fail at random.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
if [ ! -f ca.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=Quorvanel update test CA" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes \
    -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
fi
if [ ! -f other-ca.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=Quorvanel update test other CA" -keyout other-ca.key -out other-ca.pem 2>/dev/null
fi
for name in trusted other; do
  if [ ! -f "$name.pub" ]; then
    minisign -G -W -f -p "$name.pub" -s "$name.key" >/dev/null
  fi
done
