"""The asyncio client against a scripted stand-in for the sidecar on a real
Unix socket: replies matched to their calls, FLOW holding send back, events
routed to callbacks or the iterator, and the sidecar's texts in errors."""

from __future__ import annotations

import asyncio
import pathlib
import socket
import struct
import tempfile
import time
from typing import Awaitable, Callable

import pytest

from lunvo_host import (AuthFailed, BadRecord, LunvoError, Client, ConnectionFailed, Data, Flow, FrameType,
                        IceCandidate, IceServer, MessageSizeError, ProtocolError,
                        SessionDescription, SidecarClosed, Signal, TimeoutError, WtAdmit, SidecarUnreachable, Status,
                        WebTransportFailed, WtSession,
                        WtState, encode_data, encode_frame)
from lunvo_host.events import Event
from lunvo_host.frames import Frame
from lunvo_host.records import AuthResult, Record


class FakeSidecar:
    """One accepted connection: the test reads the client's frames and
    writes the sidecar's."""

    def __init__(self) -> None:
        self.connected: asyncio.Future = asyncio.get_running_loop().create_future()
        self.path = str(pathlib.Path(tempfile.mkdtemp()) / "fake.sock")

    async def start(self) -> None:
        self.server = await asyncio.start_unix_server(self._accept, self.path)

    def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader, self.writer = reader, writer
        self.connected.set_result(None)

    async def frame(self) -> Frame:
        (length,) = struct.unpack(">I", await self.reader.readexactly(4))
        body = await self.reader.readexactly(length)
        return Frame(body[0], body[1:])

    async def send(self, ftype: FrameType, record: Record | None = None) -> None:
        self.writer.write(encode_frame(ftype, record.encode() if record else b""))
        await self.writer.drain()

    async def send_raw(self, raw: bytes) -> None:
        self.writer.write(raw)
        await self.writer.drain()

    async def close(self) -> None:
        self.writer.close()
        self.server.close()


Scenario = Callable[[Client, FakeSidecar], Awaitable[None]]


async def pause(client: Client, fake: FakeSidecar, connection_id: str) -> None:
    """FLOW pauses the connection, and the client has read it."""
    await fake.send(FrameType.FLOW, Flow(connection_id, True))
    await fake.send(FrameType.STATUS, Status("other", "connected"))
    await client.wait_status("other")  # the FLOW before it has been read


async def fake_frames(fake: FakeSidecar, count: int) -> list[Frame]:
    """The next `count` frames the client sends."""
    return [await fake.frame() for _ in range(count)]


def run(scenario: Scenario, token: str | None = None,
        auth_reply: AuthResult | None = None) -> None:
    async def main() -> None:
        fake = FakeSidecar()
        await fake.start()
        opening = asyncio.create_task(Client.open(fake.path, token, timeout=5))
        await fake.connected
        if token is not None:
            assert (await fake.frame()).type == FrameType.AUTH
            await fake.send(FrameType.AUTH_RESULT, auth_reply)
        # The PING with which the client proves the session.
        assert (await fake.frame()).type == FrameType.PING
        if token is None or (auth_reply is not None and auth_reply.success):
            await fake.send(FrameType.PONG)
        client = await opening
        try:
            await asyncio.wait_for(scenario(client, fake), 10)
        finally:
            await client.close()
            await fake.close()

    asyncio.run(main())


async def drain(client: Client) -> list[Event]:
    """The events until the end, which (the host did not close the client)
    is raised."""
    got: list[Event] = []
    with pytest.raises(SidecarClosed, match="^the sidecar closed the connection$"):
        async for event in client.events():
            got.append(event)
    return got


def test_ping_measures_each_pong_in_order():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        pings = [asyncio.create_task(client.ping()) for _ in range(3)]
        for _ in range(3):
            assert (await fake.frame()).type == FrameType.PING
            await fake.send(FrameType.PONG)
        rtts = await asyncio.gather(*pings)
        assert all(rtt > 0 for rtt in rtts)

    run(scenario)


