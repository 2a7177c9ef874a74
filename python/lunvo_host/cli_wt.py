"""lunvo-host wt-serve: a WebTransport listener whose sessions are admitted
after their first message and echoed or logged."""

from __future__ import annotations

import argparse
import asyncio

from .cli_output import Printer, Progress, event_line
from .client import Client
from .errors import LunvoError
from .events import Data
from .frames import WT_MESSAGE_LIMIT
from .pageserver import PageServer
from .records import Flow, Status, WtSession, WtState
from .webtransport import hash_bytes, session_url

CHUNK = 256 * 1024


async def serve_webtransport(client: Client, args: argparse.Namespace, out: Printer,
                             progress: Progress) -> None:
    out.progress = progress
    state = await client.wt_start(args.port, args.key, args.bind)
    out.line(f"WebTransport listening on {args.bind}:{state.port}")
    for label, h in zip(("current", "next"), state.hashes):
        out.line(f"certificate hash ({label} week): {h}  (hex {hash_bytes(h).hex()})")
    out.line(f"sessions at {session_url(args.bind, state.port, 'TAG')} "
             "(TAG: 16 to 64 letters and digits)")
    page = None
    if args.page:
        page = PageServer(args.page, args.http_port,
                          {"host": args.bind, "port": state.port, "hashes": state.hashes})
        out.line(f"page: open {page.url}")
    try:
        await _relay(client, args, out, progress, page)
    finally:
        progress.finish("echoed" if args.echo else "sent")
        if page is not None:
            page.close()


async def _relay(client: Client, args: argparse.Namespace, out: Printer, progress: Progress,
                 page: PageServer | None) -> None:
    waiting: set[str] = set()
    senders: set[asyncio.Task[None]] = set()
    async for event in client.events():
        if isinstance(event, WtSession):
            waiting.add(event.connection_id)
            out.line(f"session {event.connection_id} from {event.remote_addr}"
                     f"{' origin ' + event.origin if event.origin else ''}")
        elif isinstance(event, Data):
            if event.connection_id in waiting:
                # The first message is the handshake: admit on it.
                waiting.discard(event.connection_id)
                await client.wt_admit(event.connection_id)
                out.line(f"admitted {event.connection_id}")
                if args.send:
                    task = asyncio.create_task(_send_bulk(client, event.connection_id, args.send,
                                                          out, progress))
                    senders.add(task)
                    task.add_done_callback(senders.discard)
            if args.echo:
                await client.send(event.connection_id, event.data)
                progress.add(len(event.data), "echoed")
            else:
                out.line(event_line(event))
        elif isinstance(event, WtState):
            if page is not None and event.listening:
                page.update(hashes=event.hashes)
            out.line(event_line(event))
        elif isinstance(event, Status):
            waiting.discard(event.connection_id)
            out.line(event_line(event))
        elif not (isinstance(event, Flow) and (args.echo or args.send)):
            out.line(event_line(event))


async def _send_bulk(client: Client, connection_id: str, total: int, out: Printer,
                     progress: Progress) -> None:
    """Sends `total` bytes in messages of at most 256 KiB, each waiting for
    FLOW as the library's send does."""
    sent = 0
    try:
        while sent < total:
            n = min(CHUNK, total - sent, WT_MESSAGE_LIMIT)
            await client.send(connection_id, bytes(n))
            sent += n
            progress.add(n)
    except LunvoError as e:
        out.line(f"sending to {connection_id} stopped: {e}")
        return
    progress.finish()
    out.line(f"sent {sent} bytes to {connection_id}")
