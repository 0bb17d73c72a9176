// Fault tests against the real velkmask binary: a kill -9 during a stream of inbound frames, a
// client that sends its headers byte by byte, 200 concurrent connections, malformed bodies on
// every route, and a data directory whose files cannot be written.
//
//   VELK_BIN=build/velkmask node --test fuzz/faults/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

const BIN = process.env.VELK_BIN || path.resolve(import.meta.dirname, '../../build/velkmask');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a node on a fresh port; `dir` is reused when given. `shell` wraps the command (ulimit).
async function startNode(dir, { extra = [], shell = '' } = {}) {
  dir = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'velk-faults-'));
  const port = await freePort();
  const args = ['-port', String(port), '-data-dir', dir, '-log-tail', '100000', ...extra];
  const child = shell
    ? spawn('sh', ['-c', `${shell}; exec "$0" "$@"`, BIN, ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
    : spawn(BIN, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = await Promise.race([
    new Promise((resolve) => {
      const t = setInterval(() => {
        if (stderr.includes('The certificate is self-signed')) { clearInterval(t); resolve(true); }
      }, 50);
    }),
    exited.then(() => false),
    new Promise((resolve) => setTimeout(() => resolve(false), 30000)),
  ]);
  assert.ok(ready, `node did not start: ${stderr}`);
  return { dir, port, child, exited, stderr: () => stderr, url: `https://127.0.0.1:${port}` };
}

async function stopNode(n) {
  if (n.child.exitCode === null && n.child.signalCode === null) n.child.kill('SIGTERM');
  const r = await n.exited;
  return r;
}

const agent = new https.Agent({ rejectUnauthorized: false, keepAlive: true, maxSockets: 256 });

function request(url, { method = 'GET', body, headers = {}, ag = agent, timeout = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    // An explicit length: Node sends a GET or DELETE body without any framing otherwise.
    if (body !== undefined) headers = { ...headers, 'Content-Length': Buffer.byteLength(body) };
    const req = https.request(url, { method, agent: ag, headers, rejectUnauthorized: false, timeout }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('timeout', () => req.destroy(new Error(`timeout ${method} ${url}`)));
    req.on('error', reject);
    if (body !== undefined) req.end(body); else req.end();
  });
}

const b64url = (b) => Buffer.from(b).toString('base64url');
const key = crypto.generateKeyPairSync('ec', { namedCurve: 'P-384' });
function sign(payload) {
  const input = `${b64url('{"alg":"ES384","typ":"JWT"}')}.${b64url(payload)}`;
  const sig = crypto.sign('sha384', Buffer.from(input), { key: key.privateKey, dsaEncoding: 'ieee-p1363' });
  return `${input}.${b64url(sig)}`;
}

// A ping request with its own running number, so that every frame is a different message.
let pingTemplate;
async function ping(node, n) {
  if (!pingTemplate) pingTemplate = (await request(`${node.url}/api/example/ping_request`)).body;
  const msg = JSON.parse(pingTemplate);
  msg.head.record_pagination = n;
  return sign(JSON.stringify(msg));
}

async function postFrame(node, n, ag = agent) {
  // The replies go to a port where nobody listens, so that they fail at once.
  const r = await request(`${node.url}/velk`, {
    method: 'POST', body: await ping(node, n), ag,
    headers: { 'Content-Type': 'application/jose', 'X-VELK-From': 'localhost:1' },
  });
  return r;
}

test('kill -9 during a stream of inbound frames loses no answered frame and damages no line', async () => {
  const node = await startNode();
  const answered = [];
  let stop = false;
  const streams = [];
  for (let s = 0; s < 8; s++) {
    streams.push((async () => {
      const ag = new https.Agent({ rejectUnauthorized: false, keepAlive: true });
      for (let i = 0; !stop; i++) {
        try {
          const r = await postFrame(node, s * 100000 + i, ag);
          if (r.status === 202) answered.push(JSON.parse(r.body).received);
        } catch { return; }
      }
    })());
  }
  await new Promise((r) => setTimeout(r, 1500));
  node.child.kill('SIGKILL');
  stop = true;
  await node.exited;
  await Promise.all(streams);
  assert.ok(answered.length > 20, `only ${answered.length} frames answered before the kill`);

  const log = fs.readFileSync(path.join(node.dir, 'velk-frames.jsonl'), 'utf8');
  const lines = log.split('\n');
  const last = lines.pop();  // after the final line feed: empty, or a line cut by the kill
  for (const [i, line] of lines.entries()) {
    assert.doesNotThrow(() => JSON.parse(line), `line ${i + 1} damaged: ${line.slice(0, 200)}`);
  }
  const logged = new Set(lines.map((l) => JSON.parse(l).id));
  for (const id of answered) assert.ok(logged.has(id), `answered frame ${id} is not in the log`);

  const again = await startNode(node.dir);
  try {
    for (const id of answered) {
      const r = await request(`${again.url}/api/frames/${id}`);
      assert.equal(r.status, 200, `answered frame ${id} not replayed`);
    }
    if (last !== '') assert.match(again.stderr(), /warning: /, 'a cut last line is reported');
  } finally {
    await stopNode(again);
  }
});

test('a client sending its headers byte by byte is cut and holds up no one', async () => {
  const node = await startNode();
  try {
    const started = Date.now();
    const closed = new Promise((resolve) => {
      const sock = tls.connect({ host: '127.0.0.1', port: node.port, rejectUnauthorized: false }, () => {
        const text = 'GET /api/identity HTTP/1.1\r\nHost: x\r\nX-Slow: ' + 'a'.repeat(200);
        let i = 0;
        const t = setInterval(() => {
          if (sock.destroyed || i >= text.length) { clearInterval(t); return; }
          sock.write(text[i++]);
        }, 200);
        sock.on('close', () => { clearInterval(t); resolve(Date.now() - started); });
      });
      sock.on('error', () => {});
    });
    // Others are served while the slow client dribbles.
    for (let i = 0; i < 5; i++) {
      const r = await request(`${node.url}/api/identity`, { timeout: 5000 });
      assert.equal(r.status, 200);
    }
    const ms = await closed;
    assert.ok(ms >= 9000 && ms < 20000, `slow client closed after ${ms} ms, expected the 10 s read-header limit`);
    assert.equal((await request(`${node.url}/api/identity`)).status, 200);
  } finally {
    await stopNode(node);
  }
});

test('200 concurrent connections each posting frames are all answered', async () => {
  const node = await startNode();
  try {
    const conns = [];
    for (let c = 0; c < 200; c++) {
      conns.push((async () => {
        const ag = new https.Agent({ rejectUnauthorized: false, keepAlive: true, maxSockets: 1 });
        const ids = [];
        for (let i = 0; i < 3; i++) {
          const r = await postFrame(node, c * 10 + i, ag);
          assert.equal(r.status, 202, r.body);
          ids.push(JSON.parse(r.body).received);
        }
        ag.destroy();
        return ids;
      })());
    }
    const ids = (await Promise.all(conns)).flat();
    assert.equal(new Set(ids).size, 600);
    for (const id of ids.slice(0, 600).filter((_, i) => i % 50 === 0)) {
      assert.equal((await request(`${node.url}/api/frames/${id}`)).status, 200);
    }
  } finally {
    await stopNode(node);
  }
});

test('every route answers malformed, oversized and wrongly typed bodies with a JSON error', async () => {
  const node = await startNode();
  try {
    const routes = [
      ['POST', '/velk'], ['GET', '/api/identity'], ['GET', '/api/catalog'],
      ['GET', '/api/example/ping_request'], ['GET', '/api/example/nope/x'], ['POST', '/api/send'],
      ['GET', '/api/frames?limit=x&direction=%ff'], ['GET', '/api/frames/nope'], ['POST', '/api/frames/read'],
      ['POST', '/api/frames/nope/read'], ['POST', '/api/frames/nope/verify'], ['GET', '/api/peers'],
      ['PUT', '/api/peers'], ['DELETE', '/api/peers/nope'], ['POST', '/api/peers/nope/fetch-key'],
      ['GET', '/api/records/ping_request'], ['GET', '/api/records/..%2F..'], ['GET', '/api/records/ping_request/x'],
      ['PUT', '/api/records/ping_request/fault%20test'], ['PUT', '/api/records/bad!/x'],
      ['DELETE', '/api/records/ping_request/nope'], ['GET', '/schema/1.3.0/nope.json'],
    ];
    const bodies = [
      '', '{', '[]', 'null', '1', '"text"', 'true', '{"peer":1,"message":[]}', '{"name":{},"address":7}',
      '{"peer":"localhost:1","message":"not an object"}', Buffer.from([0xff, 0xfe, 0x00, 0x7b]),
      '['.repeat(100000), '{"a":' + '"x'.repeat(10) + '"}', 'x'.repeat(2 * 1024 * 1024),
      'a.b.c', 'e30.e30.' + 'A'.repeat(128),
    ];
    for (const [method, route] of routes) {
      for (const body of bodies) {
        const r = await request(`${node.url}${route}`, {
          method, body, headers: { 'Content-Type': 'application/json' },
        });
        const what = `${method} ${route} with ${String(body).slice(0, 40)}: ${r.status} ${r.body.slice(0, 200)}`;
        assert.match(r.headers['content-type'] || '', /^application\/json/, what);
        const v = JSON.parse(r.body);
        if (r.status >= 400) {
          assert.equal(typeof v.error, 'string', what);
          assert.deepEqual(Object.keys(v), ['error'], what);
        }
      }
    }
    assert.equal((await request(`${node.url}/api/identity`)).status, 200);
    assert.equal(node.child.exitCode, null);
  } finally {
    await stopNode(node);
  }
});

test('peer and record files that cannot be written fail their saves and the node keeps serving', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-faults-'));
  const node = await startNode(dir);
  try {
    // Entries of the wrong kind where the files must go.
    fs.mkdirSync(path.join(dir, 'velk-peers.json'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'records', 'ping_request', 'blocked.json'), { recursive: true });

    const peer = await request(`${node.url}/api/peers`, {
      method: 'PUT', body: JSON.stringify({ name: 'p1', address: 'localhost:9' }),
    });
    assert.ok(peer.status >= 400, `peer save: ${peer.status} ${peer.body}`);
    assert.match(JSON.parse(peer.body).error, /velk-peers\.json/);

    const rec = await request(`${node.url}/api/records/ping_request/blocked`, { method: 'PUT', body: '{"a":1}' });
    assert.ok(rec.status >= 400, `record save: ${rec.status} ${rec.body}`);
    assert.match(JSON.parse(rec.body).error, /^records: /);

    assert.equal((await request(`${node.url}/api/identity`)).status, 200);
    assert.equal((await postFrame(node, 1)).status, 202);
  } finally {
    await stopNode(node);
  }

  // A file size limit: writes beyond it fail with an error instead of ending the process.
  fs.rmSync(path.join(dir, 'velk-peers.json'), { recursive: true });
  const limited = await startNode(dir, { shell: 'ulimit -f 64' });  // 64 blocks of 512 bytes
  try {
    const big = JSON.stringify({ name: 'big', address: 'localhost:9', public_key_pem: '', node_id: 'x'.repeat(40000) });
    const peer = await request(`${limited.url}/api/peers`, { method: 'PUT', body: big });
    const rec = await request(`${limited.url}/api/records/ping_request/big`, {
      method: 'PUT', body: JSON.stringify({ a: 'x'.repeat(40000) }),
    });
    assert.equal(limited.child.exitCode, null, `node ended: ${limited.stderr()}`);
    assert.equal(limited.child.signalCode, null, `node killed: ${limited.stderr()}`);
    assert.ok(rec.status >= 400, `record save beyond the limit: ${rec.status} ${rec.body}`);
    assert.match(JSON.parse(rec.body).error, /^records: /);
    assert.ok(peer.status === 200 || peer.status >= 400, `${peer.status}`);
    assert.equal((await request(`${limited.url}/api/identity`)).status, 200);
  } finally {
    await stopNode(limited);
  }
});
