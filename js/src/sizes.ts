// How large a message may be, checked before it is sent.
//
// The sidecar drops a DATA it cannot send and only logs why, so a host that
// sent one would never learn that the message was lost. The library refuses
// such a message itself (MessageSizeError) and sends nothing:
//
// - a WebTransport session's messages: 1 byte to 1 MiB;
// - a WebRTC peer connection's: at most the smaller of what the remote end
//   announces in its description (`a=max-message-size`, RFC 8841 §6: absent
//   means 65,536 bytes, 0 means no limit of its own) and this build's
//   262,144 bytes (the WebRTC stack's SCTP send buffer, which caps every
//   message whatever the peer announces). The remote description is the
//   offer or answer the host passes on in SIGNAL_OUT, so the client reads
//   the limit on the way. Until it has seen one, it applies this build's
//   262,144 bytes, which holds for every peer; a DATA sent before the data
//   channel is open is refused by the sidecar in any case.

import { MessageSizeError } from "./errors.js";
import { WT_MESSAGE_LIMIT } from "./frames.js";

/** This build's largest WebRTC message. */
export const MAX_RTC_MESSAGE = 256 * 1024;
/** RFC 8841 §6: the size an endpoint that announces none can take. */
export const DEFAULT_MAX_MESSAGE_SIZE = 65536;

const ATTRIBUTE = /^a=max-message-size:\s*(\d+)\s*$/m;

/**
 * The largest message a WebRTC connection can send to the end whose
 * description this is (undefined: not known yet, this build's limit).
 */
export function rtcMessageLimit(sdp?: string): number {
  if (sdp === undefined) return MAX_RTC_MESSAGE;
  const m = ATTRIBUTE.exec(sdp.replace(/\r\n/g, "\n"));
  const announced = m ? Number(m[1]) : DEFAULT_MAX_MESSAGE_SIZE;
  return announced === 0 ? MAX_RTC_MESSAGE : Math.min(announced, MAX_RTC_MESSAGE);
}

/**
 * Throws MessageSizeError for a message that would be lost for its size.
 * `limit`: a WebRTC connection's, from its remote description
 * (rtcMessageLimit); undefined where it is not known.
 */
export function checkMessage(connectionId: string, size: number, limit?: number): void {
  if (connectionId.startsWith("wt:")) {
    if (size === 0 || size > WT_MESSAGE_LIMIT) {
      throw new MessageSizeError(`frame of ${size} bytes for ${connectionId} (limit ${WT_MESSAGE_LIMIT})`);
    }
  } else if (limit !== undefined) {
    if (size > limit) {
      throw new MessageSizeError(
        `message of ${size} bytes for ${connectionId} exceeds its limit of ${limit} bytes ` +
          `(the smaller of the remote description's a=max-message-size and this build's ${MAX_RTC_MESSAGE})`,
      );
    }
  } else if (size > MAX_RTC_MESSAGE) {
    throw new MessageSizeError(
      `message of ${size} bytes for ${connectionId} exceeds this build's limit of ${MAX_RTC_MESSAGE} bytes for a WebRTC message`,
    );
  }
}
