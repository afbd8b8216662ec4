#!/usr/bin/env bash
# scripts/sign-windows as a release engineer meets it: a key with a pass phrase, a time stamp
# from a time-stamping service (one run here, on the loopback, by openssl ts), and the ways a
# release goes wrong: the wrong pass phrase, a certificate that is not there, a time stamp
# that does not verify against the service's certificate, an option without its value. Each
# failure exits non-zero, says why and leaves the file as it was; every path holds a space.
#   sign_windows_test.sh SOURCE_DIR WORK_DIR BINARY
set -euo pipefail
source=$1 work=$2 binary=$3
sign=$source/scripts/sign-windows
rm -rf "$work"
dir="$work/a folder"
mkdir -p "$dir/tsa"
openssl req -x509 -newkey rsa:2048 -keyout "$dir/release key.pem" -passout pass:right -out "$dir/release cert.pem" \
  -days 2 -subj "/CN=Halvedo test signing" -addext "extendedKeyUsage=codeSigning" 2>"$work/openssl.err" &&
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/tsa/tsa.key" -out "$dir/tsa/tsa.pem" -days 2 \
  -subj "/CN=Halvedo test time stamps" -addext "extendedKeyUsage=critical,timeStamping" 2>>"$work/openssl.err" ||
  { echo "FAIL: openssl"; cat "$work/openssl.err"; exit 1; }
# A release's certificate as an authority issues it: its chain file holds it alone, and the
# authority's root is named apart (--ca).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/root key.pem" -out "$dir/root.pem" -days 2 \
  -subj "/CN=Halvedo test authority" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>>"$work/openssl.err" &&
openssl req -newkey rsa:2048 -nodes -keyout "$dir/issued key.pem" -out "$dir/issued.csr" \
  -subj "/CN=Halvedo test release" 2>>"$work/openssl.err" &&
openssl x509 -req -in "$dir/issued.csr" -CA "$dir/root.pem" -CAkey "$dir/root key.pem" -CAcreateserial \
  -days 2 -out "$dir/issued chain.pem" -extfile <(echo "extendedKeyUsage=codeSigning") 2>>"$work/openssl.err" ||
  { echo "FAIL: openssl (the authority)"; cat "$work/openssl.err"; exit 1; }
echo right >"$dir/pass file.txt"
echo wrong >"$dir/wrong pass.txt"
echo 01 >"$dir/tsa/serial"
cat >"$dir/tsa/tsa.cnf" <<'CONFIG'
[ tsa ]
default_tsa = service
[ service ]
serial = serial
signer_cert = tsa.pem
certs = tsa.pem
signer_key = tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CONFIG
# The service: each request answered by openssl ts -reply; it prints its port, then serves.
python3 - "$dir/tsa" >"$work/tsa.port" 2>"$work/tsa.err" <<'SERVICE' &
import http.server, os, subprocess, sys
os.chdir(sys.argv[1])
class Service(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open('query.tsq', 'wb') as query:
            query.write(self.rfile.read(int(self.headers['Content-Length'])))
        subprocess.run(['openssl', 'ts', '-reply', '-config', 'tsa.cnf', '-queryfile', 'query.tsq', '-out', 'reply.tsr'],
                       check=True, capture_output=True)
        reply = open('reply.tsr', 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Service)
print(server.server_address[1], flush=True)
server.serve_forever()
SERVICE
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
[ -s "$work/tsa.port" ] || { echo "FAIL: the time-stamping service did not start"; cat "$work/tsa.err"; exit 1; }
url=http://127.0.0.1:$(cat "$work/tsa.port")

key=(--cert "$dir/release cert.pem" --key "$dir/release key.pem")
# Each case: its name, the exit status wanted, a word its standard error must hold (- for
# none), and sign-windows's options; the file signed is a fresh copy of BINARY, last.
while IFS='|' read -r name wanted said options; do
  file="$dir/$name copy.dll"
  cp "$binary" "$file"
  eval "arguments=($options)"
  status=0
  "$sign" "${arguments[@]}" "$file" </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne "$wanted" ] || { [ "$said" != - ] && ! grep -q -e "$said" "$work/$name.err"; }; then
    echo "FAIL $name: exit status $status, expected $wanted and '$said' on standard error:"; cat "$work/$name.out" "$work/$name.err"
    exit 1
  fi
  if [ "$wanted" -eq 0 ]; then
    verify=(-CAfile "$dir/release cert.pem")
    [[ "$options" != *--ca* ]] || verify=(-CAfile "$dir/root.pem")
    [[ "$options" != *--timestamp* ]] || verify+=(-TSA-CAfile "$dir/tsa/tsa.pem")
    osslsigncode verify "${verify[@]}" -in "$file" </dev/null >"$work/$name.verify" 2>&1 ||
      { echo "FAIL $name: does not verify"; cat "$work/$name.verify"; exit 1; }
    [[ "$options" != *--timestamp* ]] || grep -q "^Timestamp Server Signature verification: ok" "$work/$name.verify" ||
      { echo "FAIL $name: no time stamp that verifies"; cat "$work/$name.verify"; exit 1; }
    echo "ok   $name: $(cat "$work/$name.out")"
  else
    cmp -s "$binary" "$file" || { echo "FAIL $name: the file was changed"; exit 1; }
    [ ! -e "$file.signed" ] || { echo "FAIL $name: $file.signed left behind"; exit 1; }
    echo "ok   $name: exit status $status, $(grep "sign-windows" "$work/$name.err" | head -1)"
  fi