def test_send_waits_while_flow_has_paused_the_connection():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        await client.send("c1", b"first")
        assert (await fake.frame()).payload.endswith(b"first")
        await pause(client, fake, "c1")
        assert client.paused("c1")
        sending = asyncio.create_task(client.send("c1", b"second"))
        await client.send("c2", b"unpaused")  # other connections go on
        await client.send_frame(FrameType.PING)
        assert (await fake.frame()).payload.endswith(b"unpaused")
        assert (await fake.frame()).type == FrameType.PING  # "second" is held back
        await fake.send(FrameType.FLOW, Flow("c1", False))
        await sending
        assert (await fake.frame()).payload.endswith(b"second")
        assert not client.paused("c1")

    run(scenario)


def test_a_closing_status_releases_a_paused_sender():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        await pause(client, fake, "wt:x")
        sending = asyncio.create_task(client.send("wt:x", b"m"))
        await fake.send(FrameType.STATUS, Status("wt:x", "failed",
                                                 "the host kept sending while paused"))
        await sending
        assert (await fake.frame()).type == FrameType.DATA

    run(scenario)


@pytest.mark.parametrize("cid,size,error", [
    ("wt:x", 0, "frame of 0 bytes for wt:x (limit 1048576)"),
    ("wt:x", 1048577, "frame of 1048577 bytes for wt:x (limit 1048576)"),
    ("c1", 16777217, "message of 16777217 bytes for c1 exceeds this build's limit of 262144 "
                     "bytes for a WebRTC message"),
    ("x" * 65536, 1, "connection id of 65536 bytes is longer than 65535 bytes"),
], ids=["wt-empty", "wt-over-1MiB", "rtc-over-16MiB", "long-id"])
def test_messages_the_sidecar_would_refuse_raise_its_text(cid, size, error):
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        with pytest.raises(MessageSizeError) as e:
            await client.send(cid, b"x" * size)
        assert str(e.value) == error

    run(scenario)


SDP = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"


@pytest.mark.parametrize("announced,limit", [
    ("a=max-message-size:1073741823\r\n", 262144),  # Firefox: capped at this build's
    ("a=max-message-size:262144\r\n", 262144),  # Chromium
    ("a=max-message-size:100000\r\n", 100000),
    ("a=max-message-size:0\r\n", 262144),  # no limit of the peer's
    ("", 65536),  # none announced (RFC 8841)
], ids=["firefox", "chromium", "smaller", "zero", "absent"])
def test_a_webrtc_message_is_held_to_the_remote_descriptions_limit(announced, limit):
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        # Before the remote description: this build's limit, whatever the peer.
        with pytest.raises(MessageSizeError, match="^message of 262145 bytes for c1 exceeds "
                                                   "this build's limit of 262144 bytes"):
            await client.send("c1", bytes(262145))
        await client.signal("c1", SessionDescription("answer", SDP + announced))
        frames = asyncio.create_task(fake_frames(fake, 4))
        await client.send("c1", bytes(limit))
        with pytest.raises(MessageSizeError) as e:
            await client.send("c1", bytes(limit + 1))
        assert str(e.value) == (
            f"message of {limit + 1} bytes for c1 exceeds its limit of {limit} bytes (the "
            "smaller of the remote description's a=max-message-size and this build's 262144)")
        assert "sendRawBytes" not in str(e.value)
        # A new connection under the identifier starts over.
        await client.connect("c1", initiator=True)
        await client.send("c1", bytes(262144))
        assert [f.type for f in await frames] == [FrameType.SIGNAL_OUT, FrameType.DATA,
                                                  FrameType.CONNECT, FrameType.DATA]

    run(scenario)


@pytest.mark.parametrize("call,error", [
    (lambda c: c.config([IceServer(["stun:" + "x" * 1048576])]),
     "CONFIG payload of 1048606 bytes exceeds the limit of 1048576 bytes"),
    (lambda c: c.signal("c1", "offer", {"sdp": "v" * 1048576}),
     "SIGNAL_OUT payload of 1048625 bytes exceeds the limit of 1048576 bytes"),
], ids=["config", "signal"])
def test_records_the_sidecar_would_skip_raise_its_text(call, error):
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        with pytest.raises(MessageSizeError) as e:
            await call(client)
        assert str(e.value) == error

    run(scenario)


