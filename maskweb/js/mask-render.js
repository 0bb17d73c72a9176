// Drawing of the mask device: the character screen with its rulers and field boxes, the field
// table with its checks, and the display_input a press on the screen stands for.
//
// `entry` is the `current` member of the device state (GET /api/mask/state): mask_id, chars,
// lines, from, issues, mask (the mask object as received), values, value_regions, values_from,
// values_at. The pure helpers below take plain JSON and never touch the DOM, so node:test can
// import this module; only renderScreen and renderFieldTable build elements.

/** The pseudo-region of a mask that has neither regions nor values for regions. */
export const NO_REGION = '—';

/** Height of one screen line in pixels. */
export const LINE_PX = 24;

// ---------------------------------------------------------------------------------------------
// Plain values

/** A JSON value as text: a string as it is, null or absent as "", anything else as JSON. */
export function textOf(value) {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  return JSON.stringify(value);
}

/** Number of characters (code points) of a text. */
export const charCount = (text) => [...text].length;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

/** The mask's fields (an empty list when the mask has none or is unreadable). */
export function fieldsOf(entry) {
  const list = entry?.mask?.mask_fields;
  return Array.isArray(list) ? list.map((f) => (f && typeof f === 'object' ? f : {})) : [];
}

/** The key of a field: its field_id, or "#" and its index without one. */
export function fieldKey(field, index) {
  const id = field?.field_id;
  return typeof id === 'string' && id !== '' ? id : `#${index}`;
}

/** Where a field sits, cut to whole cells as the device counts them: line, char and length
 *  (at least 1); null when the field lacks a line or a column. */
export function placeOf(field) {
  const line = field?.field_position_text_line;
  const char = field?.field_position_text_char;
  if (!isNum(line) || !isNum(char)) return null;
  const len = field.field_text_length;
  const length = isNum(len) && len >= 1 ? Math.trunc(len) : 1;
  return { line: Math.trunc(line), char: Math.trunc(char), length };
}

// ---------------------------------------------------------------------------------------------
// Regions and values

/** The regions a mask offers: its mask_regions when it has some, else the regions of the
 *  values it received, else the single pseudo-region "—". */
export function regionsOf(entry) {
  const own = entry?.mask?.mask_regions;
  if (Array.isArray(own) && own.length > 0) return own.map(textOf);
  const got = entry?.value_regions;
  if (Array.isArray(got) && got.length > 0) return got.map(textOf);
  return [NO_REGION];
}

/** The region to show: the one chosen earlier when the mask still offers it, else the mask's
 *  default region when offered, else the first; with its position in the list. */
export function pickRegion(entry, chosen) {
  const regions = regionsOf(entry);
  let position = typeof chosen === 'string' ? regions.indexOf(chosen) : -1;
  if (position < 0) {
    const def = entry?.mask?.mask_region_default;
    position = typeof def === 'string' ? regions.indexOf(def) : -1;
  }
  if (position < 0) position = 0;
  return { regions, region: regions[position], position };
}

/** Which entry of a value list belongs to a region: its place in the regions of the received
 *  values (compared without regard to case: de-DE finds DE-de), else its place in the mask's
 *  own regions, else the position given. */
export function valueSlot(entry, region, position) {
  const want = String(region).toLowerCase();
  const got = entry?.value_regions;
  if (Array.isArray(got)) {
    const i = got.findIndex((r) => textOf(r).toLowerCase() === want);
    if (i >= 0) return i;
  }
  const own = entry?.mask?.mask_regions;
  if (Array.isArray(own)) {
    const i = own.findIndex((r) => textOf(r) === region);
    if (i >= 0) return i;
  }
  return position;
}

function pick(list, slot) {
  if (slot >= 0 && slot < list.length) return textOf(list[slot]);
  return list.length > 0 ? textOf(list[0]) : '';
}

/** The value a field shows in a region: the received values of its field_id, else its
 *  field_preset_value, each taking the region's entry, else the first, else "". */
