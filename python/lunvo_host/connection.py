"""One object per connection: a peer connection (Peer, from client.peer)
and a WebTransport session (WebTransportSession, from client.wt_session).

    peer = await client.peer("call-1", initiator=True)
    peer.on("signal", lambda s: remote.send(json.dumps(s.to_data())))  # carry it to the other side
    await peer.signal(json.loads(message_from_remote))                 # in any order
    await peer.connected
    await peer.send(b"hello")
    async for message in peer:
        ...

The client hands an object every event of its connection (and those that
already waited in the client's queue when it was made). Each event goes to
the callbacks of its kind ("data", "signal", "status", "flow"), else to the
object's own queue, read by events() (every event) or by iterating the
object (the messages only, other events skipped). Callbacks run on the
reading task and must not block; one that returns an awaitable has it run
as a task of its own.

A peer connection's signalling may come in any order: candidates the
remote end sends before its description are held until the description has
gone to the sidecar, and the sidecar's own candidates that come before its
description are held until the description has been given out. Its message
limit is checked by send (sizes.py).
"""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any, AsyncIterator, Callable, Protocol, Union

from .errors import ConnectionFailed, LunvoError
from .events import Data, Event
from .records import Flow, IceCandidate, SessionDescription, Signal, Status, WtSession


class ConnectionOwner(Protocol):
    """What a connection object needs of the client that made it (Client
    is one): the calls it forwards, and its detaching and callback rules."""

    async def send(self, connection_id: str, data: bytes,
                   timeout: float | None = None) -> None: ...

    def paused(self, connection_id: str) -> bool: ...

    async def signal(self, connection_id: str, signal: SessionDescription | IceCandidate | str,
                     data: Any = None) -> None: ...

    async def disconnect(self, connection_id: str) -> None: ...

    async def wt_admit(self, connection_id: str) -> None: ...

    def _detach(self, obj: Connection) -> None: ...

    def _run_callback(self, callback: Callable[..., Any], *args: Any) -> None: ...


_END = object()

# A remote end's candidates held before its description, at most.
MAX_HELD_CANDIDATES = 1000

PeerSignal = Union[SessionDescription, IceCandidate]


def _retrieved(fut: asyncio.Future[Any]) -> None:
    if not fut.cancelled():
        fut.exception()  # a host that never awaits it is not told twice


