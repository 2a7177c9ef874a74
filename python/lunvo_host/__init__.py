"""A host library for the lunvo sidecar: start the process, talk to it over
its control socket with typed records, and receive what it sends as typed
events. See docs/protocol.md in the sidecar's repository for the protocol."""

from .client import Client
from .connection import Connection, Peer, WebTransportSession
from .errors import (AuthFailed, ConnectionFailed, ForeignSocket, LunvoError, MessageSizeError,
                     ProtocolError, SidecarClosed, SidecarExited, SidecarUnreachable, TimeoutError,
                     WebTransportFailed)
from .events import BadRecord, Data, Event, Pong, UnknownFrame, decode_event
from .frames import (MAX_CONNECTION_ID, MAX_FRAME_LENGTH, MAX_MESSAGE, WT_MESSAGE_LIMIT, Frame,
                     FrameDecoder, FrameError, FrameType, encode_data, encode_frame, parse_data)
from .process import SidecarProcess, find_binary, start_sidecar
from .records import (Auth, AuthResult, Config, Connect, Disconnect, Flow, IceCandidate,
                      IceServer, Record, RecordError, SessionDescription, Signal, Status,
                      WtAdmit, WtSession, WtStart, WtState)
from .sizes import DEFAULT_MAX_MESSAGE_SIZE, MAX_RTC_MESSAGE, check_message, rtc_message_limit
from .sockets import default_socket_path
from .webtransport import hash_bytes, session_url

__all__ = [
    "Auth", "AuthFailed", "Connection", "DEFAULT_MAX_MESSAGE_SIZE", "AuthResult", "BadRecord", "Client", "Config", "Connect", "ConnectionFailed",
    "Data", "Disconnect", "Event", "Flow", "ForeignSocket", "Frame", "FrameDecoder", "FrameError", "FrameType",
    "IceCandidate", "IceServer", "LunvoError", "MAX_CONNECTION_ID", "MAX_FRAME_LENGTH",
    "MAX_MESSAGE", "MAX_RTC_MESSAGE", "MessageSizeError", "Peer", "Pong", "ProtocolError", "Record", "RecordError",
    "SessionDescription", "SidecarClosed", "SidecarExited", "SidecarProcess",
    "SidecarUnreachable", "Signal", "Status", "TimeoutError", "UnknownFrame",
    "WT_MESSAGE_LIMIT", "WebTransportFailed", "WebTransportSession", "WtAdmit", "WtSession", "WtStart", "WtState",
    "check_message", "decode_event", "default_socket_path", "encode_data", "encode_frame",
    "find_binary", "hash_bytes", "parse_data", "rtc_message_limit", "session_url", "start_sidecar",
]
