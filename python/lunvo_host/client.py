"""An asyncio client of the sidecar's control socket.

    client = await Client.open("/run/user/1000/app/lunvo-sidecar.sock", token="secret")
    print(await client.ping())
    state = await client.wt_start(port=0, host="127.0.0.1")
    async for event in client.events():
        ...

One task reads the socket and turns every frame into a typed event (see
events.py). Replies are matched to the call that waits for them (PONG to
ping, WT_STATE to wt_start, AUTH_RESULT and PONG to open). Every other
event goes to the first taker of: the object of its connection (peer,
wt_session; connection.py), the callback registered for its connection
(on_connection), the callback registered for its type (on_event), and the
queue behind events(). Callbacks run on the reading task and must not
block; one that returns an awaitable has it run as a task of its own.

The reading task never waits for the host's code: FLOW, STATUS and replies
must get through while a send() waits for FLOW to resume (the sidecar writes
them behind the DATA frames it has for the host). So the queue is not
bounded; a host that stops taking events lets them pile up (queued_events
tells how many), and one that wants no queue passes queue_events=False.

Every call that waits takes a timeout (TimeoutError after it); asyncio's
cancellation ends any wait. A call that fails, or that is made on a closed
client, leaves no future or task behind.
"""

from __future__ import annotations

import asyncio
import errno
import inspect
import struct
import time
from collections import deque
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Iterable, Protocol, TypeVar

from .connection import Peer, WebTransportSession
from .errors import (AuthFailed, ConnectionFailed, LunvoError, MessageSizeError, ProtocolError,
                     SidecarClosed, SidecarUnreachable, TimeoutError, WebTransportFailed)
from .events import BadRecord, Data, Event, Pong, connection_of, decode_event
from .frames import (MAX_FRAME_LENGTH, Frame, FrameError, FrameType, check_connection_id,
                     check_frame_length, encode_data, encode_frame, payload_limit)
from .records import (Auth, AuthResult, Config, Connect, Disconnect, Flow, IceCandidate,
                      IceServer, Record, RecordError, SessionDescription, Signal, Status, WtAdmit,
                      WtSession, WtStart, WtState)
from .sizes import check_message, rtc_message_limit
from .sockets import check_peer

if TYPE_CHECKING:
    from .connection import Connection


class SidecarExit(Protocol):
    """The process a client was opened from, as the client's errors tell of
    it (SidecarProcess is one)."""

    def exit_text(self, wait: float = 0.0) -> str | None: ...


Callback = Callable[[Event], Any]
E = TypeVar("E")
_END = object()

# How long an unexpected end waits for the sidecar's exit to be seen, so that
# the error can say how it ended.
EXIT_GRACE = 1.0


