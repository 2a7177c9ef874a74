// MessagePack as the sidecar reads and writes it.
//
// Encoding is our own: the sidecar's records have fixed forms that a
// general encoder does not let a caller choose per value. JavaScript has
// one number type, so an encoder cannot tell 0.0 from 0 and writes both as
// an integer; but the one float field of the protocol (the sdpMLineIndex of
// a host's candidate) is read by the sidecar only in its 64-bit float form,
// and an integer there is read as 0. `Float64` marks a number to be written
// in that form whatever its value; `Uint16` marks the fixed 16-bit form the
// sidecar writes for its own candidates' index. Everything else takes the
// shortest form, as the sidecar writes it.
//
// Decoding is our own too: the first value counts and bytes after it are
// ignored, as the sidecar ignores them; map keys must be text; and a text
// must be valid UTF-8 (a general decoder replaces what is not, silently, so
// that a browser's malformed header would reach the host as some other
// text). Ext types, which the protocol never uses, are refused.

import { RecordError } from "./errors.js";

/** A number written as a MessagePack float 64 (`cb`), even when it is whole. */
export class Float64 {
  constructor(readonly value: number) {}
}

/** A number written as a MessagePack uint 16 (`cd`), whatever its size. */
export class Uint16 {
  constructor(readonly value: number) {
    if (!Number.isInteger(value) || value < 0 || value > 0xffff) {
      throw new RangeError(`${value} is no 16-bit unsigned integer`);
    }
  }
}

/**
 * A value the encoder takes: null (nil), booleans, numbers (whole ones as
 * integers, others as float 64), bigints, texts, bytes (bin), arrays, maps
 * and plain objects (maps; entries whose value is undefined are left out),
 * and the `Float64` and `Uint16` forms.
 */
export type Packable =
  | null
  | undefined
  | boolean
  | number
  | bigint
  | string
  | Uint8Array
  | Float64
  | Uint16
  | readonly Packable[]
  | ReadonlyMap<string, Packable>
  | { readonly [key: string]: Packable };

const utf8 = new TextEncoder();

class Writer {
  private buf = new Uint8Array(256);
  private view = new DataView(this.buf.buffer);
  private pos = 0;

  private room(n: number): void {
    if (this.pos + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.pos + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.pos));
    this.buf = next;
    this.view = new DataView(next.buffer);
  }

  u8(v: number): void {
    this.room(1);
    this.buf[this.pos++] = v;
  }

  u16(v: number): void {
    this.room(2);
    this.view.setUint16(this.pos, v);
    this.pos += 2;
  }

  u32(v: number): void {
    this.room(4);
    this.view.setUint32(this.pos, v);
    this.pos += 4;
  }

  bytes(b: Uint8Array): void {
    this.room(b.length);
    this.buf.set(b, this.pos);
    this.pos += b.length;
  }

  f64(v: number): void {
    this.room(9);
    this.buf[this.pos] = 0xcb;
    this.view.setFloat64(this.pos + 1, v);
    this.pos += 9;
  }

  big(tag: number, v: bigint): void {
    this.room(9);
    this.buf[this.pos] = tag;
    if (tag === 0xcf) this.view.setBigUint64(this.pos + 1, v);
    else this.view.setBigInt64(this.pos + 1, v);
    this.pos += 9;
  }

  done(): Uint8Array {
    return this.buf.slice(0, this.pos);
  }
}

// The header of a text, array or map: the fix form, else the 8-bit form
// (texts only), the 16-bit or the 32-bit one.
function writeLength(
  w: Writer,
  n: number,
  fix: number,
  fixMax: number,
  [tag8, tag16, tag32]: [number | null, number, number],
): void {
  if (n <= fixMax) {
    w.u8(fix | n);
  } else if (tag8 !== null && n <= 0xff) {
    w.u8(tag8);
    w.u8(n);
  } else if (n <= 0xffff) {
    w.u8(tag16);
    w.u16(n);
  } else {
    w.u8(tag32);
    w.u32(n);
  }
}

