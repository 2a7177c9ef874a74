"""Exceptions of the host library. Where the sidecar gave a reason, the
exception's text is the sidecar's own.

Every class has a stable `code` (the same strings as the JavaScript
library's `err.code`), so that a program can tell errors apart without
reading their texts.
"""

from __future__ import annotations

import builtins
from typing import ClassVar


class LunvoError(Exception):
    """Base of every error of this library."""

    code: ClassVar[str] = "ERR_LUNVO"


class AuthFailed(LunvoError):
    """AUTH_RESULT with success false: "first frame must be AUTH" (the
    sidecar wants a token and none was given), "invalid AUTH payload" or
    "invalid token"."""

    code = "ERR_LUNVO_AUTH_FAILED"


class SidecarClosed(LunvoError):
    """The control connection ended (the sidecar closed it, it broke, the
    sidecar exited, or this client was closed)."""

    code = "ERR_LUNVO_SIDECAR_CLOSED"


class SidecarUnreachable(LunvoError, ConnectionError):
    """Nothing accepts connections on the socket path; the text names it."""

    code = "ERR_LUNVO_SIDECAR_UNREACHABLE"

    def __init__(self, message: str, socket_path: str) -> None:
        super().__init__(message)
        self.socket_path = socket_path


class ForeignSocket(LunvoError, PermissionError):
    """The socket is served by another user's process (or, where the
    system cannot tell who serves it, its file or folder is another
    user's): nothing is sent to it, the token least of all. The text says
    whose it is."""

    code = "ERR_LUNVO_FOREIGN_SOCKET"

    def __init__(self, message: str, socket_path: str) -> None:
        super().__init__(message)
        self.socket_path = socket_path


class ProtocolError(LunvoError):
    """The sidecar sent something that is not a valid frame or record."""

    code = "ERR_LUNVO_PROTOCOL"


class ConnectionFailed(LunvoError):
    """A STATUS "failed" or "closed" ended the connection a caller waited
    for; the text is the STATUS error (or the status word when it has none)."""

    code = "ERR_LUNVO_CONNECTION_FAILED"

    def __init__(self, connection_id: str, status: str, error: str) -> None:
        super().__init__(error or status)
        self.connection_id = connection_id
        self.status = status
        self.error = error


class WebTransportFailed(LunvoError):
    """WT_STATE with listening false in answer to WT_START."""

    code = "ERR_LUNVO_WEBTRANSPORT_FAILED"


class MessageSizeError(LunvoError, ValueError):
    """A message or record the sidecar would refuse, or a WebRTC peer
    could not take, for its size; nothing was sent."""

    code = "ERR_LUNVO_MESSAGE_SIZE"


class SidecarExited(LunvoError, RuntimeError):
    """The process could not be started or ended while something waited for
    it. The text says how it ended and gives the sidecar's own last words
    ("Failed to create listener: ..."); `log_tail` holds its last log lines."""

    code = "ERR_LUNVO_SIDECAR_EXITED"

    def __init__(self, message: str, returncode: int | None, log_tail: str = "") -> None:
        super().__init__(message)
        self.returncode = returncode
        self.log_tail = log_tail


class TimeoutError(LunvoError, builtins.TimeoutError):  # noqa: A001 (the builtin's subclass)
    """A wait that did not end within its deadline; the text says what was
    awaited and, where there is one, what to do about it. Also caught by
    `except TimeoutError` of the builtin."""

    code = "ERR_LUNVO_TIMEOUT"
