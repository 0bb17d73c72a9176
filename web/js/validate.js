// The browser's validator: the node's JSON Schema subset with the same messages, so that the
// composer shows in the page what the receiving node would report. Known differences, all by
// design: members are visited in the order of the schema's `properties` and of the value's own
// members (the node sorts them); string lengths count UTF-16 code units; patterns are the
// browser's regular expressions (`pattern` without flags, `patternProperties` and
// `propertyNames` with the Unicode flag, look-ahead supported; a pattern that does not compile
// is skipped and, in `patternProperties`, does not count as matching); numbers and JSON texts in
// messages are printed as the browser prints them (no exponent for large bounds, no escaping of
// <, > and &).

import { resolveRef, isObject } from './schema-loader.js';

const DATE_TIME = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// Compiled patterns, keyed by flags and text; null marks a pattern that does not compile.
const patterns = new Map();

function regexpFor(source, flags) {
  const key = `${flags}/${source}`;
  if (patterns.has(key)) return patterns.get(key);
  let re = null;
  try {
    re = new RegExp(source, flags);
  } catch {
    re = null;
  }
  patterns.set(key, re);
  return re;
}

/** The type name of a JSON value as the messages print it. */
export function jsonType(value) {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return 'boolean';
  if (typeof value === 'number') return 'number';
  if (typeof value === 'string') return 'string';
  if (Array.isArray(value)) return 'array';
  return 'object';
}

function typeMatches(actual, wanted) {
  return actual === wanted || (actual === 'number' && wanted === 'integer');
}

const num = (v) => (typeof v === 'number' ? v : undefined);

/** Validates value against the document's root and returns every issue {path, message}. */
export function validate(root, value) {
  const issues = [];
  walk(root, root, value, '', issues);
  return issues;
}

/** Validates value against the sub-schema that pointer ("#/...") names, paths from basePath. */
export function validateAt(root, pointer, value, basePath) {
  const issues = [];
  walk(root, { $ref: pointer }, value, basePath, issues);
  return issues;
}

/** Groups issues into a Map from path to the list of their messages, in order. */
export function byPath(issues) {
  const map = new Map();
  for (const { path, message } of issues) {
    if (!map.has(path)) map.set(path, []);
    map.get(path).push(message);
  }
  return map;
}

function walk(root, node, value, path, issues) {
  const schema = resolveRef(root, node);
  if (!isObject(schema)) return;
  const add = (p, message) => issues.push({ path: p, message });

  if (has(schema, 'type')) {
    const t = schema.type;
    let wanted = null;
    if (typeof t === 'string') wanted = [t];
    else if (Array.isArray(t)) wanted = t.filter((x) => typeof x === 'string');
    if (wanted !== null) {
      const actual = jsonType(value);
      if (!wanted.some((w) => typeMatches(actual, w))) {
        add(path, `expected ${JSON.stringify(t)}, got ${actual}`);
        return;
      }
    }
  }
  if (value === null) return;

  if (typeof value === 'number') {
    const min = num(schema.minimum);
    if (min !== undefined && value < min) add(path, `less than minimum ${min}`);
    const max = num(schema.maximum);
    if (max !== undefined && value > max) add(path, `greater than maximum ${max}`);
    const mult = num(schema.multipleOf);
    if (mult !== undefined && mult > 0) {
      const q = value / mult;
      const rounded = Math.sign(q) * Math.round(Math.abs(q));
      if (Math.abs(q - rounded) > 1e-9) add(path, `not a multiple of ${mult}`);
    }
    return;
  }

  if (typeof value === 'string') {
    const length = value.length;
    const minLength = num(schema.minLength);
    if (minLength !== undefined && minLength > length) add(path, `shorter than minLength ${minLength}`);
    const maxLength = num(schema.maxLength);
    if (maxLength !== undefined && length > maxLength) add(path, `longer than maxLength ${maxLength}`);
    if (typeof schema.pattern === 'string' && schema.pattern !== '') {
      const re = regexpFor(schema.pattern, '');
      if (re && !re.test(value)) add(path, `does not match pattern ${schema.pattern}`);
    }
    if (schema.format === 'date-time') {
      if (!DATE_TIME.test(value)) add(path, 'not a valid date-time');
    } else if (schema.format === 'date') {
      if (!DATE.test(value)) add(path, 'not a valid date (YYYY-MM-DD)');
    }
    if (Array.isArray(schema.enum) && !schema.enum.some((m) => typeof m === 'string' && m === value)) {
      add(path, `not one of ${JSON.stringify(schema.enum)}`);
    }
    return;
  }

  if (Array.isArray(value)) {
    if (has(schema, 'items')) {
      value.forEach((item, i) => walk(root, schema.items, item, `${path}/${i}`, issues));
    }
    const minItems = num(schema.minItems);
    if (minItems !== undefined && minItems > value.length) add(path, `fewer than minItems ${minItems}`);
    return;
  }

  if (typeof value === 'object') {
    if (Array.isArray(schema.required)) {
      for (const name of schema.required) {
        if (typeof name === 'string' && !has(value, name)) add(`${path}/${name}`, 'required property missing');
      }
    }
    const props = isObject(schema.properties) ? schema.properties : null;
    if (props) {
      for (const name of Object.keys(props)) {
        if (has(value, name)) walk(root, props[name], value[name], `${path}/${name}`, issues);
      }
    }
    const names = isObject(schema.propertyNames) && typeof schema.propertyNames.pattern === 'string'
      ? regexpFor(schema.propertyNames.pattern, 'u')
      : null;
    const patternProps = isObject(schema.patternProperties) ? schema.patternProperties : null;
    const additional = has(schema, 'additionalProperties') ? schema.additionalProperties : null;
    for (const name of Object.keys(value)) {
      const memberPath = `${path}/${name}`;
      if (names && !names.test(name)) {
        add(memberPath, `name does not match pattern ${schema.propertyNames.pattern}`);
      }
      let matched = false;
      if (patternProps) {
        for (const pattern of Object.keys(patternProps)) {
          const re = regexpFor(pattern, 'u');
          if (re && re.test(name)) {
            walk(root, patternProps[pattern], value[name], memberPath, issues);
            matched = true;
          }
        }
      }
      if (matched || (props && has(props, name)) || additional === null) continue;
      if (additional === false) add(memberPath, 'property not allowed');
      else walk(root, additional, value[name], memberPath, issues);
    }
  }
}
