// The pure parts of the mask view's drawing: regions, value slots, grid, rulers, lights, checks,
// tooltips, the display_input preview and the view's texts.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  regionsOf, pickRegion, valueSlot, fieldValue, gridOf, columnRuler, kindOf, lightOf, entryPattern,
  marksOf, fieldTooltip, fieldChecks, displayInput, inputPreview, summaryLine, metaLine, statusOf,
  answerOf, outcomeDetails, placeOf, fieldKey, NO_REGION,
} from '../../maskweb/js/mask-render.js';

const field = (over = {}) => ({
  field_sign: 'CP.TITLE',
  field_type: 'OUTPUT.TEXT',
  field_id: 'I:1',
  field_position_text_line: 1,
  field_position_text_char: 1,
  field_text_length: 10,
  ...over,
});

describe('regions', () => {
  it('come from the mask, else from the received values, else the pseudo-region', () => {
    const cases = [
      [{ mask: { mask_regions: ['de-DE', 'en-GB'] }, value_regions: ['fr-FR'] }, ['de-DE', 'en-GB']],
      [{ mask: { mask_regions: [] }, value_regions: ['de-DE', 'en-GB'] }, ['de-DE', 'en-GB']],
      [{ mask: {}, value_regions: ['de-DE', 'en-GB'] }, ['de-DE', 'en-GB']],
      [{ mask: { mask_regions: null }, value_regions: null }, [NO_REGION]],
      [{ mask: {}, value_regions: [] }, [NO_REGION]],
      [{ mask: { mask_regions: ['de-DE', 7, null] } }, ['de-DE', '7', '']],
    ];
    for (const [entry, want] of cases) assert.deepEqual(regionsOf(entry), want, JSON.stringify(entry));
  });

  it('the chosen region wins while offered, then the default, then the first', () => {
    const entry = { mask: { mask_regions: ['de-DE', 'en-GB', 'fr-FR'], mask_region_default: 'en-GB' } };
    assert.deepEqual(pickRegion(entry, 'fr-FR'), { regions: ['de-DE', 'en-GB', 'fr-FR'], region: 'fr-FR', position: 2 });
    assert.equal(pickRegion(entry, undefined).region, 'en-GB');
    assert.equal(pickRegion(entry, 'it-IT').region, 'en-GB');
    const noDefault = { mask: { mask_regions: ['de-DE', 'en-GB'], mask_region_default: 'fr-FR' } };
    assert.deepEqual(pickRegion(noDefault, undefined), { regions: ['de-DE', 'en-GB'], region: 'de-DE', position: 0 });
    assert.deepEqual(pickRegion({ mask: {} }, 'de-DE'), { regions: [NO_REGION], region: NO_REGION, position: 0 });
  });
});

describe('values', () => {
  const mask = {
    mask_regions: ['de-DE', 'en-GB'],
    mask_fields: [
      field({ field_id: 'I:1', field_preset_value: ['Preset DE', 'Preset EN'] }),
      field({ field_id: 'I:2', field_preset_value: ['Nur DE'] }),
      field({ field_id: 'I:3' }),
    ],
  };

  it('the slot of a region is found in the received regions regardless of case', () => {
    const entry = { mask, value_regions: ['EN-gb', 'DE-de'] };
    assert.equal(valueSlot(entry, 'de-DE', 0), 1);
    assert.equal(valueSlot(entry, 'en-GB', 1), 0);
    // not among the received regions: its place in the mask's own list
    assert.equal(valueSlot({ mask, value_regions: ['fr-FR'] }, 'en-GB', 5), 1);
    assert.equal(valueSlot({ mask: {}, value_regions: null }, NO_REGION, 0), 0);
  });

  it('received values win over presets; a missing slot takes the first entry', () => {
    const entry = { mask, values: { 'I:1': ['Wert', 'Value'] }, value_regions: ['DE-de', 'en-GB'] };
    const [f1, f2, f3] = mask.mask_fields;
    assert.equal(fieldValue(entry, f1, 'de-DE', 0), 'Wert', 'DE-de values shown for de-DE');
    assert.equal(fieldValue(entry, f1, 'en-GB', 1), 'Value');
    assert.equal(fieldValue(entry, f2, 'en-GB', 1), 'Nur DE', 'a preset without the slot gives its first entry');
    assert.equal(fieldValue(entry, f3, 'en-GB', 1), '', 'neither values nor preset');
    const third = { mask, values: { 'I:1': ['nur eins'] }, value_regions: ['de-DE', 'en-GB'] };
    assert.equal(fieldValue(third, f1, 'en-GB', 1), 'nur eins');
    const empty = { mask, values: { 'I:1': [] }, value_regions: [] };
    assert.equal(fieldValue(empty, f1, 'en-GB', 1), '', 'an empty received list hides the preset');
    assert.equal(fieldValue({ mask, values: {} }, f1, 'en-GB', 1), 'Preset EN');
  });

  it('a field without an id shows its preset only', () => {
    const f = field({ field_id: null, field_preset_value: ['P'] });
    assert.equal(fieldValue({ mask, values: { null: ['x'] } }, f, 'de-DE', 0), 'P');
  });
});

