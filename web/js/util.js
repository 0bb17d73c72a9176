// Small utilities shared by the page's modules. Nothing here touches the DOM when the module is
// loaded, so the pure helpers can be imported by node:test as well as by the browser.

/** Returns a function that runs fn once, ms after the last of a burst of calls. The returned
 *  function also has cancel() (drop a pending run) and flush() (run a pending call now). */
export function debounce(fn, ms) {
  let timer = null;
  let lastArgs = [];
  const run = () => {
    timer = null;
    fn(...lastArgs);
  };
  const debounced = (...args) => {
    lastArgs = args;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(run, ms);
  };
  debounced.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  debounced.flush = () => {
    if (timer !== null) {
      clearTimeout(timer);
      run();
    }
  };
  return debounced;
}

/** A deep copy of a JSON value (undefined stays undefined). */
export function deepCopy(value) {
  if (value === undefined) return undefined;
  return JSON.parse(JSON.stringify(value));
}

/** A random version-4 UUID in lower-case hexadecimal. */
export function uuid() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** A JSON value as text with two-space indentation. */
export function pretty(value) {
  return JSON.stringify(value, null, 2);
}

/** Copies text to the clipboard; falls back to a hidden text area and the copy command where
 *  the clipboard API is unavailable (plain http, older browsers). Resolves when done. */
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall through to the text-area copy
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  ta.style.pointerEvents = 'none';
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand('copy');
  } finally {
    ta.remove();
  }
}

/**
 * Element builder: el('div', {class: 'x', onclick: fn, dataset: {id: 1}}, child, 'text', ...).
 * Attributes named on* become event listeners, `class` sets className, `dataset` fills data-*,
 * `style` may be an object, boolean values set or leave out the attribute, and properties that
 * exist on the element (value, checked, hidden, disabled, title ...) are assigned directly.
 * Children may be nodes, texts, numbers, arrays of these, or null/undefined/false (skipped).
 */
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [key, val] of Object.entries(attrs)) {
      if (val === undefined || val === null) continue;
      if (key === 'class') node.className = val;
      else if (key === 'dataset') Object.assign(node.dataset, val);
      else if (key === 'style' && typeof val === 'object') Object.assign(node.style, val);
      else if (key.startsWith('on') && typeof val === 'function') {
        node.addEventListener(key.slice(2), val);
      } else if (typeof val === 'boolean') {
        if (key in node) node[key] = val;
        else if (val) node.setAttribute(key, '');
      } else if (key in node && key !== 'list' && key !== 'type' && key !== 'form') {
        node[key] = val;
      } else node.setAttribute(key, String(val));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (typeof child === 'string' || typeof child === 'number') {
      node.appendChild(document.createTextNode(String(child)));
    } else node.appendChild(child);
  }
}

/** Shows text on a button for ms milliseconds (default "Copied" for 1.2 s), then restores it. */
export function flash(button, text = 'Copied', ms = 1200) {
  if (!button.dataset.label) button.dataset.label = button.textContent;
  button.textContent = text;
  clearTimeout(button._flashTimer);
  button._flashTimer = setTimeout(() => {
    button.textContent = button.dataset.label;
    delete button.dataset.label;
  }, ms);
}

/** count + " " + word, with "s" added unless count is 1: plural(3, 'frame') is "3 frames". */
export function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

/** An RFC 3339 time as UTC "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD HH:MM" with minutes true);
 *  the text itself when it does not parse. */
export function utcTime(text, minutes = false) {
  const d = new Date(text);
  if (text === undefined || text === null || text === '' || Number.isNaN(d.getTime())) {
    return text ? String(text) : '';
  }
  const date = `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  const time = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
  return minutes ? `${date} ${time}` : `${date} ${time}:${pad(d.getUTCSeconds())}`;
}

/** An RFC 3339 time as local "HH:MM:SS"; the text itself when it does not parse. */
export function localClock(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return text ? String(text) : '';
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** Whether an RFC 3339 text is the zero time (0001-01-01T00:00:00Z), or empty. */
export function isZeroTime(text) {
  return !text || String(text).startsWith('0001');
}
