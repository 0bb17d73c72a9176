// The node's browser application: views, page state, wiring and boot.
//
// The page talks only to its own node (same origin) through api.js; it never holds a key. Views
// are the sections main#views > section.view[data-view]; the rail's buttons [data-view] switch
// between them (see the comment in index.html). Boot runs when the document has loaded, after
// every module script of the head, so that a view laid over the page (a module loaded after this
// one) can add its rail button and section first; the button marked active then is shown first.
//
// Exports for such views: toast(text), showView(name), currentView().

import * as api from './api.js';
import { buildField } from './form.js';
import { validate, byPath } from './validate.js';
import { loadSchema } from './schema-loader.js';
import { recordBar } from './records.js';
import { generateResponse } from './response.js';
import { tokenSummary } from './jwt.js';
import {
  debounce, pretty, copyText, el, flash, plural, utcTime, localClock, isZeroTime,
} from './util.js';

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// ---------------------------------------------------------------------------------------------
// Page state (memory only: a reload forgets it)

const state = {
  identity: null,
  catalog: null,
  view: 'compose',
  // compose
  endpoint: null, // the selected catalog endpoint
  schema: null, // its request schema document
  form: null,
  jsonText: '',
  lastJwt: '',
  drafts: new Map(), // base -> form value
  touched: new Set(), // bases whose draft was edited
  composeToken: 0,
  // frame lists, per direction
  lists: {
    received: { peer: '', selected: null, frames: [], peers: [], detail: null },
    sent: { peer: '', selected: null, frames: [], peers: [], detail: null },
  },
  replyDrafts: new Map(), // received frame id -> reply form value
  replyForm: null,
  // peers
  peers: [],
  cardName: '', // name the peer card was loaded with ('' for a new peer)
  // log
  logFrames: [],
};

const NO_TOKEN = '(signed by the node when you send — the private key never enters the browser)';

// ---------------------------------------------------------------------------------------------
// Toast, stream indicator, counts

let toastTimer = null;

