// Seeding a reply from a received request: the response example of the reply schema turned into
// an answer to this very request, by the protocol's reply convention (origin and target swapped,
// the request's head quoted in references[0], every part of the request reported as parsed).

import { deepCopy, uuid } from './util.js';
import { isObject } from './schema-loader.js';

/** The schema identifier base, used as `velk` when neither request nor example carries one. */
export const SCHEMA_ID_BASE = 'https://velk.network/schema/1.3.0/';

const OK = '000000';

const present = (v) => v !== undefined && v !== null;
/** The first present value; the last argument is the default and may itself be null. */
const pick = (...values) => {
  const found = values.slice(0, -1).find(present);
  return found !== undefined ? found : values[values.length - 1];
};

/** UTC now as text with milliseconds and "Z". */
function nowText() {
  return new Date().toISOString();
}

/**
 * The reply message for a request message, seeded from the response example (absent or null when
 * the schema has none).
 */
export function generateResponse(request, example) {
  const req = isObject(request) ? request : {};
  const reqHead = isObject(req.head) ? req.head : {};
  const msg = isObject(example)
    ? deepCopy(example)
    : { velk: req.velk, head: {}, record: {}, parsed: {}, participants: [], references: [] };
  const exHead = isObject(msg.head) ? msg.head : {};

  msg.velk = pick(req.velk, msg.velk, SCHEMA_ID_BASE);

  const head = isObject(msg.head) ? msg.head : {};
  head.record_type = pick(reqHead.record_type, exHead.record_type, undefined);
  head.record_direction = 'response';
  head.record_udt = nowText();
  const pagination = reqHead.record_pagination;
  head.record_pagination = (typeof pagination === 'number' && Number.isFinite(pagination) ? pagination : 0) + 1;
  head.record_version = pick(reqHead.record_version, exHead.record_version, '1.3.0');
  head.origin_type = pick(reqHead.target_type, exHead.origin_type, '');
  head.origin_id = pick(reqHead.target_id, exHead.origin_id, '');
  head.target_type = pick(reqHead.origin_type, exHead.target_type, '');
  head.target_id = pick(reqHead.origin_id, exHead.target_id, '');
  head.context_type = pick(reqHead.context_type, exHead.context_type, null);
  head.context_id = pick(reqHead.context_id, exHead.context_id, null);
  head.error_code = OK;
  if (head.record_type === undefined) delete head.record_type;
  msg.head = head;

  const parsed = { record: OK };
  if (isObject(req.record)) {
    for (const name of Object.keys(req.record)) parsed[`record/${name}`] = OK;
  }
  parsed.participants = OK;
  parsed.references = OK;
  msg.parsed = parsed;

  msg.references = [{ reference_id: `G:${uuid()}`, head: deepCopy(present(req.head) ? req.head : null) }];
  msg.participants = Array.isArray(msg.participants) ? msg.participants : [];
  return msg;
}
