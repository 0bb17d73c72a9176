// Decoding a compact JWS for display. The page never checks signatures (the node does); it only
// shows what a token says about itself.

const B64URL = /^[A-Za-z0-9_-]*$/;

/** The bytes of a base64url text without padding, or null when it is not base64url. */
export function base64urlBytes(text) {
  if (typeof text !== 'string' || !B64URL.test(text) || text.length % 4 === 1) return null;
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4);
  let bin;
  try {
    bin = atob(b64);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/** The JSON value a base64url segment holds, or undefined when it is not base64url JSON. */
export function decodeSegment(text) {
  const bytes = base64urlBytes(text);
  if (bytes === null) return undefined;
  try {
    const str = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return JSON.parse(str);
  } catch {
    return undefined;
  }
}

/**
 * Splits a compact JWS into its decoded parts: {header, payload, signatureBytes}, or null when
 * the token has not three parts, its header is not a base64url JSON object, its payload is not
 * base64url JSON, or its signature is not base64url.
 */
export function decodeJwt(token) {
  if (typeof token !== 'string') return null;
  const parts = token.trim().split('.');
  if (parts.length !== 3) return null;
  const header = decodeSegment(parts[0]);
  if (header === null || typeof header !== 'object' || Array.isArray(header)) return null;
  const payload = decodeSegment(parts[1]);
  if (payload === undefined) return null;
  const sig = base64urlBytes(parts[2]);
  if (sig === null) return null;
  return { header, payload, signatureBytes: sig.length };
}

/**
 * The one-line summary shown above a token: "alg ES384 · typ JWT · kid 0123abcd… · 96-byte
 * signature", or "not a compact JWS". A missing alg or typ shows as "?"; kid only when present.
 */
export function tokenSummary(token) {
  const jws = decodeJwt(token);
  if (!jws) return 'not a compact JWS';
  const h = jws.header;
  const show = (v) => (v === undefined || v === null ? '?' : typeof v === 'string' ? v : JSON.stringify(v));
  const parts = [`alg ${show(h.alg)}`, `typ ${show(h.typ)}`];
  if (h.kid !== undefined && h.kid !== null) parts.push(`kid ${show(h.kid)}`);
  parts.push(`${jws.signatureBytes}-byte signature`);
  return parts.join(' · ');
}
