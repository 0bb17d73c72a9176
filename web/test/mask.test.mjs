// The Mask view in real headless Chromium against two real nodes: A sends the catalog's
// chargepoint mask and its values to B, and B's open page draws them live. Screenshots go to
// test-artifacts/web/ for people to look at.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  startNode, launchChromium, newContext, request, waitFor, waitText, artifactsDir, binaryHasFlag,
} from './support.mjs';

const hasDevice = binaryHasFlag('-auto-reply');
const shots = artifactsDir();
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

const EMPTY_STATUS = 'No mask yet. Send this node a mask_output — on the sending node: Compose → mask_output → Load… → an example → Sign & Send.';
const PREVIEW = 'This node does not send display_input; pressing it would send record = ';

let nodeA;
let nodeB;
let browser;
let ctx;
let page;
const pageErrors = [];

async function openPage(context, node) {
  const p = await context.newPage();
  p.on('pageerror', (err) => pageErrors.push(`${node.name}: ${err.message}`));
  await p.goto(node.url);
  await p.waitForSelector('html[data-ready]', { timeout: 20000 });
  return p;
}

/** A sends the catalog example to B and the delivery succeeds. */
async function sendExample(base, variant = 'example') {
  const route = variant === 'example' ? `/api/example/${base}` : `/api/example/${base}/${variant}`;
  const ex = await request(nodeA.port, 'GET', route);
  assert.equal(ex.status, 200, `${route}: ${ex.text}`);
  const res = await request(nodeA.port, 'POST', '/api/send', { body: { peer: nodeB.address, message: ex.json } });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.ok, true, res.text);
  return res.json;
}

const deviceState = async () => (await request(nodeB.port, 'GET', '/api/mask/state')).json;
const box = (key) => page.locator(`.mk-screen-host .mk-field[data-mask-key="${key}"]`);
const row = (key) => page.locator(`#mk-field-rows tr[data-mask-key="${key}"]`);
const outcomes = () => page.locator('#mk-outcomes .mk-outcome');
const toast = () => page.locator('#toast');

