// Loading the protocol's schema documents from the node and following their internal references.

export const SCHEMA_PATH = '/schema/1.3.0';

const cache = new Map();

/**
 * The parsed schema document of that name (without ".json"), fetched once per page: the promise
 * is cached per name, and a failed fetch leaves the cache so that the next call retries. A non-2xx
 * answer fails with "<status> <status text> for <url>".
 */
export function loadSchema(name) {
  let p = cache.get(name);
  if (p) return p;
  const url = `${SCHEMA_PATH}/${encodeURIComponent(name)}.json`;
  p = (async () => {
    const res = await fetch(url, { headers: { Accept: 'application/schema+json, application/json' } });
    if (!res.ok) throw new Error(`${res.status} ${res.statusText} for ${url}`);
    return res.json();
  })();
  cache.set(name, p);
  p.catch(() => {
    if (cache.get(name) === p) cache.delete(name);
  });
  return p;
}

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

function decodeToken(token) {
  const t = token.replace(/~1/g, '/').replace(/~0/g, '~');
  try {
    return decodeURIComponent(t);
  } catch {
    return t; // a malformed percent-escape: the token is used as it is
  }
}

/**
 * Follows $ref pointers inside the document: while the node is an object holding a $ref that
 * starts with "#/", at most 20 times, descend from the root along its tokens ("~1" → "/",
 * "~0" → "~", then URI-decoded). A reference that leaves the document, passes through a
 * non-object or names a missing member stops the walk, and the node holding it is used as it is.
 */
export function resolveRef(root, node) {
  let current = node;
  for (let hop = 0; hop < 20; hop++) {
    if (!isObject(current) || !has(current, '$ref')) break;
    const ref = current.$ref;
    if (typeof ref !== 'string' || ref.length < 2 || !ref.startsWith('#/')) break;
    let target = root;
    let found = true;
    for (const raw of ref.slice(2).split('/')) {
      const token = decodeToken(raw);
      if (!isObject(target) || !has(target, token)) {
        found = false;
        break;
      }
      target = target[token];
    }
    if (!found) break;
    current = target;
  }
  return current;
}
