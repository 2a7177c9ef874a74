"""The lunvo demo host: a chat room for browser pages, on the host library.

    python3 demo/host.py --sidecar build/lunvo-sidecar

It starts a sidecar, serves WebTransport on 127.0.0.1 and the page
(demo/index.html) on http://127.0.0.1:8000, which hands the page the
listener's port and certificate hashes. Each page connects over
WebTransport and says who it is in its first message; the host admits it
and relays chat lines between the pages. A page can then ask for a WebRTC
peer connection to the sidecar, signalled over its WebTransport session,
and the chat goes over the data channel instead.

Messages between page and host are JSON texts, one per message:
  page → host   {"type": "hello", "name"}            the handshake
                {"type": "chat", "text"}             over WebTransport or the data channel
                {"type": "rtc", "signal": {...}}     the page's offer and candidates
  host → page   {"type": "welcome", "name", "members"}
                {"type": "joined" | "left", "name"}
                {"type": "chat", "from", "text", "sentVia"}
                {"type": "rtc", "signal": {...}}     the sidecar's answer and candidates
                {"type": "rtc-state", "state", "error"}
"""

from __future__ import annotations

import argparse
import asyncio
import json
import pathlib
import signal
import sys
from dataclasses import dataclass, field
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
try:
    import lunvo_host  # noqa: F401
except ImportError:  # not installed: use the library next to the demo
    sys.path.insert(0, str(HERE.parent / "python"))

from lunvo_host import (Client, Data, IceCandidate, LunvoError, SessionDescription, Signal,
                        Status, WtSession, WtState, start_sidecar)
from lunvo_host.pageserver import PageServer

MAX_NAME = 40
MAX_TEXT = 2000


@dataclass
class Member:
    """One page: its WebTransport session and, once asked for, its peer
    connection. Messages to it wait in `outbox`, so a page that reads
    slowly (FLOW) holds up only itself."""

    session: str  # "wt:TAG"
    name: str = ""
    rtc_asked: bool = False
    rtc_up: bool = False
    outbox: asyncio.Queue = field(default_factory=asyncio.Queue)
    sender: asyncio.Task | None = None

    @property
    def rtc_id(self) -> str:
        return "rtc:" + self.session.removeprefix("wt:")


class ChatRoom:
    def __init__(self, client: Client, page: PageServer) -> None:
        self.client = client
        self.page = page
        self.members: dict[str, Member] = {}  # by session and by peer connection
        self.log = print

    async def run(self) -> None:
        async for event in self.client.events():
            try:
                await self.handle(event)
            except LunvoError as e:
                self.log(f"{type(event).__name__}: {e}")

    async def handle(self, event: Any) -> None:
        if isinstance(event, WtSession):
            member = Member(event.connection_id)
            member.sender = asyncio.create_task(self.deliver(member))
            self.members[member.session] = member
            self.log(f"session {event.connection_id} from {event.remote_addr}")
        elif isinstance(event, Data) and event.connection_id in self.members:
            await self.message(self.members[event.connection_id], event)
        elif isinstance(event, Signal) and event.connection_id in self.members:
            member = self.members[event.connection_id]
            member.outbox.put_nowait({"type": "rtc", "signal": {"type": event.signal_type,
                                                                **event.data}})
        elif isinstance(event, Status) and event.connection_id in self.members:
            await self.status(self.members[event.connection_id], event)
        elif isinstance(event, WtState) and event.listening:
            self.page.update(hashes=event.hashes)  # the week's certificate changed

    async def message(self, member: Member, event: Data) -> None:
        via = "webrtc" if event.connection_id == member.rtc_id else "webtransport"
        try:
            msg = json.loads(event.data)
            kind = msg["type"]
        except (ValueError, KeyError, TypeError):
            return self.log(f"{event.connection_id}: not a message of this demo")
        if not member.name:
            await self.hello(member, msg)
        elif kind == "chat":
            text = str(msg.get("text", ""))[:MAX_TEXT]
            self.broadcast({"type": "chat", "from": member.name, "text": text, "sentVia": via},
                           but=member)
        elif kind == "rtc" and via == "webtransport":
            await self.rtc_signal(member, msg.get("signal") or {})

    async def hello(self, member: Member, msg: dict) -> None:
        """The one-message handshake: a name, then the host admits."""
        name = str(msg.get("name", "")).strip()[:MAX_NAME] if msg["type"] == "hello" else ""
        if not name:
            await self.client.disconnect(member.session)
            return
        await self.client.wt_admit(member.session)
        member.name = name
        self.members[member.rtc_id] = member
        others = [m.name for m in self.joined() if m is not member]
        member.outbox.put_nowait({"type": "welcome", "name": name, "members": others})
        self.broadcast({"type": "joined", "name": name}, but=member)
        self.log(f"{member.session} is {name}")

    async def rtc_signal(self, member: Member, signal: dict) -> None:
        if signal.get("type") == "offer":
            # Host candidates only: the CONFIG at start-up named no ICE server.
            member.rtc_asked = True
            await self.client.connect(member.rtc_id, initiator=False)
            await self.client.signal(member.rtc_id, SessionDescription("offer", signal["sdp"]))
        elif signal.get("type") == "candidate" and signal.get("candidate"):
            await self.client.signal(member.rtc_id, IceCandidate(
                signal["candidate"], signal.get("sdpMid") or "",
                int(signal.get("sdpMLineIndex") or 0)))

    async def status(self, member: Member, status: Status) -> None:
        if status.connection_id == member.session:
            if status.status in ("closed", "failed"):
                await self.leave(member, status.error)
            return
        member.rtc_up = status.status == "connected"
        member.outbox.put_nowait({"type": "rtc-state", "state": status.status,
                                  "error": status.error})

    async def leave(self, member: Member, why: str) -> None:
        self.members.pop(member.session, None)
        self.members.pop(member.rtc_id, None)
        if member.sender is not None:
            member.sender.cancel()
        if member.rtc_asked:
            await self.client.disconnect(member.rtc_id)
        if member.name:
            self.broadcast({"type": "left", "name": member.name})
        self.log(f"{member.session} left: {why}")

    def joined(self) -> list[Member]:
        return [m for k, m in self.members.items() if k == m.session and m.name]

    def broadcast(self, msg: dict, but: Member | None = None) -> None:
        for m in self.joined():
            if m is not but:
                m.outbox.put_nowait(msg)

    async def deliver(self, member: Member) -> None:
        """Sends a member's messages in order, over its data channel once it
        is up, else over WebTransport; send() waits while FLOW pauses it."""
        while True:
            msg = await member.outbox.get()
            target = member.rtc_id if member.rtc_up else member.session
            try:
                await self.client.send(target, json.dumps(msg).encode())
            except LunvoError as e:
                self.log(f"to {target}: {e}")


