#!/usr/bin/env bash
# End-to-end automatic replies: node A's pre-signed ping requests are posted to the device B,
# which holds A's key; B verifies each, answers it with a signed response and delivers that to
# A. Reports replies delivered per second against the OpenSSL bound of one P-384 verify plus one
# sign per frame on both cores, measured in the same run (target >= 0.5).
# Prints "name value limit ratio" lines for scripts/bench.
#
#   bench/autoreply.sh [build dir] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
secs="${2:-10}"
bin="$build/velkmask"
work="$(mktemp -d)"
source "$root/bench/lib.sh"
start_pair
sent_count() {  # frames B has sent (its replies), from the per-peer summary
  curl -sk "https://127.0.0.1:$pb/api/frames?direction=sent&limit=1" |
    python3 -c 'import json,sys; p=json.load(sys.stdin)["peers"]; print(sum(x["count"] for x in p))'
}
sleep 1
before=$(sent_count)

speed=$(openssl_p384)
sign_rate=${speed% *}; verify_rate=${speed#* }
bound=$(python3 -c "print(1/(1/$sign_rate+1/$verify_rate))")

t0=$(date +%s.%N)
VELK_TOKEN_FILE="$work/token" VELK_FROM="localhost:$pa" \
  wrk -t 1 -c 8 -d "${secs}s" -s "$root/bench/post-frames.lua" "https://127.0.0.1:$pb/velk" >"$work/wrk.txt"
# Let the replies still in flight arrive, then count what B delivered.
last=-1; now=$(sent_count)
while [ "$now" != "$last" ]; do last=$now; sleep 1; now=$(sent_count); done
t1=$(date +%s.%N)
posted=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
python3 - "$before" "$now" "$t0" "$t1" "$bound" "$posted" "$sign_rate" "$verify_rate" <<'PY'
import sys
before, now, t0, t1, bound, posted, s, v = map(float, sys.argv[1:])
replies = now - before
rate = replies / (t1 - t0 - 1.0)
print(f"autoreply_round_trips_per_s {rate:.0f} verify+sign2core={bound:.0f} {rate/bound:.2f} target>=0.5 replies={int(replies)}/{int(posted)} sign2core={s:.0f} verify2core={v:.0f}")
PY
