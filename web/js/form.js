// Forms generated from a schema document. buildField returns a form field {el, read(), mark()}:
// el is its element; read() rebuilds the field's value from the controls (undefined means the
// member is left out); mark(issuesByPath, path) paints the issues of its own path and of its
// children's paths (each field works its path out while marking, so removing an array element
// never leaves stale paths) and returns whether anything was painted.

import { resolveRef, isObject } from './schema-loader.js';
import { el, pretty } from './util.js';

const EMPTY = new Map();

/** The control type of a schema node: its first non-null `type`, else guessed from keywords or
 *  the value. Also whether null is allowed. */
export function kindOf(root, schema, value) {
  const s = resolveRef(root, schema);
  const node = isObject(s) ? s : {};
  const t = node.type;
  let type;
  if (typeof t === 'string' && t !== 'null') type = t;
  else if (Array.isArray(t)) type = t.find((x) => typeof x === 'string' && x !== 'null');
  if (!type) {
    if (isObject(node.properties)) type = 'object';
    else if (node.items !== undefined) type = 'array';
    else if (Array.isArray(value)) type = 'array';
    else if (isObject(value)) type = 'object';
    else if (typeof value === 'number') type = 'number';
    else if (typeof value === 'boolean') type = 'boolean';
    else type = 'string';
  }
  if (type === 'integer') type = 'number';
  const nullable = t === 'null' || (Array.isArray(t) && t.includes('null'));
  return { s: node, type, nullable };
}

/** What an empty text or selection reads as. */
function emptyText(nullable, required) {
  if (nullable) return null;
  if (required) return '';
  return undefined;
}

function constraintNote(s) {
  const notes = [];
  if (typeof s.pattern === 'string' && s.pattern !== '') notes.push('pattern');
  if (typeof s.maxLength === 'number') notes.push(`max ${s.maxLength}`);
  if (typeof s.minLength === 'number' && s.minLength > 0) notes.push(`min ${s.minLength}`);
  if (typeof s.minimum === 'number') notes.push(`>= ${s.minimum}`);
  return notes.join(' · ');
}

function labelRow(name, required, s, forId) {
  const cons = constraintNote(s);
  return el('label', { class: 'f-label', for: forId },
    el('span', { class: 'f-name' }, name ?? '(item)'),
    required ? el('span', { class: 'req', title: 'required' }, '*') : null,
    cons ? el('span', { class: 'f-cons', title: typeof s.pattern === 'string' ? s.pattern : undefined }, cons) : null);
}

function hint(text) {
  return text ? el('div', { class: 'f-hint' }, text) : null;
}

let idCounter = 0;
const nextId = () => `f${++idCounter}`;

function isFocused(control) {
  const a = document.activeElement;
  return !!a && (a === control || control.contains(a));
}

/** Paints the messages of path on a leaf (wrapper with its control and message line). */
function markLeaf(wrap, control, msgLine, issues, path) {
  const msgs = issues.get(path);
  const show = msgs && msgs.length > 0 && !isFocused(control);
  wrap.classList.toggle('invalid', !!show);
  control.classList.toggle('invalid', !!show);
  msgLine.textContent = show ? msgs.join(' · ') : '';
  msgLine.hidden = !show;
  return !!show;
}

/**
 * Builds the form field of a schema node for a value (undefined for none). Options: name (the
 * member name shown as label), required (whether the parent requires it), onChange (called after
 * every edit), and for the page's own use: bare (no group frame or title: the top of a form or
 * the content of an array card) and item (an array element: no "*" on its label).
 */
