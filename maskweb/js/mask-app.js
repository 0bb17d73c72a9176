// The Mask view laid over the node's application: the display unit drawn as hardware with the
// mask on screen and the values it received, the masks it holds, what it answered to every
// request, and its two settings. The node's own views stay behind it as debug tabs.
//
// The view mounts while the module runs, before the application boots (see index.html), so the
// application wires its rail button like its own and shows it first.

import { toast, currentView } from './app.js';
import { subscribe } from './api.js';
import { debounce, el } from './util.js';
import {
  pickRegion, renderScreen, renderFieldTable, inputPreview, INPUT_HINT, NO_REGION,
  maskIssues, summaryLine, metaLine, statusOf, answerOf, outcomeDetails, localTime, textOf,
} from './mask-render.js';

const VIEW = 'mask';
const OUTLINES_KEY = 'velk-mask.outlines';

// ---------------------------------------------------------------------------------------------
// Device API

async function call(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data;
  try {
    data = text === '' ? {} : JSON.parse(text);
  } catch {
    data = { error: text };
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' && data.error !== '' ? data.error : `${res.status} ${res.statusText}`.trim();
    throw new Error(msg);
  }
  return data;
}

const readState = () => call('GET', '/api/mask/state');
const setActive = (maskId) => call('POST', '/api/mask/active', { mask_id: maskId });
const putSettings = (change) => call('PUT', '/api/mask/settings', change);

// ---------------------------------------------------------------------------------------------
// Browser-local setting

function loadOutlines() {
  try {
    const v = JSON.parse(window.localStorage.getItem(OUTLINES_KEY));
    return typeof v === 'boolean' ? v : true;
  } catch {
    return true;
  }
}

function saveOutlines(on) {
  try {
    window.localStorage.setItem(OUTLINES_KEY, JSON.stringify(on));
  } catch {
    // no local storage: the choice lasts for this page
  }
}

// ---------------------------------------------------------------------------------------------
// Page state

const page = {
  state: null, // the last state answer
  regions: new Map(), // mask id -> region chosen
  open: new Set(), // frame ids of outcomes whose details are open
  outlines: loadOutlines(),
  drawn: '', // what the screen shows now (mask, values, region), to keep entries while unchanged
  inputFor: '', // mask id the display-input log belongs to
  seq: 0, // number of the latest state read
};

// ---------------------------------------------------------------------------------------------
// Mounting

const switchRow = (id, label, note) => el('label', { class: 'mk-switch', for: id },
  el('input', { id, type: 'checkbox', role: 'switch' }),
  el('span', { class: 'mk-switch-text' }, el('span', { class: 'mk-switch-label' }, label), el('span', { class: 'mk-switch-note' }, note)));

function mount() {
  document.title = 'VELK Mask Node';
  const title = document.getElementById('app-title');
  if (title) title.textContent = 'VELK Mask Node';

  const rail = document.getElementById('rail');
  for (const b of rail.querySelectorAll('[data-view]')) b.classList.remove('active');
  const button = el('button', { type: 'button', class: 'rail-btn active', dataset: { view: VIEW } }, 'Mask');
  rail.prepend(button, el('div', { class: 'rail-sep' }, 'Debug'));

  const views = document.getElementById('views');
  for (const v of views.querySelectorAll(':scope > .view')) v.hidden = true;
  const section = el('section', { class: 'view mk-view', dataset: { view: VIEW } },
    el('aside', { class: 'col side mk-masks' },
      el('div', { class: 'col-head' }, el('span', null, 'Masks'), el('span', { id: 'mk-mask-count', class: 'badge neutral' }, '0')),
      el('div', { id: 'mk-mask-rows', class: 'mk-mask-rows' }),
      el('p', { class: 'mk-note dim' }, 'Every mask_output this node accepted; it starts empty. ', 'Pick one to show it; a frame that arrives switches to its mask.')),
    el('div', { class: 'col mk-main' },
      el('div', { class: 'mk-head' },
        el('div', { class: 'mk-titles' },
          el('h2', { id: 'mk-title', class: 'mono' }, 'No mask'),
          el('div', { id: 'mk-meta', class: 'mk-meta mono dim' })),
        el('div', { class: 'mk-controls' },
          el('label', { class: 'mk-region' }, el('span', { class: 'dim' }, 'Region'),
            el('select', { id: 'mk-region', 'aria-label': 'Region' })),
          el('label', { class: 'mk-check' }, el('input', { id: 'mk-outlines', type: 'checkbox', role: 'switch' }), 'Field outlines and ruler'))),
      el('div', { id: 'mk-mask-issues', class: 'mk-mask-issues' }),
      el('div', { id: 'mk-screen-host', class: 'mk-screen-host' }),
      el('div', { id: 'mk-status', class: 'mk-status' }),
      el('pre', { id: 'mk-input-log', class: 'code mk-input-log dim' }, INPUT_HINT),
      el('h3', { class: 'mk-fields-head' }, 'Fields'),
      el('div', { class: 'mk-table-wrap' },
        el('table', { class: 'table mk-table' },
          el('thead', null, el('tr', null, ['field_id', 'field_sign', 'field_type', 'line', 'char', 'length', 'value', 'mandatory', 'nohide', 'checks']
            .map((c) => el('th', { class: c === 'value' ? 'mk-value-head' : null }, c)))),
          el('tbody', { id: 'mk-field-rows' })))),
    el('aside', { class: 'col side mk-side' },
      el('div', { class: 'col-head' }, el('span', null, 'Answers')),
      el('div', { class: 'mk-switches' },
        switchRow('mk-auto-reply', 'Auto-reply', 'answer every request with its error code'),
        switchRow('mk-strict', 'Strict checks', 'reject masks off the grid or overlapping, and values for unknown fields or signs')),
      el('div', { id: 'mk-outcomes', class: 'mk-outcomes' })));
  views.insertBefore(section, views.querySelector(':scope > .view[data-view="compose"]'));
  return { button, section };
}

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Drawing