export function fieldValue(entry, field, region, position) {
  const slot = valueSlot(entry, region, position);
  const id = field?.field_id;
  const values = entry?.values;
  if (typeof id === 'string' && values && Object.hasOwn(values, id) && Array.isArray(values[id])) {
    return pick(values[id], slot);
  }
  const preset = field?.field_preset_value;
  if (Array.isArray(preset)) return pick(preset, slot);
  return '';
}

// ---------------------------------------------------------------------------------------------
// Grid, rulers, field kinds

/**
 * The grid of the screen: cols and lines from the mask's size, or without one from the
 * furthest field (at least 1); rulerLines runs to the furthest field line when that lies below
 * the grid; width and height are the extent the fields take, the screen included.
 */
export function gridOf(entry) {
  let endChar = 0;
  let endLine = 0;
  for (const f of fieldsOf(entry)) {
    const p = placeOf(f);
    if (!p) continue;
    endChar = Math.max(endChar, p.char + p.length - 1);
    endLine = Math.max(endLine, p.line);
  }
  const cols = entry?.chars > 0 ? entry.chars : Math.max(endChar, 1);
  const lines = entry?.lines > 0 ? entry.lines : Math.max(endLine, 1);
  const rulerLines = Math.max(lines, endLine);
  return { cols, lines, rulerLines, width: Math.max(cols, endChar), height: rulerLines };
}

/** The column ruler: the tens digit over every tenth column (10 → 1, 100 → 0), blanks between. */
export function columnRuler(cols) {
  let s = '';
  for (let c = 1; c <= cols; c++) s += c % 10 === 0 ? String((c / 10) % 10) : ' ';
  return s;
}

const NUMERIC = new Set(['OUTPUT.NUMERIC', 'OUTPUT.DATE', 'OUTPUT.TIME', 'OUTPUT.DATETIME']);
const DIM = new Set(['OUTPUT.LABEL', 'OUTPUT.TEXT', 'GENERAL.TEXT']);
const BUTTON = new Set(['INPUT.BUTTON', 'GENERAL.BUTTON']);
const ENTRY = {
  'INPUT.STRING': 'text',
  'INPUT.NUMERIC': 'text',
  'INPUT.DATE': 'date',
  'INPUT.TIME': 'time',
  'INPUT.DATETIME': 'datetime-local',
};

/** How the screen draws a field type: "number" (right-aligned), "label" (dim), "light",
 *  "button", "entry" or "text". */
export function kindOf(type) {
  if (NUMERIC.has(type)) return 'number';
  if (DIM.has(type)) return 'label';
  if (type === 'OUTPUT.LIGHT') return 'light';
  if (BUTTON.has(type)) return 'button';
  if (Object.hasOwn(ENTRY, type)) return 'entry';
  return 'text';
}

/** The symbol of a light by its value: OK green "+", WARN amber "!", ERROR red "×", anything
 *  else grey "·". */
export function lightOf(value) {
  switch (textOf(value).toUpperCase()) {
    case 'OK': return { state: 'ok', symbol: '+' };
    case 'WARN': return { state: 'warn', symbol: '!' };
    case 'ERROR': return { state: 'error', symbol: '×' };
    default: return { state: 'off', symbol: '·' };
  }
}

/** A field's pattern as an entry checks it: field_pattern without its leading ^ and trailing $
 *  (the entry anchors it itself); "" without one. */