async def main(args: argparse.Namespace) -> None:
    socket_path = args.socket
    sidecar = None
    if not args.socket:
        # Its socket goes in a private folder of its own, removed at the end.
        on_record = (lambda r: print("sidecar:", json.dumps(r), flush=True)) if args.verbose \
            else None
        sidecar = await start_sidecar(binary=args.sidecar, on_record=on_record)
        socket_path = sidecar.socket_path
    try:
        async with await Client.open(socket_path, args.token) as client:
            await client.config([])  # no public STUN servers: host candidates only
            state = await client.wt_start(args.wt_port, args.key, args.bind)
            # The page (and beside it the browser module) learns where the
            # listener is and that this host also offers WebRTC.
            page = PageServer(HERE / "index.html", args.http_port,
                              {"host": args.bind, "port": state.port, "hashes": state.hashes,
                               "webrtc": True})
            print(f"WebTransport on {args.bind}:{state.port}")
            print(f"Open {page.url} in two browser windows", flush=True)
            try:
                await ChatRoom(client, page).run()
            finally:
                page.close()
    finally:
        if sidecar is not None:
            await asyncio.to_thread(sidecar.terminate)


def parse_args() -> argparse.Namespace:
    built = HERE.parent / "build" / "lunvo-sidecar"
    p = argparse.ArgumentParser(description="The lunvo demo host: a chat room for browsers.")
    p.add_argument("--sidecar", metavar="BINARY", default=str(built) if built.exists() else None,
                   help="the sidecar binary (default: build/lunvo-sidecar of this tree, else "
                        "$LUNVO_SIDECAR_BIN or lunvo-sidecar on PATH)")
    p.add_argument("--socket", help="use the sidecar running on this socket instead")
    p.add_argument("--token", help="with --socket: the sidecar's token")
    p.add_argument("--http-port", type=int, default=8000, help="the page's port (0: any)")
    p.add_argument("--wt-port", type=int, default=0, help="the WebTransport UDP port (0: any)")
    p.add_argument("--bind", default="127.0.0.1", help="the WebTransport address")
    p.add_argument("--key", default="", help="a key file, so the hashes survive restarts")
    p.add_argument("--verbose", action="store_true", help="print the sidecar's log too")
    return p.parse_args()


def run() -> None:
    args = parse_args()
    loop = asyncio.new_event_loop()
    task = loop.create_task(main(args))
    for signo in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signo, task.cancel)
    try:
        loop.run_until_complete(task)
    except asyncio.CancelledError:
        pass
    finally:
        loop.close()


if __name__ == "__main__":
    run()
