// The library's frame and record codec against the protocol reference's
// examples and the sidecar's encoding and decoding rules.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { encode as generalEncode, decode as generalDecode } from '@msgpack/msgpack';

import {
  Float64,
  FrameDecoder,
  FrameError,
  FrameType,
  RecordError,
  Uint16,
  decodeEvent,
  decodeRecord,
  encodeData,
  encodeFrame,
  encodeRecord,
  frameTypeName,
  pack,
  parseData,
  recordFrame,
  recordToWire,
  signalCandidate,
  signalDescription,
  signalFor,
  splitFrame,
  unpack,
} from 'lunvo-host';

const DOC = new URL('../../docs/protocol.md', import.meta.url);
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => new Uint8Array(Buffer.from(text.replace(/\s+/g, ''), 'hex'));

// An example block: "```frame", "NAME {json}", hex lines, "```".
function docExamples() {
  const text = readFileSync(DOC, 'utf8');
  const out = [];
  for (const m of text.matchAll(/^```frame\n(\S+) ?(.*)\n((?:[0-9a-f ]+\n)+)```$/gm)) {
    out.push({
      line: text.slice(0, m.index).split('\n').length,
      name: m[1],
      readable: m[2] ? JSON.parse(m[2]) : null,
      frame: fromHex(m[3]),
    });
  }
  return out;
}

