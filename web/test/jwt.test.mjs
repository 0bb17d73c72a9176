// The token summary shown above a frame's JWS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokenSummary, decodeJwt } from '../js/jwt.js';

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
const sig = (n) => Buffer.alloc(n, 7).toString('base64url');
const token = (header, payload, sigBytes = 96) => `${b64(header)}.${b64(payload)}.${sig(sigBytes)}`;

test('token summaries', () => {
  const rows = [
    [token({ alg: 'ES384', typ: 'JWT', kid: '0123456789abcdef' }, { a: 1 }), 'alg ES384 · typ JWT · kid 0123456789abcdef · 96-byte signature'],
    [token({ alg: 'ES384' }, { a: 1 }), 'alg ES384 · typ ? · 96-byte signature'],
    [token({ typ: 'JWT' }, [1, 2]), 'alg ? · typ JWT · 96-byte signature'],
    [token({ alg: 'ES384', typ: 'JWT' }, '"just text"', 0), 'alg ES384 · typ JWT · 0-byte signature'],
    [token({ alg: 'ES384', typ: 'JWT' }, '5', 1), 'alg ES384 · typ JWT · 1-byte signature'],
    [`${b64({ alg: 'ES384' })}.${b64({})}`, 'not a compact JWS'],
    [`${b64({ alg: 'ES384' })}.${b64({})}.${sig(4)}.x`, 'not a compact JWS'],
    [`${b64('not json')}.${b64({})}.${sig(4)}`, 'not a compact JWS'],
    [`${b64([1])}.${b64({})}.${sig(4)}`, 'not a compact JWS'],
    [`${b64({ alg: 'ES384' })}.${b64('{"a":')}.${sig(4)}`, 'not a compact JWS'],
    [`${b64({ alg: 'ES384' }).slice(0, -1)}+.${b64({})}.${sig(4)}`, 'not a compact JWS'],
    [`${b64({ alg: 'ES384' })}.${b64({})}.a`, 'not a compact JWS'],
    ['', 'not a compact JWS'],
    ['a.b.c', 'not a compact JWS'],
    [undefined, 'not a compact JWS'],
  ];
  for (const [tok, want] of rows) assert.equal(tokenSummary(tok), want, String(tok));
});

test('decodeJwt reads UTF-8 payloads', () => {
  const jws = decodeJwt(token({ alg: 'ES384' }, { ping: 'grüße' }, 96));
  assert.deepEqual(jws.payload, { ping: 'grüße' });
  assert.equal(jws.signatureBytes, 96);
});