function writeInteger(w: Writer, v: number): void {
  if (v >= 0) {
    if (v <= 0x7f) w.u8(v);
    else if (v <= 0xff) (w.u8(0xcc), w.u8(v));
    else if (v <= 0xffff) (w.u8(0xcd), w.u16(v));
    else if (v <= 0xffffffff) (w.u8(0xce), w.u32(v));
    else w.big(0xcf, BigInt(v));
  } else if (v >= -32) {
    w.u8(v & 0xff);
  } else if (v >= -0x80) {
    w.u8(0xd0);
    w.u8(v & 0xff);
  } else if (v >= -0x8000) {
    w.u8(0xd1);
    w.u16(v & 0xffff);
  } else if (v >= -0x80000000) {
    w.u8(0xd2);
    w.u32(v >>> 0);
  } else {
    w.big(0xd3, BigInt(v));
  }
}

function writeValue(w: Writer, v: Packable, depth: number): void {
  if (depth > 64) throw new RangeError("MessagePack value nested deeper than 64 levels");
  if (v === null || v === undefined) {
    w.u8(0xc0);
  } else if (typeof v === "boolean") {
    w.u8(v ? 0xc3 : 0xc2);
  } else if (typeof v === "number") {
    if (Number.isSafeInteger(v)) writeInteger(w, v);
    else w.f64(v);
  } else if (typeof v === "bigint") {
    if (v >= 0n && v <= 0xffffffffn) writeInteger(w, Number(v));
    else if (v < 0n && v >= -0x80000000n) writeInteger(w, Number(v));
    else w.big(v >= 0n ? 0xcf : 0xd3, v);
  } else if (typeof v === "string") {
    const b = utf8.encode(v);
    writeLength(w, b.length, 0xa0, 31, [0xd9, 0xda, 0xdb]);
    w.bytes(b);
  } else if (v instanceof Float64) {
    w.f64(v.value);
  } else if (v instanceof Uint16) {
    w.u8(0xcd);
    w.u16(v.value);
  } else if (v instanceof Uint8Array) {
    if (v.length <= 0xff) (w.u8(0xc4), w.u8(v.length));
    else if (v.length <= 0xffff) (w.u8(0xc5), w.u16(v.length));
    else (w.u8(0xc6), w.u32(v.length));
    w.bytes(v);
  } else if (Array.isArray(v)) {
    const list = v as readonly Packable[];
    writeLength(w, list.length, 0x90, 15, [null, 0xdc, 0xdd]);
    for (const item of list) writeValue(w, item, depth + 1);
  } else {
    const entries: [string, Packable][] =
      v instanceof Map
        ? [...(v as ReadonlyMap<string, Packable>).entries()]
        : Object.entries(v as { [key: string]: Packable }).filter(([, x]) => x !== undefined);
    writeLength(w, entries.length, 0x80, 15, [null, 0xde, 0xdf]);
    for (const [key, item] of entries) {
      if (typeof key !== "string") throw new TypeError("MessagePack map keys must be text");
      writeValue(w, key, depth + 1);
      writeValue(w, item, depth + 1);
    }
  }
}

/** One value in the forms the sidecar writes (see Packable). */
export function pack(value: Packable): Uint8Array {
  const w = new Writer();
  writeValue(w, value, 0);
  return w.done();
}

/** A decoded value: texts, numbers, booleans, null, bytes, arrays and objects. */
export type Unpacked =
  | null
  | boolean
  | number
  | bigint
  | string
  | Uint8Array
  | Unpacked[]
  | { [key: string]: Unpacked };

/** Arrays and maps nest at most this deep, as in the sidecar's decoder. */
const MAX_DEPTH = 64;
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

class Reader {
  pos = 0;
  private readonly view: DataView;

