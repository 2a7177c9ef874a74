"""What the sidecar sends, as typed events: the records of records.py for
SIGNAL_IN, STATUS, FLOW, WT_STATE, WT_SESSION and AUTH_RESULT, plus the
frames that carry no record, and BadRecord for a frame whose payload does
not decode."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union, cast

from .errors import ProtocolError
from .frames import Frame, FrameError, FrameType, parse_data
from .records import (RECORD_TYPES, AuthResult, RecordError, Signal, Status, Flow, WtSession,
                      WtState)


@dataclass
class Data:
    """One relayed message (DATA)."""

    connection_id: str
    data: bytes


@dataclass
class Pong:
    """A PONG that no ping() was waiting for."""


@dataclass
class UnknownFrame:
    """A frame of a type the sidecar never sends to a host."""

    type: int
    payload: bytes


@dataclass
class BadRecord:
    """A frame whose payload does not decode: a record of the wrong shape,
    a text that is not valid UTF-8, a DATA payload too short for its
    identifier. The client reports it in place of the event the frame
    would have made and goes on reading the next frame; `error` is the
    decoder's text."""

    type: int
    payload: bytes
    error: str


Event = Union[Signal, Status, Flow, WtState, WtSession, AuthResult, Data, Pong, UnknownFrame,
              BadRecord]

# The frames a sidecar sends to its host.
_FROM_SIDECAR = {FrameType.SIGNAL_IN, FrameType.STATUS, FrameType.FLOW, FrameType.WT_STATE,
                 FrameType.WT_SESSION, FrameType.AUTH_RESULT}


def decode_event(frame: Frame) -> Event:
    try:
        if frame.type == FrameType.DATA:
            return Data(*parse_data(frame.payload))
        if frame.type == FrameType.PONG:
            return Pong()
        if frame.type in _FROM_SIDECAR:
            # Each of these frames carries one of the records of Event.
            return cast(Event, RECORD_TYPES[FrameType(frame.type)].decode(frame.payload))
    except (FrameError, RecordError) as e:
        raise ProtocolError(f"{frame.name}: {e}") from None
    return UnknownFrame(frame.type, frame.payload)


def connection_of(event: Event) -> str | None:
    """The connection identifier an event is about, if any."""
    return getattr(event, "connection_id", None)
