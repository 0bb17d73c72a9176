// The record library bar: "Load…" and "Save…" buttons over the node's saved records of one
// schema, with a popover that lists, picks, deletes and saves records.

import * as api from './api.js';
import { el, utcTime } from './util.js';

/** The node's own rule for record names. */
export const RECORD_NAME = /^[A-Za-z0-9][A-Za-z0-9 _.-]{0,63}$/;

// The one bar whose popover is open, so that a click elsewhere or Escape can close it.
let openBar = null;
document.addEventListener('mousedown', (ev) => {
  if (openBar && !openBar.el.contains(ev.target)) openBar.close();
});
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && openBar) openBar.close();
});

/**
 * A record bar for a schema name. getValue() returns the JSON text to save exactly as shown (it
 * may throw), onLoad(value) receives a loaded record's parsed value, toast(text) shows a notice.
 * Returns {el, setSchema(name), close()}.
 */
export function recordBar(schemaName, { getValue, onLoad, toast }) {
  let schema = schemaName;
  let lastName = '';
  let mode = null; // 'load' | 'save' | null
  let generation = 0; // drops answers that arrive after the popover changed

  const loadBtn = el('button', { type: 'button', class: 'btn', title: 'load a saved record of this schema' }, 'Load…');
  const saveBtn = el('button', { type: 'button', class: 'btn', title: 'save the current message as a record' }, 'Save…');
  const pop = el('div', { class: 'popover', hidden: true, role: 'dialog' });
  const root = el('div', { class: 'record-bar' }, loadBtn, saveBtn, pop);

  const bar = {
    el: root,
    setSchema(name) {
      if (name === schema) return;
      bar.close();
      schema = name;
      lastName = '';
    },
    close() {
      mode = null;
      generation++;
      pop.hidden = true;
      pop.replaceChildren();
      loadBtn.classList.remove('active');
      saveBtn.classList.remove('active');
      if (openBar === bar) openBar = null;
    },
  };

  function open(which) {
    if (openBar && openBar !== bar) openBar.close();
    if (mode === which) {
      bar.close();
      return;
    }
    bar.close();
    mode = which;
    openBar = bar;
    pop.hidden = false;
    (which === 'load' ? loadBtn : saveBtn).classList.add('active');
    if (which === 'load') showLoad();
    else showSave();
  }
  loadBtn.addEventListener('click', () => open('load'));
  saveBtn.addEventListener('click', () => open('save'));

  async function showLoad() {
    const gen = generation;
    const list = el('div', { class: 'pop-list' }, el('div', { class: 'dim pop-note' }, 'Loading…'));
    pop.replaceChildren(el('div', { class: 'pop-head' }, `${schema} — records`), list);
    let records;
    try {
      records = (await api.listRecords(schema)).records || [];
    } catch (err) {
      if (gen !== generation) return;
      list.replaceChildren(el('div', { class: 'error-box' }, err.message));
      return;
    }
    if (gen !== generation) return;
    drawList(list, records);
  }

  function drawList(list, records) {
    if (records.length === 0) {
      list.replaceChildren(el('div', { class: 'dim pop-note' }, 'No records yet — compose one and press Save.'));
      return;
    }
    list.replaceChildren(...records.map((r) => {
      const del = el('button', {
        type: 'button',
        class: 'icon-btn',
        title: 'Delete record',
        'aria-label': 'Delete record',
        onclick: async (ev) => {
          ev.stopPropagation();
          if (!window.confirm(`Delete record ${schema}/${r.name}?`)) return;
          try {
            await api.deleteRecord(schema, r.name);
            if (lastName === r.name) lastName = '';
            toast(`deleted ${r.name}`);
            if (mode === 'load') showLoad();
          } catch (err) {
            toast(err.message);
          }
        },
      }, '×');
      return el('div', {
        class: 'pop-row',
        tabindex: 0,
        role: 'button',
        dataset: { name: r.name },
        onclick: () => pick(r.name),
        onkeydown: (ev) => {
          if (ev.key === 'Enter') pick(r.name);
        },
      },
      el('span', { class: 'pop-name' }, r.name),
      el('span', { class: `badge ${r.shipped ? 'neutral' : 'warn'}` }, r.shipped ? 'shipped' : 'saved'),
      el('span', { class: 'dim mono pop-time' }, utcTime(r.modified, true)),
      del);
    }));
  }

  async function pick(name) {
    const at = schema;
    let text;
    try {
      text = await api.readRecord(at, name);
    } catch (err) {
      toast(err.message);
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (err) {
      toast(`record ${at}/${name} is not JSON: ${err.message}`);
      return;
    }
    lastName = name;
    bar.close();
    onLoad(value);
    toast(`loaded ${at}/${name}`);
  }

  async function showSave() {
    const gen = generation;
    const input = el('input', {
      type: 'text',
      class: 'pop-input',
      value: lastName || 'my-record',
      placeholder: 'record name',
      spellcheck: false,
      'aria-label': 'record name',
    });
    const note = el('div', { class: 'pop-note dim' });
    const go = el('button', { type: 'button', class: 'btn primary' }, 'Save');
    pop.replaceChildren(
      el('div', { class: 'pop-head' }, `Save as — ${schema}`),
      el('div', { class: 'pop-save' }, input, go),
      note,
    );
    let existing = new Map();
    const check = () => {
      const name = input.value;
      if (!RECORD_NAME.test(name)) {
        note.textContent = 'letters, digits, space, dot, underscore and dash only';
        note.className = 'pop-note bad';
        go.disabled = true;
        return false;
      }
      go.disabled = false;
      if (existing.has(name)) {
        note.textContent = `overwrites ${existing.get(name).shipped ? 'the shipped ' : ''}${name}`;
        note.className = 'pop-note warn';
      } else {
        note.textContent = '';
        note.className = 'pop-note dim';
      }
      return true;
    };
    const save = async () => {
      if (!check()) return;
      const name = input.value;
      let text;
      try {
        text = getValue();
      } catch (err) {
        toast(`nothing to save: ${err.message}`);
        return;
      }
      if (!text || !String(text).trim()) {
        toast('nothing to save yet');
        return;
      }
      const at = schema;
      go.disabled = true;
      try {
        await api.saveRecord(at, name, text);
      } catch (err) {
        go.disabled = false;
        toast(err.message);
        return;
      }
      lastName = name;
      bar.close();
      toast(`saved ${at}/${name}`);
    };
    input.addEventListener('input', check);
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        save();
      }
    });
    go.addEventListener('click', save);
    check();
    input.focus();
    input.select();
    try {
      const records = (await api.listRecords(schema)).records || [];
      if (gen !== generation) return;
      existing = new Map(records.map((r) => [r.name, r]));
      check();
    } catch {
      // the list only feeds the overwrite warning
    }
  }

  return bar;
}
