// The web application in real headless Chromium against two real nodes: A composes and sends,
// B receives live and answers. Screenshots of every view in both colour schemes go to
// test-artifacts/web/ for people to look at.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  startNode, launchChromium, newContext, request, waitFor, waitText, artifactsDir, binaryHasFlag, freePort,
} from './support.mjs';
import { validate } from '../js/validate.js';
import { tokenSummary } from '../js/jwt.js';

const shots = artifactsDir();
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

let nodeA;
let nodeB;
let browser;
let ctxA;
let ctxB;
let pageA;
let pageB;
const pageErrors = [];

async function openPage(ctx, node) {
  const page = await ctx.newPage();
  page.on('pageerror', (err) => pageErrors.push(`${node.name}: ${err.message}`));
  page.on('dialog', (d) => d.accept());
  await page.goto(node.url);
  await page.waitForSelector('html[data-ready]', { timeout: 20000 });
  return page;
}

const view = (page, name) => page.click(`#rail [data-view="${name}"]`);
const toast = (page) => page.locator('#toast');
const frameRows = (page, name) => page.locator(`section[data-view="${name}"] .frame-row`);
const detail = (page, name) => page.locator(`section[data-view="${name}"] [data-role="detail"]`);

describe('node web application', { timeout: 240000 }, () => {
  before(async () => {
    // B answers from the operator's Inbox only, so that the reply the test sends is the one
    // that pairs with the request.
    const bFlags = binaryHasFlag('auto-reply') ? ['-auto-reply=false'] : [];
    nodeB = await startNode('b', bFlags);
    nodeA = await startNode('a', ['-peer', nodeB.address]);
    browser = await launchChromium();
    ctxA = await newContext(browser);
    ctxB = await newContext(browser);
    pageA = await openPage(ctxA, nodeA);
    pageB = await openPage(ctxB, nodeB);
  });

  after(async () => {
    await browser?.close();
    await nodeA?.stop();
    await nodeB?.stop();
  });

  it('boot fills the identity chip, the token badge, the rail and the send target', async () => {
    const id = nodeA.identity;
    await waitText(pageA.locator('#chip-label'), id.label);
    assert.equal(await pageA.textContent('#chip-port'), `:${nodeA.port}`);
    assert.equal(await pageA.textContent('#chip-key'), `ES384 · ${id.short_kid}`);
    assert.equal(await pageA.textContent('#kid-badge'), `kid ${id.short_kid}`);
    assert.match(await pageA.textContent('#rail-foot'), /^frames \d+$/);
    assert.equal(await pageA.inputValue('#send-to'), nodeB.address, "the node's default peer");
    assert.match(await pageA.title(), /^VELK (Mask )?Node$/);
    await waitText(pageA.locator('#stream'), 'live');
    assert.equal(await pageA.locator('#boot-error').isHidden(), true);
  });

  it('Compose builds the ping form; the badge counts the issues and jumps to the first', async () => {
    await view(pageA, 'compose');
    await waitText(pageA.locator('#form-title'), 'ping_request.json');
    assert.equal(await pageA.locator('#ep-list li.selected').textContent(), 'ping');
    const names = await pageA.$$eval('#form-host [data-name]', (els) => els.map((e) => e.dataset.name));
    for (const n of ['velk', 'head', 'record_type', 'record_udt', 'record_pagination', 'error_text', 'record', 'ping', 'participants', 'references']) {
      assert.ok(names.includes(n), `the form has a field for ${n}`);
    }
    const badge = pageA.locator('#valid-badge');
    const label = await waitText(badge, /^\d+ issues?$/);
    const shown = JSON.parse(await pageA.textContent('#json-out'));
    const schema = (await request(nodeA.port, 'GET', '/schema/1.3.0/ping_request.json')).json;
    const issues = validate(schema, shown);
    assert.ok(issues.length > 1);
    assert.equal(label, `${issues.length} issues`);
    const tip = await badge.getAttribute('title');
    assert.ok(tip.startsWith(`${issues[0].path || '/'}: ${issues[0].message}\n`), tip);
    assert.ok(tip.endsWith('\n\nclick to jump to the first'), tip);

    await badge.click();
    const focused = await pageA.evaluate(() => {
      const a = document.activeElement;
      const first = document.querySelector('#form-host input.invalid, #form-host select.invalid, #form-host textarea.invalid');
      return { same: a === first, name: a?.closest('[data-name]')?.dataset.name };
    });
    assert.deepEqual(focused, { same: true, name: issues[0].path.split('/').pop() });

    await pageA.fill('[data-name="record"] [data-name="ping"] textarea', 'hello web');
    await waitFor(async () => JSON.parse(await pageA.textContent('#json-out')).record.ping === 'hello web', 'the JSON panel to follow the form');
    assert.equal(await pageA.locator('#ep-list li.selected .draft-dot').getAttribute('title'), 'draft kept for this schema');
    await shot(pageA, 'compose-issues');
  });

  it('switching endpoints keeps drafts; the filter narrows the list', async () => {
    await pageA.fill('#ep-filter', 'mask');
    assert.deepEqual(await pageA.$$eval('#ep-list li', (els) => els.map((e) => e.textContent)), ['mask output']);
    await pageA.click('#ep-list li >> text=mask output');
    await waitText(pageA.locator('#form-title'), 'mask_output_request.json');
    await pageA.waitForSelector('#form-host [data-name="mask_fields"]');

    // A long list folds; the badge unfolds the element that holds the first issue.
    await pageA.locator('#form-toolbar .record-bar button', { hasText: 'Load…' }).click();
    await pageA.click('.popover .pop-row[data-name="example"]');
    await waitText(pageA.locator('#valid-badge'), 'valid');
    const fields = pageA.locator('#form-host [data-name="mask_fields"]');
    await fields.locator('.array-actions button', { hasText: 'Fold all' }).click();
    const cards = fields.locator(':scope > .cards > .card');
    const n = await cards.count();
    assert.ok(n >= 2);
    assert.equal(await fields.locator(':scope > .cards > .card.folded').count(), n);
    assert.notEqual((await cards.nth(0).locator('.card-summary').textContent()).trim(), '');
    await pageA.evaluate(() => {
      const input = document.querySelectorAll('#form-host [data-name="mask_fields"] > .cards > .card')[1]
        .querySelector('[data-name="field_sign"] input');
      input.value = 'x';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await waitText(pageA.locator('#valid-badge'), '2 issues');
    await pageA.locator('#valid-badge').click();
    assert.equal(await cards.nth(1).evaluate((c) => c.classList.contains('folded')), false);
    assert.equal(await pageA.evaluate(() => document.activeElement.closest('[data-name]')?.dataset.name), 'field_sign');
    await pageA.fill('#ep-filter', '');
    await pageA.click('#ep-list li[data-base="ping"]');
    await waitText(pageA.locator('#form-title'), 'ping_request.json');
    assert.equal(await pageA.inputValue('[data-name="record"] [data-name="ping"] textarea'), 'hello web');
  });

  it('the record bar loads, saves and reloads a record', async () => {
    const bar = pageA.locator('#form-toolbar .record-bar');
    await bar.locator('button', { hasText: 'Load…' }).click();
    await waitText(pageA.locator('.popover .pop-head'), 'ping_request — records');
    const row = pageA.locator('.popover .pop-row[data-name="example"]');
    assert.equal(await row.locator('.badge').textContent(), 'shipped');
    await row.click();
    await waitText(toast(pageA), 'loaded ping_request/example');
    assert.equal(await pageA.locator('.popover').isHidden(), true);
    await waitText(pageA.locator('#valid-badge'), 'valid');
    const example = JSON.parse((await request(nodeA.port, 'GET', '/api/example/ping_request')).text);
    const loaded = JSON.parse(await pageA.textContent('#json-out'));
    assert.equal(loaded.record.ping, example.record.ping);
    assert.equal(loaded.head.origin_id, example.head.origin_id);
    assert.equal(loaded.head.record_udt, example.head.record_udt, 'an untouched date-time keeps its text');

    await pageA.fill('[data-name="record"] [data-name="ping"] textarea', 'web test ping');
    await waitFor(async () => (await pageA.textContent('#json-out')).includes('web test ping'), 'the edit');
    await bar.locator('button', { hasText: 'Save…' }).click();
    const name = pageA.locator('.popover input');
    assert.equal(await name.inputValue(), 'example', 'prefilled with the last loaded name');
    await waitText(pageA.locator('.popover .pop-note'), 'overwrites the shipped example');
    await name.fill('-bad');
    await waitText(pageA.locator('.popover .pop-note'), 'letters, digits, space, dot, underscore and dash only');
    assert.equal(await pageA.locator('.popover button', { hasText: 'Save' }).isDisabled(), true);
    await name.fill('web test.1');
    await name.press('Enter');
    await waitText(toast(pageA), 'saved ping_request/web test.1');
    const text = await pageA.textContent('#json-out');
    const stored = await request(nodeA.port, 'GET', '/api/records/ping_request/web%20test.1');
    assert.equal(stored.status, 200);
    assert.equal(stored.text, `${text}\n`, 'the record holds the text shown, as it was shown');

    await pageA.click('#reset-btn');
    await waitText(toast(pageA), 'draft for ping discarded');
    await waitText(pageA.locator('#valid-badge'), /issues$/);
    await bar.locator('button', { hasText: 'Load…' }).click();
    await pageA.click('.popover .pop-row[data-name="web test.1"]');
    await waitText(toast(pageA), 'loaded ping_request/web test.1');
    await waitFor(async () => (await pageA.textContent('#json-out')) === text, 'the saved text back in the panel');
    await shot(pageA, 'compose-valid');

    await bar.locator('button', { hasText: 'Load…' }).click();
    await pageA.click('.popover .pop-row[data-name="web test.1"] button[title="Delete record"]');
    await waitText(toast(pageA), 'deleted web test.1');
    await pageA.locator('.popover .pop-row[data-name="web test.1"]').waitFor({ state: 'detached' });
    assert.equal((await request(nodeA.port, 'GET', '/api/records/ping_request/web%20test.1')).status, 404);
    await pageA.keyboard.press('Escape');
    assert.equal(await pageA.locator('.popover').isHidden(), true);
  });

  it('Sign & Send reaches B, shows ✓ and the token, and the frame is listed in Sent', async () => {
    await view(pageB, 'inbox');
    await waitText(pageB.locator('section[data-view="inbox"] [data-role="frame-rows"]'), 'no frames yet');

    await pageA.click('#send-btn');
    const status = await waitText(pageA.locator('#send-status'), /^✓ 202 accepted · frame f-\S+$/);
    const frameId = status.split(' frame ')[1];
    await waitText(toast(pageA), `sent to ${nodeB.address}`);
    const jwt = (await pageA.textContent('#jwt-out')).trim();
    assert.match(jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    assert.match(tokenSummary(jwt), /^alg ES384 · typ \S+ · kid [0-9a-f]{16} · 96-byte signature$/);

    await view(pageA, 'sent');
    const row = frameRows(pageA, 'sent').first();
    await waitFor(async () => (await row.getAttribute('data-id')) === frameId, 'the sent frame in the list');
    const rowText = await row.textContent();
    for (const part of ['ping', 'request', `to ${nodeB.address}`, 'signed by us', '202', '↳ awaiting response']) {
      assert.ok(rowText.includes(part), `${part} in ${rowText}`);
    }
    await waitText(pageA.locator('#count-sent'), '1');
    await waitText(pageA.locator('section[data-view="sent"] [data-role="list-count"]'), '1 frame');
  });

  it("B's Inbox shows the frame live; opening it marks it read and seeds the reply", async () => {
    const row = frameRows(pageB, 'inbox').first();
    await row.waitFor();
    await waitText(toast(pageB), `received ping request from ${nodeA.address}`);
    await waitText(pageB.locator('#count-inbox'), '1');
    assert.equal(await row.locator('.read-dot.unread').count(), 1);
    await shot(pageB, 'inbox-live');

    await row.click();
    const d = detail(pageB, 'inbox');
    await waitText(d.locator('h2'), 'ping_request');
    await waitFor(async () => pageB.locator('#count-inbox').isHidden(), 'the unread count to drop to 0');
    await waitFor(async () => (await frameRows(pageB, 'inbox').first().locator('.read-dot.unread').count()) === 0, 'the read dot');
    assert.equal((await request(nodeB.port, 'GET', '/api/identity')).json.unread, 0);

    await waitText(d.locator('.reply .separator'), 'Reply — ping_response');
    const reply = d.locator('.reply');
    const field = (group, name) => reply.locator(`[data-name="${group}"] [data-name="${name}"] input, [data-name="${group}"] [data-name="${name}"] select`).first();
    assert.equal(await field('head', 'record_direction').inputValue(), 'response');
    assert.equal(await field('head', 'origin_type').inputValue(), 'TMH');
    assert.equal(await field('head', 'target_type').inputValue(), 'CSU');
    assert.equal(await field('head', 'origin_id').inputValue(), 'P:ECS-HOST');
    assert.equal(await field('head', 'record_pagination').inputValue(), '45331');
    assert.match(await reply.locator('[data-name="references"] [data-name="reference_id"] input').inputValue(), /^G:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const parsed = JSON.parse(await reply.locator('[data-name="parsed"] textarea').inputValue());
    assert.deepEqual(Object.keys(parsed), ['record', 'record/ping', 'participants', 'references']);
    assert.equal(await reply.locator('.send-bar input').inputValue(), nodeA.address);
    await waitText(reply.locator('.status'), 'return address advertised by the sender — editable');
    await waitText(reply.locator('.badge', { hasText: /valid|issue/ }), 'valid');
    await shot(pageB, 'inbox-reply');
  });

  it('the reply is sent and pairs with the request on both nodes', async () => {
    const reply = detail(pageB, 'inbox').locator('.reply');
    await reply.locator('button', { hasText: 'Sign & Send response' }).click();
    await waitText(reply.locator('.status'), /^✓ 202 accepted · frame f-\S+$/);
    await waitText(toast(pageB), `response sent to ${nodeA.address}`);
    await waitFor(async () => (await frameRows(pageB, 'inbox').first().textContent()).includes('↳ answered'), "B's request row marked answered");

    // A shows Sent; the response arriving refreshes it live.
    await waitFor(async () => (await frameRows(pageA, 'sent').first().textContent()).includes('↳ answered'), "A's sent request marked answered");
    await view(pageA, 'inbox');
    const row = frameRows(pageA, 'inbox').first();
    await waitFor(async () => (await row.textContent()).includes('↳ answers an earlier request'), 'the response in A\'s Inbox');
    await row.click();
    await waitText(detail(pageA, 'inbox').locator('.note-box'), 'This response answers a request you sent — see the Sent view for the pair.');
  });

  it('a frame that is no token is listed as unreadable', async () => {
    const res = await request(nodeB.port, 'POST', '/velk', { body: 'not a token', headers: { 'X-VELK-From': nodeA.address } });
    assert.equal(res.status, 400);
    const row = frameRows(pageB, 'inbox').first();
    await waitFor(async () => (await row.textContent()).includes('(unreadable)'), 'the unreadable frame in the list');
    await row.click();
    const d = detail(pageB, 'inbox');
    await waitText(d.locator('h2'), 'unreadable frame');
    await d.locator('.tab', { hasText: 'JWT' }).click();
    await waitText(d.locator('.tab-body .summary'), 'not a compact JWS');
    await d.locator('.tab', { hasText: 'Header' }).click();
    await waitText(d.locator('.tab-body pre'), '(no JOSE header)');
    await d.locator('button', { hasText: 'Re-verify' }).click();
    await waitText(toast(pageB), /^jws: /);
  });

  it('Re-verify reports the check; Mark all read clears the unread count', async () => {
    const res = await request(nodeB.port, 'POST', '/velk', { body: 'still not a token', headers: { 'X-VELK-From': nodeA.address } });
    assert.equal(res.status, 400);
    await waitText(pageB.locator('#count-inbox'), '1');
    await pageB.locator('section[data-view="inbox"] [data-role="mark-all"]').click();
    await waitText(toast(pageB), 'all marked read');
    await waitFor(async () => pageB.locator('#count-inbox').isHidden(), 'the unread count to clear');
    assert.equal(await frameRows(pageB, 'inbox').locator('.read-dot.unread').count(), 0);

    const request_ = frameRows(pageB, 'inbox').filter({ hasText: 'ping' }).filter({ hasText: 'request' }).first();
    await request_.click();
    const d = detail(pageB, 'inbox');
    await waitText(d.locator('h2'), 'ping_request');
    await d.locator('button', { hasText: 'Re-verify' }).click();
    await waitText(toast(pageB), 'no public key is configured for this peer');
  });

  it('a send to an unreachable peer shows ✗ and is listed as failed', async () => {
    const closed = await freePort();
    await view(pageA, 'compose');
    await pageA.fill('#send-to', `localhost:${closed}`);
    await pageA.click('#send-btn');
    const status = await waitText(pageA.locator('#send-status'), /^✗ \S/);
    assert.ok(status.length > 3, status);
    await pageA.fill('#send-to', nodeB.address);
    await view(pageA, 'sent');
    const row = frameRows(pageA, 'sent').first();
    await waitFor(async () => (await row.textContent()).includes('send failed'), 'the failed frame in Sent');
    assert.ok((await row.textContent()).includes(`to localhost:${closed}`));
  });

  it('the Peers view adds a peer, fetches its key and forgets a peer', async () => {
    await view(pageA, 'peers');
    const table = pageA.locator('#peer-rows');
    // A remembered B when its send went through, under B's label and without a key.
    const remembered = table.locator(`tr[data-name="${nodeB.identity.label}"]`);
    await remembered.waitFor();
    assert.deepEqual((await remembered.locator('td').allTextContents()).slice(0, 3), [nodeB.identity.label, nodeB.address, '— none']);

    await pageA.click('#peer-add');
    assert.equal(await pageA.inputValue('#peer-name'), '');
    assert.equal(await pageA.evaluate(() => document.activeElement.id), 'peer-name');
    await pageA.click('#peer-fetch');
    await waitText(toast(pageA), 'save the peer first, then fetch its key');
    await pageA.fill('#peer-name', 'node-b');
    await pageA.fill('#peer-address', nodeB.address);
    await pageA.fill('#peer-key', 'garbage');
    await waitText(pageA.locator('#peer-key-state'), 'not a PEM public key');
    await pageA.fill('#peer-key', '');
    await waitText(pageA.locator('#peer-key-state'), 'no key — frames stay unverified');
    await pageA.click('#peer-save');
    await waitText(toast(pageA), 'peer saved — stored frames re-verified');
    const row = table.locator('tr[data-name="node-b"]');
    await row.waitFor();
    assert.deepEqual(await row.locator('td').allTextContents(), ['node-b', nodeB.address, '— none', '—']);

    await pageA.click('#peer-fetch');
    await waitText(toast(pageA), `fetched the key of ${nodeB.identity.label}`);
    await waitFor(async () => (await row.textContent()).includes(`✓ ${nodeB.identity.kid.slice(0, 8)}`), 'the fetched key in the table');
    assert.equal((await pageA.inputValue('#peer-key')).trim(), nodeB.identity.public_key_pem.trim());
    await waitText(pageA.locator('#peer-key-state'), 'key present — frames from this peer are verified');

    await pageA.click('#peer-add');
    await pageA.fill('#peer-name', 'spare');
    await pageA.fill('#peer-address', 'localhost');
    await pageA.click('#peer-save');
    await waitText(toast(pageA), 'peer saved — stored frames re-verified');
    const spare = table.locator('tr[data-name="spare"]');
    await spare.waitFor();
    assert.deepEqual(await spare.locator('td').allTextContents(), ['spare', `localhost:${nodeA.port}`, '— none', '—'], 'an address without port gets the node\'s own');
    await shot(pageA, 'peers');
    await pageA.click('#peer-forget');
    await waitText(toast(pageA), 'peer forgotten');
    await spare.waitFor({ state: 'detached' });
    assert.equal(await pageA.inputValue('#peer-name'), '');

    // B's response, re-verified against the fetched key.
    await view(pageA, 'inbox');
    await waitFor(async () => (await frameRows(pageA, 'inbox').first().textContent()).includes('signature ✓'), 'the response verified');
  });

  it('the Identity and Log views show their data', async () => {
    const id = (await request(nodeA.port, 'GET', '/api/identity')).json;
    await view(pageA, 'identity');
    await waitFor(() => pageA.$$eval('#ident-list dt', (dts) => dts.length > 0 && dts.every((dt) => dt.nextElementSibling)),
      'the identity list filled');
    const pairs = await pageA.$$eval('#ident-list dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    const map = Object.fromEntries(pairs);
    assert.equal(map.Node, id.label);
    assert.equal(map['Key id'], id.kid);
    assert.equal(map.Fingerprint, id.fingerprint);
    assert.equal(map.Algorithm, 'ES384 (ECDSA P-384 / SHA-384)');
    assert.ok(map.Advertised.startsWith(`${id.advertise}  — sent as X-VELK-From`), map.Advertised);
    assert.equal(map.Certificate, `self-signed, valid to ${id.cert_not_after.slice(0, 10)}`);
    assert.equal((await pageA.textContent('#ident-pem')), id.public_key_pem);
    await waitFor(() => pageA.$$eval('#ident-files dt', (dts) => dts.length > 0 && dts.every((dt) => dt.nextElementSibling)),
      'the file list filled');
    const files = Object.fromEntries(await pageA.$$eval('#ident-files dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(files['Frame log'], id.files.frames);
    assert.equal(files['Private key'], id.files.key);
    assert.ok(files.Records.startsWith(nodeA.dir), files.Records);

    await view(pageA, 'log');
    const total = id.frames;
    await waitText(pageA.locator('#log-count'), `${total} of ${total} frames`);
    const dirs = await pageA.$$eval('#log-rows .log-dir', (els) => els.map((e) => e.textContent));
    assert.ok(dirs.includes('SENT') && dirs.includes('RECV'));
    await pageA.selectOption('#log-dir', 'received');
    const received = await pageA.locator('#log-rows .log-row').count();
    await waitText(pageA.locator('#log-count'), `${received} of ${total} frames`);
    assert.ok(received > 0 && received < total);
    await pageA.selectOption('#log-dir', '');
    await pageA.fill('#log-search', 'no-such-thing');
    await waitText(pageA.locator('#log-rows'), 'no matching frames');
    await pageA.fill('#log-search', '');
    await waitText(pageA.locator('#log-foot'), `appended to ${id.files.frames} — one JSON object per line, tailed here`);
  });

  it('form edge cases: nulled objects, removed cards, local date-times', async () => {
    const out = await pageA.evaluate(async () => {
      const { buildField } = await import('/js/form.js');
      const { validate, byPath } = await import('/js/validate.js');
      const results = {};

      const objSchema = { type: ['object', 'null'], properties: { a: { type: 'string', minLength: 2 } }, required: ['a'] };
      const obj = buildField(objSchema, objSchema, { a: 'x' }, { name: 'thing' });
      document.body.appendChild(obj.el);
      obj.mark(byPath(validate(objSchema, obj.read())), '');
      results.beforeNull = obj.el.querySelectorAll('input.invalid').length;
      const box = obj.el.querySelector('.null-toggle input');
      box.click();
      results.nulled = obj.read();
      results.nullIssues = validate(objSchema, obj.read()).length;
      obj.mark(byPath(validate(objSchema, obj.read())), '');
      results.afterNull = obj.el.querySelectorAll('.invalid').length;
      obj.el.remove();

      const arrSchema = { type: 'array', items: { type: 'string', minLength: 3 } };
      const arr = buildField(arrSchema, arrSchema, ['aaa', 'b', 'cc'], { name: 'words' });
      document.body.appendChild(arr.el);
      const marked = () => [...arr.el.querySelectorAll('.card')].map((c) => c.querySelector('.f-msg:not([hidden])')?.textContent ?? '');
      arr.mark(byPath(validate(arrSchema, arr.read())), '');
      results.cardsBefore = marked();
      arr.el.querySelectorAll('.card')[1].querySelector('button').click();
      const issues = validate(arrSchema, arr.read());
      arr.mark(byPath(issues), '');
      results.issuesAfter = issues;
      results.cardsAfter = marked();
      results.numbers = [...arr.el.querySelectorAll('.card-num')].map((n) => n.textContent);
      results.addLabel = arr.el.querySelector('.add-btn').textContent;
      arr.el.remove();
      return results;
    });
    assert.equal(out.beforeNull, 1);
    assert.equal(out.nulled, null);
    assert.equal(out.nullIssues, 0);
    assert.equal(out.afterNull, 0, 'the hidden children of a nulled object are cleared');
    assert.deepEqual(out.cardsBefore, ['', 'shorter than minLength 3', 'shorter than minLength 3']);
    assert.deepEqual(out.issuesAfter, [{ path: '/1', message: 'shorter than minLength 3' }]);
    assert.deepEqual(out.cardsAfter, ['', 'shorter than minLength 3'], 'the former third card is index 1 now');
    assert.deepEqual(out.numbers, ['#1', '#2']);
    assert.equal(out.addLabel, '+ Add word');

    // Two hours east of UTC, 14:30:00 local reads as 12:30:00.000Z.
    const ctx = await newContext(browser, { timezoneId: 'Etc/GMT-2' });
    try {
      const page = await openPage(ctx, nodeA);
      const dt = await page.evaluate(async () => {
        const { buildField } = await import('/js/form.js');
        const s = { type: 'string', format: 'date-time' };
        const typed = buildField(s, s, undefined, { name: 'at', required: true });
        typed.el.querySelector('input').value = '2024-01-15T14:30:00';
        const kept = buildField(s, s, '2018-07-27T14:30:07.5+01:00', { name: 'at', required: true });
        const edited = buildField(s, s, '2018-07-27T14:30:07+01:00', { name: 'at', required: true });
        edited.el.querySelector('input').value = '2018-07-27T16:30:08';
        return {
          typed: typed.read(),
          shown: kept.el.querySelector('input').value,
          kept: kept.read(),
          edited: edited.read(),
        };
      });
      assert.deepEqual(dt, {
        typed: '2024-01-15T12:30:00.000Z',
        shown: '2018-07-27T15:30:07',
        kept: '2018-07-27T14:30:07.5+01:00',
        edited: '2018-07-27T14:30:08.000Z',
      });
    } finally {
      await ctx.close();
    }
  });

  it('a view laid over the page mounts before boot and is wired like the own views', async () => {
    // What an overlay does: a module script added before "  </head>" that adds a rail button and
    // a section at load time, marks its button active, and subscribes to the event stream.
    const overlay = `
      import { toast, showView, currentView } from '/js/app.js';
      import { subscribe } from '/js/api.js';
      const rail = document.getElementById('rail');
      rail.querySelectorAll('[data-view]').forEach((b) => b.classList.remove('active'));
      const btn = document.createElement('button');
      btn.type = 'button'; btn.className = 'rail-btn active'; btn.dataset.view = 'extra'; btn.textContent = 'Extra';
      const sep = document.createElement('div'); sep.className = 'rail-sep'; sep.textContent = 'Debug';
      rail.prepend(btn, sep);
      document.querySelectorAll('#views > .view').forEach((v) => { v.hidden = true; });
      const sec = document.createElement('section');
      sec.className = 'view'; sec.dataset.view = 'extra'; sec.textContent = 'extra view';
      document.getElementById('views').prepend(sec);
      window.overlaySeen = [];
      subscribe(['frame.received'], (ev) => window.overlaySeen.push(ev.frame.record_type));
      window.overlayApi = { toast, showView, currentView };
    `;
    const ctx = await newContext(browser);
    try {
      await ctx.route(/\/js\/extra-overlay\.js$/, (route) => route.fulfill({ contentType: 'text/javascript', body: overlay }));
      await ctx.route((url) => url.pathname === '/', async (route) => {
        const res = await route.fetch();
        const html = (await res.text()).replace('  </head>', '    <script type="module" src="/js/extra-overlay.js"></script>\n  </head>');
        await route.fulfill({ response: res, body: html });
      });
      const page = await openPage(ctx, nodeA);
      assert.equal(await page.evaluate(() => window.overlayApi.currentView()), 'extra');
      assert.equal(await page.locator('section[data-view="extra"]').isVisible(), true);
      assert.equal(await page.locator('section[data-view="compose"]').isHidden(), true);
      await waitText(page.locator('#stream'), 'live');
      await view(page, 'log');
      await page.locator('#log-rows .log-row').first().waitFor();
      assert.equal(await page.locator('section[data-view="extra"]').isHidden(), true);
      await view(page, 'extra');
      assert.equal(await page.locator('#rail [data-view="extra"]').getAttribute('class'), 'rail-btn active');
      await shot(page, 'overlay');
      await request(nodeA.port, 'POST', '/velk', { body: 'x', headers: { 'X-VELK-From': nodeB.address } });
      await waitFor(() => page.evaluate(() => window.overlaySeen.length === 1), 'the overlay to see the event');
    } finally {
      await ctx.close();
    }
  });

  it('renders in the light and the dark colour scheme', async () => {
    for (const scheme of ['light', 'dark']) {
      const ctx = await newContext(browser, { colorScheme: scheme });
      try {
        const page = await openPage(ctx, nodeA);
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, scheme === 'light' ? 'rgb(255, 255, 255)' : 'rgb(22, 25, 28)');
        for (const name of ['compose', 'inbox', 'sent', 'peers', 'identity', 'log']) {
          await view(page, name);
          if (name === 'inbox' || name === 'sent') {
            const row = frameRows(page, name).first();
            await row.click();
            await detail(page, name).locator('.tabs').waitFor();
          } else if (name === 'compose') {
            await page.waitForSelector('#form-host [data-name="head"]');
          }
          await shot(page, `${scheme}-${name}`);
        }
        const fonts = await page.evaluate(async () => {
          await document.fonts.ready;
          return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
        });
        assert.ok(fonts.includes('Inter') && fonts.includes('JetBrains Mono'), `fonts loaded: ${fonts}`);
      } finally {
        await ctx.close();
      }
    }
    assert.deepEqual(pageErrors, [], 'no script errors in the pages');
  });
});