def test_wt_start_returns_the_state_or_raises_the_error_text():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        starting = asyncio.create_task(client.wt_start(0, "", "127.0.0.1"))
        assert (await fake.frame()).type == FrameType.WT_START
        # A STATUS of a stopped session may come first; it is an event.
        await fake.send(FrameType.STATUS, Status("wt:old", "closed", "server stopped"))
        await fake.send(FrameType.WT_STATE, WtState(True, 4433, ["a", "b"]))
        assert await starting == WtState(True, 4433, ["a", "b"])
        failing = asyncio.create_task(client.wt_start(0, "", "localhost"))
        await fake.frame()
        await fake.send(FrameType.WT_STATE,
                        WtState(False, error='bind host "localhost" isn\'t an IP address'))
        with pytest.raises(WebTransportFailed, match='bind host "localhost" isn\'t an IP'):
            await failing
        # A later WT_STATE (a rollover) is an event.
        await fake.send(FrameType.WT_STATE, WtState(True, 4433, ["b", "c"]))
        await fake.close()
        assert await drain(client) == [
            Status("wt:old", "closed", "server stopped"), WtState(True, 4433, ["b", "c"])]

    run(scenario)


def test_a_frame_that_does_not_decode_is_reported_and_reading_goes_on():
    # A browser's Origin with bytes that are no UTF-8, as the sidecar might
    # pass it on in a MessagePack text; a record of the wrong shape; a DATA
    # payload too short for its identifier. Each is reported, and the frame
    # after it still arrives.
    bad_text = (b"\x83\xacconnectionId\xa4wt:a\xaaremoteAddr\xa31:1"
                b"\xa6origin\xb0http://x\xff\xfe\x00\r\nInjected")
    bad = [(FrameType.WT_SESSION, bad_text, "'utf-8' codec can't decode byte 0xff"),
           (FrameType.STATUS, b"\x92\x01\x02", "array of 2 elements for a record of 3 fields"),
           (FrameType.DATA, b"\x00", "data frame too short")]

    async def scenario(client: Client, fake: FakeSidecar) -> None:
        events = client.events()
        for ftype, payload, error in bad:
            await fake.send_raw(encode_frame(ftype, payload))
            await fake.send(FrameType.STATUS, Status("c1", "connected"))
            got = await anext(events)
            assert isinstance(got, BadRecord) and (got.type, got.payload) == (ftype, payload)
            assert error in got.error, got.error
            assert await anext(events) == Status("c1", "connected")
        # A reply that does not decode fails the call that waits for it.
        starting = asyncio.create_task(client.wt_start())
        await fake.frame()
        await fake.send_raw(encode_frame(FrameType.WT_STATE, b"\x81\xa9listening\x01"))
        with pytest.raises(ProtocolError, match="int is no bool"):
            await starting
        assert (await anext(events)).type == FrameType.WT_STATE
        assert not client.closed

    run(scenario)


def test_wait_connected_raises_the_status_error():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        await client.connect("wt:no", initiator=True)
        waiting = asyncio.create_task(client.wait_connected("wt:no"))
        await fake.frame()
        await fake.send(FrameType.STATUS, Status(
            "wt:no", "failed", 'connection ids starting "wt:" are reserved for WebTransport'))
        with pytest.raises(ConnectionFailed) as e:
            await waiting
        assert str(e.value) == 'connection ids starting "wt:" are reserved for WebTransport'
        assert e.value.status == "failed"

    run(scenario)


def test_events_go_to_connection_callbacks_then_type_callbacks_then_the_iterator():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        by_session: list = []
        sessions: list = []

        def on_session(ev: WtSession) -> None:
            sessions.append(ev)
            # Registered on the reading task: the session's next frame
            # already goes to it.
            client.on_connection(ev.connection_id, by_session.append)

        client.on_event(WtSession, on_session)
        await fake.send(FrameType.WT_SESSION, WtSession("wt:a", "127.0.0.1:1"))
        await fake.send_raw(encode_data("wt:a", b"hello"))
        await fake.send_raw(encode_data("c1", b"rtc"))
        await fake.send(FrameType.STATUS, Status("wt:a", "closed", "closed by the peer"))
        await fake.send(FrameType.PONG)
        await fake.send_raw(encode_frame(0x42, b"?"))
        await fake.close()
        rest = await drain(client)
        assert sessions == [WtSession("wt:a", "127.0.0.1:1")]
        assert by_session == [Data("wt:a", b"hello"),
                              Status("wt:a", "closed", "closed by the peer")]
        assert [type(e).__name__ for e in rest] == ["Data", "Pong", "UnknownFrame"]

    run(scenario)


