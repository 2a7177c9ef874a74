"""Exceptions of the host library. Where the sidecar gave a reason, the
exception's text is the sidecar's own."""

from __future__ import annotations


class LunvoError(Exception):
    """Base of every error of this library."""


class AuthFailed(LunvoError):
    """AUTH_RESULT with success false: "first frame must be AUTH" (the
    sidecar wants a token and none was given), "invalid AUTH payload" or
    "invalid token"."""


class SidecarClosed(LunvoError):
    """The control connection ended (the sidecar closed it, or it broke)."""


class SidecarUnreachable(LunvoError, ConnectionError):
    """Nothing accepts connections on the socket path; the text names it."""

    def __init__(self, message: str, socket_path: str) -> None:
        super().__init__(message)
        self.socket_path = socket_path


class ProtocolError(LunvoError):
    """The sidecar sent something that is not a valid frame or record."""


class ConnectionFailed(LunvoError):
    """A STATUS "failed" or "closed" ended the connection a caller waited
    for; the text is the STATUS error (or the status word when it has none)."""

    def __init__(self, connection_id: str, status: str, error: str) -> None:
        super().__init__(error or status)
        self.connection_id = connection_id
        self.status = status
        self.error = error


class WebTransportFailed(LunvoError):
    """WT_STATE with listening false in answer to WT_START."""


class MessageSizeError(LunvoError, ValueError):
    """A message the sidecar would refuse for its size (the sidecar's text)."""