export function buildField(root, schema, value, options = {}) {
  const { type, nullable, s } = kindOf(root, schema, value);
  const opts = { ...options, onChange: options.onChange || (() => {}) };
  let field;
  if (type === 'object') {
    field = isObject(s.properties) ? objectField(root, s, value, nullable, opts) : jsonField(s, value, nullable, opts);
  } else if (type === 'array') {
    field = s.items !== undefined ? arrayField(root, s, value, opts) : listField(s, value, nullable, opts);
  } else if (type === 'boolean') field = booleanField(s, value, opts);
  else if (type === 'number') field = numberField(s, value, nullable, opts);
  else field = stringField(s, value, nullable, opts);
  // The member name on the element lets a page (or a test) find the control of a member:
  // [data-name="head"] [data-name="origin_id"] input.
  if (opts.name !== undefined) field.el.dataset.name = opts.name;
  return field;
}

function objectField(root, s, value, nullable, opts) {
  const required = Array.isArray(s.required) ? s.required : [];
  const val = isObject(value) ? value : undefined;
  const children = Object.keys(s.properties).map((name) => ({
    name,
    field: buildField(root, s.properties[name], val ? val[name] : undefined, {
      name,
      required: required.includes(name),
      onChange: opts.onChange,
    }),
  }));
  const body = el('div', { class: 'g-body' }, children.map((c) => c.field.el));
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  let nullBox = null;
  if (nullable) {
    nullBox = el('input', { type: 'checkbox', checked: value === null });
    body.hidden = value === null;
    nullBox.addEventListener('change', () => {
      body.hidden = nullBox.checked;
      opts.onChange();
    });
  }
  let wrap;
  if (opts.bare) {
    wrap = el('div', { class: 'group bare' }, msgLine,
      nullBox ? el('label', { class: 'null-toggle' }, nullBox, ' set to null') : null, body);
  } else {
    wrap = el('fieldset', { class: 'group' },
      el('legend', null,
        el('span', { class: 'f-name' }, opts.name ?? 'record'),
        opts.required && !opts.item ? el('span', { class: 'req', title: 'required' }, '*') : null),
      hint(s.description),
      msgLine,
      nullBox ? el('label', { class: 'null-toggle' }, nullBox, ' set to null') : null,
      body);
  }
  return {
    el: wrap,
    read() {
      if (nullBox && nullBox.checked) return null;
      const out = {};
      for (const c of children) {
        const v = c.field.read();
        if (v !== undefined) out[c.name] = v;
      }
      return out;
    },
    mark(issues, path) {
      const msgs = issues.get(path);
      const own = !!(msgs && msgs.length);
      msgLine.textContent = own ? msgs.join(' · ') : '';
      msgLine.hidden = !own;
      let inside = false;
      const nulled = nullBox && nullBox.checked;
      for (const c of children) {
        if (c.field.mark(nulled ? EMPTY : issues, `${path}/${c.name}`)) inside = true;
      }
      wrap.classList.toggle('has-error', own || inside);
      return own || inside;
    },
  };
}

function jsonField(s, value, nullable, opts) {
  const id = nextId();
  let last = value !== undefined ? value : nullable ? null : {};
  const ta = el('textarea', { id, class: 'json-input', rows: 3, spellcheck: false });
  ta.value = value !== undefined ? pretty(value) : nullable ? 'null' : '{}';
  const bad = el('div', { class: 'f-msg json-bad', hidden: true }, 'invalid JSON');
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  ta.addEventListener('input', () => {
    try {
      last = JSON.parse(ta.value);
      bad.hidden = true;
      ta.classList.remove('json-invalid');
    } catch {
      bad.hidden = false;
      ta.classList.add('json-invalid');
    }
    opts.onChange();
  });
  const desc = s.description ? `${s.description} — free-form JSON` : 'free-form JSON';
  const wrap = el('div', { class: 'field' }, labelRow(opts.name, opts.required && !opts.item, s, id), ta, bad, hint(desc), msgLine);
  return {
    el: wrap,
    read: () => last,
    mark: (issues, path) => markLeaf(wrap, ta, msgLine, issues, path),
  };
}