def test_a_host_that_pauses_reading_takes_no_frame_until_it_resumes():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        got: list = []
        client.on_event(Status, got.append)
        client.pause_reading()
        # The frame being awaited when it paused still comes through.
        waiting = asyncio.create_task(client.wait_status("a"))
        await fake.send(FrameType.STATUS, Status("a", "connected"))
        await waiting
        pinging = asyncio.create_task(client.ping())
        assert (await fake.frame()).type == FrameType.PING
        await fake.send(FrameType.STATUS, Status("b", "connected"))
        await fake.send(FrameType.PONG)
        for _ in range(50):  # the loop's turns in which a reader would take them
            await asyncio.sleep(0)
        assert not pinging.done() and [s.connection_id for s in got] == ["a"]
        client.resume_reading()
        await pinging
        assert [s.connection_id for s in got] == ["a", "b"]

    run(scenario)


def test_auth_failure_carries_the_sidecars_reason():
    with pytest.raises(AuthFailed, match="^invalid token$"):
        run(lambda c, f: asyncio.sleep(0), token="wrong",
            auth_reply=AuthResult(False, "invalid token"))


def test_calls_waiting_when_the_sidecar_goes_away_fail_with_sidecar_closed():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        pinging = asyncio.create_task(client.ping())
        await fake.frame()
        await fake.close()
        with pytest.raises(SidecarClosed):
            await pinging
        await client.wait_closed()
        with pytest.raises(SidecarClosed):
            await client.send("c1", b"late")

    run(scenario)


def test_sends_to_one_connection_keep_their_order_across_a_resume():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        await pause(client, fake, "c1")
        first = asyncio.create_task(client.send("c1", b"first"))
        await asyncio.sleep(0)  # it starts and waits for FLOW
        # A callback's send, asked for after "first", is scheduled before the
        # resume that follows its DATA in the same read wakes "first".
        client.on_event(Data, lambda ev: client.send("c1", b"second"))
        await fake.send_raw(encode_data("c1", b"in") +
                            encode_frame(FrameType.FLOW, Flow("c1", False).encode()))
        await first
        got = [(await fake.frame()).payload[4:] for _ in range(2)]
        assert got == [b"first", b"second"]

    run(scenario)


def test_a_client_without_a_token_hears_that_the_sidecar_wants_one():
    # Open proves the session with a PING, which a sidecar that wants a
    # token refuses as a first frame.
    async def main() -> None:
        fake = FakeSidecar()
        await fake.start()
        opening = asyncio.create_task(Client.open(fake.path, timeout=5))
        await fake.connected
        assert (await fake.frame()).type == FrameType.PING
        await fake.send(FrameType.AUTH_RESULT, AuthResult(False, "first frame must be AUTH"))
        await fake.close()
        with pytest.raises(AuthFailed, match="^first frame must be AUTH$"):
            await opening

    asyncio.run(main())


def test_a_path_where_nothing_listens_is_named(tmp_path):
    missing = str(tmp_path / "missing.sock")
    stale = str(tmp_path / "stale.sock")
    bound = socket.socket(socket.AF_UNIX)
    bound.bind(stale)  # a socket file nobody accepts on
    bound.close()
    for path, text in [(missing, f"no sidecar socket at {missing} (is the sidecar running?)"),
                       (stale, f"nothing accepts connections on {stale} "
                               "(the sidecar that made it has ended)")]:
        with pytest.raises(SidecarUnreachable) as e:
            asyncio.run(Client.open(path))
        assert str(e.value) == text