describe('grid and rulers', () => {
  it('the grid comes from the mask size, else from the furthest field', () => {
    const fields = [
      field({ field_position_text_line: 3, field_position_text_char: 45, field_text_length: 10 }),
      field({ field_position_text_line: 18, field_position_text_char: 2, field_text_length: 0 }),
      field({ field_position_text_line: null, field_position_text_char: 90 }),
    ];
    assert.deepEqual(gridOf({ chars: 50, lines: 16, mask: { mask_fields: fields } }),
      { cols: 50, lines: 16, rulerLines: 18, width: 54, height: 18 });
    assert.deepEqual(gridOf({ chars: 0, lines: 0, mask: { mask_fields: fields } }),
      { cols: 54, lines: 18, rulerLines: 18, width: 54, height: 18 });
    assert.deepEqual(gridOf({ chars: 0, lines: 0, mask: { mask_fields: [] } }),
      { cols: 1, lines: 1, rulerLines: 1, width: 1, height: 1 });
  });

  it('positions and lengths are cut to whole cells, a length below 1 counts as 1', () => {
    assert.deepEqual(placeOf(field({ field_position_text_line: 2.7, field_position_text_char: 0.4, field_text_length: 2.9 })), { line: 2, char: 0, length: 2 });
    for (const len of [0, -3, null, undefined]) {
      assert.equal(placeOf(field({ field_text_length: len })).length, 1, String(len));
    }
    assert.equal(placeOf(field({ field_position_text_char: null })), null);
    assert.equal(placeOf({ field_position_text_line: 1 }), null);
  });

  it('the column ruler shows the tens digit over every tenth column', () => {
    assert.equal(columnRuler(9), '         ');
    assert.equal(columnRuler(21), '         1         2 ');
    const r = columnRuler(100);
    assert.equal(r.length, 100);
    assert.equal(r[9] + r[49] + r[89] + r[99], '1590');
  });

  it('keys are field ids, or "#" and the index', () => {
    assert.equal(fieldKey(field({ field_id: 'I:9' }), 3), 'I:9');
    assert.equal(fieldKey(field({ field_id: null }), 3), '#3');
    assert.equal(fieldKey(field({ field_id: '' }), 0), '#0');
  });
});

describe('field kinds', () => {
  it('maps every field type to how the screen draws it', () => {
    const cases = {
      'OUTPUT.NUMERIC': 'number', 'OUTPUT.DATE': 'number', 'OUTPUT.TIME': 'number', 'OUTPUT.DATETIME': 'number',
      'OUTPUT.LABEL': 'label', 'OUTPUT.TEXT': 'label', 'GENERAL.TEXT': 'label',
      'OUTPUT.LIGHT': 'light', 'INPUT.BUTTON': 'button', 'GENERAL.BUTTON': 'button',
      'INPUT.STRING': 'entry', 'INPUT.NUMERIC': 'entry', 'INPUT.DATE': 'entry', 'INPUT.TIME': 'entry', 'INPUT.DATETIME': 'entry',
      'OUTPUT.BARCODE': 'text', '': 'text', undefined: 'text',
    };
    for (const [type, want] of Object.entries(cases)) assert.equal(kindOf(type === 'undefined' ? undefined : type), want, type);
  });

  it('lights read their value in upper case; anything else is off', () => {
    const cases = [['OK', 'ok', '+'], ['ok', 'ok', '+'], ['Warn', 'warn', '!'], ['ERROR', 'error', '×'], ['OFF', 'off', '·'], ['', 'off', '·'], ['blink', 'off', '·']];
    for (const [v, state, symbol] of cases) assert.deepEqual(lightOf(v), { state, symbol }, v);
  });

  it('entries check the pattern without its anchors', () => {
    assert.equal(entryPattern({ field_pattern: '^[0-9]{4,6}$' }), '[0-9]{4,6}');
    assert.equal(entryPattern({ field_pattern: '[A-Z]+' }), '[A-Z]+');
    assert.equal(entryPattern({ field_pattern: '^\\d+\\$' }), '\\d+\\$', 'an escaped dollar stays');
    assert.equal(entryPattern({}), '');
  });
});

