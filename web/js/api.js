// One function per call of the node's browser API, and the shared event-stream subscription.
//
// Every call with a body sends it as JSON ("Content-Type: application/json"). A non-2xx answer
// rejects with an Error whose message is the answer's `error` member, or "<status> <status
// text>" when it has none; an answer that is not JSON is treated as {error: <its text>}.

const enc = encodeURIComponent;

async function call(method, path, body, { raw = false } = {}) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  if (raw && res.ok) return text;
  let data;
  try {
    data = text === '' ? {} : JSON.parse(text);
  } catch {
    data = { error: text };
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' && data.error !== ''
      ? data.error
      : `${res.status} ${res.statusText}`.trim();
    const err = new Error(message);
    err.status = res.status;
    throw err;
  }
  return data;
}

// Identity, catalog, examples.
export const identity = () => call('GET', '/api/identity');
export const catalog = () => call('GET', '/api/catalog');
/** The example message of a schema; the variant "example" uses the short route. */
export function example(base, variant = 'example') {
  const path = variant === 'example' ? `/api/example/${enc(base)}` : `/api/example/${enc(base)}/${enc(variant)}`;
  return call('GET', path);
}

/**
 * Sends a message: messageText is the JSON text the operator sees; it is parsed and placed as
 * the `message` member, so the member order shown is the order signed. inReplyTo is sent only
 * when answering a frame.
 */
export function send(peer, messageText, inReplyTo) {
  const body = { peer, message: JSON.parse(messageText) };
  if (inReplyTo) body.in_reply_to = inReplyTo;
  return call('POST', '/api/send', body);
}

// Frames.
export function frames({ direction, peer } = {}) {
  const q = new URLSearchParams();
  if (direction) q.set('direction', direction);
  if (peer) q.set('peer', peer);
  const qs = q.toString();
  return call('GET', `/api/frames${qs ? `?${qs}` : ''}`);
}
export const frame = (id) => call('GET', `/api/frames/${enc(id)}`);
export const markRead = (id) => call('POST', `/api/frames/${enc(id)}/read`);
export const markAllRead = () => call('POST', '/api/frames/read');
export const reverify = (id) => call('POST', `/api/frames/${enc(id)}/verify`, { public_key_pem: '' });

// Records.
export const listRecords = (schema) => call('GET', `/api/records/${enc(schema)}`);
/** The record's JSON text exactly as stored. */
export const readRecord = (schema, name) => call('GET', `/api/records/${enc(schema)}/${enc(name)}`, undefined, { raw: true });
/** Saves text unchanged as the record body. */
export const saveRecord = (schema, name, text) => call('PUT', `/api/records/${enc(schema)}/${enc(name)}`, text);
export const deleteRecord = (schema, name) => call('DELETE', `/api/records/${enc(schema)}/${enc(name)}`);

// Peers.
export const peers = () => call('GET', '/api/peers');
export const savePeer = ({ name, address, public_key_pem, rename }) =>
  call('PUT', '/api/peers', { name, address, public_key_pem, rename });
export const forgetPeer = (name) => call('DELETE', `/api/peers/${enc(name)}`);
export const fetchKey = (name) => call('POST', `/api/peers/${enc(name)}/fetch-key`);

// The event stream: one EventSource for the whole page, shared by every subscriber (the node
// application and any view laid over it). The browser reconnects it by itself.

const EVENT_TYPES = ['frame.received', 'frame.sent', 'frame.updated', 'mask.updated'];
const handlers = new Map(); // type -> Set of functions
const stateHandlers = new Set();
let source = null;

function dispatch(type, ev) {
  let data = null;
  try {
    data = JSON.parse(ev.data);
  } catch {
    data = null;
  }
  for (const fn of handlers.get(type) || []) {
    try {
      fn(data, type);
    } catch (err) {
      console.error(err);
    }
  }
}

let streamState = null; // "live" | "offline" once known

function setState(state) {
  streamState = state;
  for (const fn of stateHandlers) fn(state);
}

/** Opens the shared event stream unless it is open already. */
export function openEvents() {
  if (source || typeof EventSource === 'undefined') return;
  source = new EventSource('/api/events');
  for (const type of EVENT_TYPES) source.addEventListener(type, (ev) => dispatch(type, ev));
  source.addEventListener('open', () => setState('live'));
  source.addEventListener('error', () => setState('offline'));
}

/**
 * Calls fn(eventData, type) for every event of the given type or types ("frame.received",
 * "frame.sent", "frame.updated", "mask.updated"); eventData is the event's JSON object
 * ({type, frame}). Opens the stream if needed. Returns a function that ends the subscription.
 */
export function subscribe(types, fn) {
  const list = Array.isArray(types) ? types : [types];
  for (const t of list) {
    if (!handlers.has(t)) handlers.set(t, new Set());
    handlers.get(t).add(fn);
  }
  openEvents();
  return () => list.forEach((t) => handlers.get(t)?.delete(fn));
}

/** Calls fn("live" | "offline") when the stream connects or loses its connection, and at once
 *  with the current state when the stream was opened before (by another subscriber). */
export function onStreamState(fn) {
  stateHandlers.add(fn);
  if (streamState !== null) fn(streamState);
  return () => stateHandlers.delete(fn);
}
