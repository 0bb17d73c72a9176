#!/usr/bin/env bash
# End-to-end load figures of the real node over keep-alive TLS on loopback, each next to a limit
# measured in the same run on this machine:
#   inbound   POST /velk with pre-signed frames whose sender's key the node holds (one verify
#             each), frames/s against the 2-core OpenSSL P-384 verify rate (target >= 0.6),
#             with p50 and p99 latency and the node's peak memory;
#   identity  GET /api/identity requests/s against nginx serving a static file of the same size
#             over TLS with keep-alive (target >= 0.5).
# Prints "name value limit ratio" lines for scripts/bench. Needs wrk and nginx (installed by
# scripts/bench).
#
#   bench/load.sh [build dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
secs="${2:-10}"
bin="$build/velkmask"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$1/api/identity" && return 0; sleep 0.1; done; return 1; }
json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

# The device's automatic replies are switched off: this measures the inbound path alone.
quiet=()
if "$bin" -h 2>&1 | grep -q -- '-auto-reply'; then quiet=(-auto-reply=false); fi
pa=$(free_port); pb=$(free_port)
"$bin" -port "$pa" -data-dir "$work/a" "${quiet[@]}" >"$work/a.log" 2>&1 & pids+=($!)
"$bin" -port "$pb" -data-dir "$work/b" "${quiet[@]}" -log-tail 100 >"$work/b.log" 2>&1 & pids+=($!)
bpid=$!
wait_up "$pa"; wait_up "$pb"

# B holds A's key; A signs one frame for B (sent once for real, then replayed by wrk).
akey=$(curl -sk "https://127.0.0.1:$pa/api/identity" | json_field '["public_key_pem"]')
python3 -c 'import json,sys; print(json.dumps({"name":"bench-a","address":"localhost:'"$pa"'","public_key_pem":sys.argv[1]}))' "$akey" |
  curl -sk -X PUT --data-binary @- "https://127.0.0.1:$pb/api/peers" >/dev/null
ping=$(curl -sk "https://127.0.0.1:$pa/api/example/ping_request")
python3 -c 'import json,sys; print(json.dumps({"peer":"localhost:'"$pb"'","message":json.loads(sys.argv[1])}))' "$ping" |
  curl -sk -X POST --data-binary @- "https://127.0.0.1:$pa/api/send" | json_field '["jwt"]' >"$work/token"
printf '%s' "$(cat "$work/token")" >"$work/token"

# The limit: OpenSSL's own P-384 verify rate on both cores.
verify_rate=$(openssl speed -seconds 3 -multi 2 ecdsap384 2>/dev/null | awk '/^ *384 bits ecdsa/ || /ecdsa \(nistp384\)/ {print $NF}' | tail -1)

VELK_TOKEN_FILE="$work/token" VELK_FROM="localhost:$pa" \
  wrk -t 2 -c 16 -d "${secs}s" --latency -s "$root/bench/post-frames.lua" "https://127.0.0.1:$pb/velk" >"$work/inbound.txt"
inbound_rate=$(awk '/^Requests\/sec/ {print $2}' "$work/inbound.txt")
p50=$(awk '$1=="50%" {print $2}' "$work/inbound.txt")
p99=$(awk '$1=="99%" {print $2}' "$work/inbound.txt")
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$bpid/status")
valid=$(curl -sk "https://127.0.0.1:$pb/api/frames?limit=1" | json_field '["frames"][0]["verification"]')

# GET /api/identity against nginx serving a file of the same size, both over TLS keep-alive.
curl -sk "https://127.0.0.1:$pb/api/identity" >"$work/identity.json"
np=$(free_port)
mkdir -p "$work/nginx/html"
cp "$work/identity.json" "$work/nginx/html/identity.json"
cp "$work/b/velk-cert.pem" "$work/b/velk-key.pem" "$work/nginx/"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$np ssl;
    ssl_certificate $work/nginx/velk-cert.pem;
    ssl_certificate_key $work/nginx/velk-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/html;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' & pids+=($!)
sleep 0.5
wrk -t 2 -c 16 -d "${secs}s" "https://127.0.0.1:$pb/api/identity" >"$work/identity.txt"
wrk -t 2 -c 16 -d "${secs}s" "https://127.0.0.1:$np/identity.json" >"$work/nginx.txt"
identity_rate=$(awk '/^Requests\/sec/ {print $2}' "$work/identity.txt")
nginx_rate=$(awk '/^Requests\/sec/ {print $2}' "$work/nginx.txt")

ratio() { python3 -c "print(f'{float(\"$1\")/float(\"$2\"):.2f}')"; }
echo "inbound_frames_per_s $inbound_rate verify2core=$verify_rate $(ratio "$inbound_rate" "$verify_rate") target>=0.6 p50=$p50 p99=$p99 verification=$valid"
echo "inbound_peak_rss_kb $peak_kb - - -"
echo "identity_requests_per_s $identity_rate nginx=$nginx_rate $(ratio "$identity_rate" "$nginx_rate") target>=0.5"