class Connection:
    """What both kinds of connection object share."""

    def __init__(self, client: ConnectionOwner, connection_id: str) -> None:
        self.client = client
        self.id = connection_id
        # The last STATUS word ("new" until the first).
        self.status = "new"
        # Resolves once the connection has ended: with its last STATUS
        # ("failed" or "closed"), or None when the host closed it or the
        # client ended. Never raises.
        self.closed: asyncio.Future[Status | None] = \
            asyncio.get_running_loop().create_future()
        self._ended = False
        self._failure: LunvoError | None = None
        self._queue: deque[Event | object] = deque()
        self._queue_changed = asyncio.Event()
        self._callbacks: dict[str, list[Callable[..., Any]]] = {}

    async def send(self, data: bytes, timeout: float | None = None) -> None:
        """Sends one message: FLOW honoured and the size checked, as
        Client.send."""
        await self.client.send(self.id, data, timeout=timeout)

    @property
    def paused(self) -> bool:
        """Whether FLOW has paused the connection."""
        return self.client.paused(self.id)

    def on(self, kind: str, callback: Callable[..., Any]) -> None:
        """Adds a callback: "data" (message, event), "status" (event), "flow"
        (paused, event), and for a Peer "signal" (a SessionDescription or
        IceCandidate to carry to the remote end)."""
        self._callbacks.setdefault(kind, []).append(callback)

    def off(self, kind: str, callback: Callable[..., Any]) -> None:
        if callback in self._callbacks.get(kind, []):
            self._callbacks[kind].remove(callback)

    async def events(self) -> AsyncIterator[Event]:
        """The events no callback took, in arrival order, until the
        connection ends; a client that ended without close() raises its
        reason."""
        while True:
            while not self._queue:
                self._queue_changed.clear()
                await self._queue_changed.wait()
            item = self._queue[0]
            if item is _END:
                if self._failure is not None:
                    raise self._failure
                return
            self._queue.popleft()
            yield item  # type: ignore[misc]  # anything but _END is an Event

    async def messages(self) -> AsyncIterator[bytes]:
        """The messages (DATA) of events(); other events that reach the
        queue are skipped."""
        async for event in self.events():
            if isinstance(event, Data):
                yield event.data

    def __aiter__(self) -> AsyncIterator[bytes]:
        return self.messages()

    @property
    def queued_events(self) -> int:
        return sum(1 for e in self._queue if e is not _END)

    def _emit(self, kind: str, event: Event, *args: Any) -> None:
        """To the callbacks of `kind`, else to the queue."""
        callbacks = self._callbacks.get(kind)
        if callbacks:
            for callback in list(callbacks):
                self.client._run_callback(callback, *args)
        elif not self._ended:
            self._queue.append(event)
            self._queue_changed.set()

    @property
    def ended(self) -> bool:
        """Whether the connection has ended (a new object may then take its
        identifier)."""
        return self._ended

    def _finish(self, last: Status | None, failure: LunvoError | None = None) -> None:
        """The connection is over: nothing more is queued, and the client
        lets it go (a peer that failed once its closing STATUS has come
        too)."""
        if self._ended:
            return
        self._ended = True
        self._failure = failure
        if self._let_go_at(last):
            self.client._detach(self)
        self._queue.append(_END)
        self._queue_changed.set()
        if not self.closed.done():
            self.closed.set_result(last)

    def _deliver(self, event: Event) -> None:
        """One event of this connection, from the client."""
        if self._ended:
            # A failed peer's closing STATUS: for its callbacks, then it is
            # let go.
            if isinstance(event, Status):
                self.status = event.status
                self._emit("status", event, event)
                if event.status == "closed":
                    self.client._detach(self)
            return
        if isinstance(event, Data):
            self._emit("data", event, event.data, event)
        elif isinstance(event, Flow):
            self._emit("flow", event, event.paused, event)
        elif isinstance(event, Status):
            self.status = event.status
            self._status_changed(event)
            self._emit("status", event, event)
            if self._terminal(event):
                self._finish(event)
        else:
            self._other(event)

    def _client_ended(self, reason: LunvoError, by_host: bool) -> None:
        """The client's connection has ended."""
        self._finish(None, None if by_host else reason)

    def _terminal(self, status: Status) -> bool:
        return True

    def _let_go_at(self, last: Status | None) -> bool:
        """Whether the client lets the object go when it ends with `last`."""
        return True

    def _status_changed(self, status: Status) -> None:
        pass

    def _other(self, event: Event) -> None:
        self._emit("event", event, event)