function drawList() {
  const st = page.state;
  const rows = $('mk-mask-rows');
  $('mk-mask-count').textContent = String(st.masks.length);
  if (st.masks.length === 0) {
    rows.replaceChildren(el('div', { class: 'empty-note' }, 'No masks yet.'));
    return;
  }
  const now = new Date();
  rows.replaceChildren(...st.masks.map((m) => {
    const active = m.mask_id === st.active;
    return el('button', {
      type: 'button',
      class: `row mk-mask-row${active ? ' selected' : ''}`,
      title: m.mask_id,
      dataset: { maskId: m.mask_id },
      'aria-current': active ? 'true' : null,
      onclick: () => chooseMask(m.mask_id),
    },
    el('div', { class: 'row-line' }, el('span', { class: 'row-main mono' }, textOf(m.mask_sign)),
      m.bad > 0 ? el('span', { class: 'mk-dot bad', title: `${m.bad} bad` }) : null),
    el('div', { class: 'row-line' }, el('span', { class: 'row-sub' }, summaryLine(m, now))));
  }));
}

function setStatus(text, cls = '') {
  const s = $('mk-status');
  s.textContent = text;
  s.className = `mk-status ${cls}`.trim();
}

function showInput(text) {
  const log = $('mk-input-log');
  log.textContent = text || INPUT_HINT;
  log.classList.toggle('dim', !text);
}

function drawCurrent() {
  const st = page.state;
  const cur = st.current;
  const select = $('mk-region');
  $('mk-screen-host').closest('.mk-view').classList.toggle('mk-empty', !cur);
  if (!cur) {
    $('mk-title').textContent = 'No mask';
    $('mk-meta').textContent = '';
    $('mk-mask-issues').replaceChildren();
    $('mk-screen-host').replaceChildren();
    $('mk-field-rows').replaceChildren();
    select.replaceChildren();
    select.disabled = true;
    page.drawn = '';
    if (st.masks.length > 0) setStatus('Pick a mask on the left.', 'dim');
    else setStatus('No mask yet. Send this node a mask_output — on the sending node: Compose → mask_output → Load… → an example → Sign & Send.', 'dim');
    return;
  }

  const { regions, region, position } = pickRegion(cur, page.regions.get(cur.mask_id));
  $('mk-title').textContent = textOf(cur.mask_sign) || textOf(cur.mask?.mask_sign);
  $('mk-meta').textContent = metaLine(cur);
  $('mk-mask-issues').replaceChildren(...maskIssues(cur).map((i) => el('span', {
    class: `badge wrap ${i.kind === 'bad' ? 'bad' : 'warn'}`,
  }, textOf(i.text))));

  select.replaceChildren(...regions.map((r) => el('option', { value: r }, r)));
  select.value = region;
  select.disabled = regions.length < 2 && region === NO_REGION;

  if (page.inputFor !== cur.mask_id) {
    page.inputFor = cur.mask_id;
    showInput('');
  }

  const drawn = JSON.stringify([cur, region, position]);
  if (drawn !== page.drawn) {
    page.drawn = drawn;
    renderScreen($('mk-screen-host'), cur, region, position, {
      onInput: (field, value, patternFailed) => showInput(inputPreview(cur, field, value, region, patternFailed)),
    });
    renderFieldTable($('mk-field-rows'), cur, region, position);
  }
  const status = statusOf(cur);
  setStatus(status.text, status.dim ? 'dim' : '');
}

