"""An asyncio client of the sidecar's control socket.

    client = await Client.open("/run/user/1000/lunvo-sidecar.sock", token="secret")
    print(await client.ping())
    state = await client.wt_start(port=0, host="127.0.0.1")
    async for event in client.events():
        ...

One task reads the socket and turns every frame into a typed event (see
events.py). Replies are matched to the call that waits for them (PONG to
ping, WT_STATE to wt_start, AUTH_RESULT to open). Every other event goes to
the first taker of: the callback registered for its connection
(on_connection), the callback registered for its type (on_event), and the
queue behind events(). Callbacks run on the reading task and must not
block; one that returns an awaitable has it run as a task of its own.

The reading task never waits for the host's code: FLOW, STATUS and replies
must get through while a send() waits for FLOW to resume (the sidecar writes
them behind the DATA frames it has for the host). So the queue is not
bounded; a host that stops taking events lets them pile up (queued_events
tells how many), and one that wants no queue passes queue_events=False.
"""

from __future__ import annotations

import asyncio
import errno
import inspect
import struct
import time
from collections import deque
from typing import Any, AsyncIterator, Callable, Iterable, TypeVar

from .errors import (AuthFailed, ConnectionFailed, LunvoError, MessageSizeError, ProtocolError,
                     SidecarClosed, SidecarUnreachable, WebTransportFailed)
from .events import BadRecord, Data, Event, Pong, connection_of, decode_event
from .frames import (MAX_FRAME_LENGTH, Frame, FrameError,
                     FrameType, check_connection_id, check_frame_length, encode_data,
                     encode_frame, payload_limit)
from .sizes import check_message, rtc_message_limit
from .sockets import check_peer
from .records import (Auth, AuthResult, Config, Connect, Disconnect, Flow, IceCandidate,
                      IceServer, Record, SessionDescription, Signal, Status, WtAdmit, WtStart,
                      WtState)

Callback = Callable[[Event], Any]
E = TypeVar("E")
_END = object()


