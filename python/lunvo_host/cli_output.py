"""What the command-line tool prints: lines, a progress line, frames."""

from __future__ import annotations

import base64
import json
import statistics
import time
from typing import Any, TextIO

from .events import Data, Event, UnknownFrame
from .frames import Frame, FrameType, parse_data
from .records import RECORD_TYPES, Record, unpack


class Progress:
    """One line on a terminal, rewritten in place, with bytes and rate; on
    anything but a terminal only the final line is written."""

    INTERVAL = 0.25

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.tty = stream.isatty()
        self.bytes = 0
        self.start = 0.0
        self._last = 0.0
        self._shown = False

    def add(self, n: int, label: str = "sent") -> None:
        now = time.monotonic()
        if not self.start:
            self.start = now
        self.bytes += n
        if self.tty and now - self._last >= self.INTERVAL:
            self._last = now
            self.stream.write("\r" + self.text(label) + "\x1b[K")
            self.stream.flush()
            self._shown = True

    def text(self, label: str = "sent") -> str:
        elapsed = max(time.monotonic() - self.start, 1e-9) if self.start else 0.0
        rate = self.bytes / elapsed if elapsed else 0.0
        return f"{label} {human_bytes(self.bytes)} in {elapsed:.1f} s, {human_bytes(rate)}/s"

    def clear(self) -> None:
        """Makes room for an ordinary line."""
        if self._shown:
            self.stream.write("\r\x1b[K")
            self._shown = False

    def finish(self, label: str = "sent") -> None:
        if self.start:
            self.clear()
            self.stream.write(self.text(label) + "\n")
            self.stream.flush()
            self.start = 0.0
            self.bytes = 0


class Printer:
    """Lines on standard output that do not tear a progress line."""

    def __init__(self, stream: TextIO, progress: Progress | None = None) -> None:
        self.stream = stream
        self.progress = progress

    def line(self, text: str) -> None:
        if self.progress is not None:
            self.progress.clear()
        self.stream.write(text + "\n")
        self.stream.flush()


def human_bytes(n: float) -> str:
    for unit in ("B", "KiB", "MiB"):
        if n < 1024:
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} GiB"


def ping_summary(rtts: list[float]) -> str:
    ms = [r * 1e3 for r in rtts]
    return (f"{len(ms)} pings: min {min(ms):.3f} ms, median {statistics.median(ms):.3f} ms, "
            f"mean {statistics.fmean(ms):.3f} ms, max {max(ms):.3f} ms")


def preview(data: bytes, limit: int = 48) -> str:
    """The start of a message: as text when it is UTF-8, else in hex."""
    head = data[:limit]
    more = "…" if len(data) > limit else ""
    try:
        return json.dumps(head.decode("utf-8")) + more
    except UnicodeDecodeError:
        return head.hex(" ") + more


def _payload_value(frame: Frame) -> Any:
    """The record of a frame as its MessagePack map, whatever its type."""
    if not frame.payload:
        return None
    try:
        return unpack(frame.payload)
    except ValueError:
        return None


def frame_line(frame: Frame, arrow: str) -> str:
    """One readable line: `← WT_STATE {"listening": true, ...}`."""
    if frame.type == FrameType.DATA:
        try:
            cid, data = parse_data(frame.payload)
        except ValueError as e:
            return f"{arrow} DATA ({e})"
        return f"{arrow} DATA {cid} {len(data)} bytes {preview(data)}"
    value = _payload_value(frame)
    if value is None and frame.payload:
        return f"{arrow} {frame.name} {frame.payload[:64].hex(' ')}"
    body = "" if value is None else " " + json.dumps(value, default=_json_default)
    return f"{arrow} {frame.name}{body}"


def frame_json(frame: Frame, direction: str) -> str:
    """One JSON object: {"dir", "type", "record"} or, for DATA,
    {"dir", "type", "connectionId", "size", "base64"}."""
    out: dict[str, Any] = {"time": round(time.time(), 6), "dir": direction, "type": frame.name}
    if frame.type == FrameType.DATA:
        try:
            cid, data = parse_data(frame.payload)
            out.update(connectionId=cid, size=len(data), base64=base64.b64encode(data).decode())
        except ValueError as e:
            out["error"] = str(e)
    elif frame.payload:
        value = _payload_value(frame)
        if value is None:
            out["hex"] = frame.payload.hex()
        else:
            out["record"] = value
    return json.dumps(out, default=_json_default)


def _json_default(value: Any) -> Any:
    if isinstance(value, bytes):
        return {"base64": base64.b64encode(value).decode()}
    raise TypeError(type(value).__name__)


def event_line(event: Event) -> str:
    """A line about an event for the log of wt-serve."""
    if isinstance(event, Data):
        return f"DATA {event.connection_id} {len(event.data)} bytes {preview(event.data)}"
    if isinstance(event, UnknownFrame):
        return f"frame 0x{event.type:02x} {event.payload[:32].hex(' ')}"
    if isinstance(event, Record):
        name = next(t.name for t, cls in RECORD_TYPES.items() if cls is type(event))
        return f"{name} {json.dumps(event.to_wire(), default=_json_default)}"
    return type(event).__name__.upper()