export function entryPattern(field) {
  let p = typeof field?.field_pattern === 'string' ? field.field_pattern : '';
  if (p.startsWith('^')) p = p.slice(1);
  if (p.endsWith('$') && !p.endsWith('\\$')) p = p.slice(0, -1);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Issues and checks

/** The issues of the field with that index. */
export function issuesOf(entry, index) {
  return (Array.isArray(entry?.issues) ? entry.issues : []).filter((i) => i && i.field === index);
}

/** Issues of the whole mask (field -1). */
export const maskIssues = (entry) => issuesOf(entry, -1);

/** How a field's bad issues mark its box: offGrid (outside the grid: striped) and flagged
 *  (overlapping or a repeated id). */
export function marksOf(issues) {
  const bad = issues.filter((i) => i.kind === 'bad').map((i) => textOf(i.text));
  return {
    offGrid: bad.some((t) => t.startsWith('line') || t.startsWith('chars')),
    flagged: bad.some((t) => t.startsWith('overlaps') || t.startsWith('field_id')),
  };
}

const flag = (v) => (v === true ? 'true' : 'false');

/** The tooltip of a field's box. */
export function fieldTooltip(field, index, issues) {
  const p = placeOf(field);
  const lines = [
    `${fieldKey(field, index)}  ${textOf(field.field_sign)}`,
    textOf(field.field_type),
    `line ${p ? p.line : '?'}, char ${p ? p.char : '?'}, length ${p ? p.length : '?'}`,
    `mandatory ${flag(field.field_mandatory)}, nohide ${flag(field.field_nohide)}`,
  ];
  if (issues.length > 0) lines.push('', ...issues.map((i) => `⚠ ${textOf(i.text)}`));
  return lines.join('\n');
}

/** The tags of a field's row: one per issue (kind "bad" or "warn"), a warning when a value
 *  does not fit its field (lights aside), else one "ok". */
export function fieldChecks(field, value, issues) {
  const tags = issues.map((i) => ({ kind: i.kind === 'bad' ? 'bad' : 'warn', text: textOf(i.text) }));
  const p = placeOf(field);
  const length = p ? p.length : (isNum(field.field_text_length) && field.field_text_length >= 1 ? Math.trunc(field.field_text_length) : 1);
  const n = charCount(value);
  if (field.field_type !== 'OUTPUT.LIGHT' && n > length) {
    tags.push({ kind: 'warn', text: `value ${n} > ${length}: ${field.field_nohide === true ? 'overflows' : 'cut'}` });
  }
  if (tags.length === 0) tags.push({ kind: 'ok', text: 'ok' });
  return tags;
}

// ---------------------------------------------------------------------------------------------
// Display input

/** The record of the display_input that a press (value "TRUE") or an entry on a field stands
 *  for; the pseudo-region "—" is sent as null. */
export function displayInput(entry, field, value, region) {
  const id = entry?.mask?.mask_id;
  return {
    display: {
      display_mask_sign: textOf(entry?.mask?.mask_sign ?? entry?.mask_sign),
      display_mask_id: typeof id === 'string' ? id : (entry?.mask_id || null),
      display_region_input: region === NO_REGION || region === undefined ? null : region,
      display_fields: [{
        field_sign: textOf(field.field_sign),
        field_type: textOf(field.field_type),
        field_id: typeof field.field_id === 'string' ? field.field_id : null,
        field_value: [value],
      }],
    },
  };
}

/** What the display-input log shows for an input: a pattern warning when the entry failed its
 *  pattern check, then the record the unit would send. */
export function inputPreview(entry, field, value, region, patternFailed = false) {
  const lines = [];
  if (patternFailed) lines.push(`⚠ the value does not match field_pattern ${entryPattern(field)}`);
  lines.push(`This node does not send display_input; pressing it would send record = ${JSON.stringify(displayInput(entry, field, value, region), null, 2)}`);
  return lines.join('\n');
}

/** The log's text while nothing was pressed. */
export const INPUT_HINT = 'Press a button or Enter in an input field on the screen to see the display_input it stands for.';

// ---------------------------------------------------------------------------------------------
// Texts of the view

const pad = (n) => String(n).padStart(2, '0');

/** An RFC 3339 time in local time: "HH:MM:SS" today, "YYYY-MM-DD HH:MM:SS" on another day; the
 *  text itself when it does not parse. */
export function localTime(text, now = new Date()) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return text ? String(text) : '';
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? clock : `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock}`;
}

const size = (n) => (n > 0 ? String(n) : '?');

/** The line beneath a mask's sign in the library list. */
export function summaryLine(summary, now) {
  const parts = [`${size(summary.chars)}×${size(summary.lines)}`, `received ${localTime(summary.updated, now)}`];
  if (summary.bad > 0) parts.push(`${summary.bad} ${summary.bad === 1 ? 'issue' : 'issues'}`);
  if (summary.has_values) parts.push('values');
  return parts.join(' · ');
}

