// Validations per second of ajv 8 (draft 2020-12 build, allErrors) on the mask_output request
// schema and its example message, valid and with the defects of invalid-edits.json: the
// reference that bench/schema_vs_ajv.sh sets the node's validator against.
//
//   node bench.mjs [--schema=PATH] [--message=PATH] [--edits=PATH] [--seconds=N]
//
// Prints one JSON object: {"valid_per_second": ..., "invalid_per_second": ..., "invalid_errors": ...,
// "compile_ms": ...}. Runs on one thread.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const m = /^--([^=]+)=(.*)$/.exec(a);
    if (!m) throw new Error(`unknown argument ${a}`);
    return [m[1], m[2]];
  }),
);
const source = path.resolve(here, '..', '..');
const schemaPath = args.schema ?? path.join(source, 'schema/1.3.0/mask_output_request.json');
const messagePath = args.message ?? path.join(source, 'input/mask_output_request[example].txt');
const editsPath = args.edits ?? path.join(here, 'invalid-edits.json');
const seconds = Number(args.seconds ?? 2);

const schema = JSON.parse(fs.readFileSync(schemaPath, 'utf8'));
const valid = JSON.parse(fs.readFileSync(messagePath, 'utf8'));
const invalid = structuredClone(valid);
for (const { pointer, value } of JSON.parse(fs.readFileSync(editsPath, 'utf8')).edits) {
  const tokens = pointer.slice(1).split('/').map((t) => t.replaceAll('~1', '/').replaceAll('~0', '~'));
  let node = invalid;
  for (const t of tokens.slice(0, -1)) node = node[t];
  const last = tokens[tokens.length - 1];
  if (!(last in node)) throw new Error(`edit ${pointer}: no such member`);
  node[last] = value;
}

const compileStart = process.hrtime.bigint();
const ajv = new Ajv2020({ allErrors: true, strict: false });
addFormats(ajv);
const validate = ajv.compile(schema);
const compileMs = Number(process.hrtime.bigint() - compileStart) / 1e6;

if (!validate(valid)) {
  throw new Error(`the example does not conform: ${JSON.stringify(validate.errors)}`);
}
validate(invalid);
const invalidErrors = validate.errors ? validate.errors.length : 0;
if (invalidErrors === 0) throw new Error('the invalid message passes');

// Validations per second over about `seconds`, in batches, after a warm-up.
function rate(value) {
  let sink = 0;
  const batch = 1000;
  const warmEnd = process.hrtime.bigint() + BigInt(Math.round(0.3 * 1e9));
  while (process.hrtime.bigint() < warmEnd) {
    for (let i = 0; i < batch; i++) sink += validate(value) ? 1 : 0;
  }
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    for (let i = 0; i < batch; i++) sink += validate(value) ? 1 : 0;
    n += batch;
    now = process.hrtime.bigint();
  }
  if (sink < 0) console.error(sink);
  return n / (Number(now - start) / 1e9);
}

const validRate = rate(valid);
const invalidRate = rate(invalid);
console.log(JSON.stringify({
  valid_per_second: Math.round(validRate),
  invalid_per_second: Math.round(invalidRate),
  invalid_errors: invalidErrors,
  compile_ms: Math.round(compileMs * 10) / 10,
}));
