// The frame layer of the control socket.
//
// A frame is a 4-byte big-endian length L (1 + payload size), a type byte
// and L - 1 payload bytes. DATA payloads are a 16-bit big-endian identifier
// length, the identifier and the message bytes; every other payload is one
// MessagePack record (records.ts) or nothing.

import { FrameError } from "./errors.js";

export const FrameType = {
  CONNECT: 1,
  DISCONNECT: 2,
  SIGNAL_OUT: 3,
  SIGNAL_IN: 4,
  DATA: 5,
  STATUS: 6,
  PING: 7,
  PONG: 8,
  CONFIG: 9,
  AUTH: 10,
  AUTH_RESULT: 11,
  FLOW: 12,
  WT_START: 13,
  WT_STATE: 14,
  WT_SESSION: 15,
  WT_ADMIT: 16,
} as const;

export type FrameName = keyof typeof FrameType;
export type FrameTypeNumber = (typeof FrameType)[FrameName];

const NAMES = new Map<number, FrameName>(
  Object.entries(FrameType).map(([name, n]) => [n, name as FrameName]),
);

/** "CONNECT", "WT_ADMIT", ... or "0x11" for a number without a name. */
export function frameTypeName(type: number): string {
  return NAMES.get(type) ?? `0x${type.toString(16).padStart(2, "0")}`;
}

/** A connection identifier must fit the 16-bit length field of DATA. */
export const MAX_CONNECTION_ID = 65535;
/** The largest message a peer connection takes in one DATA frame. */
export const MAX_MESSAGE = 16 * 1024 * 1024;
/** The longest frame the sidecar reads (its length field): the largest DATA frame. */
export const MAX_FRAME_LENGTH = 1 + 2 + MAX_CONNECTION_ID + MAX_MESSAGE;
/** A WebTransport session's messages: 1 byte to 1 MiB each. */
export const WT_MESSAGE_LIMIT = 1024 * 1024;
/** The longest record payload the sidecar takes from a host; longer ones it skips. */
export const MAX_RECORD_PAYLOAD = 1024 * 1024;
/** The longest AUTH payload the sidecar takes. */
export const MAX_AUTH_PAYLOAD = 64 * 1024;

/**
 * The longest payload the sidecar takes in a frame of this type from a
 * host (for PING and the types it does not take it reads none at all).
 */
export function payloadLimit(type: number): number {
  if (type === FrameType.DATA) return MAX_FRAME_LENGTH - 1;
  if (type === FrameType.AUTH) return MAX_AUTH_PAYLOAD;
  return MAX_RECORD_PAYLOAD;
}

export interface Frame {
  type: number;
  payload: Uint8Array;
}

const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder();

/** Bytes of a message or identifier: text as UTF-8, bytes as they are. */
export function toBytes(data: Uint8Array | ArrayBuffer | string): Uint8Array {
  if (typeof data === "string") return utf8.encode(data);
  if (data instanceof Uint8Array) return data;
  return new Uint8Array(data);
}

export function encodeFrame(type: number, payload: Uint8Array = new Uint8Array(0)): Uint8Array {
  const out = new Uint8Array(5 + payload.length);
  new DataView(out.buffer).setUint32(0, payload.length + 1);
  out[4] = type;
  out.set(payload, 5);
  return out;
}

/**
 * The identifier's bytes; fails with the sidecar's text when it does not
 * fit the identifier length field of DATA.
 */
export function checkConnectionId(connectionId: string): Uint8Array {
  const id = utf8.encode(connectionId);
  if (id.length > MAX_CONNECTION_ID) {
    throw new FrameError(
      `connection id of ${id.length} bytes is longer than ${MAX_CONNECTION_ID} bytes`,
    );
  }
  return id;
}

/** A whole DATA frame, written with one copy of the message. */
export function encodeData(connectionId: string, data: Uint8Array | string): Uint8Array {
  const id = checkConnectionId(connectionId);
  const body = toBytes(data);
  const out = new Uint8Array(4 + 1 + 2 + id.length + body.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, 1 + 2 + id.length + body.length);
  out[4] = FrameType.DATA;
  view.setUint16(5, id.length);
  out.set(id, 7);
  out.set(body, 7 + id.length);
  return out;
}

export interface DataPayload {
  connectionId: string;
  /** A view into the payload, not a copy. */
  data: Uint8Array;
}

