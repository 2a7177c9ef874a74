"""How large a message may be, checked before it is sent.

The sidecar drops a DATA it cannot send and only logs why, so a host that
sent one would never learn that the message was lost. The library refuses
such a message itself (MessageSizeError) and sends nothing:

- a WebTransport session's messages: 1 byte to 1 MiB;
- a WebRTC peer connection's: at most the smaller of what the remote end
  announces in its description (`a=max-message-size`, RFC 8841 §6: absent
  means 65,536 bytes, 0 means no limit of its own) and this build's
  262,144 bytes (the WebRTC stack's SCTP send buffer, which caps every
  message whatever the peer announces). The remote description is the
  offer or answer the host passes on in SIGNAL_OUT, so the client reads the
  limit on the way. Until it has seen one, it applies this build's 262,144
  bytes, which holds for every peer; a DATA sent before the data channel
  is open is refused by the sidecar in any case.
"""

from __future__ import annotations

import re

from .errors import MessageSizeError
from .frames import WT_MESSAGE_LIMIT

# This build's largest WebRTC message.
MAX_RTC_MESSAGE = 256 * 1024
# RFC 8841 §6: the size an endpoint that announces none can take.
DEFAULT_MAX_MESSAGE_SIZE = 65536

_ATTRIBUTE = re.compile(r"^a=max-message-size:\s*(\d+)\s*$", re.MULTILINE)


def rtc_message_limit(sdp: str | None) -> int:
    """The largest message a WebRTC connection can send to the end whose
    description this is (None: not known yet, this build's limit)."""
    if sdp is None:
        return MAX_RTC_MESSAGE
    m = _ATTRIBUTE.search(sdp.replace("\r\n", "\n"))
    announced = int(m.group(1)) if m else DEFAULT_MAX_MESSAGE_SIZE
    return MAX_RTC_MESSAGE if announced == 0 else min(announced, MAX_RTC_MESSAGE)


def check_message(connection_id: str, data: bytes, limit: int | None = None) -> None:
    """Raises MessageSizeError for a message that would be lost for its
    size. `limit`: a WebRTC connection's, from its remote description
    (rtc_message_limit); None where it is not known."""
    n = len(data)
    if connection_id.startswith("wt:"):
        if n == 0 or n > WT_MESSAGE_LIMIT:
            raise MessageSizeError(f"frame of {n} bytes for {connection_id} "
                                   f"(limit {WT_MESSAGE_LIMIT})")
    elif limit is not None:
        if n > limit:
            raise MessageSizeError(
                f"message of {n} bytes for {connection_id} exceeds its limit of {limit} bytes "
                f"(the smaller of the remote description's a=max-message-size and this "
                f"build's {MAX_RTC_MESSAGE})")
    elif n > MAX_RTC_MESSAGE:
        raise MessageSizeError(f"message of {n} bytes for {connection_id} exceeds this build's "
                               f"limit of {MAX_RTC_MESSAGE} bytes for a WebRTC message")
