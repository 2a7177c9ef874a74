// What the sidecar sends, as typed events: one object per frame, with a
// `frame` member that names the frame type (as in the protocol reference)
// and the record's fields beside it.
//
//   switch (event.frame) {
//     case "WT_SESSION": ... event.remoteAddr ...
//     case "DATA": ... event.data ...
//   }

import { FrameError, ProtocolError, RecordError } from "./errors.js";
import { type Frame, FrameType, frameTypeName, parseData } from "./frames.js";
import {
  type AuthResult,
  type Decoded,
  type Flow,
  type Signal,
  type Status,
  type WtSession,
  type WtState,
  decodeRecord,
} from "./records.js";

export type SignalEvent = { frame: "SIGNAL_IN" } & Decoded<Signal>;
export type StatusEvent = { frame: "STATUS" } & Decoded<Status>;
export type FlowEvent = { frame: "FLOW" } & Decoded<Flow>;
export type WtStateEvent = { frame: "WT_STATE" } & Decoded<WtState>;
export type WtSessionEvent = { frame: "WT_SESSION" } & Decoded<WtSession>;
export type AuthResultEvent = { frame: "AUTH_RESULT" } & Decoded<AuthResult>;

/** One relayed message. `data` is a view into the bytes read, not a copy. */
export interface DataEvent {
  frame: "DATA";
  connectionId: string;
  data: Uint8Array;
}

/** A PONG that no ping() was waiting for. */
export interface PongEvent {
  frame: "PONG";
}

/** A frame of a type the sidecar never sends to a host. */
export interface UnknownFrameEvent {
  frame: "UNKNOWN";
  type: number;
  payload: Uint8Array;
}

/**
 * A frame whose payload does not decode: a record of the wrong shape, a
 * text that is not valid UTF-8, a DATA payload too short for its
 * identifier. The client reports it in place of the event the frame would
 * have made and goes on reading the next frame; `error` is the decoder's
 * text.
 */
export interface BadRecordEvent {
  frame: "BAD_RECORD";
  type: number;
  payload: Uint8Array;
  error: string;
}

export type Event =
  | SignalEvent
  | StatusEvent
  | FlowEvent
  | WtStateEvent
  | WtSessionEvent
  | AuthResultEvent
  | DataEvent
  | PongEvent
  | UnknownFrameEvent
  | BadRecordEvent;

export type EventFrame = Event["frame"];

/** The event a frame from the sidecar makes; ProtocolError when it is malformed. */
export function decodeEvent(frame: Frame): Event {
  try {
    switch (frame.type) {
      case FrameType.DATA:
        return { frame: "DATA", ...parseData(frame.payload) };
      case FrameType.PONG:
        return { frame: "PONG" };
      case FrameType.SIGNAL_IN:
        return { frame: "SIGNAL_IN", ...decodeRecord("SIGNAL_IN", frame.payload) };
      case FrameType.STATUS:
        return { frame: "STATUS", ...decodeRecord("STATUS", frame.payload) };
      case FrameType.FLOW:
        return { frame: "FLOW", ...decodeRecord("FLOW", frame.payload) };
      case FrameType.WT_STATE:
        return { frame: "WT_STATE", ...decodeRecord("WT_STATE", frame.payload) };
      case FrameType.WT_SESSION:
        return { frame: "WT_SESSION", ...decodeRecord("WT_SESSION", frame.payload) };
      case FrameType.AUTH_RESULT:
        return { frame: "AUTH_RESULT", ...decodeRecord("AUTH_RESULT", frame.payload) };
    }
  } catch (e) {
    if (e instanceof FrameError || e instanceof RecordError) {
      throw new ProtocolError(`${frameTypeName(frame.type)}: ${e.message}`);
    }
    throw e;
  }
  return { frame: "UNKNOWN", type: frame.type, payload: frame.payload };
}

/** The connection identifier an event is about, if any. */
export function connectionOf(event: Event): string | undefined {
  return "connectionId" in event ? event.connectionId : undefined;
}