function arrayField(root, s, value, opts) {
  const items = [];
  const cards = el('div', { class: 'cards' });
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  const noun = opts.name ? opts.name.replace(/s$/, '') : 'item';
  const addBtn = el('button', { type: 'button', class: 'btn small add-btn' }, `+ Add ${noun}`);
  const itemKind = kindOf(root, s.items, undefined);
  const structured = itemKind.type === 'object' || itemKind.type === 'array';

  const renumber = () => items.forEach((it, i) => { it.num.textContent = `#${i + 1}`; });
  const setFolded = (item, folded) => {
    item.card.classList.toggle('folded', folded);
    item.fold.setAttribute('aria-expanded', folded ? 'false' : 'true');
    item.summary.textContent = folded ? summaryOf(item.field.read()) : '';
    updateFoldAll();
  };
  let foldAll = null;
  const updateFoldAll = () => {
    if (foldAll) foldAll.textContent = items.length && items.every((it) => it.card.classList.contains('folded')) ? 'Unfold all' : 'Fold all';
  };
  const add = (v) => {
    // An element that exists is always part of the list: it reads as present (required), but
    // its label carries no "*".
    const field = buildField(root, s.items, v, {
      required: true,
      item: true,
      onChange: opts.onChange,
      bare: structured,
    });
    const num = el('span', { class: 'card-num' });
    const item = { field, num };
    const remove = el('button', { type: 'button', class: 'btn small ghost', title: 'remove this element' }, 'Remove');
    const head = el('div', { class: 'card-head' }, num);
    if (structured) {
      // Structured elements fold to one line, so that long lists stay easy to scan.
      item.summary = el('span', { class: 'card-summary' });
      item.fold = el('button', { type: 'button', class: 'fold', title: 'fold or unfold', 'aria-expanded': 'true' });
      item.fold.addEventListener('click', () => setFolded(item, !item.card.classList.contains('folded')));
      head.prepend(item.fold);
      head.append(item.summary);
    }
    if (structured) {
      head.append(remove);
      item.card = el('div', { class: 'card' }, head, field.el);
    } else {
      // A plain element takes one line: number, control, remove.
      item.card = el('div', { class: 'card leaf' }, num, field.el, remove);
    }
    remove.addEventListener('click', () => {
      items.splice(items.indexOf(item), 1);
      item.card.remove();
      renumber();
      opts.onChange();
    });
    items.push(item);
    cards.appendChild(item.card);
    renumber();
  };
  if (Array.isArray(value)) value.forEach((v) => add(v));
  addBtn.addEventListener('click', () => {
    add(undefined);
    opts.onChange();
    const first = items[items.length - 1].card.querySelector('input, select, textarea');
    if (first) first.focus();
  });
  if (structured) {
    foldAll = el('button', { type: 'button', class: 'btn small ghost', title: 'fold or unfold every element' }, 'Fold all');
    foldAll.addEventListener('click', () => {
      const fold = items.some((it) => !it.card.classList.contains('folded'));
      items.forEach((it) => setFolded(it, fold));
    });
  }
  const wrap = el('fieldset', { class: 'group array' },
    el('legend', null,
      el('span', { class: 'f-name' }, opts.name ?? '(item)'),
      opts.required && !opts.item ? el('span', { class: 'req', title: 'required' }, '*') : null),
    hint(s.description), msgLine, cards, el('div', { class: 'array-actions' }, addBtn, foldAll));
  return {
    el: wrap,
    read() {
      const out = [];
      for (const it of items) {
        const v = it.field.read();
        if (v !== undefined) out.push(v);
      }
      return out;
    },
    mark(issues, path) {
      const msgs = issues.get(path);
      const own = !!(msgs && msgs.length);
      msgLine.textContent = own ? msgs.join(' · ') : '';
      msgLine.hidden = !own;
      let inside = false;
      let index = 0;
      for (const it of items) {
        // Indices count only the elements that read as present, as the validator saw them.
        if (it.field.read() === undefined) {
          it.field.mark(EMPTY, '');
          continue;
        }
        if (it.field.mark(issues, `${path}/${index}`)) inside = true;
        index++;
      }
      wrap.classList.toggle('has-error', own || inside);
      return own || inside;
    },
  };
}

