// A host library for the lunvo sidecar: start the process, talk to it over
// its control socket with typed records, and receive what it sends as typed
// events. See docs/protocol.md in the sidecar's repository for the protocol.

export { Client, type Callback, type ClientOptions, type SidecarLink } from "./client.js";
export { Connection, Peer, WebTransportSession, type ConnectionOwner, type PeerOptions, type PeerSignal } from "./connection.js";
export { type WaitOptions } from "./wait.js";
export { DEFAULT_MAX_MESSAGE_SIZE, MAX_RTC_MESSAGE, checkMessage, rtcMessageLimit } from "./sizes.js";
export {
  AuthFailed,
  ConnectionFailed,
  ForeignSocket,
  FrameError,
  LunvoError,
  MessageSizeError,
  ProtocolError,
  RecordError,
  SidecarClosed,
  SidecarExited,
  SidecarUnreachable,
  TimeoutError,
  WebTransportFailed,
} from "./errors.js";
export {
  connectionOf,
  decodeEvent,
  type AuthResultEvent,
  type BadRecordEvent,
  type DataEvent,
  type Event,
  type EventFrame,
  type FlowEvent,
  type PongEvent,
  type SignalEvent,
  type StatusEvent,
  type UnknownFrameEvent,
  type WtSessionEvent,
  type WtStateEvent,
} from "./events.js";
export {
  FrameDecoder,
  FrameType,
  MAX_AUTH_PAYLOAD,
  MAX_CONNECTION_ID,
  MAX_FRAME_LENGTH,
  MAX_MESSAGE,
  MAX_RECORD_PAYLOAD,
  WT_MESSAGE_LIMIT,
  checkFrameLength,
  encodeData,
  encodeFrame,
  frameTypeName,
  parseData,
  payloadLimit,
  splitFrame,
  type DataPayload,
  type Frame,
  type FrameName,
  type FrameTypeNumber,
} from "./frames.js";
export { Float64, Uint16, pack, unpack, type Packable, type Unpacked } from "./msgpack.js";
export {
  BINARY_VARIABLE,
  SidecarProcess,
  TOKEN_VARIABLE,
  findBinary,
  startSidecar,
  type LogRecord,
  type SidecarOptions,
} from "./process.js";
export {
  decodeRecord,
  encodeRecord,
  recordFrame,
  recordToWire,
  signalCandidate,
  signalDescription,
  signalFor,
  type Auth,
  type AuthResult,
  type Config,
  type Connect,
  type Decoded,
  type Disconnect,
  type Flow,
  type IceCandidateInit,
  type IceServer,
  type RecordFrame,
  type Records,
  type SessionDescriptionInit,
  type Signal,
  type Status,
  type StatusWord,
  type WtAdmit,
  type WtSession,
  type WtStart,
  type WtState,
} from "./records.js";
export { SOCKET_NAME, checkSocketFile, defaultSocketPath, privateSocketDir } from "./sockets.js";
export { SESSION_PATH, hashBytes, newTag, sessionUrl } from "./webtransport.js";