/** Shows a notice at the bottom right for 2.2 s. */
export function toast(text) {
  const t = $('#toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 2200);
}

function setStream(live) {
  const s = $('#stream');
  s.textContent = live ? 'live' : 'offline';
  s.classList.toggle('offline', !live);
}

function setCount(id, n) {
  const c = $(id);
  c.textContent = String(n);
  c.hidden = !n;
}
const setUnread = (n) => setCount('#count-inbox', n);
const setSentCount = (n) => setCount('#count-sent', n);
function setFrameTotal(n) {
  if (typeof n === 'number') $('#rail-foot').textContent = `frames ${n}`;
}

/** Badge of a frame's verification. */
function verificationBadge(v) {
  const map = {
    valid: ['signature ✓', 'good'],
    invalid: ['signature ✗', 'bad'],
    unverified: ['unverified', 'warn'],
    self: ['signed by us', 'good'],
  };
  const [text, cls] = map[v] || ['no key', 'neutral'];
  return el('span', { class: `badge ${cls}`, title: `verification: ${v || 'none'}` }, text);
}
const verificationText = (v) => ({ valid: 'signature ✓', invalid: 'signature ✗', unverified: 'unverified', self: 'signed by us' }[v] || 'no key');

const is2xx = (status) => typeof status === 'number' && status >= 200 && status < 300;
const peerLabel = (peer) => (peer && (peer.name || peer.address)) || 'unknown';

// ---------------------------------------------------------------------------------------------
// Views

/** The name of the view shown. */
export function currentView() {
  return state.view;
}

/** Shows the view of that name, marks its rail button and loads its data. */
export function showView(name) {
  state.view = name;
  for (const b of $$('#rail [data-view]')) b.classList.toggle('active', b.dataset.view === name);
  for (const v of $$('#views > .view')) v.hidden = v.dataset.view !== name;
  let load = null;
  if (name === 'inbox') load = loadList('received');
  else if (name === 'sent') load = loadList('sent');
  else if (name === 'peers') load = loadPeers();
  else if (name === 'log') load = loadLog();
  else if (name === 'identity') load = refreshIdentity();
  if (load) load.catch((err) => toast(err.message));
}

// ---------------------------------------------------------------------------------------------
// Badge of a form's issues, shared by Compose and the reply panel

function setIssueBadge(badge, issues, host) {
  badge.hidden = false;
  if (issues.length === 0) {
    badge.textContent = 'valid';
    badge.className = 'badge good';
    badge.title = 'the message passes the schema';
    badge.onclick = null;
    return;
  }
  badge.textContent = `${issues.length} ${issues.length === 1 ? 'issue' : 'issues'}`;
  badge.className = 'badge bad';
  const lines = issues.slice(0, 20).map((i) => `${i.path || '/'}: ${i.message}`);
  badge.title = `${lines.join('\n')}\n\nclick to jump to the first`;
  badge.onclick = () => jumpToFirstIssue(host);
}

function jumpToFirstIssue(host) {
  const control = host.querySelector('input.invalid, select.invalid, textarea.invalid');
  const target = control || host.querySelector('.field.invalid, .has-error');
  if (!target) return;
  for (let card = target.closest('.card.folded'); card; card = card.parentElement?.closest('.card.folded')) {
    card.classList.remove('folded');
  }
  target.scrollIntoView({ block: 'center', behavior: 'smooth' });
  if (control) control.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------------
// Compose

let composeBar = null;

function drawEndpoints() {
  const list = $('#ep-list');
  const filter = $('#ep-filter').value.trim().toLowerCase();
  const eps = (state.catalog?.endpoints || []).filter((ep) => ep.base.toLowerCase().includes(filter));
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.base : null;
  list.replaceChildren(...eps.map((ep) => {
    const selected = state.endpoint && state.endpoint.base === ep.base;
    return el('li', {
      class: selected ? 'selected' : '',
      role: 'option',
      tabindex: 0,
      'aria-selected': selected ? 'true' : 'false',
      dataset: { base: ep.base },
      title: ep.request,
      onclick: () => selectEndpoint(ep),
      onkeydown: (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          selectEndpoint(ep);
        }
      },
    },
    el('span', { class: 'ep-label' }, ep.label),
    state.touched.has(ep.base) ? el('span', { class: 'draft-dot', title: 'draft kept for this schema' }) : null);
  }));
  if (eps.length === 0) list.replaceChildren(el('li', { class: 'dim', style: { cursor: 'default' } }, 'no endpoint matches'));
  if (focused) list.querySelector(`li[data-base="${CSS.escape(focused)}"]`)?.focus();
}

function keepDraft() {
  if (state.endpoint && state.form) state.drafts.set(state.endpoint.base, state.form.read());
}

async function selectEndpoint(ep) {
  if (state.endpoint && state.endpoint.base === ep.base && state.form) return;
  keepDraft();
  state.endpoint = ep;
  state.form = null;
  state.schema = null;
  drawEndpoints();
  const schemaName = ep.request || `${ep.base}_request`;
  $('#form-title').textContent = `${ep.base}_request.json`;
  composeBar.setSchema(`${ep.base}_request`);
  await buildComposeForm(schemaName);
}

async function buildComposeForm(schemaName) {
  const token = ++state.composeToken;
  const host = $('#form-host');
  const badge = $('#valid-badge');
  badge.hidden = true;
  host.replaceChildren(el('div', { class: 'loading' }, 'Loading…'));
  $('#form-empty-hint').hidden = true;
  let schema;
  try {
    schema = await loadSchema(schemaName);
  } catch (err) {
    if (token !== state.composeToken) return;
    host.replaceChildren(el('div', { class: 'error-box' }, `Failed to load schema: ${err.message}`));
    return;
  }
  if (token !== state.composeToken) return;
  const base = state.endpoint.base;
  state.schema = schema;
  $('#form-empty-hint').hidden = state.touched.has(base);
  state.form = buildField(schema, schema, state.drafts.get(base), {
    bare: true,
    required: true,
    onChange: () => {
      if (!state.touched.has(base)) {
        state.touched.add(base);
        drawEndpoints();
      }
      $('#form-empty-hint').hidden = true;
      scheduleComposeUpdate();
    },
  });
  host.replaceChildren(state.form.el);
  composeUpdate();
}

function composeUpdate() {
  scheduleComposeUpdate.cancel();
  if (!state.form) return;
  const value = state.form.read();
  state.jsonText = pretty(value);
  state.drafts.set(state.endpoint.base, value);
  $('#json-out').textContent = state.jsonText;
  const issues = validate(state.schema, value);
  state.form.mark(byPath(issues), '');
  setIssueBadge($('#valid-badge'), issues, $('#form-host'));
}
const scheduleComposeUpdate = debounce(composeUpdate, 180);

function resetCompose() {
  if (!state.endpoint) return;
  const base = state.endpoint.base;
  state.drafts.delete(base);
  state.touched.delete(base);
  drawEndpoints();
  buildComposeForm(state.endpoint.request || `${base}_request`);
  toast(`draft for ${base} discarded`);
}

function setStatus(node, text, cls) {
  node.textContent = text;
  node.className = `status mono ${cls || ''}`;
}

async function composeSend() {
  const status = $('#send-status');
  const target = $('#send-to').value.trim();
  if (!target) {
    setStatus(status, 'enter a target host:port', 'bad');
    return;
  }
  composeUpdate();
  if (!state.form) {
    setStatus(status, '✗ no message to send', 'bad');
    return;
  }
  const btn = $('#send-btn');
  setStatus(status, 'signing and sending…', 'dim');
  btn.disabled = true;
  try {
    const res = await api.send(target, state.jsonText);
    state.lastJwt = res.jwt || '';
    const jwtOut = $('#jwt-out');
    jwtOut.textContent = res.jwt || '(not signed)';
    jwtOut.classList.toggle('dim', !res.jwt);
    if (res.ok) {
      setStatus(status, `✓ ${res.transport?.status} accepted · frame ${res.frame?.id}`, 'good');
      toast(`sent to ${res.frame?.peer?.address || target}`);
    } else {
      setStatus(status, `✗ ${res.error || 'not delivered'}`, 'bad');
    }
  } catch (err) {
    setStatus(status, `✗ ${err.message}`, 'bad');
  } finally {
    btn.disabled = false;
    loadPeers().catch(() => {});
  }
}

// ---------------------------------------------------------------------------------------------
// Frame lists (Inbox = received, Sent = sent)

const sectionFor = (dir) => $(`#views > .view[data-direction="${dir}"]`);
const role = (section, name) => $(`[data-role="${name}"]`, section);

async function loadList(dir) {
  const st = state.lists[dir];
  const res = await api.frames({ direction: dir, peer: st.peer });
  st.frames = res.frames || [];
  st.peers = res.peers || [];
  setUnread(res.unread);
  setFrameTotal(res.total);
  if (dir === 'sent' && !st.peer) setSentCount(st.frames.length);
  drawList(dir);
}

function drawList(dir) {
  const st = state.lists[dir];
  const section = sectionFor(dir);
  const filterBadge = role(section, 'filter-badge');
  const chosen = st.peers.find((p) => p.address === st.peer);
  filterBadge.textContent = st.peer ? (chosen?.name || st.peer) : 'any';

  const total = st.peers.reduce((n, p) => n + (p.count || 0), 0);
  const peerRow = (key, title, sub, count, selected) => el('button', {
    type: 'button',
    class: `row${selected ? ' selected' : ''}`,
    dataset: { peer: key },
    onclick: () => {
      st.peer = key;
      st.selected = null;
      loadList(dir).catch((err) => toast(err.message));
    },
  },
  el('div', { class: 'row-line' }, el('span', { class: 'row-main' }, title), el('span', { class: 'num' }, count)),
  sub ? el('div', { class: 'row-line' }, el('span', { class: 'row-sub mono' }, sub)) : null);
  role(section, 'peer-rows').replaceChildren(
    peerRow('', 'any', plural(st.peers.length, 'peer'), String(total), !st.peer),
    ...st.peers.map((p) => peerRow(
      p.address,
      p.name || p.address,
      p.name ? p.address : (p.node_id || 'unknown node'),
      p.unread ? `${p.count} · ${p.unread} new` : String(p.count),
      p.address === st.peer,
    )),
  );

  role(section, 'list-count').textContent = `${plural(st.frames.length, 'frame')}${st.peer ? ' (filtered)' : ''}`;
  const rows = role(section, 'frame-rows');
  if (st.frames.length === 0) {
    rows.replaceChildren(el('div', { class: 'empty-note' }, st.peer ? 'no frames for this peer' : 'no frames yet'));
    return;
  }
  rows.replaceChildren(...st.frames.map((f) => frameRow(dir, f)));
}

function frameRow(dir, f) {
  const st = state.lists[dir];
  const t = f.transport;
  const links = [];
  if (f.answered_by) links.push('↳ answered');
  else if (f.direction === 'sent' && f.record_direction === 'request') links.push('↳ awaiting response');
  if (f.in_reply_to) links.push('↳ answers an earlier request');
  return el('button', {
    type: 'button',
    class: `row frame-row${st.selected === f.id ? ' selected' : ''}`,
    dataset: { id: f.id },
    onclick: () => openFrame(dir, f.id),
  },
  el('div', { class: 'row-line' },
    dir === 'received' ? el('span', { class: `read-dot${f.unread ? ' unread' : ''}`, title: f.unread ? 'unread' : 'read' }) : null,
    el('span', { class: 'row-main mono' }, f.record_type || '(unreadable)'),
    el('span', { class: 'dim' }, f.record_direction || ''),
    el('span', { class: 'time' }, localClock(f.ts))),
  el('div', { class: 'row-line' },
    el('span', { class: 'row-sub' }, `${dir === 'received' ? 'from' : 'to'} ${peerLabel(f.peer)}`),
    verificationBadge(f.verification),
    t && t.error ? el('span', { class: 'badge bad', title: t.error }, 'send failed') : null,
    t && is2xx(t.status) ? el('span', { class: 'badge good' }, String(t.status)) : null),
  links.map((l) => el('div', { class: 'row-line row-link' }, l)));
}

async function openFrame(dir, id) {
  const st = state.lists[dir];
  const section = sectionFor(dir);
  st.selected = id;
  for (const r of $$('.frame-row', section)) r.classList.toggle('selected', r.dataset.id === id);
  const detail = role(section, 'detail');
  detail.replaceChildren(el('div', { class: 'loading' }, 'Loading…'));
  const meta = st.frames.find((f) => f.id === id);
  if (dir === 'received' && meta && meta.unread) {
    try {
      await api.markRead(id);
    } catch {
      // marking read is a convenience; the frame still opens
    }
  }
  let res;
  try {
    res = await api.frame(id);
  } catch (err) {
    if (st.selected === id) detail.replaceChildren(el('div', { class: 'error-box' }, err.message));
    return;
  }
  if (st.selected !== id) return;
  st.detail = res;
  drawDetail(dir, res);
  loadList(dir).catch(() => {});
}

function drawDetail(dir, res) {
  const f = res.frame;
  const section = sectionFor(dir);
  const detail = role(section, 'detail');
  const received = f.direction === 'received';
  const t = f.transport;
  const title = f.record_type ? `${f.record_type}_${f.record_direction}` : 'unreadable frame';
  const party = received ? (f.origin || peerLabel(f.peer)) : (f.target || peerLabel(f.peer));

  const meta = el('div', { class: 'detail-meta' },
    el('span', null, received ? 'from' : 'to'),
    el('span', { class: 'mono' }, party),
    el('span', null, '· via'),
    el('span', { class: 'mono' }, f.peer?.address || '?'),
    el('span', null, `· ${utcTime(f.ts)}`),
    verificationBadge(f.verification),
    t ? (t.error
      ? el('span', { class: 'badge bad wrap', title: t.error }, t.error)
      : el('span', { class: `badge ${is2xx(t.status) ? 'good' : 'bad'}` }, `${t.status} accepted`)) : null);

  const head = el('div', { class: 'detail-head' },
    el('h2', null, title),
    meta,
    f.peer?.address_source === 'inferred'
      ? el('div', { class: 'detail-hint' }, 'address inferred from the connection — the sender advertised none')
      : null);

  const actions = received ? el('div', { class: 'detail-actions' },
    el('button', {
      type: 'button',
      class: 'btn small',
      onclick: async () => {
        try {
          const r = await api.reverify(f.id);
          toast(r.detail || r.verification);
        } catch (err) {
          toast(err.message);
        }
        openFrame(dir, f.id);
      },
    }, 'Re-verify')) : null;

  // Tabs
  const tabs = [
    ['Payload', () => pretty(f.payload === null && f.payload_raw !== undefined ? f.payload_raw : f.payload)],
    ['JWT', () => null],
    ['Header', () => (res.jwt_header !== undefined ? pretty(res.jwt_header) : '(no JOSE header)')],
    ['Transport', () => pretty({
      id: f.id ?? null,
      direction: f.direction ?? null,
      peer: f.peer ?? null,
      verification: f.verification ?? null,
      transport: f.transport ?? null,
      in_reply_to: f.in_reply_to ?? null,
      answered_by: f.answered_by ?? null,
    })],
  ];
  const body = el('div', { class: 'tab-body' });
  const tabBar = el('div', { class: 'tabs', role: 'tablist' });
  const show = (i) => {
    $$('.tab', tabBar).forEach((b, j) => {
      b.classList.toggle('active', i === j);
      b.setAttribute('aria-selected', i === j ? 'true' : 'false');
    });
    if (tabs[i][0] === 'JWT') {
      body.replaceChildren(
        el('div', { class: 'summary mono dim' }, tokenSummary(f.jwt)),
        el('pre', { class: 'code jwt' }, f.jwt || '(none)'));
    } else {
      body.replaceChildren(el('pre', { class: 'code' }, tabs[i][1]()));
    }
  };
  tabs.forEach(([name], i) => tabBar.appendChild(el('button', { type: 'button', class: 'tab', role: 'tab', onclick: () => show(i) }, name)));
  show(0);

  const parts = [head, actions, tabBar, body];
  if (received && f.record_direction === 'request' && res.reply_schema) {
    const reply = el('div', { class: 'reply' });
    parts.push(reply);
    drawReply(dir, res, reply);
  } else if (received && f.record_direction === 'response') {
    parts.push(el('div', { class: 'note-box' }, f.in_reply_to
      ? 'This response answers a request you sent — see the Sent view for the pair.'
      : 'Unmatched response: no sent request carries this reference.'));
  }
  detail.replaceChildren(...parts.filter(Boolean));
}

// ---------------------------------------------------------------------------------------------
// Reply panel under a received request

async function drawReply(dir, res, host) {
  const f = res.frame;
  const schemaName = res.reply_schema;
  host.replaceChildren(el('div', { class: 'loading' }, 'Loading…'));
  let schema;
  try {
    schema = await loadSchema(schemaName);
  } catch (err) {
    host.replaceChildren(el('div', { class: 'error-box' }, `Failed to load reply schema: ${err.message}`));
    return;
  }
  const restored = state.replyDrafts.has(f.id);
  let value = state.replyDrafts.get(f.id);
  if (!restored) {
    let example;
    try {
      example = await api.example(schemaName);
    } catch {
      example = undefined; // a reply schema without example is no error
    }
    value = generateResponse(f.payload, example);
  }
  if (state.lists[dir].selected !== f.id) return;

  const badge = el('button', { type: 'button', class: 'badge', hidden: true });
  const formHost = el('div', { class: 'form-host' });
  const status = el('div', { class: 'status mono dim' },
    f.peer?.address_source === 'advertised'
      ? 'return address advertised by the sender — editable'
      : 'return address inferred from the connection — check it');
  const target = el('input', { type: 'text', class: 'mono', list: 'peer-suggest', spellcheck: false, autocomplete: 'off', placeholder: 'host:port' });
  target.value = f.peer?.address || '';

  const form = buildField(schema, schema, value, {
    bare: true,
    required: true,
    onChange: () => {
      state.replyDrafts.set(f.id, form.read());
      scheduleReplyUpdate();
    },
  });
  state.replyForm = form;
  const replyUpdate = () => {
    scheduleReplyUpdate.cancel();
    const v = form.read();
    const issues = validate(schema, v);
    form.mark(byPath(issues), '');
    setIssueBadge(badge, issues, formHost);
  };
  const scheduleReplyUpdate = debounce(replyUpdate, 180);
  formHost.addEventListener('focusout', () => scheduleReplyUpdate());
  formHost.appendChild(form.el);

  const bar = recordBar(schemaName, {
    getValue: () => pretty(form.read()),
    onLoad: (loaded) => {
      state.replyDrafts.set(f.id, loaded);
      drawDetail(dir, res);
    },
    toast,
  });
  const resetBtn = el('button', {
    type: 'button',
    class: 'btn',
    onclick: () => {
      state.replyDrafts.delete(f.id);
      drawDetail(dir, res);
      toast('reply draft discarded — reseeded from the request');
    },
  }, 'Reset reply');

  const sendBtn = el('button', { type: 'button', class: 'btn primary' }, 'Sign & Send response');
  sendBtn.addEventListener('click', async () => {
    const address = target.value.trim();
    if (!address) {
      setStatus(status, 'enter a target host:port', 'bad');
      return;
    }
    replyUpdate();
    setStatus(status, 'signing and sending…', 'dim');
    sendBtn.disabled = true;
    try {
      const r = await api.send(address, pretty(form.read()), f.id);
      if (r.ok) {
        setStatus(status, `✓ ${r.transport?.status} accepted · frame ${r.frame?.id}`, 'good');
        state.replyDrafts.delete(f.id);
        toast(`response sent to ${r.frame?.peer?.address || address}`);
        loadList('received').catch(() => {});
      } else {
        setStatus(status, `✗ ${r.error || 'not delivered'}`, 'bad');
      }
    } catch (err) {
      setStatus(status, `✗ ${err.message}`, 'bad');
    } finally {
      sendBtn.disabled = false;
      loadPeers().catch(() => {});
    }
  });

  host.replaceChildren(
    el('div', { class: 'separator' }, el('span', { class: 'mono' }, `Reply — ${schemaName}`),
      restored ? el('span', { class: 'badge warn' }, 'draft kept') : null),
    el('div', { class: 'toolbar' }, bar.el, resetBtn, badge),
    el('p', { class: 'hint' }, restored
      ? 'Your unsent draft for this frame, restored as you left it. Reset reply seeds it from the request again.'
      : 'Prefilled from the request: origin and target swapped, record_udt now, record_pagination +1, parsed seeded per record key, references[0] holding the request head.'),
    formHost,
    el('div', { class: 'send-bar' }, el('label', { class: 'send-label' }, 'Send to'), target, sendBtn),
    status,
  );
  replyUpdate();
}

// ---------------------------------------------------------------------------------------------
// Peers

async function loadPeers() {
  const res = await api.peers();
  state.peers = res.peers || [];
  drawPeers();
  $('#peer-suggest').replaceChildren(...state.peers.map((p) => el('option', { value: p.address, label: p.name })));
}

function drawPeers() {
  const body = $('#peer-rows');
  if (state.peers.length === 0) {
    body.replaceChildren(el('tr', null, el('td', { class: 'empty', colspan: 4 }, 'no peers yet — they appear as you exchange frames')));
    return;
  }
  body.replaceChildren(...state.peers.map((p) => el('tr', {
    class: p.name === state.cardName ? 'selected' : '',
    dataset: { name: p.name },
    onclick: () => loadCard(p),
  },
  el('td', null, p.name),
  el('td', { class: 'mono' }, p.address),
  el('td', { class: 'mono' }, p.has_key
    ? el('span', { class: 'good' }, `✓ ${p.kid ? p.kid.slice(0, 8) : 'ES384'}`)
    : el('span', { class: 'dim' }, '— none')),
  el('td', { class: 'mono dim' }, isZeroTime(p.last_seen) ? '—' : utcTime(p.last_seen)))));
}

function keyState() {
  const text = $('#peer-key').value;
  const badge = $('#peer-key-state');
  if (text.trim() === '') {
    badge.textContent = 'no key — frames stay unverified';
    badge.className = 'badge neutral';
  } else if (/BEGIN (PUBLIC KEY|CERTIFICATE)/.test(text)) {
    badge.textContent = 'key present — frames from this peer are verified';
    badge.className = 'badge good';
  } else {
    badge.textContent = 'not a PEM public key';
    badge.className = 'badge bad';
  }
}

function loadCard(p) {
  state.cardName = p ? p.name : '';
  $('#peer-name').value = p ? p.name : '';
  $('#peer-address').value = p ? p.address : '';
  $('#peer-key').value = p ? p.public_key_pem || '' : '';
  $('#peer-card-title').textContent = p ? p.name : 'New peer';
  keyState();
  for (const tr of $$('#peer-rows tr')) tr.classList.toggle('selected', !!p && tr.dataset.name === p.name);
}

function reloadInbox() {
  loadList('received').catch(() => {});
}

async function savePeer() {
  try {
    const res = await api.savePeer({
      name: $('#peer-name').value,
      address: $('#peer-address').value,
      public_key_pem: $('#peer-key').value.trim(),
      rename: state.cardName,
    });
    if (res.peer) state.cardName = res.peer.name;
    await loadPeers();
    if (res.peer) loadCard(res.peer);
    reloadInbox();
    toast('peer saved — stored frames re-verified');
  } catch (err) {
    toast(err.message);
  }
}

async function fetchPeerKey() {
  const name = state.cardName;
  if (!name) {
    toast('save the peer first, then fetch its key');
    return;
  }
  const btn = $('#peer-fetch');
  btn.disabled = true;
  try {
    const res = await api.fetchKey(name);
    await loadPeers();
    loadCard(res.peer);
    reloadInbox();
    toast(`fetched the key of ${res.fetched || name}`);
  } catch (err) {
    toast(err.message);
  } finally {
    btn.disabled = false;
  }
}

async function forgetPeer() {
  const name = state.cardName;
  if (!name) {
    toast('pick a saved peer first');
    return;
  }
  try {
    await api.forgetPeer(name);
    await loadPeers();
    loadCard(null);
    reloadInbox();
    toast('peer forgotten');
  } catch (err) {
    toast(err.message);
  }
}

// ---------------------------------------------------------------------------------------------
// Identity

function fillIdentity(id) {
  state.identity = id;
  const port = location.port || '443';
  $('#chip-label').textContent = id.label;
  $('#chip-port').textContent = `:${port}`;
  $('#chip-key').textContent = `${id.alg} · ${id.short_kid}`;
  $('#identity-chip').classList.remove('pending');
  $('#kid-badge').textContent = `kid ${id.short_kid}`;
  setFrameTotal(id.frames);
  setUnread(id.unread);
  const row = (k, ...v) => [el('dt', null, k), el('dd', null, ...v)];
  $('#ident-list').replaceChildren(
    ...row('Node', id.label),
    ...row('Advertised', id.advertise, el('span', { class: 'dim' }, '  — sent as X-VELK-From so peers can reply')),
    ...row('Algorithm', id.alg, el('span', { class: 'dim' }, ' (ECDSA P-384 / SHA-384)')),
    ...row('Key id', id.kid),
    ...row('Fingerprint', id.fingerprint),
    ...row('Certificate', el('span', { class: 'dim' }, 'self-signed, valid to '), utcTime(id.cert_not_after).slice(0, 10)),
    ...row('Started', utcTime(id.started)),
  );
  $('#ident-pem').textContent = id.public_key_pem;
  const files = id.files || {};
  $('#ident-files').replaceChildren(
    ...row('Private key', files.key || ''),
    ...row('Certificate', files.cert || ''),
    ...row('Node name', files.node || ''),
    ...row('Frame log', files.frames || ''),
    ...row('Peers', files.peers || ''),
    ...row('Records', files.records || ''),
  );
  drawLogFoot();
}

async function refreshIdentity() {
  fillIdentity(await api.identity());
}

// ---------------------------------------------------------------------------------------------
// Log

async function loadLog() {
  const res = await api.frames({});
  state.logFrames = res.frames || [];
  setUnread(res.unread);
  setFrameTotal(res.total);
  const select = $('#log-peer');
  const chosen = select.value;
  const addresses = [...new Set(state.logFrames.map((f) => f.peer?.address).filter(Boolean))].sort();
  select.replaceChildren(el('option', { value: '' }, 'all peers'), ...addresses.map((a) => el('option', { value: a }, a)));
  select.value = addresses.includes(chosen) ? chosen : '';
  drawLog();
}

function drawLog() {
  const dir = $('#log-dir').value;
  const peer = $('#log-peer').value;
  const q = $('#log-search').value.trim().toLowerCase();
  const shown = state.logFrames.filter((f) => {
    if (dir && f.direction !== dir) return false;
    if (peer && f.peer?.address !== peer) return false;
    if (!q) return true;
    return [f.record_type, f.origin, f.target, f.id].some((s) => (s || '').toLowerCase().includes(q));
  });
  $('#log-count').textContent = `${shown.length} of ${state.logFrames.length} frames`;
  const rows = $('#log-rows');
  if (shown.length === 0) {
    rows.replaceChildren(el('div', { class: 'empty-note' }, 'no matching frames'));
  } else {
    rows.replaceChildren(...shown.map((f) => {
      const sent = f.direction === 'sent';
      let stateCell;
      if (sent) {
        const t = f.transport || {};
        stateCell = t.error
          ? el('span', { class: 'bad', title: t.error }, 'ERR')
          : el('span', { class: is2xx(t.status) ? 'good' : 'bad' }, String(t.status ?? ''));
      } else {
        const cls = { valid: 'good', self: 'good', invalid: 'bad', unverified: 'warn' }[f.verification] || 'dim';
        stateCell = el('span', { class: cls }, verificationText(f.verification));
      }
      return el('div', { class: 'log-row', title: f.id, dataset: { id: f.id } },
        el('span', { class: 'dim' }, utcTime(f.ts)),
        el('span', { class: `log-dir ${sent ? 'sent' : 'recv'}` }, sent ? 'SENT' : 'RECV'),
        el('span', null, f.peer?.address || ''),
        el('span', null, `${f.record_type || '?'} ${f.record_direction || ''}`),
        stateCell,
        el('span', { class: 'dim' }, f.id));
    }));
  }
}

function drawLogFoot() {
  const path = state.identity?.files?.frames || 'the frame log';
  $('#log-foot').textContent = `appended to ${path} — one JSON object per line, tailed here`;
}

// ---------------------------------------------------------------------------------------------
// Live updates

async function refreshCounts() {
  const res = await api.frames({});
  const frames = res.frames || [];
  setUnread(res.unread);
  setFrameTotal(res.total);
  setSentCount(frames.filter((f) => f.direction === 'sent').length);
}

const scheduleRefresh = debounce(() => {
  const jobs = [];
  if (state.view === 'inbox') jobs.push(loadList('received'));
  else if (state.view === 'sent') jobs.push(loadList('sent'));
  else jobs.push(refreshCounts());
  if (state.view === 'log') jobs.push(loadLog());
  for (const j of jobs) j.catch(() => {});
}, 120);

function wireEvents() {
  api.onStreamState((s) => setStream(s === 'live'));
  api.subscribe('frame.received', (ev) => {
    setStream(true);
    const f = ev?.frame || {};
    toast(`received ${f.record_type || '?'} ${f.record_direction || ''} from ${peerLabel(f.peer)}`);
    scheduleRefresh();
  });
  api.subscribe(['frame.sent', 'frame.updated'], () => scheduleRefresh());
  window.addEventListener('offline', () => setStream(false));
  window.addEventListener('online', () => setStream(true));
}

// ---------------------------------------------------------------------------------------------
// Wiring and boot

function wireCopy(button, source) {
  button.addEventListener('click', async () => {
    try {
      await copyText(source().textContent);
      flash(button);
    } catch (err) {
      toast(err.message);
    }
  });
}

function wire() {
  $('#rail').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-view]');
    if (b) showView(b.dataset.view);
  });

  composeBar = recordBar('ping_request', {
    getValue: () => {
      if (!state.form) throw new Error('no form yet');
      composeUpdate();
      return state.jsonText;
    },
    onLoad: (value) => {
      if (!state.endpoint) return;
      const base = state.endpoint.base;
      state.drafts.set(base, value);
      state.touched.add(base);
      drawEndpoints();
      buildComposeForm(state.endpoint.request || `${base}_request`);
    },
    toast,
  });
  $('#form-toolbar').prepend(composeBar.el);

  $('#ep-filter').addEventListener('input', drawEndpoints);
  $('#reset-btn').addEventListener('click', resetCompose);
  $('#form-host').addEventListener('focusout', () => {
    if (state.form) scheduleComposeUpdate();
  });
  $('#send-btn').addEventListener('click', composeSend);
  $('#send-to').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.ctrlKey && !ev.metaKey) composeSend();
  });
  // Ctrl+Enter (Cmd+Enter) anywhere in Compose signs and sends.
  $('#views > .view[data-view="compose"]').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey) && !$('#send-btn').disabled) {
      ev.preventDefault();
      composeSend();
    }
  });
  wireCopy($('#copy-json'), () => $('#json-out'));
  wireCopy($('#copy-jwt'), () => $('#jwt-out'));
  wireCopy($('#copy-pem'), () => $('#ident-pem'));

  const inbox = sectionFor('received');
  role(inbox, 'mark-all').addEventListener('click', async () => {
    try {
      await api.markAllRead();
      await loadList('received');
      toast('all marked read');
    } catch (err) {
      toast(err.message);
    }
  });

  $('#peer-add').addEventListener('click', () => {
    loadCard(null);
    $('#peer-name').focus();
  });
  $('#peer-key').addEventListener('input', keyState);
  $('#peer-card').addEventListener('submit', (ev) => {
    ev.preventDefault();
    savePeer();
  });
  $('#peer-fetch').addEventListener('click', fetchPeerKey);
  $('#peer-forget').addEventListener('click', forgetPeer);

  $('#log-dir').addEventListener('change', drawLog);
  $('#log-peer').addEventListener('change', drawLog);
  $('#log-search').addEventListener('input', drawLog);
  $('#log-refresh').addEventListener('click', () => loadLog().catch((err) => toast(err.message)));
}