/** The line under the current mask's title. */
export function metaLine(entry) {
  return `${textOf(entry.mask_id)} · ${size(entry.chars)} chars × ${size(entry.lines)} lines · received in frame ${textOf(entry.from)}`;
}

/** The status line under the device: where the values came from. */
export function statusOf(entry, now) {
  if (entry.values_from) {
    const frame = String(entry.values_from).replace(/^received:/, '');
    const at = entry.values_at ? ` at ${localTime(entry.values_at, now)}` : '';
    return { text: `Values from display_output frame ${frame}${at}.`, dim: false };
  }
  return { text: 'Layout only — no display_output has sent values for this mask yet.', dim: true };
}

/** What became of the answer to a received frame. */
export function answerOf(outcome) {
  const r = outcome.reply;
  if (r && r.pending) return 'answering…';
  if (r && r.error) return `answer not delivered: ${r.error}`;
  if (r) return `answered · ${r.status || '?'} accepted`;
  return textOf(outcome.no_reply);
}

/** The small print of an opened outcome: its details, then the frame ids. */
export function outcomeDetails(outcome) {
  const lines = Array.isArray(outcome.details) ? outcome.details.map(textOf) : [];
  let ids = `frame ${textOf(outcome.frame_id)}`;
  if (outcome.reply?.frame_id) ids += ` · answer ${outcome.reply.frame_id}`;
  if (outcome.replayed) ids += ' · from the log';
  lines.push(ids);
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Elements

function h(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'style') Object.assign(node.style, v);
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k in node && k !== 'type' && k !== 'list') node[k] = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === 'string' || typeof c === 'number' ? String(c) : c);
  }
  return node;
}

/** Marks every element of a field (its box and its table row) as hovered or not. */
function highlight(root, key, on) {
  for (const n of root.querySelectorAll(`[data-mask-key="${CSS.escape(key)}"]`)) n.classList.toggle('mk-hl', on);
}

function linkHover(node, key) {
  node.dataset.maskKey = key;
  node.addEventListener('mouseenter', () => highlight(node.ownerDocument, key, true));
  node.addEventListener('mouseleave', () => highlight(node.ownerDocument, key, false));
}

const cells = (n) => `calc(${n} * 1ch)`;

function fieldContent(entry, field, value, region, onInput) {
  const kind = kindOf(field.field_type);
  const p = placeOf(field);
  if (kind === 'light') {
    const l = lightOf(value);
    return h('span', { class: `mk-light-dot mk-light-${l.state}`, dataset: { state: l.state } }, h('b', null, l.symbol));
  }
  if (kind === 'button') {
    const label = value !== '' ? value : textOf(field.field_sign);
    return h('button', {
      type: 'button',
      class: 'mk-button',
      onclick: () => onInput?.(field, 'TRUE', false),
    }, label);
  }
  if (kind === 'entry') {
    const type = ENTRY[field.field_type];
    const pattern = entryPattern(field);
    const input = h('input', {
      type,
      class: 'mk-entry',
      spellcheck: false,
      autocomplete: 'off',
      placeholder: '·'.repeat(p.length),
      'aria-label': textOf(field.field_sign),
    });
    if (type === 'text') input.maxLength = p.length;
    if (field.field_type === 'INPUT.NUMERIC') input.inputMode = 'numeric';
    if (pattern) input.pattern = pattern;
    if (value !== '') input.value = type === 'text' ? [...value].slice(0, p.length).join('') : value;
    input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      onInput?.(field, input.value, input.validity.patternMismatch);
    });
    return input;
  }
  return h('span', { class: 'mk-text' }, value);
}

/**
 * Draws the device into host: the bezel with the rulers and the character screen, one box per
 * placed field showing its value for the region. onInput(field, value, patternFailed) is called
 * when a button is pressed or Enter is typed in an entry.
 */