class Peer(Connection):
    """A peer connection (client.peer): `signal` takes the remote end's
    signalling in any order, "signal" callbacks get what to carry to it."""

    def __init__(self, client: ConnectionOwner, connection_id: str, initiator: bool) -> None:
        super().__init__(client, connection_id)
        self.initiator = initiator
        # Resolves at STATUS "connected"; ConnectionFailed for "failed" or
        # "closed" first, SidecarClosed when the client ends.
        self.connected: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self.connected.add_done_callback(_retrieved)
        self._remote_described = False
        self._remote_held: list[IceCandidate] = []
        self._local_described = False
        self._local_held: list[Signal] = []

    async def signal(self, remote: SessionDescription | IceCandidate | Signal | dict[str, Any]
                     | None) -> None:
        """Hands the connection what the remote end signalled: its offer or
        answer, or one of its candidates (a SessionDescription or
        IceCandidate, a browser's description or candidate as a dict from
        its JSON, or a Signal event of another sidecar), in any order:
        candidates that come before the description are held until it has
        gone. None, or a candidate with no text (the end of candidates), is
        ignored."""
        if remote is None:
            return
        init = _signal_of(remote)
        if isinstance(init, SessionDescription):
            # The description first, then what waited for it: the write
            # lock keeps the order of the calls.
            self._remote_described = True
            held, self._remote_held = self._remote_held, []
            await self.client.signal(self.id, init)
            for candidate in held:
                await self.client.signal(self.id, candidate)
            return
        if not init.candidate:
            return
        if self._remote_described:
            await self.client.signal(self.id, init)
            return
        if len(self._remote_held) >= MAX_HELD_CANDIDATES:
            raise ValueError(f"more than {MAX_HELD_CANDIDATES} candidates before the remote "
                             "description")
        self._remote_held.append(init)

    async def close(self, timeout: float = 10.0) -> None:
        """Closes the connection (DISCONNECT) and waits for its STATUS
        "closed", for at most `timeout` seconds."""
        if self._ended:
            return
        try:
            await self.client.disconnect(self.id)
            await asyncio.wait_for(asyncio.shield(self.closed), timeout)
        except (LunvoError, asyncio.TimeoutError):
            self._finish(None)  # the client has ended, or no STATUS in time: let it go

    async def __aenter__(self) -> "Peer":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def _terminal(self, status: Status) -> bool:
        return status.status in ("failed", "closed")

    def _let_go_at(self, last: Status | None) -> bool:
        # A peer that failed gets a STATUS "closed" once the connection has
        # been shut: it stays with the peer (for its callbacks), not the client.
        return last is None or last.status != "failed"

    def _status_changed(self, status: Status) -> None:
        if self.connected.done():
            return
        if status.status == "connected":
            self.connected.set_result(None)
        elif self._terminal(status):
            self.connected.set_exception(
                ConnectionFailed(self.id, status.status, status.error))

    def _client_ended(self, reason: LunvoError, by_host: bool) -> None:
        if not self.connected.done():
            self.connected.set_exception(reason)
        super()._client_ended(reason, by_host)

    def _other(self, event: Event) -> None:
        if not isinstance(event, Signal):
            super()._other(event)
            return
        description = event.description()
        if description is None and not self._local_described:
            self._local_held.append(event)  # a candidate before the description
            return
        self._give_out(event)
        if description is not None:
            self._local_described = True
            held, self._local_held = self._local_held, []
            for signal in held:
                self._give_out(signal)

    def _give_out(self, event: Signal) -> None:
        signal = event.description() or event.ice_candidate()
        if signal is not None:
            self._emit("signal", event, signal)


class WebTransportSession(Connection):
    """A WebTransport session (client.wt_session): admission, messages,
    state. It ends with its one STATUS, or at close() (which gets none)."""

    def __init__(self, client: ConnectionOwner, connection_id: str,
                 announced: WtSession | None) -> None:
        super().__init__(client, connection_id)
        # The browser's address ("host:port") and the page's Origin ("" when
        # it sent none; checking it is the host's decision), from WT_SESSION.
        self.remote_addr = ""
        self.origin = ""
        if announced is not None:
            self._announced(announced)

    async def admit(self) -> None:
        """Admits the session (WT_ADMIT); without it the sidecar closes it
        20 s after WT_SESSION."""
        await self.client.wt_admit(self.id)

    async def close(self) -> None:
        """Closes the session (DISCONNECT): the page hears "closed by the
        host"; no STATUS follows."""
        if self._ended:
            return
        self._finish(None)
        try:
            await self.client.disconnect(self.id)
        except LunvoError:
            pass  # the client has ended: so has the session

    async def __aenter__(self) -> "WebTransportSession":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def _other(self, event: Event) -> None:
        if isinstance(event, WtSession):
            self._announced(event)
        else:
            super()._other(event)

    def _announced(self, event: WtSession) -> None:
        self.remote_addr = event.remote_addr
        self.origin = event.origin


def _signal_of(remote: SessionDescription | IceCandidate | Signal | dict[str, Any]) \
        -> SessionDescription | IceCandidate:
    if isinstance(remote, (SessionDescription, IceCandidate)):
        return remote
    if isinstance(remote, Signal):
        found = remote.description() or remote.ice_candidate()
        if found is None:
            raise ValueError(f"a {remote.signal_type!r} signal is no description or candidate")
        return found
    if isinstance(remote, dict):
        if "candidate" in remote:
            index = remote.get("sdpMLineIndex")
            return IceCandidate(str(remote.get("candidate") or ""), str(remote.get("sdpMid") or ""),
                                int(index) if isinstance(index, (int, float)) else 0)
        if remote.get("type") in ("offer", "answer") and isinstance(remote.get("sdp"), str):
            return SessionDescription(remote["type"], remote["sdp"])
    raise ValueError(f"not a description or a candidate: {remote!r:.80}")