async function boot() {
  $('#identity-chip').classList.add('pending');
  wire();
  const active = $('#rail [data-view].active');
  state.view = active ? active.dataset.view : 'compose';

  let identity;
  let catalog;
  try {
    [identity, catalog] = await Promise.all([api.identity(), api.catalog()]);
  } catch (err) {
    const box = $('#boot-error');
    box.textContent = `Could not reach the node: ${err.message}`;
    box.hidden = false;
    return;
  }
  state.catalog = catalog;
  fillIdentity(identity);
  $('#send-to').value = identity.default_peer || '';

  drawEndpoints();
  loadPeers().catch(() => {});
  const eps = catalog.endpoints || [];
  const first = eps.find((ep) => ep.base === 'ping') || eps[0];
  showView(state.view);
  wireEvents();
  refreshCounts().catch(() => {});
  if (first) await selectEndpoint(first);
  document.documentElement.dataset.ready = 'true';
}

// Module scripts run while the document is "interactive", before DOMContentLoaded; starting on
// that event lets the modules loaded after this one mount their views first.
let started = false;
const start = () => {
  if (started) return;
  started = true;
  boot();
};
if (document.readyState === 'complete') start();
else {
  document.addEventListener('DOMContentLoaded', start);
  window.addEventListener('load', start);
}
