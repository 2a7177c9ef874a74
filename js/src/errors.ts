// Errors of the host library. Where the sidecar gave a reason, the error's
// message is the sidecar's own text.

/** Base of every error of this library. */
export class LunvoError extends Error {
  override name = "LunvoError";
}

/**
 * AUTH_RESULT with success false: "first frame must be AUTH" (the sidecar
 * wants a token and none was given), "invalid AUTH payload" or "invalid
 * token".
 */
export class AuthFailed extends LunvoError {
  override name = "AuthFailed";
}

/** The control connection ended (the sidecar closed it, or it broke). */
export class SidecarClosed extends LunvoError {
  override name = "SidecarClosed";
}

/** Nothing accepts connections on the socket path (the message names it). */
export class SidecarUnreachable extends LunvoError {
  override name = "SidecarUnreachable";
  constructor(
    message: string,
    readonly socketPath: string,
    readonly code: string,
  ) {
    super(message);
  }
}

/** The sidecar sent something that is not a valid frame or record. */
export class ProtocolError extends LunvoError {
  override name = "ProtocolError";
}

/** Bytes that are not a valid frame or DATA payload (the sidecar's texts). */
export class FrameError extends LunvoError {
  override name = "FrameError";
}

/** A payload that does not decode as the record it should hold. */
export class RecordError extends LunvoError {
  override name = "RecordError";
}

/**
 * A STATUS "failed" or "closed" ended the connection a caller waited for;
 * the message is the STATUS error (or the status word when it has none).
 */
export class ConnectionFailed extends LunvoError {
  override name = "ConnectionFailed";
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
}

/** A message or record the sidecar would refuse for its size (the sidecar's text). */
export class MessageSizeError extends LunvoError {
  override name = "MessageSizeError";
}

/**
 * The sidecar process ended while something waited for it; the message
 * carries the sidecar's own last words (its error record or standard error).
 */
export class SidecarExited extends LunvoError {
  override name = "SidecarExited";
  constructor(
    message: string,
    readonly exitCode: number | null,
    readonly signal: NodeJS.Signals | null,
  ) {
    super(message);
  }
}

/** A wait that did not end within its deadline. */
export class TimeoutError extends LunvoError {
  override name = "TimeoutError";
}