/** The identifier and the message of a DATA payload, with the sidecar's error texts. */
export function parseData(payload: Uint8Array): DataPayload {
  if (payload.length < 2) throw new FrameError("data frame too short");
  const n = (payload[0]! << 8) | payload[1]!;
  if (payload.length < n + 2) {
    throw new FrameError("data frame connectionId length exceeds payload");
  }
  return {
    connectionId: utf8Decoder.decode(payload.subarray(2, 2 + n)),
    data: payload.subarray(2 + n),
  };
}

export function checkFrameLength(length: number, maxLength: number = MAX_FRAME_LENGTH): void {
  if (length === 0) throw new FrameError("empty frame");
  if (length > maxLength) {
    throw new FrameError(`frame of ${length} bytes exceeds the limit of ${maxLength} bytes`);
  }
}

/** The one frame that `raw` holds exactly. */
export function splitFrame(raw: Uint8Array): Frame {
  if (raw.length < 5) throw new FrameError(`${raw.length} bytes are no frame`);
  const length = new DataView(raw.buffer, raw.byteOffset, 4).getUint32(0);
  if (length !== raw.length - 4) {
    throw new FrameError(`length field ${length} for ${raw.length - 4} bytes after it`);
  }
  return { type: raw[4]!, payload: raw.subarray(5) };
}

/**
 * Cuts a byte stream into frames: feed it chunks as they arrive and take
 * the frames that are complete. A frame that arrives in one chunk is a view
 * into that chunk; one spread over several chunks is copied once, when its
 * last byte has come, so a long frame costs no copy per chunk. It holds at
 * most one frame's bytes (the length is checked before they are kept).
 */
export class FrameDecoder {
  private chunks: Uint8Array[] = [];
  private held = 0;
  private need = -1; // the whole frame's size (4 + length) once the length is known

  constructor(private readonly maxLength: number = MAX_FRAME_LENGTH) {}

  /** Bytes held that do not make a whole frame yet. */
  get pending(): number {
    return this.held;
  }

  feed(chunk: Uint8Array): Frame[] {
    const out: Frame[] = [];
    let rest = chunk;
    while (rest.length > 0) {
      if (this.held === 0 && this.need < 0) {
        // Fast path: frames that lie whole in the chunk are views into it.
        if (rest.length < 4) {
          this.keep(rest);
          break;
        }
        const length = readLength(rest, 0);
        checkFrameLength(length, this.maxLength);
        if (rest.length >= 4 + length) {
          out.push({ type: rest[4]!, payload: rest.subarray(5, 4 + length) });
          rest = rest.subarray(4 + length);
          continue;
        }
        this.need = 4 + length;
        this.keep(rest);
        break;
      }
      if (this.need < 0) {
        // Fewer than 4 bytes held: complete the length field first.
        const take = Math.min(4 - this.held, rest.length);
        this.keep(rest.subarray(0, take));
        rest = rest.subarray(take);
        if (this.held < 4) break;
        const head = this.take(4);
        const length = readLength(head, 0);
        checkFrameLength(length, this.maxLength);
        this.need = 4 + length;
        this.keep(head);
        continue;
      }
      const take = Math.min(this.need - this.held, rest.length);
      this.keep(rest.subarray(0, take));
      rest = rest.subarray(take);
      if (this.held === this.need) {
        const whole = this.take(this.need);
        this.need = -1;
        out.push({ type: whole[4]!, payload: whole.subarray(5) });
      }
    }
    return out;
  }

  private keep(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.chunks.push(bytes);
    this.held += bytes.length;
  }

  // Every held byte, as one array (copied only when held in several chunks).
  private take(n: number): Uint8Array {
    let whole: Uint8Array;
    if (this.chunks.length === 1) {
      whole = this.chunks[0]!;
    } else {
      whole = new Uint8Array(n);
      let off = 0;
      for (const c of this.chunks) {
        whole.set(c, off);
        off += c.length;
      }
    }
    this.chunks = [];
    this.held = 0;
    return whole;
  }
}

function readLength(bytes: Uint8Array, at: number): number {
  return (
    ((bytes[at]! << 24) >>> 0) + (bytes[at + 1]! << 16) + (bytes[at + 2]! << 8) + bytes[at + 3]!
  );
}