function drawOutcomes() {
  const host = $('mk-outcomes');
  const list = page.state.outcomes;
  if (list.length === 0) {
    host.replaceChildren(el('div', { class: 'empty-note' }, 'Nothing received yet. Requests appear here with the code they were answered with.'));
    return;
  }
  const now = new Date();
  host.replaceChildren(...list.map((o) => {
    const open = page.open.has(o.frame_id);
    const code = o.code || '';
    const badge = code === '' ? 'neutral' : code === '000000' ? 'good' : 'bad';
    const pending = o.reply?.pending;
    const failed = o.reply?.error;
    return el('button', {
      type: 'button',
      class: `row mk-outcome${open ? ' open' : ''}`,
      dataset: { frameId: o.frame_id },
      'aria-expanded': open ? 'true' : 'false',
      onclick: () => {
        if (page.open.has(o.frame_id)) page.open.delete(o.frame_id);
        else page.open.add(o.frame_id);
        drawOutcomes();
      },
    },
    el('div', { class: 'row-line' },
      el('span', { class: 'row-main mono' }, o.record_type || 'unreadable frame'),
      el('span', { class: 'mk-dir dim' }, textOf(o.record_direction)),
      el('span', { class: `badge ${badge} mk-code` }, code || '—'),
      el('span', { class: 'time' }, localTime(o.ts, now))),
    el('div', { class: 'row-line' },
      el('span', { class: `row-sub mk-answer${pending ? ' warn' : failed ? ' bad' : ''}` }, `from ${textOf(o.peer) || 'unknown'} · ${answerOf(o)}`)),
    code !== '' && code !== '000000' && o.text ? el('div', { class: 'mk-code-text bad' }, o.text) : null,
    open ? el('div', { class: 'mk-details mono' }, outcomeDetails(o).map((line) => el('div', null, line))) : null);
  }));
}

function draw() {
  drawList();
  drawCurrent();
  drawOutcomes();
}

// ---------------------------------------------------------------------------------------------
// State, actions, events

async function refresh() {
  const seq = ++page.seq;
  let st;
  try {
    st = await readState();
  } catch (err) {
    if (seq === page.seq) setStatus(`Could not read the mask state: ${err.message}`, 'bad');
    return;
  }
  if (seq !== page.seq) return; // a later read is under way
  const prev = page.state;
  page.state = {
    settings: st.settings || {},
    active: st.active || '',
    masks: Array.isArray(st.masks) ? st.masks : [],
    current: st.current || null,
    outcomes: Array.isArray(st.outcomes) ? st.outcomes : [],
  };
  $('mk-auto-reply').checked = page.state.settings.auto_reply === true;
  $('mk-strict').checked = page.state.settings.strict === true;
  draw();
  if (prev && prev.active !== page.state.active && page.state.current && currentView() !== VIEW) {
    toast(`now showing ${textOf(page.state.current.mask_sign)}`);
  }
}

const scheduleRefresh = debounce(refresh, 120);

async function chooseMask(maskId) {
  if (page.state && maskId === page.state.active) return;
  try {
    await setActive(maskId);
  } catch (err) {
    toast(err.message);
  }
  await refresh();
}

const onOff = (v) => (v ? 'on' : 'off');

async function changeSetting(key, value) {
  // A state read already under way may predate this change: its answer is dropped.
  page.seq++;
  try {
    const s = await putSettings({ [key]: value });
    $('mk-auto-reply').checked = s.auto_reply === true;
    $('mk-strict').checked = s.strict === true;
    toast(`auto-reply ${onOff(s.auto_reply)} · strict checks ${onOff(s.strict)}`);
  } catch (err) {
    toast(err.message);
  }
  await refresh();
}

function setOutlines(on, section) {
  page.outlines = on;
  section.classList.toggle('mk-no-outlines', !on);
  $('mk-outlines').checked = on;
}

function wire({ button, section }) {
  setOutlines(page.outlines, section);
  $('mk-outlines').addEventListener('change', (ev) => {
    setOutlines(ev.target.checked, section);
    saveOutlines(ev.target.checked);
  });
  $('mk-region').addEventListener('change', (ev) => {
    const cur = page.state?.current;
    if (!cur) return;
    page.regions.set(cur.mask_id, ev.target.value);
    drawCurrent();
  });
  $('mk-auto-reply').addEventListener('change', (ev) => changeSetting('auto_reply', ev.target.checked));
  $('mk-strict').addEventListener('change', (ev) => changeSetting('strict', ev.target.checked));
  button.addEventListener('click', () => scheduleRefresh());
  draw0();
  refresh();
  subscribe(['mask.updated', 'frame.received', 'frame.sent'], () => scheduleRefresh());
}

/** The view before the first state answer. */
function draw0() {
  page.state = { settings: {}, active: '', masks: [], current: null, outcomes: [] };
  draw();
  setStatus('Reading the device state…', 'dim');
  page.state = null;
}

wire(mount());
