#!/usr/bin/env bash
# Start-up with a large frame log: the time from exec to the banner's last line with a
# 100,000-frame log (half requests, half their responses) and a log tail of 100000, next to the
# same start with an empty log, and again with the allocator on huge pages (as scripts/run
# starts the node); and the memory the held frames cost (peak RSS above the empty start, per
# 10,000 frames). Prints "name value limit ratio" lines for scripts/bench.
#
#   bench/startup.sh [build dir] [frames]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
frames="${2:-100000}"
bin="$build/velkmask"
work="$(mktemp -d)"
trap 'pkill -P $$ 2>/dev/null || true; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One request and its response, as two nodes log them, repeated with fresh ids and keys.
python3 - "$work/big" "$frames" <<'PY'
import json, os, sys
out, n = sys.argv[1], int(sys.argv[2])
os.makedirs(out, exist_ok=True)
root = os.path.dirname(os.path.abspath(sys.argv[0])) if False else None
with open(os.path.join(out, "velk-frames.jsonl"), "w") as f:
    for i in range(n // 2):
        udt = "2026-01-01T00:00:%02d.%06dZ" % (i % 60, i)
        head = {"record_type": "ping", "record_direction": "request", "record_udt": udt,
                "record_pagination": i + 1, "record_version": "1.3.0", "origin_type": "CSU",
                "origin_id": "E:DE*PID*E*1", "target_type": "LDU", "target_id": "P:NODE-1",
                "context_type": None, "context_id": None, "error_code": "000000", "error_text": None}
        req = {"velk": None, "head": head, "record": {"ping": "ping"}, "references": []}
        rhead = dict(head, record_direction="response", origin_type="LDU", origin_id="P:NODE-1",
                     target_type="CSU", target_id="E:DE*PID*E*1")
        resp = {"velk": None, "head": rhead, "record": {"ping": "I m alive"},
                "references": [{"reference_id": None, "head": head, "jws": None}]}
        for j, (d, p) in enumerate((("received", req), ("sent", resp))):
            frame = {"payload": p, "id": "f-20260101T000000-%06d-%04x" % (2 * i + j, i % 65536),
                     "ts": udt, "direction": d,
                     "peer": {"address": "localhost:9999", "address_source": "advertised"},
                     "verification": "no-key" if d == "received" else "self",
                     "jwt": "", "unread": False}
            f.write(json.dumps(frame, separators=(",", ":")) + "\n")
PY
size=$(stat -c %s "$work/big/velk-frames.jsonl")

start_node() {  # dir -> seconds to the banner, peak RSS in kB
  local dir=$1 port; port=$(free_port)
  local t0; t0=$(date +%s.%N)
  env ${TUNABLES:+GLIBC_TUNABLES=$TUNABLES} "$bin" -port "$port" -data-dir "$dir" -log-tail 100000 >"$dir.log" 2>&1 &
  local pid=$!
  until grep -q "The certificate is self-signed" "$dir.log" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || { cat "$dir.log" >&2; exit 1; }
    sleep 0.02
  done
  local t1; t1=$(date +%s.%N)
  local rss; rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill $pid; wait $pid 2>/dev/null || true
  echo "$(python3 -c "print(f'{$t1-$t0:.3f}')") $rss"
}

mkdir -p "$work/empty"
start_node "$work/empty" >/dev/null  # creates the identity and seeds the records
read -r t_empty rss_empty < <(start_node "$work/empty")
cp "$work/empty/velk-key.pem" "$work/empty/velk-cert.pem" "$work/empty/velk-node.json" "$work/big/"
cp -r "$work/empty/records" "$work/big/"
read -r t_big rss_big < <(start_node "$work/big")
replayed=$(grep -o 'frames  *[0-9]* replayed' "$work/big.log" | grep -o '[0-9]*')
# The same start as scripts/run makes it, with the allocator on transparent huge pages: most of
# a large replay's time on a virtual machine is the first touch of each 4 KiB page.
read -r t_huge _ < <(TUNABLES=glibc.malloc.hugetlb=1 start_node "$work/big")

python3 - "$t_empty" "$t_big" "$rss_empty" "$rss_big" "$frames" "$size" "$replayed" "$t_huge" <<'PY'
import sys
te, tb, re_, rb, n, size, replayed, th = map(float, sys.argv[1:])
print(f"startup_100k_frames_s {tb:.2f} empty_log={te:.2f}s replayed={int(replayed)} log={size/1e6:.0f}MB")
print(f"startup_100k_frames_huge_pages_s {th:.2f} - - as_scripts/run_starts_it")
print(f"memory_per_10k_frames_mb {(rb-re_)/1024/(n/10000):.1f} empty_rss={re_/1024:.0f}MB peak={rb/1024:.0f}MB")
PY
