// The browser validator against the validator cases shared with the node: every case must give
// the node's issues, or the browser's own where the case lists a difference by design.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { validate, validateAt, byPath } from '../js/validate.js';
import { resolveRef } from '../js/schema-loader.js';

const casesPath = fileURLToPath(new URL('../../testdata/validator-cases.json', import.meta.url));
const { documents, cases } = JSON.parse(readFileSync(casesPath, 'utf8'));

test('the shared validator cases', async (t) => {
  assert.ok(cases.length > 50, 'the case file holds the shared cases');
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = c.document !== undefined ? documents[c.document] : c.schema;
      assert.ok(root !== undefined, `case ${c.name} names a schema`);
      const want = c.browser !== undefined ? c.browser : c.issues;
      assert.deepEqual(validate(root, c.instance), want);
    });
  }
});

test('validateAt starts from a pointer and a base path', () => {
  const root = documents.message;
  const head = { record_type: 'p', record_direction: 'request' };
  const issues = validateAt(root, '#/$defs/definition_head', head, '/head');
  assert.deepEqual(issues.slice(0, 2), [
    { path: '/head/record_udt', message: 'required property missing' },
    { path: '/head/record_pagination', message: 'required property missing' },
  ]);
  assert.ok(issues.some((i) => i.path === '/head/record_type' && i.message === 'shorter than minLength 3'));
  assert.deepEqual(validateAt(root, '#/$defs/nothing', 5, '/x'), []);
});

test('byPath groups messages per path in order', () => {
  const map = byPath([
    { path: '/a', message: 'one' },
    { path: '', message: 'root' },
    { path: '/a', message: 'two' },
  ]);
  assert.deepEqual([...map.keys()], ['/a', '']);
  assert.deepEqual(map.get('/a'), ['one', 'two']);
  assert.deepEqual(map.get(''), ['root']);
});

test('resolveRef follows pointers and keeps nodes it cannot resolve', () => {
  const root = {
    $defs: { 'a/b': { type: 'string' }, 'c~d': { type: 'number' }, 'e f': { $ref: '#/$defs/a~1b' } },
  };
  const cases = [
    [{ $ref: '#/$defs/a~1b' }, { type: 'string' }],
    [{ $ref: '#/$defs/c~0d' }, { type: 'number' }],
    [{ $ref: '#/$defs/e%20f' }, { type: 'string' }],
    [{ $ref: '#/$defs/missing', type: 'object' }, { $ref: '#/$defs/missing', type: 'object' }],
    [{ $ref: 'other.json#/x' }, { $ref: 'other.json#/x' }],
    [{ $ref: '#/$defs/a~1b/type/x' }, { $ref: '#/$defs/a~1b/type/x' }],
    [{ $ref: '#/$defs/%E0%A4%A' }, { $ref: '#/$defs/%E0%A4%A' }],
    ['not an object', 'not an object'],
  ];
  for (const [node, want] of cases) assert.deepEqual(resolveRef(root, node), want, JSON.stringify(node));
  const cycle = { $defs: { a: { $ref: '#/$defs/b' }, b: { $ref: '#/$defs/a' } } };
  assert.ok('$ref' in resolveRef(cycle, { $ref: '#/$defs/a' }), 'a cycle ends after 20 hops');
});