done <<TABLE
signed|0|-|"\${key[@]}" --pass-file "\$dir/pass file.txt"
time-stamped|0|-|"\${key[@]}" --pass-file "\$dir/pass file.txt" --timestamp "\$url" --timestamp-ca "\$dir/tsa/tsa.pem"
wrong pass phrase|1|could not sign|"\${key[@]}" --pass-file "\$dir/wrong pass.txt"
no certificate|1|could not sign|--cert "\$dir/missing.pem" --key "\$dir/release key.pem" --pass-file "\$dir/pass file.txt"
issued by an authority|0|-|--cert "\$dir/issued chain.pem" --key "\$dir/issued key.pem" --ca "\$dir/root.pem"
issued, its authority not named|1|--ca|--cert "\$dir/issued chain.pem" --key "\$dir/issued key.pem"
time stamp of another authority|1|time stamp|"\${key[@]}" --pass-file "\$dir/pass file.txt" --timestamp "\$url" --timestamp-ca "\$dir/release cert.pem"
TABLE
# Stopped by SIGTERM once osslsigncode has written the signed copy (a release's job cancelled):
# the file as it was, and no FILE.signed beside it. The stand-in for osslsigncode runs the
# real one, then stops the script that ran it.
mkdir -p "$work/stopping"
cat >"$work/stopping/osslsigncode" <<STAND_IN
#!/bin/sh
$(command -v osslsigncode) "\$@" || exit
[ "\$1" != sign ] || kill -TERM \$PPID
STAND_IN
chmod +x "$work/stopping/osslsigncode"
file="$dir/stopped copy.dll"
cp "$binary" "$file"
status=0
PATH=$work/stopping:$PATH "$sign" "${key[@]}" --pass-file "$dir/pass file.txt" "$file" \
  >"$work/stopped.out" 2>"$work/stopped.err" || status=$?
[ "$status" -ne 0 ] && cmp -s "$binary" "$file" && [ ! -e "$file.signed" ] ||
  { echo "FAIL stopped: exit status $status; the file $(cmp -s "$binary" "$file" && echo as it was ||
    echo changed); $(ls "$dir" | grep -F "stopped copy")"; exit 1; }
echo "ok   stopped by SIGTERM: exit status $status, the file as it was, no .signed left"
# An option left without its value, at the end of the line: the usage, exit status 2.
status=0
"$sign" --key "$dir/release key.pem" --cert >"$work/no_value.out" 2>"$work/no_value.err" || status=$?
[ "$status" -eq 2 ] && grep -q "^usage: sign-windows" "$work/no_value.err" ||
  { echo "FAIL: --cert without a value: exit status $status, standard error:"; cat "$work/no_value.err"; exit 1; }
echo "ok   --cert without a value: exit status 2, the usage"
