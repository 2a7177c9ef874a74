"""lunvo-host watch: every frame from the sidecar as a line; lines on
standard input are sent as frames."""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import threading
from typing import Awaitable, Callable, Iterator

from .cli_output import Printer, frame_json, frame_line
from .client import Client
from .frames import Frame, FrameType, encode_data_payload
from .records import WtSession, WtStart, pack


class InputError(ValueError):
    pass


def parse_command(line: str) -> Frame:
    """`NAME {json record}`, `NAME` alone, or `DATA ID TEXT`; NAME may be a
    frame name or a type number."""
    name, _, rest = line.strip().partition(" ")
    try:
        ftype = int(name) if name.isdigit() else FrameType[name.upper()]
    except KeyError:
        raise InputError(f"no frame type {name!r}") from None
    if ftype == FrameType.DATA:
        cid, _, text = rest.partition(" ")
        return Frame(ftype, encode_data_payload(cid, text.encode()))
    if not rest:
        return Frame(ftype, b"")
    try:
        return Frame(ftype, pack(json.loads(rest)))
    except json.JSONDecodeError as e:
        raise InputError(f"not JSON: {e}") from None


async def watch_frames(args: argparse.Namespace, out: Printer) -> None:
    def show(frame: Frame, direction: str) -> None:
        out.line(frame_json(frame, direction) if args.json else
                 frame_line(frame, "←" if direction == "in" else "→"))

    client = await Client.open(args.socket, args.token, queue_events=False,
                               on_frame=lambda f: show(f, "in"))
    async with client:
        if args.admit:
            client.on_event(WtSession, lambda ev: client.wt_admit(ev.connection_id))
        if args.wt_port is not None:
            show(Frame(FrameType.WT_START, WtStart(args.wt_port, "", args.bind).encode()), "out")
            await client.wt_start(args.wt_port, "", args.bind)
        reading = asyncio.create_task(_send_stdin(client, show, out))
        closed = asyncio.create_task(client.wait_closed())
        await asyncio.wait({reading, closed}, return_when=asyncio.FIRST_COMPLETED)
        reading.cancel()


async def _send_stdin(client: Client, show: Callable[[Frame, str], None], out: Printer) -> None:
    """Sends each line of standard input; at its end, keeps watching."""
    for next_line in _stdin_lines():
        line = await next_line
        if line is None:
            await asyncio.Event().wait()
            return
        if not line.strip():
            continue
        try:
            frame = parse_command(line)
        except (InputError, ValueError) as e:
            out.line(f"? {e}")
            continue
        show(frame, "out")
        await client.send_frame(frame.type, frame.payload)


def _stdin_lines() -> Iterator[Awaitable[str | None]]:
    """Awaitables of the lines of standard input (None at its end), read on
    a daemon thread so that a blocked read never keeps the process alive."""
    loop = asyncio.get_running_loop()
    lines: asyncio.Queue[str | None] = asyncio.Queue()

    def put(line: str | None) -> None:
        try:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        except RuntimeError:  # the loop has ended
            pass

    def read() -> None:
        for line in sys.stdin:
            put(line)
        put(None)

    threading.Thread(target=read, daemon=True).start()
    while True:
        yield lines.get()