/** One line that names a folded element: its first few short texts and numbers. */
function summaryOf(value) {
  if (!isObject(value)) return value === undefined ? '' : JSON.stringify(value);
  const parts = [];
  for (const v of Object.values(value)) {
    if ((typeof v === 'string' && v !== '') || typeof v === 'number') parts.push(String(v));
    if (parts.length === 3) break;
  }
  return parts.join(' · ');
}

function listField(s, value, nullable, opts) {
  const rows = [];
  const list = el('div', { class: 'free-list' });
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  const add = (v) => {
    const input = el('input', { type: 'text', class: 'mono', spellcheck: false });
    input.value = v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v);
    input.addEventListener('input', () => opts.onChange());
    const row = { input };
    const remove = el('button', { type: 'button', class: 'icon-btn', title: 'remove this entry', 'aria-label': 'remove this entry' }, '×');
    row.el = el('div', { class: 'free-row' }, input, remove);
    remove.addEventListener('click', () => {
      rows.splice(rows.indexOf(row), 1);
      row.el.remove();
      opts.onChange();
    });
    rows.push(row);
    list.appendChild(row.el);
    return input;
  };
  if (Array.isArray(value)) value.forEach((v) => add(v));
  const addBtn = el('button', { type: 'button', class: 'btn small add-btn' }, '+ Add entry');
  addBtn.addEventListener('click', () => {
    add(undefined).focus();
    opts.onChange();
  });
  const wrap = el('fieldset', { class: 'group array free' },
    el('legend', null,
      el('span', { class: 'f-name' }, opts.name ?? '(item)'),
      opts.required && !opts.item ? el('span', { class: 'req', title: 'required' }, '*') : null),
    hint(s.description || 'free list (values parsed as JSON when possible)'), msgLine, list, addBtn);
  return {
    el: wrap,
    read() {
      if (rows.length === 0) return nullable ? null : [];
      return rows.map(({ input }) => {
        try {
          return JSON.parse(input.value);
        } catch {
          return input.value;
        }
      });
    },
    mark(issues, path) {
      const msgs = [...(issues.get(path) || [])];
      rows.forEach(({ input }, i) => {
        const m = issues.get(`${path}/${i}`);
        const show = !!(m && m.length) && !isFocused(input);
        input.classList.toggle('invalid', show);
        if (show) msgs.push(...m.map((x) => `#${i + 1}: ${x}`));
      });
      const any = msgs.length > 0;
      msgLine.textContent = any ? msgs.join(' · ') : '';
      msgLine.hidden = !any;
      wrap.classList.toggle('has-error', any);
      return any;
    },
  };
}

function booleanField(s, value, opts) {
  const id = nextId();
  const box = el('input', { id, type: 'checkbox', checked: value === true });
  box.addEventListener('change', () => opts.onChange());
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  const wrap = el('div', { class: 'field boolean' },
    el('label', { class: 'f-check', for: id }, box,
      el('span', { class: 'f-name' }, opts.name ?? '(item)'),
      opts.required && !opts.item ? el('span', { class: 'req', title: 'required' }, '*') : null),
    hint(s.description), msgLine);
  return {
    el: wrap,
    read: () => box.checked,
    mark: (issues, path) => markLeaf(wrap, box, msgLine, issues, path),
  };
}

