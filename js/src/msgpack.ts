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
// Decoding uses @msgpack/msgpack, with the sidecar's rules on top: the
// first value counts and bytes after it are ignored, and map keys must be
// text.

import { DecodeError, decodeMulti } from "@msgpack/msgpack";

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

function textKey(key: unknown): string {
  if (typeof key !== "string") {
    throw new DecodeError(`map key of type ${typeof key} is not text`);
  }
  return key;
}

/**
 * The first MessagePack value of a payload. Bytes after it are ignored, as
 * the sidecar ignores them. Failures are RecordError "msgpack: ...".
 */
export function unpack(payload: Uint8Array): Unpacked {
  if (payload.length === 0) throw new RecordError("msgpack: empty payload");
  try {
    for (const value of decodeMulti(payload, { mapKeyConverter: textKey })) {
      return value as Unpacked;
    }
  } catch (e) {
    if (e instanceof RangeError) throw new RecordError("msgpack: unexpected end of payload");
    throw new RecordError(`msgpack: ${e instanceof Error ? e.message : String(e)}`);
  }
  throw new RecordError("msgpack: unexpected end of payload");
}