def test_calls_on_a_closed_client_fail_at_once_and_leave_nothing_behind():
    async def main() -> None:
        fake = FakeSidecar()
        await fake.start()
        opening = asyncio.create_task(Client.open(fake.path, timeout=5))
        await fake.connected
        await fake.frame()
        await fake.send(FrameType.PONG)
        client = await opening
        await client.close()
        tasks = len(asyncio.all_tasks())
        calls = [
            lambda: client.ping(timeout=0.05),
            lambda: client.wt_start(timeout=0.05),
            lambda: client.wait_status("c1", timeout=0.05),
            lambda: client.wait_connected("c1", timeout=0.05),
            lambda: client.send("c1", b"x", timeout=0.05),
            lambda: client.connect("c1"),
            lambda: client.signal("c1", SessionDescription("offer", "v=0")),
            lambda: client.config(),
            lambda: client.disconnect("c1"),
            lambda: client.wt_admit("wt:x"),
            lambda: client.peer("p1"),
        ]
        for call in calls:
            with pytest.raises(SidecarClosed, match="^the client closed the connection$"):
                await call()
        await asyncio.sleep(0.2)  # past every timeout given: nothing may fire
        assert len(asyncio.all_tasks()) == tasks
        assert not client._pings and not client._status_waiters and client._wt_state is None
        assert not client._sinks
        assert [e async for e in client.events()] == []  # a close the host asked for
        await fake.close()

    asyncio.run(main())


def test_open_says_what_to_do_when_nothing_answers():
    # The sidecar serves one client at a time: a second one gets no answer.
    async def main() -> None:
        fake = FakeSidecar()
        await fake.start()
        with pytest.raises(TimeoutError) as e:
            await Client.open(fake.path, "s3cret", timeout=0.2)
        assert str(e.value) == (
            f"no answer from the sidecar on {fake.path} within 0.2 s: it serves one client at a "
            "time, so another client may hold its session (close that client first)")
        assert e.value.code == "ERR_LUNVO_TIMEOUT"
        await fake.close()

    asyncio.run(main())


def test_a_token_given_to_a_sidecar_without_one_is_no_error():
    # That sidecar ignores the AUTH and answers the PING.
    async def main() -> None:
        fake = FakeSidecar()
        await fake.start()
        opening = asyncio.create_task(Client.open(fake.path, "s3cret", timeout=5))
        await fake.connected
        assert [(await fake.frame()).type for _ in range(2)] == [FrameType.AUTH, FrameType.PING]
        await fake.send(FrameType.PONG)
        client = await opening
        await client.close()
        await fake.close()

    asyncio.run(main())


def test_a_peer_object_takes_signalling_in_any_order_and_carries_its_messages():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        peer = await client.peer("p1", initiator=True)
        assert (await fake.frame()).type == FrameType.CONNECT
        local: list = []
        peer.on("signal", local.append)
        # The sidecar's candidate comes before its offer: it is given out after.
        candidate = {"candidate": "candidate:1 1 udp 1 10.0.0.1 5000 typ host", "sdpMid": "0",
                     "sdpMLineIndex": 0}
        await fake.send(FrameType.SIGNAL_IN, Signal("p1", "candidate", candidate))
        await fake.send(FrameType.SIGNAL_IN, Signal("p1", "offer", {"type": "offer",
                                                                    "sdp": "v=0\r\n"}))
        await fake.send(FrameType.STATUS, Status("other", "connected"))
        await client.wait_status("other")
        assert local == [SessionDescription("offer", "v=0\r\n"),
                         IceCandidate(candidate["candidate"], "0", 0)]
        # The remote end's candidate comes before its answer (a browser's
        # JSON, as a dict): it is held until the answer has gone.
        await peer.signal({"candidate": "candidate:2 1 udp 1 10.0.0.2 5000 typ host",
                           "sdpMid": "0", "sdpMLineIndex": 0})
        await peer.signal(None)  # the end of candidates
        await peer.signal({"type": "answer", "sdp": SDP + "a=max-message-size:1000\r\n"})
        sent = [await fake.frame() for _ in range(2)]
        assert [Signal.decode(f.payload).signal_type for f in sent] == ["answer", "candidate"]
        await fake.send(FrameType.STATUS, Status("p1", "connected"))
        await peer.connected
        assert peer.status == "connected"
        with pytest.raises(MessageSizeError):  # the answer's limit
            await peer.send(bytes(1001))
        await peer.send(b"hi")
        assert (await fake.frame()).payload.endswith(b"hi")
        await fake.send_raw(encode_data("p1", b"one") + encode_data("p1", b"two"))
        await fake.send(FrameType.STATUS, Status("p1", "closed", "data channel closed"))
        assert [m async for m in peer] == [b"one", b"two"]
        assert await peer.closed == Status("p1", "closed", "data channel closed")
        assert not client._sinks

    run(scenario)


