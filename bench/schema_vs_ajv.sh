#!/usr/bin/env bash
# Runs the schema validator benchmark and ajv 8 on the same document and messages, one after the
# other on the same core, and prints validations per second of both and their ratio (ours / ajv;
# the target is at least 1.0). Validation only: parsing the message is reported on its own.
#
#   bench/schema_vs_ajv.sh [build dir]        (default: build)
#
# Environment: SCHEMA_DOC, SCHEMA_MESSAGE (default: the mask_output request document and its
# example in the source tree), SECONDS_PER_RUN (default 2), CPU (default 0).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
doc="${SCHEMA_DOC:-$root/schema/1.3.0/mask_output_request.json}"
message="${SCHEMA_MESSAGE:-$root/input/mask_output_request[example].txt}"
edits="$root/bench/ajv/invalid-edits.json"
seconds="${SECONDS_PER_RUN:-2}"
cpu="${CPU:-0}"

if [ ! -d "$root/bench/ajv/node_modules/ajv" ]; then
  echo "== installing ajv into bench/ajv/node_modules" >&2
  (cd "$root/bench/ajv" && npm ci --no-audit --no-fund --silent)
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target schema_bench -j 2 >/dev/null

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi

echo "== velkmask schema validator" >&2
"${pin[@]}" "$build/bench/schema_bench" --schema-doc="$doc" --schema-message="$message" \
  --schema-edits="$edits" --benchmark_min_time="$seconds" --benchmark_format=json \
  --benchmark_out="$out/ours.json" --benchmark_out_format=json >/dev/null
echo "== ajv $(node -p "require('$root/bench/ajv/node_modules/ajv/package.json').version")" >&2
"${pin[@]}" node "$root/bench/ajv/bench.mjs" --schema="$doc" --message="$message" \
  --edits="$edits" --seconds="$seconds" >"$out/ajv.json"

node - "$out/ours.json" "$out/ajv.json" <<'EOF'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const ajv = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const by = (name) => {
  const b = ours.benchmarks.find((x) => x.name === name);
  if (!b) throw new Error(`no benchmark ${name}`);
  return b;
};
const rate = (name) => by(name).items_per_second;
const ns = (name) => {
  const b = by(name);
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit];
  return b.cpu_time * scale;
};
const fmt = (x) => Math.round(x).toLocaleString('en-US').padStart(12);
const line = (label, a, b) =>
  console.log(`${label.padEnd(30)}${fmt(a)}/s  ajv ${fmt(b)}/s  ratio ${(a / b).toFixed(2)}`);
console.log(`schema ${ours.context.host_name ?? ''} (${ours.context.num_cpus} cpus), one core each`);
line('validate, valid message', rate('BM_ValidateValid'), ajv.valid_per_second);
line('validate, invalid message', rate('BM_ValidateInvalid'), ajv.invalid_per_second);
console.log(`${'issues in the invalid message'.padEnd(30)}${String(by('BM_ValidateInvalid').issues).padStart(12)}    ajv ${String(ajv.invalid_errors).padStart(12)} errors`);
console.log(`${'head check (ValidateAt)'.padEnd(30)}${fmt(rate('BM_ValidateAtHead'))}/s`);
console.log(`${'parse message (not counted)'.padEnd(30)}${fmt(rate('BM_ParseMessage'))}/s`);
console.log(`${'parse schema document'.padEnd(30)}${fmt(rate('BM_ParseSchema'))}/s  ajv compile ${ajv.compile_ms} ms`);
console.log(`${'pattern-cache hit'.padEnd(30)}${ns('BM_PatternCacheHit').toFixed(1).padStart(12)} ns`);
const worst = Math.min(rate('BM_ValidateValid') / ajv.valid_per_second,
                       rate('BM_ValidateInvalid') / ajv.invalid_per_second);
console.log(`target ratio >= 1.0: ${worst >= 1 ? 'met' : 'NOT met'} (lowest ${worst.toFixed(2)})`);
EOF
