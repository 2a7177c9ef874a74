// Errors of the host library. Where the sidecar gave a reason, the error's
// message is the sidecar's own. Every class has a stable `code`, as Node's
// own errors do (`err.code === "ERR_LUNVO_AUTH_FAILED"`); the Python
// library's classes carry the same codes.

/** Base of every error of this library. */
export class LunvoError extends Error {
  override name = "LunvoError";
  readonly code: string = "ERR_LUNVO";
}

/**
 * AUTH_RESULT with success false: "first frame must be AUTH" (the sidecar
 * wants a token and none was given), "invalid AUTH payload" or "invalid
 * token".
 */
export class AuthFailed extends LunvoError {
  override name = "AuthFailed";
  override readonly code = "ERR_LUNVO_AUTH_FAILED";
}

/**
 * The control connection ended: the sidecar closed it, it broke, the
 * sidecar exited (the message says how, for a client of a SidecarProcess),
 * or this client was closed.
 */
export class SidecarClosed extends LunvoError {
  override name = "SidecarClosed";
  override readonly code = "ERR_LUNVO_SIDECAR_CLOSED";
}

/**
 * Nothing accepts connections on the socket path (the message names it);
 * `systemCode` is the system's reason ("ENOENT", "ECONNREFUSED", ...).
 */
export class SidecarUnreachable extends LunvoError {
  override name = "SidecarUnreachable";
  override readonly code = "ERR_LUNVO_SIDECAR_UNREACHABLE";
  constructor(
    message: string,
    readonly socketPath: string,
    readonly systemCode: string,
  ) {
    super(message);
  }
}

/**
 * The socket is another user's (its file, or its folder is open to other
 * users): nothing is sent to it, the token least of all. The message says
 * whose it is.
 */
export class ForeignSocket extends LunvoError {
  override name = "ForeignSocket";
  override readonly code = "ERR_LUNVO_FOREIGN_SOCKET";
  constructor(
    message: string,
    readonly socketPath: string,
  ) {
    super(message);
  }
}

/** The sidecar sent something that is not a valid frame or record. */
export class ProtocolError extends LunvoError {
  override name = "ProtocolError";
  override readonly code = "ERR_LUNVO_PROTOCOL";
}

/** Bytes that are not a valid frame or DATA payload (the sidecar's texts). */
export class FrameError extends LunvoError {
  override name = "FrameError";
  override readonly code = "ERR_LUNVO_FRAME";
}

/** A payload that does not decode as the record it should hold. */
export class RecordError extends LunvoError {
  override name = "RecordError";
  override readonly code = "ERR_LUNVO_RECORD";
}

/**
 * A STATUS "failed" or "closed" ended the connection a caller waited for;
 * the message is the STATUS error (or the status word when it has none).
 */
export class ConnectionFailed extends LunvoError {
  override name = "ConnectionFailed";
  override readonly code = "ERR_LUNVO_CONNECTION_FAILED";
  constructor(
    readonly connectionId: string,
    readonly status: string,
    readonly error: string,
  ) {
    super(error || status);
  }
}

/** WT_STATE with listening false in answer to WT_START; the sidecar's error. */
export class WebTransportFailed extends LunvoError {
  override name = "WebTransportFailed";
  override readonly code = "ERR_LUNVO_WEBTRANSPORT_FAILED";
}

/**
 * A message or record the sidecar would refuse, or a WebRTC peer could not
 * take, for its size; nothing was sent.
 */
export class MessageSizeError extends LunvoError {
  override name = "MessageSizeError";
  override readonly code = "ERR_LUNVO_MESSAGE_SIZE";
}

/**
 * The sidecar process could not be started, or ended while something
 * waited for it; the message carries the sidecar's own last words (its
 * error record or standard error).
 */
export class SidecarExited extends LunvoError {
  override name = "SidecarExited";
  override readonly code = "ERR_LUNVO_SIDECAR_EXITED";
  constructor(
    message: string,
    readonly exitCode: number | null,
    readonly signal: NodeJS.Signals | null,
  ) {
    super(message);
  }
}

/** A wait that did not end within its deadline; the message says what to do, where there is something. */
export class TimeoutError extends LunvoError {
  override name = "TimeoutError";
  override readonly code = "ERR_LUNVO_TIMEOUT";
}
