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
source "$root/bench/lib.sh"

# The device's automatic replies are switched off: this measures the inbound path alone.
quiet=()
if "$bin" -h 2>&1 | grep -q -- '-auto-reply'; then quiet=(-auto-reply=false); fi
start_pair "${quiet[@]}"
verify_rate=$(openssl_p384 | cut -d' ' -f2)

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
