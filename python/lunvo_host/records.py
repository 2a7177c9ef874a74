"""The MessagePack records of the control socket, one dataclass each.

Every payload except DATA, PING and PONG is one MessagePack map keyed by
lowerCamel names, in the order the fields are declared here. Fields marked
`omit` have no entry when they are empty (empty text, false, 0, empty
list). Decoding follows the sidecar's own rules: a map fills the fields
whose keys match (unknown keys are skipped, missing ones keep the zero
value), nil gives every field its zero value, and an array fills the fields
in order when it holds exactly as many elements as there are fields (or
none).
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, ClassVar, Iterable, TypeVar

import msgpack

from .errors import LunvoError
from .frames import FrameType


class RecordError(LunvoError, ValueError):
    """A payload that does not decode as the record it should hold."""

    code = "ERR_LUNVO_RECORD"


def pack(value: Any) -> bytes:
    """MessagePack in the shortest forms, texts as str and bytes as bin."""
    packed: bytes = msgpack.packb(value, use_bin_type=True)
    return packed


def unpack(payload: bytes, exact: bool = False) -> Any:
    """The first MessagePack value of a payload. Bytes after it are ignored,
    as the sidecar ignores them, unless `exact` asks for none."""
    if not payload:
        raise RecordError("msgpack: empty payload")
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(payload)
    try:
        value = unpacker.unpack()
    except msgpack.OutOfData:
        raise RecordError("msgpack: unexpected end of payload") from None
    except (ValueError, msgpack.UnpackException) as e:
        raise RecordError(f"msgpack: {e}") from None
    if exact and unpacker.tell() != len(payload):
        raise RecordError(f"msgpack: {len(payload) - unpacker.tell()} bytes after the value")
    return value


# A field's kind: str, bool, int, object (any value), or a one-element list
# [str] / [SomeRecord] for a list of those.
def wire(key: str, kind: Any, omit: bool = False) -> Any:
    meta = {"key": key, "kind": kind, "omit": omit}
    if isinstance(kind, list):
        return field(default_factory=list, metadata=meta)
    zero = {str: "", bool: False, int: 0, object: None}[kind]
    return field(default=zero, metadata=meta)


R = TypeVar("R", bound="Record")


def _empty(value: Any) -> bool:
    return value in ("", False, 0, None) or (isinstance(value, list) and not value)


def _to_wire(kind: Any, value: Any) -> Any:
    if isinstance(kind, list) and dataclasses.is_dataclass(kind[0]):
        return [v.to_wire() for v in value]
    if isinstance(kind, list):
        return list(value)
    return value


def _from_wire(kind: Any, value: Any, key: str) -> Any:
    if isinstance(kind, list):
        if value is None:
            return []
        if not isinstance(value, (list, tuple)):
            raise RecordError(f"msgpack: field {key!r}: {type(value).__name__} is no list")
        return [_from_wire(kind[0], v, key) for v in value]
    if isinstance(kind, type) and issubclass(kind, Record):
        return kind.from_wire(value)
    if kind is object:
        return value
    if value is None:
        return {str: "", bool: False, int: 0}[kind]
    if kind is str and isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError as e:
            raise RecordError(f"msgpack: field {key!r}: {e}") from None
    # bool is an int in Python; keep the two apart as MessagePack does.
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise RecordError(f"msgpack: field {key!r}: {type(value).__name__} is no {kind.__name__}")
    return value


@dataclass
class Record:
    """Base of every record: encoding, decoding and the field table."""

    FRAME: ClassVar[tuple[FrameType, ...]] = ()

    def to_wire(self) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.metadata["omit"] and _empty(value):
                continue
            out[f.metadata["key"]] = _to_wire(f.metadata["kind"], value)
        return out

    def encode(self) -> bytes:
        return pack(self.to_wire())

    @classmethod
    def from_wire(cls: type[R], value: Any) -> R:
        fields = dataclasses.fields(cls)
        pairs: Iterable[tuple[dataclasses.Field[Any], Any]]
        if value is None:
            return cls()
        if isinstance(value, (list, tuple)):
            if not value:
                return cls()
            if len(value) != len(fields):
                raise RecordError(f"msgpack: array of {len(value)} elements for a record of "
                                  f"{len(fields)} fields")
            pairs = zip(fields, value)
        elif isinstance(value, dict):
            by_key = {f.metadata["key"]: f for f in fields}
            pairs = ((by_key[k], v) for k, v in value.items() if k in by_key)
        else:
            raise RecordError(f"msgpack: {type(value).__name__} is no record")
        return cls(**{f.name: _from_wire(f.metadata["kind"], v, f.metadata["key"])
                      for f, v in pairs})

    @classmethod
    def decode(cls: type[R], payload: bytes) -> R:
        return cls.from_wire(unpack(payload))


@dataclass
class IceServer(Record):
    urls: list[str] = wire("urls", [str])
    username: str = wire("username", str, omit=True)
    credential: str = wire("credential", str, omit=True)


@dataclass
class Connect(Record):
    FRAME = (FrameType.CONNECT,)
    connection_id: str = wire("connectionId", str)
    initiator: bool = wire("initiator", bool)
    ice_servers: list[IceServer] = wire("iceServers", [IceServer], omit=True)


@dataclass
class Disconnect(Record):
    FRAME = (FrameType.DISCONNECT,)
    connection_id: str = wire("connectionId", str)


@dataclass
class WtAdmit(Record):
    FRAME = (FrameType.WT_ADMIT,)
    connection_id: str = wire("connectionId", str)


@dataclass
class SessionDescription:
    """The "data" of an "offer" or "answer" signal."""

    type: str
    sdp: str

    def to_data(self) -> dict[str, Any]:
        return {"type": self.type, "sdp": self.sdp}


@dataclass
class IceCandidate:
    """The "data" of a "candidate" signal."""

    candidate: str
    sdp_mid: str = ""
    sdp_mline_index: int = 0

    def to_data(self) -> dict[str, Any]:
        # The sidecar takes the index only as a 64-bit float, the form in
        # which browsers' JSON carries it; an integer would read as 0.
        return {"candidate": self.candidate, "sdpMid": self.sdp_mid,
                "sdpMLineIndex": float(self.sdp_mline_index)}


def _text(data: dict[str, Any], key: str) -> str:
    v = data.get(key)
    return v if isinstance(v, str) else ""


@dataclass
class Signal(Record):
    """SIGNAL_OUT (host to sidecar) and SIGNAL_IN (sidecar to host)."""

    FRAME = (FrameType.SIGNAL_OUT, FrameType.SIGNAL_IN)
    connection_id: str = wire("connectionId", str)
    signal_type: str = wire("signalType", str)
    data: Any = wire("data", object)

    def description(self) -> SessionDescription | None:
        if self.signal_type not in ("offer", "answer") or not isinstance(self.data, dict):
            return None
        return SessionDescription(self.signal_type, _text(self.data, "sdp"))

    def ice_candidate(self) -> IceCandidate | None:
        if self.signal_type != "candidate" or not isinstance(self.data, dict):
            return None
        index = self.data.get("sdpMLineIndex")
        return IceCandidate(_text(self.data, "candidate"), _text(self.data, "sdpMid"),
                            int(index) if isinstance(index, (int, float)) else 0)


@dataclass
class Status(Record):
    FRAME = (FrameType.STATUS,)
    connection_id: str = wire("connectionId", str)
    status: str = wire("status", str)
    error: str = wire("error", str, omit=True)


@dataclass
class Config(Record):
    FRAME = (FrameType.CONFIG,)
    ice_servers: list[IceServer] = wire("iceServers", [IceServer])


@dataclass
class Flow(Record):
    FRAME = (FrameType.FLOW,)
    connection_id: str = wire("connectionId", str)
    paused: bool = wire("paused", bool)


@dataclass
class WtStart(Record):
    FRAME = (FrameType.WT_START,)
    port: int = wire("port", int)
    key_path: str = wire("keyPath", str)
    host: str = wire("host", str, omit=True)


@dataclass
class WtState(Record):
    FRAME = (FrameType.WT_STATE,)
    listening: bool = wire("listening", bool)
    port: int = wire("port", int, omit=True)
    hashes: list[str] = wire("hashes", [str], omit=True)
    error: str = wire("error", str, omit=True)


@dataclass
class WtSession(Record):
    FRAME = (FrameType.WT_SESSION,)
    connection_id: str = wire("connectionId", str)
    remote_addr: str = wire("remoteAddr", str)
    origin: str = wire("origin", str, omit=True)


@dataclass
class Auth(Record):
    FRAME = (FrameType.AUTH,)
    token: str = wire("token", str)


@dataclass
class AuthResult(Record):
    FRAME = (FrameType.AUTH_RESULT,)
    success: bool = wire("success", bool)
    error: str = wire("error", str, omit=True)


_ALL_RECORDS: tuple[type[Record], ...] = (Connect, Disconnect, WtAdmit, Signal, Status, Config,
                                          Flow, WtStart, WtState, WtSession, Auth, AuthResult)
RECORD_TYPES: dict[FrameType, type[Record]] = {t: cls for cls in _ALL_RECORDS for t in cls.FRAME}
