// The MessagePack records of the control socket: one interface and one
// field table each.
//
// Every payload except DATA, PING and PONG is one MessagePack map keyed by
// lowerCamel names, in the order of the field tables below. Fields marked
// `omit` have no entry when they are empty (empty text, false, 0, empty
// list); in the interfaces they are the optional ones. Decoding follows the
// sidecar's own rules: a map fills the fields whose keys match (unknown
// keys are skipped, missing ones keep the zero value), nil gives every
// field its zero value, and an array fills the fields in order when it
// holds exactly as many elements as there are fields (or none). A decoded
// record has every field.

import { RecordError } from "./errors.js";
import { FrameType } from "./frames.js";
import { Float64, type Packable, Uint16, type Unpacked, pack, unpack } from "./msgpack.js";

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export interface Connect {
  connectionId: string;
  initiator: boolean;
  /** For this connection only; empty or absent: the session's list. */
  iceServers?: IceServer[];
}

export interface Disconnect {
  connectionId: string;
}

export interface WtAdmit {
  connectionId: string;
}

/** SIGNAL_OUT (host to sidecar) and SIGNAL_IN (sidecar to host). */
export interface Signal {
  connectionId: string;
  /** "offer", "answer" or "candidate". */
  signalType: string;
  /** A map: {type, sdp} or {candidate, sdpMid, sdpMLineIndex}. */
  data: Packable;
}

export type StatusWord = "connected" | "disconnected" | "failed" | "closed";

export interface Status {
  connectionId: string;
  status: StatusWord;
  error?: string;
}

export interface Config {
  iceServers: IceServer[];
}

export interface Flow {
  connectionId: string;
  paused: boolean;
}

export interface WtStart {
  /** UDP port, 0 for any. */
  port: number;
  /** Key file; empty for a key that lives in memory only. */
  keyPath: string;
  /** IP address to bind; empty for every address. */
  host?: string;
}

export interface WtState {
  listening: boolean;
  port?: number;
  /** Certificate hashes to pin: unpadded URL-safe base64 of SHA-256, current week first. */
  hashes?: string[];
  error?: string;
}

export interface WtSession {
  /** "wt:" + the page's tag. */
  connectionId: string;
  remoteAddr: string;
  origin?: string;
}

export interface Auth {
  token: string;
}

export interface AuthResult {
  success: boolean;
  error?: string;
}

/** The record each frame type carries, by frame name. */
export interface Records {
  CONNECT: Connect;
  DISCONNECT: Disconnect;
  SIGNAL_OUT: Signal;
  SIGNAL_IN: Signal;
  STATUS: Status;
  CONFIG: Config;
  AUTH: Auth;
  AUTH_RESULT: AuthResult;
  FLOW: Flow;
  WT_START: WtStart;
  WT_STATE: WtState;
  WT_SESSION: WtSession;
  WT_ADMIT: WtAdmit;
}

export type RecordFrame = keyof Records;

/** A decoded record: every field present, the empty ones with their zero value. */
export type Decoded<T> = { [K in keyof T]-?: Exclude<T[K], undefined> };

type Kind = "text" | "bool" | "int" | "any" | "texts" | "iceServers";

interface Field {
  key: string;
  kind: Kind;
  omit?: boolean;
}

const ID: Field = { key: "connectionId", kind: "text" };

const ICE_SERVER: Field[] = [
  { key: "urls", kind: "texts" },
  { key: "username", kind: "text", omit: true },
  { key: "credential", kind: "text", omit: true },
];

const SIGNAL: Field[] = [ID, { key: "signalType", kind: "text" }, { key: "data", kind: "any" }];

