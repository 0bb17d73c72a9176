// Reply seeding: a received request and the response example become the reply message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { generateResponse, SCHEMA_ID_BASE } from '../js/response.js';

const input = (name) => JSON.parse(readFileSync(fileURLToPath(new URL(`../../input/${name}`, import.meta.url)), 'utf8'));
const pingRequest = input('ping_request[example].txt');
const pingExample = input('ping_response[example].txt');
const maskRequest = input('mask_output_request[example].txt');

const UUID_REF = /^G:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const UTC_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

test('a ping request becomes its response by the reply convention', () => {
  const before = JSON.stringify(pingRequest);
  const reply = generateResponse(pingRequest, pingExample);
  const h = reply.head;
  assert.equal(reply.velk, pingRequest.velk);
  assert.equal(h.record_type, 'ping');
  assert.equal(h.record_direction, 'response');
  assert.match(h.record_udt, UTC_MS);
  assert.ok(Math.abs(Date.parse(h.record_udt) - Date.now()) < 60_000, 'record_udt is now');
  assert.equal(h.record_pagination, pingRequest.head.record_pagination + 1);
  assert.equal(h.record_version, '1.3.0');
  assert.deepEqual([h.origin_type, h.origin_id], [pingRequest.head.target_type, pingRequest.head.target_id]);
  assert.deepEqual([h.target_type, h.target_id], [pingRequest.head.origin_type, pingRequest.head.origin_id]);
  assert.equal(h.context_type, null);
  assert.equal(h.context_id, null);
  assert.equal(h.error_code, '000000');
  assert.deepEqual(reply.record, pingExample.record, 'the example record stays');
  assert.deepEqual(reply.parsed, { record: '000000', 'record/ping': '000000', participants: '000000', references: '000000' });
  assert.equal(reply.references.length, 1);
  assert.match(reply.references[0].reference_id, UUID_REF);
  assert.deepEqual(reply.references[0].head, pingRequest.head);
  assert.deepEqual(reply.participants, Array.isArray(pingExample.participants) ? pingExample.participants : []);
  assert.equal(JSON.stringify(pingRequest), before, 'the request is not changed');
  reply.references[0].head.origin_id = 'changed';
  assert.notEqual(pingRequest.head.origin_id, 'changed', 'the quoted head is a copy');
});

test('record_pagination is the request number plus one, or 1', () => {
  const rows = [
    [undefined, 1],
    [null, 1],
    ['41', 1],
    [41, 42],
    [0.5, 1.5],
  ];
  for (const [pagination, want] of rows) {
    const head = { ...pingRequest.head, record_pagination: pagination };
    if (pagination === undefined) delete head.record_pagination;
    assert.equal(generateResponse({ ...pingRequest, head }, pingExample).head.record_pagination, want, String(pagination));
  }
});

test('parsed lists the record members in order between record and participants', () => {
  const reply = generateResponse({ ...maskRequest, record: { mask: {}, features: null } }, null);
  assert.deepEqual(Object.entries(reply.parsed), [
    ['record', '000000'],
    ['record/mask', '000000'],
    ['record/features', '000000'],
    ['participants', '000000'],
    ['references', '000000'],
  ]);
});

test('without an example the reply has the bare envelope', () => {
  const reply = generateResponse(pingRequest, undefined);
  assert.deepEqual(Object.keys(reply), ['velk', 'head', 'record', 'parsed', 'participants', 'references']);
  assert.deepEqual(reply.record, {});
  assert.deepEqual(reply.participants, []);
  assert.deepEqual(Object.keys(reply.head), [
    'record_type', 'record_direction', 'record_udt', 'record_pagination', 'record_version', 'origin_type',
    'origin_id', 'target_type', 'target_id', 'context_type', 'context_id', 'error_code',
  ]);
});

test('missing request members fall back to the example, then to defaults', () => {
  const example = {
    velk: 'https://example.test/v/',
    head: {
      record_type: 'ping', record_direction: 'response', record_udt: 'x', record_pagination: 9,
      record_version: '1.2.0', origin_type: 'AAA', origin_id: 'P:A', target_type: 'BBB', target_id: 'P:B',
      context_type: 'CRG', context_id: 'G:ctx', error_code: 'FFFFFF', error_text: 'kept',
    },
    record: { ping: 'pong' },
    participants: 'not a list',
    references: [],
  };
  const request = { head: { record_type: null, origin_type: 'CSU', context_type: null } };
  const reply = generateResponse(request, example);
  assert.equal(reply.velk, 'https://example.test/v/');
  assert.equal(reply.head.record_type, 'ping');
  assert.equal(reply.head.record_version, '1.2.0');
  assert.equal(reply.head.target_type, 'CSU');
  assert.equal(reply.head.target_id, 'P:B', "the example's own target_id");
  assert.equal(reply.head.origin_type, 'AAA');
  assert.equal(reply.head.context_type, 'CRG');
  assert.equal(reply.head.context_id, 'G:ctx');
  assert.equal(reply.head.error_code, '000000');
  assert.equal(reply.head.error_text, 'kept', 'other head members of the example stay');
  assert.deepEqual(reply.participants, []);
  assert.deepEqual(reply.parsed, { record: '000000', participants: '000000', references: '000000' });
  assert.equal(example.head.error_code, 'FFFFFF', 'the example is not changed');

  const bare = generateResponse({ head: {} }, null);
  assert.equal(bare.velk, SCHEMA_ID_BASE);
  assert.equal(bare.head.record_version, '1.3.0');
  assert.deepEqual([bare.head.origin_type, bare.head.origin_id, bare.head.target_type, bare.head.target_id], ['', '', '', '']);
  assert.equal(bare.head.context_id, null);
});

test('each reply gets its own reference id', () => {
  const a = generateResponse(pingRequest, pingExample).references[0].reference_id;
  const b = generateResponse(pingRequest, pingExample).references[0].reference_id;
  assert.notEqual(a, b);
});