// The wire map with the fixed numeric forms as plain numbers, for comparing
// with the reference's readable JSON.
function plain(value) {
  if (value instanceof Float64 || value instanceof Uint16) return value.value;
  if (Array.isArray(value)) return value.map(plain);
  if (value !== null && typeof value === 'object' && !(value instanceof Uint8Array)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

const EXAMPLES = docExamples();

describe('the protocol reference examples', () => {
  test('there is an example of every frame type', () => {
    assert.deepEqual(new Set(EXAMPLES.map((e) => e.name)), new Set(Object.keys(FrameType)));
  });

  for (const ex of EXAMPLES) {
    test(`${ex.name} at docs/protocol.md line ${ex.line} decodes and encodes to the same bytes`, () => {
      const frame = splitFrame(ex.frame);
      assert.equal(frameTypeName(frame.type), ex.name);
      if (frame.type === FrameType.DATA) {
        const { connectionId, data } = parseData(frame.payload);
        assert.deepEqual({ connectionId, data: Buffer.from(data).toString() }, ex.readable);
        assert.equal(hex(encodeData(connectionId, data)), hex(ex.frame));
        return;
      }
      if (frame.type === FrameType.PING || frame.type === FrameType.PONG) {
        assert.equal(frame.payload.length, 0);
        assert.equal(ex.readable, null);
        assert.equal(hex(encodeFrame(frame.type)), hex(ex.frame));
        return;
      }
      const name = recordFrame(frame.type);
      const record = decodeRecord(name, frame.payload);
      const wire = recordToWire(name, record);
      assert.deepEqual(plain(wire), ex.readable);
      assert.deepEqual(Object.keys(wire), Object.keys(ex.readable), 'keys in table order');
      assert.equal(hex(encodeFrame(frame.type, encodeRecord(name, record))), hex(ex.frame));
      if (!['CONNECT', 'DISCONNECT', 'SIGNAL_OUT', 'CONFIG', 'AUTH', 'WT_START', 'WT_ADMIT'].includes(name)) {
        assert.deepEqual(decodeEvent(frame), { frame: name, ...record });
      }
    });
  }
});

describe('float fields', () => {
  // The host's candidate index is read only as a 64-bit float; a general
  // encoder writes a whole number as an integer, which the sidecar reads as 0.
  test('a general encoder writes 1.0 as an integer (why the library has its own)', () => {
    assert.equal(hex(generalEncode(1.0)), '01');
  });

  for (const index of [0, 1, 2, 0.5]) {
    test(`a candidate's sdpMLineIndex ${index} goes out as float 64 however it is given`, () => {
      const float = Buffer.alloc(8);
      float.writeDoubleBE(index);
      const want = 'ad' + hex(Buffer.from('sdpMLineIndex')) + 'cb' + hex(float);
      const viaHelper = encodeRecord('SIGNAL_OUT', { connectionId: 'c', ...signalFor({ candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: index }) });
      const viaRawData = encodeRecord('SIGNAL_OUT', {
        connectionId: 'c',
        signalType: 'candidate',
        data: { candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: index },
      });
      for (const payload of [viaHelper, viaRawData]) {
        assert.ok(hex(payload).endsWith(want), hex(payload));
        assert.equal(unpack(payload).data.sdpMLineIndex, index);
      }
    });
  }

  test('a browser candidate with null fields sends an empty mid and index 0.0', () => {
    const { data } = signalFor({ candidate: 'candidate:1', sdpMid: null, sdpMLineIndex: null });
    assert.ok(hex(pack(data)).endsWith('a0' + 'ad' + hex(Buffer.from('sdpMLineIndex')) + 'cb0000000000000000'));
  });

  test("the sidecar's own candidates keep their 16-bit form when encoded again", () => {
    const payload = encodeRecord('SIGNAL_IN', {
      connectionId: 'c', signalType: 'candidate', data: { candidate: 'x', sdpMid: '0', sdpMLineIndex: 1 },
    });
    assert.ok(hex(payload).endsWith('cd0001'));
  });
});

describe('MessagePack forms', () => {
  const cases = [
    [0, '00'], [127, '7f'], [128, 'cc80'], [255, 'ccff'], [256, 'cd0100'], [65536, 'ce00010000'],
    [2 ** 32, 'cf0000000100000000'], [-1, 'ff'], [-32, 'e0'], [-33, 'd0df'], [-129, 'd1ff7f'],
    [-32769, 'd2ffff7fff'], [1.5, 'cb3ff8000000000000'], [null, 'c0'], [true, 'c3'], [false, 'c2'],
    ['', 'a0'], ['x'.repeat(31), 'bf' + '78'.repeat(31)], ['x'.repeat(32), 'd920' + '78'.repeat(32)],
    ['x'.repeat(256), 'da0100' + '78'.repeat(256)], [new Uint8Array([1, 2]), 'c4020102'],
    [new Array(15).fill(0), '9f' + '00'.repeat(15)], [new Array(16).fill(0), 'dc0010' + '00'.repeat(16)],
    [{ a: 1, b: undefined }, '81a16101'], [new Float64(1), 'cb3ff0000000000000'], [new Uint16(0), 'cd0000'],
  ];
  for (const [value, want] of cases) {
    test(`${JSON.stringify(value)?.slice(0, 20) ?? String(value)} is ${want.slice(0, 12)}`, () => {
      const got = pack(value);
      assert.equal(hex(got), want);
      if (!(value instanceof Float64) && !(value instanceof Uint16) && !(value instanceof Object && 'b' in value)) {
        assert.deepEqual(unpack(got), value);
      }
    });
  }

  test('a map of 16 entries takes the 16-bit form', () => {
    const map = Object.fromEntries(Array.from({ length: 16 }, (_, i) => [`k${i}`, i]));
    assert.equal(hex(pack(map)).slice(0, 6), 'de0010');
    assert.deepEqual(unpack(pack(map)), map);
  });
});

describe('MessagePack decoding', () => {
  // The library decodes with its own reader; a general decoder is the
  // reference for every valid form, made here by a general encoder.
  const values = [
    0, 127, 128, 255, 256, 65535, 65536, 2 ** 32 - 1, 2 ** 32, 2 ** 53 - 1, -1, -32, -33, -128, -129,
    -32768, -32769, -(2 ** 31), -(2 ** 31) - 1, -(2 ** 53) + 1, 0.5, -1e300, null, true, false,
    '', 'ü€𝄞', 'x'.repeat(31), 'x'.repeat(32), 'x'.repeat(255), 'x'.repeat(256), 'x'.repeat(65536),
    new Uint8Array(0), new Uint8Array(300).fill(7), new Uint8Array(70000).fill(9),
    new Array(15).fill(1), new Array(16).fill('a'), new Array(70000).fill(0),
    { a: { b: [1, { c: null }] } }, Object.fromEntries(Array.from({ length: 70000 }, (_, i) => [`k${i}`, i])),
  ];
  for (const value of values) {
    test(`${JSON.stringify(value)?.slice(0, 30) ?? String(value)} reads as a general decoder reads it`, () => {
      const bytes = generalEncode(value);
      assert.deepEqual(unpack(bytes), generalDecode(bytes));
    });
  }

  const forms = [
    ['float 32', 'ca3fc00000', 1.5],
    ['uint 64 beyond 2^53', 'cf0020000000000001', 2n ** 53n + 1n],
    ['int 64 below -2^53', 'd3ffdfffffffffffff', -(2n ** 53n) - 1n],
    ['int 64 in range', 'd3ffffffffffffffff', -1],
    ['bin as a view', 'c403010203', new Uint8Array([1, 2, 3])],
    ['a key "__proto__" is an entry', '81a95f5f70726f746f5f5f01', { ['__proto__']: 1 }],
  ];
  for (const [what, bytes, want] of forms) {
    test(`decodes ${what}`, () => {
      const got = unpack(fromHex(bytes));
      if (what.startsWith('a key')) {
        assert.equal(Object.getPrototypeOf(got), Object.prototype);
        assert.deepEqual(Object.keys(got), ['__proto__']);
        assert.equal(Object.getOwnPropertyDescriptor(got, '__proto__').value, 1);
      } else {
        assert.deepEqual(got, want);
      }
    });
  }

  const refusals = [
    ['a text that is not UTF-8', 'a378fffe', /^msgpack: a text of 3 bytes is not valid UTF-8$/],
    ['an overlong UTF-8 form', 'a2c0af', /not valid UTF-8/],
    ['a lone surrogate in UTF-8', 'a3eda080', /not valid UTF-8/],
    ['a map key that is not text', '8101c3', /^msgpack: map key of type number is not text$/],
    ['an ext type', 'd40100', /^msgpack: ext type 0xd4 is not used by the protocol$/],
    ['the never-used byte', 'c1', /^msgpack: invalid type byte 0xc1$/],
    ['a cut text', 'a56162', /^msgpack: unexpected end of payload$/],
    ['a cut array of 2^32-1 elements', 'ddffffffff00', /^msgpack: unexpected end of payload$/],
    ['nesting 65 deep', '91'.repeat(65) + 'c0', /^msgpack: values nested deeper than 64 levels$/],
  ];
  for (const [what, bytes, error] of refusals) {
    test(`refuses ${what}`, () => {
      assert.throws(() => unpack(fromHex(bytes)), (e) => e instanceof RecordError && error.test(e.message));
    });
  }

  test('nesting 64 deep is read', () => {
    let want = null;
    for (let i = 0; i < 64; i++) want = [want];
    assert.deepEqual(unpack(fromHex('91'.repeat(64) + 'c0')), want);
  });

  test('a bin in a text field must be UTF-8 too', () => {
    assert.throws(() => decodeRecord('STATUS', pack({ connectionId: new Uint8Array([0x63, 0xff]) })),
      new RecordError('msgpack: field "connectionId": bin of 2 bytes is not valid UTF-8'));
  });
});

describe('records', () => {
  const omissions = [
    ['STATUS', { connectionId: 'c', status: 'closed', error: '' }, { connectionId: 'c', status: 'closed' }],
    ['WT_STATE', { listening: false, port: 0, hashes: [], error: 'boom' }, { listening: false, error: 'boom' }],
    ['CONNECT', { connectionId: 'c', initiator: false, iceServers: [{ urls: ['stun:x'], username: '' }] },
      { connectionId: 'c', initiator: false, iceServers: [{ urls: ['stun:x'] }] }],
    ['WT_START', { port: 0, keyPath: '' }, { port: 0, keyPath: '' }],
    ['FLOW', { connectionId: 'c', paused: false }, { connectionId: 'c', paused: false }],
    ['CONFIG', { iceServers: [] }, { iceServers: [] }],
  ];
  for (const [frame, record, wire] of omissions) {
    test(`${frame} ${JSON.stringify(record)} leaves out exactly the empty optional fields`, () => {
      assert.deepEqual(recordToWire(frame, record), wire);
      assert.deepEqual(Object.keys(recordToWire(frame, record)), Object.keys(wire));
    });
  }

  const decodings = [
    ['nil', null, { connectionId: '', initiator: false, iceServers: [] }],
    ['empty array', [], { connectionId: '', initiator: false, iceServers: [] }],
    ['array', ['c', true, []], { connectionId: 'c', initiator: true, iceServers: [] }],
    ['unknown key', { connectionId: 'c', extra: [1, { x: 2 }] }, { connectionId: 'c', initiator: false, iceServers: [] }],
    ['bin as text', { connectionId: new Uint8Array([0x63]) }, { connectionId: 'c', initiator: false, iceServers: [] }],
    ['nil fields', { connectionId: null, initiator: null }, { connectionId: '', initiator: false, iceServers: [] }],
  ];
  for (const [what, value, want] of decodings) {
    test(`decoding follows the sidecar's rules: ${what}`, () => {
      assert.deepEqual(decodeRecord('CONNECT', pack(value)), want);
    });
  }

  const refusals = [
    ['empty', new Uint8Array(0)],
    ['short array', pack(['c', true])],
    ['int for text', pack({ connectionId: 5 })],
    ['int for bool', pack({ initiator: 1 })],
    ['text', pack('text')],
    ['truncated', fromHex('82a1')],
    ['non-text key', fromHex('8101c3')],
  ];
  for (const [what, payload] of refusals) {
    test(`a payload that is no record fails: ${what}`, () => {
      assert.throws(() => decodeRecord('CONNECT', payload), RecordError);
    });
  }

  test('bytes after the first value are ignored, as the sidecar ignores them', () => {
    const payload = new Uint8Array([...pack({ connectionId: 'c' }), 0xc1, 0xff]);
    assert.equal(decodeRecord('DISCONNECT', payload).connectionId, 'c');
  });

  test('signal data helpers read what the sidecar sends', () => {
    const candidate = { connectionId: 'c', signalType: 'candidate', data: { candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: 1 } };
    assert.deepEqual(signalCandidate(candidate), { candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: 1 });
    assert.equal(signalDescription(candidate), null);
    assert.deepEqual(signalDescription({ connectionId: 'c', signalType: 'answer', data: { type: 'answer', sdp: 'v=0' } }),
      { type: 'answer', sdp: 'v=0' });
    assert.equal(signalDescription({ connectionId: 'c', signalType: 'offer', data: 'not a map' }), null);
  });
});

describe('frames', () => {
  const stream = new Uint8Array([
    ...encodeFrame(FrameType.PONG),
    ...encodeData('wt:x', new Uint8Array(300).fill(0x79)),
    ...encodeFrame(FrameType.STATUS, encodeRecord('STATUS', { connectionId: 'a', status: 'closed' })),
  ]);
  const names = (frames) => frames.map((f) => frameTypeName(f.type));

  test('the decoder cuts frames split anywhere, in two or three pieces', () => {
    for (let cut = 1; cut < stream.length; cut++) {
      for (const second of [cut, Math.min(cut + 3, stream.length), Math.min(cut + 301, stream.length)]) {
        const dec = new FrameDecoder();
        const frames = [stream.subarray(0, cut), stream.subarray(cut, second), stream.subarray(second)]
          .flatMap((piece) => dec.feed(piece));
        assert.deepEqual(names(frames), ['PONG', 'DATA', 'STATUS'], `cut at ${cut}, ${second}`);
        assert.deepEqual(decodeEvent(frames[1]), { frame: 'DATA', connectionId: 'wt:x', data: new Uint8Array(300).fill(0x79) });
        assert.equal(dec.pending, 0);
      }
    }
  });

  test('the decoder takes a stream fed byte by byte', () => {
    const dec = new FrameDecoder();
    const frames = [...stream].flatMap((b) => dec.feed(new Uint8Array([b])));
    assert.deepEqual(names(frames), ['PONG', 'DATA', 'STATUS']);
  });

  for (const [what, bytes, error] of [
    ['empty', '00000000', 'empty frame'],
    ['over the limit', '01010003', 'frame of 16842755 bytes exceeds the limit of 16842754 bytes'],
  ]) {
    test(`the decoder refuses what the sidecar refuses: ${what}`, () => {
      for (const split of [4, 2]) {
        const dec = new FrameDecoder();
        const b = fromHex(bytes);
        assert.throws(() => { dec.feed(b.subarray(0, split)); dec.feed(b.subarray(split)); }, { name: 'FrameError', message: error });
      }
    });
  }

  for (const [payload, error] of [['00', 'data frame too short'], ['000561 62', 'data frame connectionId length exceeds payload']]) {
    test(`a DATA payload error reads as the sidecar's: ${error}`, () => {
      assert.throws(() => parseData(fromHex(payload)), { name: 'FrameError', message: error });
    });
  }

  test('identifiers longer than the length field are refused', () => {
    encodeData('x'.repeat(65535), new Uint8Array(0));
    assert.throws(() => encodeData('x'.repeat(65536), new Uint8Array(0)),
      new FrameError('connection id of 65536 bytes is longer than 65535 bytes'));
  });
});