const TABLES: { [F in RecordFrame]: Field[] } = {
  CONNECT: [ID, { key: "initiator", kind: "bool" }, { key: "iceServers", kind: "iceServers", omit: true }],
  DISCONNECT: [ID],
  SIGNAL_OUT: SIGNAL,
  SIGNAL_IN: SIGNAL,
  STATUS: [ID, { key: "status", kind: "text" }, { key: "error", kind: "text", omit: true }],
  CONFIG: [{ key: "iceServers", kind: "iceServers" }],
  AUTH: [{ key: "token", kind: "text" }],
  AUTH_RESULT: [{ key: "success", kind: "bool" }, { key: "error", kind: "text", omit: true }],
  FLOW: [ID, { key: "paused", kind: "bool" }],
  WT_START: [{ key: "port", kind: "int" }, { key: "keyPath", kind: "text" }, { key: "host", kind: "text", omit: true }],
  WT_STATE: [
    { key: "listening", kind: "bool" },
    { key: "port", kind: "int", omit: true },
    { key: "hashes", kind: "texts", omit: true },
    { key: "error", kind: "text", omit: true },
  ],
  WT_SESSION: [ID, { key: "remoteAddr", kind: "text" }, { key: "origin", kind: "text", omit: true }],
  WT_ADMIT: [ID],
};

/** Whether a frame type carries a record, and which. */
export function recordFrame(type: number): RecordFrame | null {
  for (const name of Object.keys(TABLES) as RecordFrame[]) {
    if (FrameType[name] === type) return name;
  }
  return null;
}

function empty(v: unknown): boolean {
  return v === undefined || v === null || v === "" || v === false || v === 0 ||
    (Array.isArray(v) && v.length === 0);
}

function zero(kind: Kind): Unpacked {
  switch (kind) {
    case "text":
      return "";
    case "bool":
      return false;
    case "int":
      return 0;
    case "any":
      return null;
    case "texts":
    case "iceServers":
      return [];
  }
}

function wireValue(kind: Kind, v: unknown): Packable {
  if (v === undefined) return zero(kind) as Packable;
  if (kind === "iceServers") return (v as IceServer[]).map((s) => toWire(ICE_SERVER, s));
  return v as Packable;
}

function toWire(fields: Field[], record: object): { [key: string]: Packable } {
  const out: { [key: string]: Packable } = {};
  const values = record as { [key: string]: unknown };
  for (const f of fields) {
    const v = values[f.key];
    if (f.omit && empty(v)) continue;
    out[f.key] = wireValue(f.kind, v);
  }
  return out;
}

// The candidate index a host sends is read only as a 64-bit float; the
// sidecar writes its own as a 16-bit unsigned integer. Other data as it is.
function signalData(frame: "SIGNAL_OUT" | "SIGNAL_IN", signal: Signal): Packable {
  const data = signal.data;
  if (signal.signalType !== "candidate" || data === null || typeof data !== "object" ||
      Array.isArray(data) || data instanceof Uint8Array || data instanceof Map ||
      data instanceof Float64 || data instanceof Uint16) {
    return data;
  }
  const map = data as { [key: string]: Packable };
  const index = map["sdpMLineIndex"];
  if (typeof index !== "number") return data;
  return { ...map, sdpMLineIndex: frame === "SIGNAL_OUT" ? new Float64(index) : new Uint16(index) };
}

/**
 * The record as the map that goes on the wire: keys in table order, empty
 * optional fields left out.
 */
export function recordToWire<F extends RecordFrame>(frame: F, record: Records[F]): { [key: string]: Packable } {
  const wire = toWire(TABLES[frame], record);
  if (frame === "SIGNAL_OUT" || frame === "SIGNAL_IN") {
    wire["data"] = signalData(frame, record as Signal);
  }
  return wire;
}

