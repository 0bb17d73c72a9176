# Shared by the load benchmarks: two real nodes on loopback, A whose pre-signed frames are
# replayed, and B which holds A's key so that it verifies every frame. Source it after setting
# `bin` and `work`; call start_pair with B's extra flags, then use $pa, $pb and $work/token.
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

# start_pair B-FLAGS...: starts A (automatic replies off) and B, gives B A's key, and has A sign
# one ping request for B into $work/token (sent once for real).
start_pair() {
  local quiet=()
  if "$bin" -h 2>&1 | grep -q -- '-auto-reply'; then quiet=(-auto-reply=false); fi
  pa=$(free_port); pb=$(free_port)
  "$bin" -port "$pa" -data-dir "$work/a" "${quiet[@]}" -log-tail 10 >"$work/a.log" 2>&1 & pids+=($!)
  "$bin" -port "$pb" -data-dir "$work/b" -log-tail 10 "$@" >"$work/b.log" 2>&1 & pids+=($!)
  bpid=$!
  wait_up "$pa"; wait_up "$pb"
  local akey ping
  akey=$(curl -sk "https://127.0.0.1:$pa/api/identity" | json_field '["public_key_pem"]')
  python3 -c 'import json,sys; print(json.dumps({"name":"bench-a","address":"localhost:'"$pa"'","public_key_pem":sys.argv[1]}))' "$akey" |
    curl -sk -X PUT --data-binary @- "https://127.0.0.1:$pb/api/peers" >/dev/null
  ping=$(curl -sk "https://127.0.0.1:$pa/api/example/ping_request")
  python3 -c 'import json,sys; print(json.dumps({"peer":"localhost:'"$pb"'","message":json.loads(sys.argv[1])}))' "$ping" |
    curl -sk -X POST --data-binary @- "https://127.0.0.1:$pa/api/send" | json_field '["jwt"]' | tr -d '\n' >"$work/token"
}

# openssl_p384 -> "sign/s verify/s" of OpenSSL's P-384 ECDSA on both cores.
openssl_p384() {
  openssl speed -seconds 3 -multi 2 ecdsap384 2>/dev/null |
    awk '/ecdsa \(nistp384\)|384 bits ecdsa/ {s=$(NF-1); v=$NF} END {print s, v}'
}