function numberField(s, value, nullable, opts) {
  const id = nextId();
  const input = el('input', { id, type: 'number', class: 'mono' });
  if (typeof s.minimum === 'number') input.min = String(s.minimum);
  input.step = typeof s.multipleOf === 'number' && s.multipleOf > 0 ? String(s.multipleOf) : 'any';
  if (typeof value === 'number') input.value = String(value);
  else if (typeof value === 'string' && value.trim() !== '' && !Number.isNaN(Number(value))) input.value = value;
  input.addEventListener('input', () => opts.onChange());
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  const wrap = el('div', { class: 'field' }, labelRow(opts.name, opts.required && !opts.item, s, id), input, hint(s.description), msgLine);
  return {
    el: wrap,
    read() {
      const text = input.value;
      if (text.trim() === '') {
        if (nullable) return null;
        return opts.required ? 0 : undefined;
      }
      const n = Number(text);
      return Number.isNaN(n) ? text : n;
    },
    mark: (issues, path) => markLeaf(wrap, input, msgLine, issues, path),
  };
}

function pad(n, w = 2) {
  return String(n).padStart(w, '0');
}

/** A date-time text as the value of a local date-and-time picker (with seconds). */
export function toLocalInput(text) {
  if (typeof text !== 'string' || text === '') return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** A local date-and-time picker's text as UTC with milliseconds and "Z"; unconvertible text
 *  stays as it is. */
export function fromLocalInput(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toISOString();
}

function stringField(s, value, nullable, opts) {
  const id = nextId();
  const initial = value === undefined || value === null ? '' : typeof value === 'string' ? value : JSON.stringify(value);
  let control;
  let readText = () => control.value;
  if (Array.isArray(s.enum)) {
    control = el('select', { id });
    if (nullable || !opts.required) control.appendChild(el('option', { value: '' }, '(none)'));
    const members = s.enum.filter((m) => typeof m === 'string');
    for (const m of members) control.appendChild(el('option', { value: m }, m));
    if (initial !== '' && !members.includes(initial)) {
      control.appendChild(el('option', { value: initial }, `${initial} (not listed)`));
    }
    if (initial !== '' || nullable || !opts.required) control.value = initial;
    control.addEventListener('change', () => opts.onChange());
  } else if (s.format === 'date') {
    control = el('input', { id, type: 'date' });
    control.value = initial.slice(0, 10);
    control.addEventListener('input', () => opts.onChange());
  } else if (s.format === 'date-time') {
    control = el('input', { id, type: 'datetime-local', step: '1' });
    control.value = toLocalInput(initial);
    // The picker shows whole seconds in local time. While the operator leaves it as shown, the
    // value keeps its original text: a request head quoted in a reply must stay byte for byte
    // what the request carried (its record_udt is part of the key that pairs the two).
    const shown = control.value;
    readText = () => {
      if (control.value === '') return '';
      if (shown !== '' && control.value === shown) return initial;
      return fromLocalInput(control.value);
    };
    control.addEventListener('input', () => opts.onChange());
  } else if (typeof s.maxLength === 'number' && s.maxLength > 120) {
    control = el('textarea', { id, rows: 2, spellcheck: false });
    control.value = initial;
    control.addEventListener('input', () => opts.onChange());
  } else {
    control = el('input', { id, type: 'text', spellcheck: false, autocomplete: 'off' });
    if (typeof s.pattern === 'string' && s.pattern !== '') control.title = s.pattern;
    control.value = initial;
    control.addEventListener('input', () => opts.onChange());
  }
  const msgLine = el('div', { class: 'f-msg', hidden: true });
  let line = control;
  if (s.format === 'date-time' && !Array.isArray(s.enum)) {
    // A shortcut for the most common entry: the current time.
    const now = el('button', { type: 'button', class: 'btn small ghost', title: 'set to the current time' }, 'now');
    now.addEventListener('click', () => {
      control.value = toLocalInput(new Date().toISOString());
      opts.onChange();
    });
    line = el('div', { class: 'f-line' }, control, now);
  }
  const wrap = el('div', { class: 'field' }, labelRow(opts.name, opts.required && !opts.item, s, id), line, hint(s.description), msgLine);
  return {
    el: wrap,
    read() {
      const text = readText();
      return text === '' ? emptyText(nullable, opts.required) : text;
    },
    mark: (issues, path) => markLeaf(wrap, control, msgLine, issues, path),
  };
}