class Client:
    """One connection to the sidecar. Make it with Client.open or
    SidecarProcess.open_client."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 queue_events: bool = True,
                 on_frame: Callable[[Frame], None] | None = None,
                 sidecar: SidecarExit | None = None) -> None:
        self._reader = reader
        self._writer = writer
        self._write_lock = asyncio.Lock()
        self._queue: deque[Event | object] = deque()
        self._queue_changed = asyncio.Event()
        self._queue_events = queue_events
        self._on_frame = on_frame
        self._sidecar = sidecar
        self._by_connection: dict[str, Callback] = {}
        self._by_type: dict[type, Callback] = {}
        self._sinks: dict[str, Connection] = {}
        self._pings: deque[asyncio.Future[float]] = deque()
        self._wt_state: asyncio.Future[WtState] | None = None
        self._wt_lock = asyncio.Lock()
        self._status_waiters: list[tuple[str, frozenset[str], asyncio.Future[Status]]] = []
        self._resumed: dict[str, asyncio.Event] = {}
        # The largest message of each WebRTC connection whose remote
        # description has gone out (sizes.py).
        self._rtc_limits: dict[str, int] = {}
        # One lock per connection with sends in progress (and how many):
        # held while a send waits for FLOW, so a connection's messages go
        # in the order of the calls.
        self._send_locks: dict[str, tuple[asyncio.Lock, int]] = {}
        self._tasks: set[asyncio.Task[Any]] = set()
        self._closed: LunvoError | None = None
        self._closing = False
        self._refused: AuthFailed | None = None
        self._read_task: asyncio.Task[None] | None = None
        self._reading = asyncio.Event()
        self._reading.set()

    # ------------------------------------------------------------ lifecycle

    @classmethod
    async def open(cls, socket_path: str, token: str | None = None, timeout: float = 10.0,
                   queue_events: bool = True,
                   on_frame: Callable[[Frame], None] | None = None,
                   sidecar: SidecarExit | None = None) -> "Client":
        """Connects, checks that the process serving the socket runs as this
        user (ForeignSocket otherwise, before a byte is sent), and proves
        the session: AUTH with the token, if one is given, then PING; the
        session serves once the PONG has come, all within `timeout`.
        AuthFailed carries the sidecar's reason ("first frame must be AUTH"
        when it wants a token and none was given); SidecarUnreachable names
        a path where nothing listens; TimeoutError says what to do when
        nothing answers. `on_frame` sees every frame the sidecar sends,
        before anything else does (tools); `sidecar` is the process serving
        the socket, if the host started it (open_client passes it), so that
        errors say how it ended."""
        deadline = time.monotonic() + timeout
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_unix_connection(socket_path),
                                                    timeout)
        except OSError as e:
            raise _unreachable(socket_path, e) from None
        except asyncio.TimeoutError:
            raise TimeoutError(f"no connection to {socket_path} within {timeout:g} s") from None
        client = cls(reader, writer, queue_events, on_frame, sidecar)
        try:
            check_peer(writer.get_extra_info("socket"), socket_path)
            try:
                await asyncio.wait_for(client._prove(token),
                                       max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                raise TimeoutError(
                    f"no answer from the sidecar on {socket_path} within {timeout:g} s: it serves "
                    "one client at a time, so another client may hold its session (close that "
                    "client first)") from None
        except BaseException:
            writer.close()
            raise
        client._read_task = asyncio.create_task(client._read_loop())
        return client

    async def _prove(self, token: str | None) -> None:
        # AUTH and PING go together: a sidecar with a token answers
        # AUTH_RESULT, then PONG (or refuses a PING that comes first); one
        # without a token ignores the AUTH and answers the PING.
        frames = encode_frame(FrameType.PING)
        if token is not None:
            frames = encode_frame(FrameType.AUTH, Auth(token).encode()) + frames
        await self._send_frame(frames)
        while True:
            frame = await self._read_frame()
            if frame.type == FrameType.PONG:
                return
            if frame.type != FrameType.AUTH_RESULT:
                raise ProtocolError(f"expected AUTH_RESULT or PONG, got {frame.name}")
            try:
                result = AuthResult.decode(frame.payload)
            except RecordError as e:
                raise ProtocolError(f"AUTH_RESULT: {e}") from None
            if not result.success:
                raise AuthFailed(result.error)

    async def close(self, timeout: float = 10.0) -> None:
        """Ends the session: the sidecar closes every peer connection and
        WebTransport session of it. What has been written goes out first,
        for at most `timeout` seconds; then the connection is cut."""
        if self._closed is None:
            self._closing = True
        self._reading.set()  # a paused reader must see the end
        self._writer.close()
        try:
            # Shielded: a wait that times out must not cancel the stream's
            # own close, which a later close() awaits again.
            await asyncio.wait_for(asyncio.shield(self._writer.wait_closed()), timeout)
        except asyncio.TimeoutError:
            self._writer.transport.abort()
        except OSError:
            pass
        if self._read_task is not None:
            await asyncio.gather(self._read_task, return_exceptions=True)

    async def wait_closed(self) -> None:
        """Waits until the connection has ended, whichever side ended it
        (close_reason says why)."""
        if self._read_task is not None:
            await asyncio.gather(self._read_task, return_exceptions=True)

    @property
    def closed(self) -> bool:
        return self._closed is not None

    @property
    def close_reason(self) -> LunvoError | None:
        """Why the connection ended (None while it is open): SidecarClosed
        "the client closed the connection" after close(); otherwise what
        ended it, "the sidecar exited (signal SIGKILL)" for a client of a
        SidecarProcess whose sidecar died, ProtocolError for bytes that
        break the framing."""
        return self._closed

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # ------------------------------------------------------------- commands

    async def ping(self, timeout: float = 10.0) -> float:
        """Round-trip time of one PING, in seconds."""
        self._refuse_if_closed()
        fut: asyncio.Future[float] = asyncio.get_running_loop().create_future()
        # A ping that timed out still owns its PONG, so that the next PONG
        # goes to the next PING; only one that never went out gives its
        # place up.
        self._pings.append(fut)
        start = time.perf_counter()
        try:
            await self._send_frame(encode_frame(FrameType.PING))
        except BaseException:
            if fut in self._pings:
                self._pings.remove(fut)
            fut.cancel()
            raise
        try:
            arrived = await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"no PONG within {timeout:g} s") from None
        return arrived - start

    async def config(self, ice_servers: Iterable[IceServer] = ()) -> None:
        """Replaces the ICE servers of later CONNECTs; an empty list means no
        ICE server at all (host candidates only)."""
        await self._send_record(FrameType.CONFIG, Config(list(ice_servers)))

    async def connect(self, connection_id: str, initiator: bool = False,
                      ice_servers: Iterable[IceServer] = ()) -> None:
        """Creates a peer connection. Success has no reply (an initiator's
        offer follows as a Signal); failure comes as Status "failed", which
        wait_connected raises. peer() makes the same connection as an
        object."""
        self._check_id(connection_id)
        self._resumed.pop(connection_id, None)
        self._rtc_limits.pop(connection_id, None)  # a new connection under this identifier
        await self._send_record(FrameType.CONNECT,
                                Connect(connection_id, initiator, list(ice_servers)))

    async def peer(self, connection_id: str, initiator: bool = False,
                   ice_servers: Iterable[IceServer] = ()) -> Peer:
        """A peer connection as an object of its own (CONNECT is sent): its
        signalling in any order, its messages, its state, its events. Use a
        fresh identifier for each."""
        existing = self._sinks.get(connection_id)
        if existing is not None and not existing.ended:
            raise LunvoError(f"connection {connection_id} has an object already: close it first")
        peer = Peer(self, connection_id, initiator)
        self._attach(peer)
        try:
            await self.connect(connection_id, initiator, ice_servers)
        except BaseException:
            self._detach(peer)
            raise
        return peer

    def wt_session(self, session: str | WtSession) -> WebTransportSession:
        """A WebTransport session as an object of its own, from its
        WT_SESSION event (or its identifier): its messages, admission, state
        and events, those that already wait in the queue of events()
        included."""
        cid = session if isinstance(session, str) else session.connection_id
        if not cid.startswith("wt:"):
            raise LunvoError(f'{cid} is no WebTransport session (those are "wt:" + tag)')
        existing = self._sinks.get(cid)
        if isinstance(existing, WebTransportSession) and not existing.ended:
            return existing
        obj = WebTransportSession(self, cid, None if isinstance(session, str) else session)
        self._attach(obj)
        return obj

    async def signal(self, connection_id: str, signal: SessionDescription | IceCandidate | str,
                     data: Any = None) -> None:
        """Passes the remote end's offer, answer or candidate on (SIGNAL_OUT).
        A SessionDescription or IceCandidate brings its own data; a plain
        signal type needs `data`. A description's a=max-message-size sets
        the connection's message limit (sizes.py)."""
        if isinstance(signal, SessionDescription):
            signal_type, data = signal.type, signal.to_data()
        elif isinstance(signal, IceCandidate):
            signal_type, data = "candidate", signal.to_data()
        else:
            signal_type = signal
        if signal_type in ("offer", "answer") and isinstance(data, dict) \
                and isinstance(data.get("sdp"), str):
            # The remote end's description: what it can take (sizes.py).
            self._rtc_limits[connection_id] = rtc_message_limit(data["sdp"])
        await self._send_record(FrameType.SIGNAL_OUT, Signal(connection_id, signal_type, data))

    async def send(self, connection_id: str, data: bytes, timeout: float | None = None) -> None:
        """Sends one message (DATA), first waiting while FLOW has paused the
        connection, for at most `timeout` seconds if given (TimeoutError,
        and nothing sent); one connection's messages go in the order of the
        calls, also from several tasks. MessageSizeError, with nothing
        sent, for a message that would be lost for its size (sizes.py)."""
        self._check_id(connection_id)
        check_message(connection_id, data, self._rtc_limits.get(connection_id))
        self._refuse_if_closed()
        lock, users = self._send_locks.get(connection_id, (asyncio.Lock(), 0))
        self._send_locks[connection_id] = (lock, users + 1)
        try:
            await asyncio.wait_for(self._send_in_order(lock, connection_id, data), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"the message for {connection_id} still waited after {timeout:g} s "
                               "(FLOW paused, or the socket full)") from None
        finally:
            lock, users = self._send_locks[connection_id]
            if users == 1:
                del self._send_locks[connection_id]
            else:
                self._send_locks[connection_id] = (lock, users - 1)

    async def _send_in_order(self, lock: asyncio.Lock, connection_id: str, data: bytes) -> None:
        async with lock:
            resumed = self._resumed.get(connection_id)
            if resumed is not None:
                await resumed.wait()
            await self._send_frame(encode_data(connection_id, data))

    async def disconnect(self, connection_id: str) -> None:
        """Closes a peer connection or WebTransport session."""
        self._resumed.pop(connection_id, None)
        self._rtc_limits.pop(connection_id, None)
        await self._send_record(FrameType.DISCONNECT, Disconnect(connection_id))

    async def wt_start(self, port: int = 0, key_path: str = "", host: str = "",
                       timeout: float = 30.0) -> WtState:
        """Starts (or repeats, or replaces) the WebTransport listener and
        returns its state: port and certificate hashes. WebTransportFailed
        carries the sidecar's error text."""
        async with self._wt_lock:
            self._refuse_if_closed()
            fut: asyncio.Future[WtState] = asyncio.get_running_loop().create_future()
            self._wt_state = fut
            try:
                await self._send_record(FrameType.WT_START, WtStart(port, key_path, host))
                state = await asyncio.wait_for(fut, timeout)
            except asyncio.TimeoutError:
                raise TimeoutError(f"no WT_STATE within {timeout:g} s") from None
            finally:
                self._wt_state = None
                fut.cancel()
        if not state.listening:
            raise WebTransportFailed(state.error)
        return state

    async def wt_admit(self, connection_id: str) -> None:
        await self._send_record(FrameType.WT_ADMIT, WtAdmit(connection_id))

    async def send_frame(self, ftype: int, payload: bytes = b"") -> None:
        """Sends any frame as it is (tools and tests)."""
        await self._send_frame(encode_frame(ftype, payload))

    async def send_raw(self, data: bytes) -> None:
        """Sends bytes without framing them (tests of broken streams)."""
        await self._send_frame(data)

    def fileno(self) -> int:
        """The socket's descriptor, to look at, not to read or write."""
        fd: int = self._writer.get_extra_info("socket").fileno()
        return fd

    # ---------------------------------------------------------- waiting

    async def wait_status(self, connection_id: str, *statuses: str,
                          timeout: float | None = None) -> Status:
        """Waits for the next STATUS of the connection whose status is one of
        `statuses` (any status when none is given). The STATUS still goes on
        to its taker."""
        self._refuse_if_closed()
        fut: asyncio.Future[Status] = asyncio.get_running_loop().create_future()
        entry = (connection_id, frozenset(statuses), fut)
        self._status_waiters.append(entry)
        try:
            return await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"no STATUS for {connection_id} within {timeout:g} s") from None
        finally:
            if entry in self._status_waiters:
                self._status_waiters.remove(entry)

    async def wait_connected(self, connection_id: str, timeout: float | None = None) -> None:
        """Waits for STATUS "connected" (the data channel opened);
        ConnectionFailed for a "failed" or "closed" first."""
        status = await self.wait_status(connection_id, "connected", "failed", "closed",
                                        timeout=timeout)
        if status.status != "connected":
            raise ConnectionFailed(connection_id, status.status, status.error)

    @property
    def queued_events(self) -> int:
        """Events waiting in the queue behind events()."""
        return sum(1 for e in self._queue if e is not _END)

    def pause_reading(self) -> None:
        """Takes no frame after the one being awaited until resume_reading
        (for tools and tests that play a busy host): the sidecar's frames
        back up in the socket, replies and FLOW included."""
        self._reading.clear()

    def resume_reading(self) -> None:
        self._reading.set()

    def paused(self, connection_id: str) -> bool:
        """Whether FLOW has paused the connection."""
        resumed = self._resumed.get(connection_id)
        return resumed is not None and not resumed.is_set()

    # ------------------------------------------------------------ events

    def on_connection(self, connection_id: str, callback: Callback | None) -> None:
        """Every later event about this connection goes to `callback` (None
        removes it)."""
        _register(self._by_connection, connection_id, callback)

    def on_event(self, event_type: type[E], callback: Callable[[E], Any] | None) -> None:
        """Every later event of this type that no connection callback took
        goes to `callback` (None removes it)."""
        _register(self._by_type, event_type, callback)

    async def events(self) -> AsyncIterator[Event]:
        """The events no object or callback took, in arrival order, until
        the connection ends. It ends normally after close(); any other end
        (the sidecar exited or closed the connection, a protocol fault) is
        raised, so that a crash never reads as a clean end."""
        while True:
            while not self._queue:
                self._queue_changed.clear()
                await self._queue_changed.wait()
            item = self._queue[0]
            if item is _END:  # left in place for any other iterator
                if self._ended_by_host():
                    return
                assert self._closed is not None
                raise self._closed
            self._queue.popleft()
            yield item  # type: ignore[misc]  # anything but _END is an Event

    # ------------------------------------------------------------ internals

    def _ended_by_host(self) -> bool:
        return self._closing and isinstance(self._closed, SidecarClosed)

    def _refuse_if_closed(self) -> None:
        if self._closed is not None:
            raise SidecarClosed(str(self._closed)) from self._closed
        if self._closing:
            raise SidecarClosed("the client closed the connection")

    def _attach(self, obj: Connection) -> None:
        self._sinks[obj.id] = obj
        # Its events that wait in the queue already are its own.
        mine = [e for e in self._queue if e is not _END and connection_of(e) == obj.id]  # type: ignore[arg-type]
        if mine:
            rest = [e for e in self._queue if e is _END or connection_of(e) != obj.id]  # type: ignore[arg-type]
            self._queue.clear()
            self._queue.extend(rest)
            for e in mine:
                obj._deliver(e)  # type: ignore[arg-type]
        if self._closed is not None:
            obj._client_ended(self._closed, self._ended_by_host())

    def _detach(self, obj: Connection) -> None:
        if self._sinks.get(obj.id) is obj:
            del self._sinks[obj.id]

    def _check_id(self, connection_id: str) -> None:
        try:
            check_connection_id(connection_id)
        except FrameError as e:
            raise MessageSizeError(str(e)) from None

    async def _send_record(self, ftype: FrameType, record: Record) -> None:
        payload = record.encode()
        if len(payload) > payload_limit(ftype):
            raise MessageSizeError(f"{ftype.name} payload of {len(payload)} bytes exceeds the "
                                   f"limit of {payload_limit(ftype)} bytes")
        await self._send_frame(encode_frame(ftype, payload))

    async def _send_frame(self, raw: bytes) -> None:
        self._refuse_if_closed()
        async with self._write_lock:
            try:
                self._writer.write(raw)
                await self._writer.drain()
            except (ConnectionError, OSError) as e:
                raise SidecarClosed(str(e)) from None

    async def _read_frame(self) -> Frame:
        try:
            head = await self._reader.readexactly(4)
            (length,) = struct.unpack(">I", head)
            check_frame_length(length, MAX_FRAME_LENGTH)
            body = await self._reader.readexactly(length)
        except asyncio.IncompleteReadError:
            raise SidecarClosed("the client closed the connection" if self._closing else
                                "the sidecar closed the connection") from None
        except (ConnectionError, OSError) as e:
            raise SidecarClosed(str(e)) from None
        except FrameError as e:
            raise ProtocolError(str(e)) from None
        return Frame(body[0], body[1:])

    async def _read_loop(self) -> None:
        try:
            while True:
                await self._reading.wait()
                frame = await self._read_frame()
                arrived = time.perf_counter()
                if self._on_frame is not None:
                    self._on_frame(frame)
                self._dispatch(frame, arrived)
        except SidecarClosed as e:
            self._end(await self._exit_reason(e))
        except ProtocolError as e:
            self._end(e)
        except asyncio.CancelledError:
            self._end(SidecarClosed("the client was closed"))
            raise

    async def _exit_reason(self, why: SidecarClosed) -> LunvoError:
        """When the host did not ask for the end and knows the sidecar's
        process: how the process ended ("the sidecar exited (signal
        SIGKILL)"), once its exit has been seen (at most EXIT_GRACE)."""
        if self._closing or self._sidecar is None:
            return why
        text = await asyncio.to_thread(self._sidecar.exit_text, EXIT_GRACE)
        if text is None:
            return why
        reason = SidecarClosed(text)
        reason.__cause__ = why
        return reason

    def _end(self, why: LunvoError) -> None:
        reason: LunvoError = self._refused or why
        self._closed = reason
        futures: list[asyncio.Future[Any] | None] = [*self._pings, self._wt_state]
        futures += [w[2] for w in self._status_waiters]
        self._pings.clear()
        for fut in futures:
            if fut is not None and not fut.done():
                fut.set_exception(reason)
                fut.exception()  # retrieved: a wait that timed out owns none
        for resumed in self._resumed.values():
            resumed.set()  # waiting senders then fail with SidecarClosed
        by_host = self._ended_by_host()
        for obj in list(self._sinks.values()):
            obj._client_ended(reason, by_host)
        self._push(_END)

    def _push(self, item: Event | object) -> None:
        self._queue.append(item)
        self._queue_changed.set()

    def _dispatch(self, frame: Frame, arrived: float) -> None:
        if frame.type == FrameType.PONG and self._pings:
            fut = self._pings.popleft()
            if not fut.done():  # a ping that timed out still owns its PONG
                fut.set_result(arrived)
            return
        try:
            event: Event = decode_event(frame)
        except ProtocolError as e:
            # One frame that does not decode spoils nothing after it (the
            # framing holds): it is reported, and reading goes on. A reply
            # that does not decode fails the call that waits for it.
            event = BadRecord(frame.type, frame.payload, str(e))
            if frame.type == FrameType.WT_STATE and self._wt_state is not None \
                    and not self._wt_state.done():
                self._wt_state.set_exception(ProtocolError(str(e)))
        if isinstance(event, WtState) and self._wt_state is not None \
                and not self._wt_state.done():
            self._wt_state.set_result(event)
            return
        if isinstance(event, Flow):
            self._flow(event)
        elif isinstance(event, Status):
            self._status(event)
        elif isinstance(event, AuthResult) and not event.success:
            # Unasked for: the sidecar closes the connection after this.
            self._refused = AuthFailed(event.error)
        cid = connection_of(event)
        obj = self._sinks.get(cid) if cid is not None else None
        if obj is not None:
            obj._deliver(event)
            return
        if not self._callback(event) and self._queue_events:
            self._push(event)

    def _flow(self, flow: Flow) -> None:
        resumed = self._resumed.setdefault(flow.connection_id, asyncio.Event())
        if flow.paused:
            resumed.clear()
        else:
            resumed.set()

    def _status(self, status: Status) -> None:
        if status.status == "closed":
            self._rtc_limits.pop(status.connection_id, None)
        if status.status in ("failed", "closed"):
            resumed = self._resumed.pop(status.connection_id, None)
            if resumed is not None:
                resumed.set()
        for cid, wanted, fut in list(self._status_waiters):
            if cid == status.connection_id and (not wanted or status.status in wanted) \
                    and not fut.done():
                fut.set_result(status)

    def _callback(self, event: Event) -> bool:
        cid = connection_of(event)
        callback = self._by_connection.get(cid) if cid is not None else None
        if callback is None:
            callback = self._by_type.get(type(event))
        if callback is None:
            return False
        self._run_callback(callback, event)
        return True

    def _run_callback(self, callback: Callable[..., Any], *args: Any) -> None:
        """Runs a callback of the host's; a faulty one must not stop the
        reader: what it raises goes to the loop's exception handler, and an
        awaitable it returns runs as a task of its own."""
        try:
            result = callback(*args)
        except Exception as e:
            asyncio.get_running_loop().call_exception_handler(
                {"message": "lunvo_host callback failed", "exception": e})
            return
        if inspect.isawaitable(result):
            task = asyncio.ensure_future(result)
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)


def _unreachable(socket_path: str, e: OSError) -> SidecarUnreachable:
    """The reason nothing could be reached on the path, naming it."""
    if isinstance(e, FileNotFoundError):
        text = f"no sidecar socket at {socket_path} (is the sidecar running?)"
    elif isinstance(e, ConnectionRefusedError):
        text = f"nothing accepts connections on {socket_path} (the sidecar that made it has ended)"
    elif isinstance(e, PermissionError):
        text = f"no permission to connect to {socket_path}"
    elif e.errno == errno.ENOTSOCK:
        text = f"{socket_path} is not a socket"
    else:
        text = f"cannot connect to {socket_path}: {e.strerror or e}"
    return SidecarUnreachable(text, socket_path)


def _register(table: dict[Any, Any], key: Any, callback: Callable[[Any], Any] | None) -> None:
    if callback is None:
        table.pop(key, None)
    else:
        table[key] = callback


__all__ = ["Client", "Data", "Pong", "check_message"]