describe('issues and checks', () => {
  it('bad issues stripe off-grid fields and flag overlapping or repeated ones', () => {
    const cases = [
      [[{ kind: 'bad', text: 'line 18 outside 1-16' }], { offGrid: true, flagged: false }],
      [[{ kind: 'bad', text: 'chars 45-54 outside 1-50' }], { offGrid: true, flagged: false }],
      [[{ kind: 'bad', text: 'overlaps I:1 at line 2 char 3' }], { offGrid: false, flagged: true }],
      [[{ kind: 'bad', text: 'field_id I:1 already used by mask_fields/0' }], { offGrid: false, flagged: true }],
      [[{ kind: 'bad', text: 'no field_id, so no value can be bound to it' }], { offGrid: false, flagged: false }],
      [[{ kind: 'warn', text: 'line of a warning' }], { offGrid: false, flagged: false }],
    ];
    for (const [issues, want] of cases) assert.deepEqual(marksOf(issues), want, issues[0].text);
  });

  it('the tooltip lists id and sign, type, place, flags and the issues', () => {
    const f = field({ field_id: 'I:1125', field_sign: 'BUTTON.START', field_type: 'INPUT.BUTTON', field_position_text_line: 15, field_position_text_char: 34, field_text_length: 12, field_mandatory: true });
    assert.equal(fieldTooltip(f, 27, [{ kind: 'warn', text: 'same field_sign and field_type as I:1122' }]),
      'I:1125  BUTTON.START\nINPUT.BUTTON\nline 15, char 34, length 12\nmandatory true, nohide false\n\n⚠ same field_sign and field_type as I:1122');
    assert.equal(fieldTooltip(field({ field_id: null }), 4, []), '#4  CP.TITLE\nOUTPUT.TEXT\nline 1, char 1, length 10\nmandatory false, nohide false');
  });

  it('a row gets a tag per issue, a warning for a value that does not fit, else ok', () => {
    const f = field({ field_text_length: 5 });
    assert.deepEqual(fieldChecks(f, 'abcde', []), [{ kind: 'ok', text: 'ok' }]);
    assert.deepEqual(fieldChecks(f, 'abcdefg', []), [{ kind: 'warn', text: 'value 7 > 5: cut' }]);
    assert.deepEqual(fieldChecks({ ...f, field_nohide: true }, 'Énergie', []), [{ kind: 'warn', text: 'value 7 > 5: overflows' }]);
    assert.deepEqual(fieldChecks(field({ field_type: 'OUTPUT.LIGHT', field_text_length: 1 }), 'ERROR', []), [{ kind: 'ok', text: 'ok' }]);
    assert.deepEqual(fieldChecks(f, 'x', [{ kind: 'bad', text: 'line 18 outside 1-16' }, { kind: 'warn', text: 'same field_sign and field_type as I:2' }]),
      [{ kind: 'bad', text: 'line 18 outside 1-16' }, { kind: 'warn', text: 'same field_sign and field_type as I:2' }]);
  });
});