  constructor(readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  need(n: number): number {
    if (this.pos + n > this.bytes.length) throw new RecordError("msgpack: unexpected end of payload");
    const at = this.pos;
    this.pos += n;
    return at;
  }

  u8(): number {
    return this.bytes[this.need(1)]!;
  }

  u16(): number {
    return this.view.getUint16(this.need(2));
  }

  u32(): number {
    return this.view.getUint32(this.need(4));
  }

  int(size: 1 | 2 | 4 | 8, signed: boolean): number | bigint {
    const at = this.need(size);
    switch (size) {
      case 1:
        return signed ? this.view.getInt8(at) : this.view.getUint8(at);
      case 2:
        return signed ? this.view.getInt16(at) : this.view.getUint16(at);
      case 4:
        return signed ? this.view.getInt32(at) : this.view.getUint32(at);
      case 8: {
        const v = signed ? this.view.getBigInt64(at) : this.view.getBigUint64(at);
        return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
      }
    }
  }

  float(size: 4 | 8): number {
    const at = this.need(size);
    return size === 4 ? this.view.getFloat32(at) : this.view.getFloat64(at);
  }

  raw(n: number): Uint8Array {
    const at = this.need(n);
    return this.bytes.subarray(at, at + n);
  }

  text(n: number): string {
    const bytes = this.raw(n);
    try {
      return strictUtf8.decode(bytes);
    } catch {
      throw new RecordError(`msgpack: a text of ${n} bytes is not valid UTF-8`);
    }
  }
}

function readArray(r: Reader, n: number, depth: number): Unpacked[] {
  const out: Unpacked[] = [];
  for (let i = 0; i < n; i++) out.push(readValue(r, depth + 1));
  return out;
}

function readMap(r: Reader, n: number, depth: number): { [key: string]: Unpacked } {
  const out: { [key: string]: Unpacked } = {};
  for (let i = 0; i < n; i++) {
    const key = readValue(r, depth + 1);
    if (typeof key !== "string") {
      throw new RecordError(`msgpack: map key of type ${typeof key === "object" ? "object" : typeof key} is not text`);
    }
    const value = readValue(r, depth + 1);
    // A key such as "__proto__" is an entry like any other, never the prototype.
    Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return out;
}

function readValue(r: Reader, depth: number): Unpacked {
  if (depth > MAX_DEPTH) throw new RecordError(`msgpack: values nested deeper than ${MAX_DEPTH} levels`);
  const b = r.u8();
  if (b <= 0x7f) return b;
  if (b >= 0xe0) return b - 0x100;
  if (b >= 0xa0 && b <= 0xbf) return r.text(b & 0x1f);
  if (b >= 0x90 && b <= 0x9f) return readArray(r, b & 0x0f, depth);
  if (b >= 0x80 && b <= 0x8f) return readMap(r, b & 0x0f, depth);
  switch (b) {
    case 0xc0:
      return null;
    case 0xc2:
      return false;
    case 0xc3:
      return true;
    case 0xc4:
      return r.raw(r.u8());
    case 0xc5:
      return r.raw(r.u16());
    case 0xc6:
      return r.raw(r.u32());
    case 0xca:
      return r.float(4);
    case 0xcb:
      return r.float(8);
    case 0xcc:
      return r.int(1, false);
    case 0xcd:
      return r.int(2, false);
    case 0xce:
      return r.int(4, false);
    case 0xcf:
      return r.int(8, false);
    case 0xd0:
      return r.int(1, true);
    case 0xd1:
      return r.int(2, true);
    case 0xd2:
      return r.int(4, true);
    case 0xd3:
      return r.int(8, true);
    case 0xd9:
      return r.text(r.u8());
    case 0xda:
      return r.text(r.u16());
    case 0xdb:
      return r.text(r.u32());
    case 0xdc:
      return readArray(r, r.u16(), depth);
    case 0xdd:
      return readArray(r, r.u32(), depth);
    case 0xde:
      return readMap(r, r.u16(), depth);
    case 0xdf:
      return readMap(r, r.u32(), depth);
  }
  if ((b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8)) {
    throw new RecordError(`msgpack: ext type 0x${b.toString(16)} is not used by the protocol`);
  }
  throw new RecordError(`msgpack: invalid type byte 0x${b.toString(16)}`);
}

/**
 * The first MessagePack value of a payload. Bytes after it are ignored, as
 * the sidecar ignores them. Failures are RecordError "msgpack: ...": an
 * empty or cut payload, a map key that is not text, a text that is not
 * valid UTF-8, an ext type, nesting deeper than 64 levels. Binary values
 * are views into the payload, not copies.
 */
export function unpack(payload: Uint8Array): Unpacked {
  if (payload.length === 0) throw new RecordError("msgpack: empty payload");
  return readValue(new Reader(payload), 0);
}