export function renderScreen(host, entry, region, position, { onInput } = {}) {
  const grid = gridOf(entry);
  const fields = fieldsOf(entry);

  const colRuler = h('div', { class: 'mk-ruler-cols', 'aria-hidden': 'true' });
  for (let c = 10; c <= grid.width; c += 10) {
    colRuler.append(h('span', { style: { left: cells(c - 1) } }, h('i', null, String((c / 10) % 10))));
  }
  const lineRuler = h('div', { class: 'mk-ruler-lines', 'aria-hidden': 'true' });
  for (let l = 1; l <= grid.rulerLines; l++) {
    lineRuler.append(h('span', { class: l > grid.lines ? 'mk-off' : null, style: { top: `${(l - 1) * LINE_PX}px` } }, String(l)));
  }

  const boxes = [];
  fields.forEach((field, i) => {
    const p = placeOf(field);
    if (!p) return;
    const issues = issuesOf(entry, i);
    const marks = marksOf(issues);
    const value = fieldValue(entry, field, region, position);
    const kind = kindOf(field.field_type);
    const over = kind !== 'light' && charCount(value) > p.length;
    const cls = ['mk-field', `mk-${kind}`];
    if (field.field_nohide === true) cls.push('mk-nohide');
    if (over) cls.push('mk-over');
    if (marks.offGrid) cls.push('mk-offgrid');
    if (marks.flagged) cls.push('mk-flagged');
    const box = h('div', {
      class: cls.join(' '),
      title: fieldTooltip(field, i, issues),
      style: { left: cells(p.char - 1), top: `${(p.line - 1) * LINE_PX}px`, width: cells(p.length) },
      dataset: { type: textOf(field.field_type) },
    }, fieldContent(entry, field, value, region, onInput));
    linkHover(box, fieldKey(field, i));
    boxes.push(box);
  });

  const screen = h('div', {
    class: 'mk-screen',
    style: { width: cells(grid.cols), height: `${grid.lines * LINE_PX}px` },
    dataset: { cols: grid.cols, lines: grid.lines },
  });
  const stage = h('div', {
    class: 'mk-stage',
    style: { width: cells(grid.width), height: `${grid.height * LINE_PX}px` },
  }, colRuler, lineRuler, screen, h('div', { class: 'mk-fields' }, boxes));
  const device = h('div', { class: 'mk-device', dataset: { cols: grid.cols, lines: grid.lines } },
    stage,
    h('div', { class: 'mk-plate', 'aria-hidden': 'true' },
      h('span', { class: 'mk-led' }), `LDU · ${grid.cols}×${grid.lines}`));
  host.replaceChildren(device);
  return device;
}

/** Fills a table body with one row per field of the mask: id, sign, type, position, length,
 *  the value in the region, the two flags and the checks. */
export function renderFieldTable(tbody, entry, region, position) {
  const rows = fieldsOf(entry).map((field, i) => {
    const p = placeOf(field);
    const value = fieldValue(entry, field, region, position);
    const issues = issuesOf(entry, i);
    const num = (v) => (isNum(v) ? String(v) : '');
    const row = h('tr', null,
      h('td', { class: 'mono' }, textOf(field.field_id)),
      h('td', { class: 'mono' }, textOf(field.field_sign)),
      h('td', { class: 'mono dim' }, textOf(field.field_type)),
      h('td', { class: 'mono num' }, p ? String(p.line) : num(field.field_position_text_line)),
      h('td', { class: 'mono num' }, p ? String(p.char) : num(field.field_position_text_char)),
      h('td', { class: 'mono num' }, num(field.field_text_length)),
      h('td', { class: 'mono mk-value', title: value }, value),
      h('td', { class: 'mk-flag' }, field.field_mandatory === true ? 'yes' : ''),
      h('td', { class: 'mk-flag' }, field.field_nohide === true ? 'yes' : ''),
      h('td', { class: 'mk-checks' }, h('div', { class: 'mk-tags' }, fieldChecks(field, value, issues).map((t) => h('span', {
        class: `badge wrap ${t.kind === 'ok' ? 'good' : t.kind}`,
        dataset: { kind: t.kind },
      }, t.text)))));
    linkHover(row, fieldKey(field, i));
    return row;
  });
  tbody.replaceChildren(...rows);
}