describe('display input', () => {
  const entry = { mask_id: 'I:1100', mask: { mask_sign: 'MASK.CHARGEPOINT', mask_id: 'I:1100' } };
  const pin = field({ field_sign: 'CP.PIN', field_type: 'INPUT.NUMERIC', field_id: 'I:1130', field_pattern: '^[0-9]{4,6}$' });

  it('stands for the record the unit would send; the pseudo-region is null', () => {
    assert.deepEqual(displayInput(entry, pin, '4711', 'de-DE'), {
      display: {
        display_mask_sign: 'MASK.CHARGEPOINT',
        display_mask_id: 'I:1100',
        display_region_input: 'de-DE',
        display_fields: [{ field_sign: 'CP.PIN', field_type: 'INPUT.NUMERIC', field_id: 'I:1130', field_value: ['4711'] }],
      },
    });
    const rec = displayInput(entry, field({ field_id: null, field_type: 'INPUT.BUTTON' }), 'TRUE', NO_REGION);
    assert.equal(rec.display.display_region_input, null);
    assert.equal(rec.display.display_fields[0].field_id, null);
  });

  it('the preview warns first when the entry failed its pattern', () => {
    const ok = inputPreview(entry, pin, '4711', 'de-DE', false);
    assert.ok(ok.startsWith('This node does not send display_input; pressing it would send record = {\n  "display": {'), ok);
    const bad = inputPreview(entry, pin, '12', 'de-DE', true);
    const [first, second] = bad.split('\n');
    assert.equal(first, '⚠ the value does not match field_pattern [0-9]{4,6}');
    assert.equal(second, 'This node does not send display_input; pressing it would send record = {');
    assert.deepEqual(JSON.parse(bad.slice(bad.indexOf('record = ') + 9)).display.display_fields[0].field_value, ['12']);
  });
});

describe('texts', () => {
  const now = new Date(2024, 0, 15, 18, 0, 0);
  const today = new Date(2024, 0, 15, 9, 5, 7).toISOString();

  it('a library line shows the size, the time, bad issues and values', () => {
    assert.equal(summaryLine({ chars: 50, lines: 16, updated: today, bad: 0, has_values: true }, now), '50×16 · received 09:05:07 · values');
    assert.equal(summaryLine({ chars: 0, lines: 8, updated: today, bad: 1, has_values: false }, now), '?×8 · received 09:05:07 · 1 issue');
    assert.equal(summaryLine({ chars: 40, lines: 0, updated: new Date(2024, 0, 14, 23, 59, 59).toISOString(), bad: 3 }, now), '40×? · received 2024-01-14 23:59:59 · 3 issues');
  });

  it('meta and status lines', () => {
    assert.equal(metaLine({ mask_id: 'I:1100', chars: 50, lines: 16, from: 'r-2' }), 'I:1100 · 50 chars × 16 lines · received in frame r-2');
    assert.deepEqual(statusOf({ values_from: 'received:r-4', values_at: today }, now), { text: 'Values from display_output frame r-4 at 09:05:07.', dim: false });
    assert.deepEqual(statusOf({ values_from: 'received:r-4' }, now), { text: 'Values from display_output frame r-4.', dim: false });
    assert.deepEqual(statusOf({ values: {} }, now), { text: 'Layout only — no display_output has sent values for this mask yet.', dim: true });
  });

  it('the state of an answer', () => {
    const cases = [
      [{ reply: { pending: true } }, 'answering…'],
      [{ reply: { frame_id: 's-1', status: 502, error: 'status 502' } }, 'answer not delivered: status 502'],
      [{ reply: { frame_id: 's-1', status: 202 } }, 'answered · 202 accepted'],
      [{ reply: { frame_id: 's-1' } }, 'answered · ? accepted'],
      [{ no_reply: 'auto-reply is off: answer it from the Inbox' }, 'auto-reply is off: answer it from the Inbox'],
      [{}, ''],
    ];
    for (const [o, want] of cases) assert.equal(answerOf(o), want, JSON.stringify(o));
  });

  it('the details of an outcome end with the frame ids', () => {
    assert.deepEqual(outcomeDetails({ frame_id: 'r-1', details: ['864FFF a', 'accepted with strict checks off: b'], reply: { frame_id: 's-2' }, replayed: true }),
      ['864FFF a', 'accepted with strict checks off: b', 'frame r-1 · answer s-2 · from the log']);
    assert.deepEqual(outcomeDetails({ frame_id: 'r-3' }), ['frame r-3']);
  });
});