class Client:
    """One connection to the sidecar. Make it with Client.open."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 queue_events: bool = True,
                 on_frame: Callable[[Frame], None] | None = None) -> None:
        self._reader = reader
        self._writer = writer
        self._write_lock = asyncio.Lock()
        self._queue: asyncio.Queue[Event | object] = asyncio.Queue()
        self._queue_events = queue_events
        self._on_frame = on_frame
        self._by_connection: dict[str, Callback] = {}
        self._by_type: dict[type, Callback] = {}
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
        self._refused: AuthFailed | None = None
        self._read_task: asyncio.Task[None] | None = None
        self._reading = asyncio.Event()
        self._reading.set()

    # ------------------------------------------------------------ lifecycle

    @classmethod
    async def open(cls, socket_path: str, token: str | None = None, timeout: float = 10.0,
                   queue_events: bool = True,
                   on_frame: Callable[[Frame], None] | None = None) -> "Client":
        """Connects and, with a token, authenticates (AuthFailed carries the
        sidecar's reason). Without a token nothing is sent: a sidecar that
        runs without a token answers no AUTH; one that wants a token then
        refuses the first frame, and every call ends with AuthFailed "first
        frame must be AUTH". A path where nothing listens raises
        SidecarUnreachable, which names it. `on_frame` sees every frame the
        sidecar sends, before anything else does (tools)."""
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_unix_connection(socket_path),
                                                    timeout)
        except OSError as e:
            raise _unreachable(socket_path, e) from None
        client = cls(reader, writer, queue_events, on_frame)
        try:
            check_peer(writer.get_extra_info("socket"), socket_path)
            if token is not None:
                await asyncio.wait_for(client._authenticate(token), timeout)
        except BaseException:
            writer.close()
            raise
        client._read_task = asyncio.create_task(client._read_loop())
        return client

    async def _authenticate(self, token: str) -> None:
        await self._send_record(FrameType.AUTH, Auth(token))
        frame = await self._read_frame()
        if frame.type != FrameType.AUTH_RESULT:
            raise ProtocolError(f"expected AUTH_RESULT, got {frame.name}")
        result = AuthResult.decode(frame.payload)
        if not result.success:
            raise AuthFailed(result.error)

    async def close(self) -> None:
        """Ends the session: the sidecar closes every peer connection and
        WebTransport session of it."""
        self._reading.set()  # a paused reader must see the end
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except OSError:
            pass
        if self._read_task is not None:
            await asyncio.gather(self._read_task, return_exceptions=True)

    async def wait_closed(self) -> None:
        """Waits until the sidecar ends the connection."""
        if self._read_task is not None:
            await asyncio.gather(self._read_task, return_exceptions=True)

    @property
    def closed(self) -> bool:
        return self._closed is not None

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # ------------------------------------------------------------- commands

    async def ping(self, timeout: float = 10.0) -> float:
        """Round-trip time of one PING, in seconds."""
        fut: asyncio.Future[float] = asyncio.get_running_loop().create_future()
        self._pings.append(fut)
        start = time.perf_counter()
        await self._send_frame(encode_frame(FrameType.PING))
        arrived = await asyncio.wait_for(fut, timeout)
        return arrived - start

    async def config(self, ice_servers: Iterable[IceServer] = ()) -> None:
        """Replaces the ICE servers of later CONNECTs; an empty list means no
        ICE server at all (host candidates only)."""
        await self._send_record(FrameType.CONFIG, Config(list(ice_servers)))

    async def connect(self, connection_id: str, initiator: bool = False,
                      ice_servers: Iterable[IceServer] = ()) -> None:
        """Creates a peer connection. Success has no reply (an initiator's
        offer follows as a Signal); failure comes as Status "failed", which
        wait_connected raises."""
        self._check_id(connection_id)
        self._resumed.pop(connection_id, None)
        self._rtc_limits.pop(connection_id, None)  # a new connection under this identifier
        await self._send_record(FrameType.CONNECT,
                                Connect(connection_id, initiator, list(ice_servers)))

    async def signal(self, connection_id: str, signal: SessionDescription | IceCandidate | str,
                     data: Any = None) -> None:
        """Passes the remote end's offer, answer or candidate on (SIGNAL_OUT).
        A SessionDescription or IceCandidate brings its own data; a plain
        signal type needs `data`."""
        if isinstance(signal, SessionDescription):
            signal_type, data = signal.type, signal.to_data()
        elif isinstance(signal, IceCandidate):
            signal_type, data = "candidate", signal.to_data()
        else:
            signal_type = signal
        await self._send_record(FrameType.SIGNAL_OUT, Signal(connection_id, signal_type, data))
        if signal_type in ("offer", "answer") and isinstance(data, dict) \
                and isinstance(data.get("sdp"), str):
            # The remote end's description: what it can take (sizes.py).
            self._rtc_limits[connection_id] = rtc_message_limit(data["sdp"])

    async def send(self, connection_id: str, data: bytes) -> None:
        """Sends one message (DATA), first waiting while FLOW has paused the
        connection; one connection's messages go in the order of the calls,
        also from several tasks. MessageSizeError for a message the sidecar
        would refuse."""
        self._check_id(connection_id)
        check_message(connection_id, data, self._rtc_limits.get(connection_id))
        lock, users = self._send_locks.get(connection_id, (asyncio.Lock(), 0))
        self._send_locks[connection_id] = (lock, users + 1)
        try:
            async with lock:
                resumed = self._resumed.get(connection_id)
                if resumed is not None:
                    await resumed.wait()
                await self._send_frame(encode_data(connection_id, data))
        finally:
            lock, users = self._send_locks[connection_id]
            if users == 1:
                del self._send_locks[connection_id]
            else:
                self._send_locks[connection_id] = (lock, users - 1)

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
            fut: asyncio.Future[WtState] = asyncio.get_running_loop().create_future()
            self._wt_state = fut
            try:
                await self._send_record(FrameType.WT_START, WtStart(port, key_path, host))
                state = await asyncio.wait_for(fut, timeout)
            finally:
                self._wt_state = None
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
        to callbacks and events()."""
        fut: asyncio.Future[Status] = asyncio.get_running_loop().create_future()
        entry = (connection_id, frozenset(statuses), fut)
        self._status_waiters.append(entry)
        try:
            return await asyncio.wait_for(fut, timeout)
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
        return self._queue.qsize()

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
        """The events no callback took, in arrival order, until the sidecar
        ends the connection. A protocol fault, or the sidecar's refusal to
        serve a client without a token (AuthFailed), is raised at the end."""
        while True:
            item = await self._queue.get()
            if item is _END:
                self._queue.put_nowait(_END)  # for any other iterator
                if isinstance(self._closed, (ProtocolError, AuthFailed)):
                    raise self._closed
                return
            yield item  # type: ignore[misc]  # anything but _END is an Event

    # ------------------------------------------------------------ internals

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
        if self._closed is not None:
            raise SidecarClosed(str(self._closed))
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
            raise SidecarClosed("the sidecar closed the connection") from None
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
        except (SidecarClosed, ProtocolError) as e:
            self._end(e)
        except asyncio.CancelledError:
            self._end(SidecarClosed("the client was closed"))
            raise

    def _end(self, why: SidecarClosed | ProtocolError) -> None:
        reason: LunvoError = self._refused or why
        self._closed = reason
        futures: list[asyncio.Future[Any] | None] = [*self._pings, self._wt_state]
        futures += [w[2] for w in self._status_waiters]
        for fut in futures:
            if fut is not None and not fut.done():
                fut.set_exception(reason)
        for resumed in self._resumed.values():
            resumed.set()  # waiting senders then fail with SidecarClosed
        self._queue.put_nowait(_END)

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
            # Unasked for: this client sent no token, and the sidecar, which
            # wants one, closes the connection after this.
            self._refused = AuthFailed(event.error)
        if not self._callback(event) and self._queue_events:
            self._queue.put_nowait(event)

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
        try:
            result = callback(event)
        except Exception as e:  # a faulty callback must not stop the reader
            asyncio.get_running_loop().call_exception_handler(
                {"message": "lunvo_host callback failed", "exception": e})
            return True
        if inspect.isawaitable(result):
            task = asyncio.ensure_future(result)
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        return True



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