def test_a_webtransport_session_object_takes_its_queued_events():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        events = client.events()
        await fake.send(FrameType.WT_SESSION, WtSession("wt:a", "127.0.0.1:1", "http://x"))
        await fake.send_raw(encode_data("wt:a", b"hello") + encode_data("wt:b", b"other"))
        await fake.send(FrameType.STATUS, Status("c", "connected"))
        await client.wait_status("c")
        announced = await anext(events)
        session = client.wt_session(announced)
        assert (session.id, session.remote_addr, session.origin) == ("wt:a", "127.0.0.1:1",
                                                                     "http://x")
        assert client.queued_events == 2  # wt:b's DATA and the STATUS stay the client's
        statuses: list = []
        session.on("status", statuses.append)
        await session.admit()
        assert WtAdmit.decode((await fake.frame()).payload).connection_id == "wt:a"
        messages = session.messages()
        assert await anext(messages) == b"hello"
        await session.send(b"back")
        assert (await fake.frame()).payload.endswith(b"back")
        await session.close()
        assert (await fake.frame()).type == FrameType.DISCONNECT
        assert [m async for m in messages] == []
        assert await session.closed is None
        assert (await anext(events)) == Data("wt:b", b"other")

    run(scenario)


def test_a_failed_peer_keeps_its_closing_status_and_frees_its_identifier():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        failing = await client.peer("p1")
        await fake.frame()
        seen: list = []
        failing.on("status", lambda e: seen.append(e.status))
        await fake.send(FrameType.STATUS, Status("p1", "failed", "connect timeout"))
        with pytest.raises(ConnectionFailed, match="^connect timeout$"):
            await failing.connected
        assert (await failing.closed).status == "failed"
        # The "closed" that follows a "failed" is the peer's too, not the client's.
        await fake.send(FrameType.STATUS, Status("p1", "closed"))
        await fake.send(FrameType.STATUS, Status("other", "connected"))
        await client.wait_status("other")
        assert (seen, failing.status) == (["failed", "closed"], "closed")
        assert [type(e) for e in client._queue] == [Status]  # only "other"'s
        again = await client.peer("p1")  # an ended peer's identifier is free
        assert again.status == "new"
        with pytest.raises(LunvoError, match="has an object already"):
            await client.peer("p1")

    run(scenario)


def test_a_crash_of_the_client_reads_as_one_in_its_objects():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        peer = await client.peer("p1")
        await fake.frame()
        await fake.close()
        with pytest.raises(SidecarClosed, match="^the sidecar closed the connection$"):
            await peer.connected
        with pytest.raises(SidecarClosed):
            async for _ in peer:
                pass
        assert await peer.closed is None
        assert str(client.close_reason) == "the sidecar closed the connection"

    run(scenario)


def test_close_ends_within_its_timeout_when_the_sidecar_reads_nothing_more():
    async def scenario(client: Client, fake: FakeSidecar) -> None:
        # The stand-in reads nothing: the socket fills up.
        sends = [asyncio.create_task(client.send("wt:x", bytes(1048576))) for _ in range(40)]
        await asyncio.sleep(0)
        started = time.monotonic()
        await asyncio.wait_for(client.close(timeout=0.2), 5)
        assert time.monotonic() - started < 4
        results = await asyncio.gather(*sends, return_exceptions=True)
        assert any(isinstance(r, SidecarClosed) for r in results)
        assert all(r is None or isinstance(r, SidecarClosed) for r in results)

    run(scenario)