describe('mask view', { timeout: 180000, skip: hasDevice ? false : 'the binary has no mask device' }, () => {
  before(async () => {
    nodeB = await startNode('mask-b');
    nodeA = await startNode('mask-a', ['-peer', nodeB.address]);
    browser = await launchChromium();
    ctx = await newContext(browser);
    page = await openPage(ctx, nodeB);
  });

  after(async () => {
    await browser?.close();
    await nodeA?.stop();
    await nodeB?.stop();
  });

  it('stands in front of the node views and says how to send a mask while the library is empty', async () => {
    assert.equal(await page.title(), 'VELK Mask Node');
    assert.equal(await page.textContent('#app-title'), 'VELK Mask Node');
    const rail = await page.$$eval('#rail > *', (els) => els.map((e) => e.dataset.view || `${e.className}:${e.textContent}`));
    assert.deepEqual(rail.slice(0, 8), ['mask', 'rail-sep:Debug', 'compose', 'inbox', 'sent', 'peers', 'identity', 'log']);
    assert.equal(await page.getAttribute('#rail [data-view="mask"]', 'class'), 'rail-btn active');
    assert.equal(await page.locator('section[data-view="mask"]').isVisible(), true);
    assert.equal(await page.locator('section[data-view="compose"]').isHidden(), true);
    const order = await page.$$eval('#views > .view', (els) => els.map((e) => e.dataset.view));
    assert.equal(order.indexOf('mask') + 1, order.indexOf('compose'), 'the Mask view sits before Compose');

    await waitText(page.locator('#mk-status'), EMPTY_STATUS);
    assert.equal(await page.textContent('#mk-title'), 'No mask');
    assert.equal(await page.textContent('#mk-meta'), '');
    assert.equal(await page.locator('.mk-screen').count(), 0);
    assert.equal((await page.textContent('#mk-outcomes')).trim(), 'Nothing received yet. Requests appear here with the code they were answered with.');
    assert.equal((await page.textContent('.mk-note')).trim(), 'Every mask_output this node accepted; it starts empty. Pick one to show it; a frame that arrives switches to its mask.');
    assert.equal(await page.isChecked('#mk-auto-reply'), true);
    assert.equal(await page.isChecked('#mk-strict'), true);
    await shot(page, 'mask-empty');

    // The node's own views work behind it.
    await page.click('#rail [data-view="compose"]');
    await waitText(page.locator('#form-title'), 'ping_request.json');
    assert.equal(await page.locator('section[data-view="mask"]').isHidden(), true);
    await page.click('#rail [data-view="mask"]');
    assert.equal(await page.locator('section[data-view="mask"]').isVisible(), true);
  });

  it('draws the chargepoint mask and its values as they arrive', async () => {
    await sendExample('mask_output_request', 'example_chargepoint');
    await waitText(page.locator('#mk-title'), 'MASK.CHARGEPOINT');
    await waitText(page.locator('#mk-status'), 'Layout only — no display_output has sent values for this mask yet.');
    // Without values a label shows its preset for the default region.
    assert.equal(await box('I:1105').textContent(), 'Ladepunkt 1');
    assert.equal(await box('I:1101').textContent(), '');

    await sendExample('display_output_request', 'example_chargepoint');
    await waitText(page.locator('#mk-status'), /^Values from display_output frame \S+ at \d\d:\d\d:\d\d\.$/);

    const st = await deviceState();
    assert.equal(st.active, 'I:1100');
    assert.equal(await page.textContent('#mk-meta'), `I:1100 · 50 chars × 16 lines · received in frame ${st.current.from}`);
    const frame = st.current.values_from.replace(/^received:/, '');
    assert.ok((await page.textContent('#mk-status')).startsWith(`Values from display_output frame ${frame} at `));

    // A 50×16 screen: exactly 50 character widths and 16 lines of 24 px.
    const geom = await page.evaluate(() => {
      const screen = document.querySelector('.mk-screen');
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;width:50ch';
      screen.append(probe);
      const want = probe.getBoundingClientRect().width;
      probe.remove();
      const r = screen.getBoundingClientRect();
      const font = getComputedStyle(screen);
      return { cols: screen.dataset.cols, lines: screen.dataset.lines, width: r.width, want, height: r.height, size: font.fontSize };
    });
    assert.deepEqual([geom.cols, geom.lines, geom.height, geom.size], ['50', '16', 384, '15px']);
    assert.ok(Math.abs(geom.width - geom.want) < 0.5, JSON.stringify(geom));

    assert.equal(await page.inputValue('#mk-region'), 'de-DE');
    assert.deepEqual(await page.$$eval('#mk-region option', (os) => os.map((o) => o.value)), ['de-DE', 'en-GB', 'fr-FR']);
    assert.equal(await box('I:1101').textContent(), 'Ladestation IWS 0017');
    assert.equal(await box('I:1113').textContent(), '10,8');
    assert.equal(await box('I:1122').locator('button').textContent(), 'Start 1');
    assert.equal(await box('I:1109').locator('[data-state]').getAttribute('data-state'), 'ok');
    assert.equal(await box('I:1111').locator('[data-state]').getAttribute('data-state'), 'off');
    assert.equal(await box('I:1130').locator('input').getAttribute('placeholder'), '······');
    assert.equal(await box('I:1130').locator('input').getAttribute('pattern'), '[0-9]{4,6}');
    const numAlign = await box('I:1113').evaluate((e) => getComputedStyle(e).textAlign);
    assert.equal(numAlign, 'right');
    const title = await box('I:1125').getAttribute('title');
    assert.equal(title, 'I:1125  BUTTON.START\nINPUT.BUTTON\nline 15, char 34, length 12\nmandatory false, nohide false\n\n⚠ same field_sign and field_type as I:1122');

    // The field table: 30 rows; the repeated sign is the one warning.
    assert.equal(await page.locator('#mk-field-rows tr').count(), 30);
    const tags = await page.$$eval('#mk-field-rows .mk-tags .badge', (els) => els.map((e) => `${e.closest('tr').dataset.maskKey} ${e.dataset.kind} ${e.textContent}`));
    assert.deepEqual(tags.filter((t) => !t.endsWith(' ok ok')), ['I:1125 warn same field_sign and field_type as I:1122']);
    assert.deepEqual(await row('I:1130').locator('td').allTextContents(),
      ['I:1130', 'CP.PIN', 'INPUT.NUMERIC', '13', '16', '6', '', 'yes', '', 'ok']);

    // The library list and the answers.
    await waitText(page.locator('#mk-mask-rows .mk-mask-row .row-sub'), /^50×16 · received \d\d:\d\d:\d\d · values$/);
    assert.equal(await page.getAttribute('#mk-mask-rows .mk-mask-row', 'title'), 'I:1100');
    await waitFor(async () => {
      const texts = await outcomes().allTextContents();
      return texts.length === 2 && texts.every((t) => t.includes('answered · 202 accepted'));
    }, 'both requests answered');
    const lines = await outcomes().evaluateAll((els) => els.map((e) => [
      e.querySelector('.row-main').textContent, e.querySelector('.mk-dir').textContent, e.querySelector('.mk-code').textContent,
      e.querySelector('.mk-code').classList.contains('good'), e.querySelector('.mk-answer').textContent]));
    const { peer } = (await deviceState()).outcomes[0];
    assert.ok(peer, 'the outcome names the sender');
    const from = `from ${peer} · answered · 202 accepted`;
    assert.deepEqual(lines, [
      ['display_output', 'request', '000000', true, from],
      ['mask_output', 'request', '000000', true, from],
    ]);
    await shot(page, 'mask-chargepoint');
  });

  it('switching the region shows the values of that region', async () => {
    await page.selectOption('#mk-region', 'en-GB');
    await waitText(box('I:1101'), 'Charging station IWS 0017');
    assert.equal(await box('I:1113').textContent(), '10.8');
    assert.equal(await row('I:1101').locator('td').nth(6).textContent(), 'Charging station IWS 0017');
    await page.selectOption('#mk-region', 'fr-FR');
    await waitText(box('I:1122').locator('button'), 'Démarrer 1');
    assert.equal(await box('I:1105').textContent(), 'Prise 1');
  });

  it('outlines off hides the column ruler and the outlines, and stays off after a reload', async () => {
    const outline = () => box('I:1101').evaluate((e) => getComputedStyle(e, '::after').boxShadow);
    assert.notEqual(await outline(), 'none');
    assert.equal(await page.locator('.mk-ruler-cols').isVisible(), true);
    await page.click('#mk-outlines');
    assert.equal(await page.locator('.mk-ruler-cols').isVisible(), false);
    assert.equal(await outline(), 'none');
    assert.equal(await page.locator('.mk-ruler-lines').isVisible(), true, 'the line ruler stays');
    await shot(page, 'mask-no-outlines');

    await page.reload();
    await page.waitForSelector('html[data-ready]');
    await page.waitForSelector('.mk-screen');
    assert.equal(await page.isChecked('#mk-outlines'), false);
    assert.equal(await page.locator('.mk-ruler-cols').isVisible(), false);
    assert.equal(await outline(), 'none');
    assert.equal(await page.evaluate(() => localStorage.getItem('velk-mask.outlines')), 'false');
    assert.equal(await page.inputValue('#mk-region'), 'de-DE', 'the chosen region lasts for the page only');

    await page.click('#mk-outlines');
    assert.equal(await page.locator('.mk-ruler-cols').isVisible(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('velk-mask.outlines')), 'true');
  });

  it('a mask arriving while a debug view is shown is announced; another mask is picked from the list', async () => {
    await page.click('#rail [data-view="inbox"]');
    await sendExample('mask_output_request');
    await waitText(toast(), 'now showing MASK.CHARGE');
    await page.click('#rail [data-view="mask"]');
    await waitText(page.locator('#mk-title'), 'MASK.CHARGE');
    const rows = page.locator('#mk-mask-rows .mk-mask-row');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => [e.title, e.classList.contains('selected')])),
      [['I:1100', false], ['I:1000', true]]);
    assert.equal(await page.locator('.mk-screen').getAttribute('data-cols'), '40');

    await rows.first().click();
    await waitText(page.locator('#mk-title'), 'MASK.CHARGEPOINT');
    assert.equal((await deviceState()).active, 'I:1100');
    assert.equal(await rows.first().evaluate((e) => e.classList.contains('selected')), true);
    assert.equal(await box('I:1101').textContent(), 'Ladestation IWS 0017', 'the mask keeps its values');
  });

  it('the two switches change the device settings', async () => {
    await page.click('#mk-strict');
    await waitText(toast(), 'auto-reply on · strict checks off');
    assert.deepEqual((await deviceState()).settings, { auto_reply: true, strict: false });
    await waitFor(async () => !(await page.isChecked('#mk-strict')), 'the strict switch off');

    await page.click('#mk-auto-reply');
    await waitText(toast(), 'auto-reply off · strict checks off');
    assert.deepEqual((await deviceState()).settings, { auto_reply: false, strict: false });

    // With auto-reply off a request is judged and left for the operator.
    await sendExample('ping_request');
    await waitText(outcomes().first().locator('.mk-answer'), / · auto-reply is off: answer it from the Inbox$/);
    const [ping] = (await deviceState()).outcomes;
    assert.deepEqual([ping.record_type, ping.code, ping.no_reply], ['ping', '000000', 'auto-reply is off: answer it from the Inbox']);
    assert.equal(await outcomes().first().locator('.mk-answer').textContent(), `from ${ping.peer} · auto-reply is off: answer it from the Inbox`);
    assert.equal(await outcomes().first().locator('.row-main').textContent(), 'ping');

    await page.click('#mk-auto-reply');
    await waitText(toast(), 'auto-reply on · strict checks off');
    await page.click('#mk-strict');
    await waitText(toast(), 'auto-reply on · strict checks on');
    assert.deepEqual((await deviceState()).settings, { auto_reply: true, strict: true });
    await waitFor(async () => page.isChecked('#mk-auto-reply'), 'the auto-reply switch on');
  });

  it('an unreadable frame is listed with its code and opens to its details', async () => {
    await request(nodeB.port, 'POST', '/velk', { body: 'not a token', headers: { 'X-VELK-From': nodeA.address } });
    const first = outcomes().first();
    await waitText(first.locator('.row-main'), 'unreadable frame');
    assert.equal(await first.locator('.mk-code').textContent(), '103FFF');
    assert.equal(await first.locator('.mk-code').evaluate((e) => e.classList.contains('bad')), true);
    assert.match(await first.locator('.mk-code-text').textContent(), /^the frame is not a readable compact JWS: /);
    assert.match(await first.locator('.mk-answer').textContent(), / · no head to answer$/);
    const id = (await deviceState()).outcomes[0].frame_id;
    await first.click();
    const details = await first.locator('.mk-details > div').allTextContents();
    assert.match(details[0], /^103FFF the frame is not a readable compact JWS: /);
    assert.equal(details.at(-1), `frame ${id}`);
    // Open details survive a refresh.
    await sendExample('ping_request');
    await waitText(outcomes().first().locator('.row-main'), 'ping');
    assert.equal(await outcomes().nth(1).locator('.mk-details').count(), 1);
    await outcomes().nth(1).click();
    assert.equal(await outcomes().nth(1).locator('.mk-details').count(), 0);
  });

  it('a button press and Enter in an entry show the display_input preview', async () => {
    const log = page.locator('#mk-input-log');
    assert.equal(await log.textContent(), 'Press a button or Enter in an input field on the screen to see the display_input it stands for.');
    const record = async () => {
      const text = await log.textContent();
      return { text, record: JSON.parse(text.slice(text.indexOf(PREVIEW) + PREVIEW.length)) };
    };
    const display = (f, value) => ({
      display: {
        display_mask_sign: 'MASK.CHARGEPOINT',
        display_mask_id: 'I:1100',
        display_region_input: 'de-DE',
        display_fields: [{ ...f, field_value: [value] }],
      },
    });

    await box('I:1122').locator('button').click();
    let got = await record();
    assert.ok(got.text.startsWith(PREVIEW), got.text);
    assert.deepEqual(got.record, display({ field_sign: 'BUTTON.START', field_type: 'INPUT.BUTTON', field_id: 'I:1122' }, 'TRUE'));

    const pin = box('I:1130').locator('input');
    await pin.pressSequentially('12345678');
    assert.equal(await pin.inputValue(), '123456', 'an entry takes at most the field length');
    await pin.fill('12');
    await pin.press('Enter');
    got = await record();
    assert.equal(got.text.split('\n')[0], '⚠ the value does not match field_pattern [0-9]{4,6}');
    assert.deepEqual(got.record, display({ field_sign: 'CP.PIN', field_type: 'INPUT.NUMERIC', field_id: 'I:1130' }, '12'));
    await pin.fill('4711');
    await pin.press('Enter');
    got = await record();
    assert.ok(got.text.startsWith(PREVIEW), got.text);
    assert.deepEqual(got.record.display.display_fields[0].field_value, ['4711']);

    // Hovering a box highlights its row, and the reverse.
    await box('I:1119').hover();
    assert.equal(await row('I:1119').evaluate((e) => e.classList.contains('mk-hl')), true);
    await shot(page, 'mask-preview');
    await row('I:1104').hover();
    assert.equal(await box('I:1104').evaluate((e) => e.classList.contains('mk-hl')), true);
    assert.equal(await row('I:1119').evaluate((e) => e.classList.contains('mk-hl')), false);
  });

  it('a failed state read shows in the status line and leaves the rest as it was', async () => {
    const route = (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"state unavailable"}' });
    await page.route('**/api/mask/state', route);
    try {
      await page.click('#rail [data-view="mask"]');
      await waitText(page.locator('#mk-status'), 'Could not read the mask state: state unavailable');
      assert.equal(await page.textContent('#mk-title'), 'MASK.CHARGEPOINT');
      assert.equal(await box('I:1101').textContent(), 'Ladestation IWS 0017');
    } finally {
      await page.unroute('**/api/mask/state', route);
    }
    await page.click('#rail [data-view="mask"]');
    await waitText(page.locator('#mk-status'), /^Values from display_output frame /);
  });

  it('renders the same device in the dark colour scheme; under 1250 px the answers move below', async () => {
    const dark = await newContext(browser, { colorScheme: 'dark', viewport: { width: 1200, height: 900 } });
    try {
      const p = await openPage(dark, nodeB);
      await p.waitForSelector('.mk-screen');
      const colours = await p.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        screen: getComputedStyle(document.querySelector('.mk-screen')).backgroundColor,
        bezel: getComputedStyle(document.querySelector('.mk-device')).backgroundImage.includes('rgb(42, 47, 53)'),
      }));
      assert.deepEqual(colours, { body: 'rgb(22, 25, 28)', screen: 'rgb(15, 26, 20)', bezel: true });
      const cols = await p.evaluate(() => {
        const r = (sel) => document.querySelector(`section[data-view="mask"] > ${sel}`).getBoundingClientRect();
        return { main: r('.mk-main'), side: r('.mk-side') };
      });
      assert.ok(cols.side.top >= cols.main.bottom - 1, JSON.stringify(cols));
      assert.ok(cols.side.height <= 900 * 0.45 + 1, JSON.stringify(cols));
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.mk-screen')).backgroundColor), 'rgb(15, 26, 20)');
      await p.evaluate(() => document.fonts.ready);
      await shot(p, 'mask-dark');
    } finally {
      await dark.close();
    }
    assert.deepEqual(pageErrors, [], 'no script errors in the pages');
  });
});