/** The record's payload bytes, in the forms the sidecar reads and writes. */
export function encodeRecord<F extends RecordFrame>(frame: F, record: Records[F]): Uint8Array {
  return pack(recordToWire(frame, record));
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

function kindName(v: Unpacked): string {
  if (v === null) return "nil";
  if (Array.isArray(v)) return "array";
  if (v instanceof Uint8Array) return "bin";
  if (typeof v === "object") return "map";
  return typeof v;
}

function fromWire(kind: Kind, v: Unpacked, key: string): unknown {
  if (v === null) return zero(kind);
  const wrong = (): never => {
    throw new RecordError(`msgpack: field "${key}": ${kindName(v)} is no ${kind}`);
  };
  switch (kind) {
    case "any":
      return v;
    case "text":
      if (typeof v === "string") return v;
      if (v instanceof Uint8Array) {
        try {
          return utf8.decode(v);
        } catch {
          throw new RecordError(`msgpack: field "${key}": bin of ${v.length} bytes is not valid UTF-8`);
        }
      }
      return wrong();
    case "bool":
      return typeof v === "boolean" ? v : wrong();
    case "int":
      if (typeof v === "number" && Number.isInteger(v)) return v;
      if (typeof v === "bigint") return Number(v);
      return wrong();
    case "texts":
      if (!Array.isArray(v)) return wrong();
      return v.map((x) => fromWire("text", x, key));
    case "iceServers":
      if (!Array.isArray(v)) return wrong();
      return v.map((x) => fromFields(ICE_SERVER, x));
  }
}

function fromFields(fields: Field[], value: Unpacked): { [key: string]: unknown } {
  const out: { [key: string]: unknown } = {};
  for (const f of fields) out[f.key] = zero(f.kind);
  if (value === null) return out;
  if (Array.isArray(value)) {
    if (value.length === 0) return out;
    if (value.length !== fields.length) {
      throw new RecordError(
        `msgpack: array of ${value.length} elements for a record of ${fields.length} fields`,
      );
    }
    fields.forEach((f, i) => (out[f.key] = fromWire(f.kind, value[i]!, f.key)));
    return out;
  }
  if (typeof value !== "object" || value instanceof Uint8Array) {
    throw new RecordError(`msgpack: ${kindName(value)} is no record`);
  }
  for (const f of fields) {
    if (Object.prototype.hasOwnProperty.call(value, f.key)) {
      out[f.key] = fromWire(f.kind, value[f.key]!, f.key);
    }
  }
  return out;
}

/** The record a payload holds; RecordError with the decoder's text when it holds none. */
export function decodeRecord<F extends RecordFrame>(frame: F, payload: Uint8Array): Decoded<Records[F]> {
  return fromFields(TABLES[frame], unpack(payload)) as Decoded<Records[F]>;
}

// ---- signalling data

/** The data of an "offer" or "answer" signal (a browser's RTCSessionDescriptionInit fits). */
export interface SessionDescriptionInit {
  type: "offer" | "answer";
  sdp: string;
}

/** The data of a "candidate" signal (a browser's RTCIceCandidateInit fits). */
export interface IceCandidateInit {
  candidate: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
}

function text(data: Packable, key: string): string {
  if (data === null || typeof data !== "object" || Array.isArray(data)) return "";
  const v = (data as { [key: string]: Packable })[key];
  return typeof v === "string" ? v : "";
}

/** The offer or answer a SIGNAL_IN carries, or null. */
export function signalDescription(signal: Signal): SessionDescriptionInit | null {
  if (signal.signalType !== "offer" && signal.signalType !== "answer") return null;
  if (signal.data === null || typeof signal.data !== "object" || Array.isArray(signal.data)) return null;
  return { type: signal.signalType, sdp: text(signal.data, "sdp") };
}

/** The ICE candidate a SIGNAL_IN carries, or null. */
export function signalCandidate(signal: Signal): Required<IceCandidateInit> | null {
  if (signal.signalType !== "candidate") return null;
  const data = signal.data;
  if (data === null || typeof data !== "object" || Array.isArray(data)) return null;
  const index = (data as { [key: string]: Packable })["sdpMLineIndex"];
  return {
    candidate: text(data, "candidate"),
    sdpMid: text(data, "sdpMid"),
    sdpMLineIndex: typeof index === "number" ? index : 0,
  };
}

/**
 * The signal type and data of a SIGNAL_OUT for a remote end's description
 * or candidate. The candidate's index goes as a 64-bit float, the one form
 * in which the sidecar reads it.
 */
export function signalFor(init: SessionDescriptionInit | IceCandidateInit): { signalType: string; data: Packable } {
  if ("candidate" in init) {
    return {
      signalType: "candidate",
      data: {
        candidate: init.candidate,
        sdpMid: init.sdpMid ?? "",
        sdpMLineIndex: new Float64(init.sdpMLineIndex ?? 0),
      },
    };
  }
  return { signalType: init.type, data: { type: init.type, sdp: init.sdp } };
}


