"""Helpers for the WebRTC end-to-end tests: network namespaces joined by a
veth pair, a sidecar started inside a namespace, and a host client (the host
library's, on a thread of its own) that sorts the sidecar's frames and can
relay signalling to another sidecar's host client.

Nothing here sends a packet outside the namespaces the fixtures create.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
import os
import pathlib
import secrets
import signal
import subprocess
import threading
import time
from typing import Any, Callable, Iterator

import pytest

import host  # puts the host library on the path
import lunvo_host  # noqa: E402
from host import DATA, FLOW, PING, PONG, SIGNAL_IN, SIGNAL_OUT, STATUS  # noqa: F401 (FLOW for tests)

ROOT = pathlib.Path(__file__).resolve().parents[2]
WAIT = 20.0


def sidecar_binary() -> str:
    path = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"sidecar binary not built: {path}")
    return path


def run(*argv: str) -> None:
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=10)


# ---------------------------------------------------------------- namespaces

class NetnsPair:
    """Two namespaces joined by one veth pair: A has 10.77.0.1/24 on `veth_a`,
    B has 10.77.0.2/24 on `veth_b`."""

    def __init__(self) -> None:
        tag = secrets.token_hex(3)
        self.a, self.b = f"lunvo-a-{tag}", f"lunvo-b-{tag}"
        self.veth_a, self.veth_b = f"lva{tag}", f"lvb{tag}"
        self.addr_a, self.addr_b = "10.77.0.1", "10.77.0.2"

    def create(self) -> None:
        run("ip", "netns", "add", self.a)
        run("ip", "netns", "add", self.b)
        run("ip", "link", "add", self.veth_a, "type", "veth", "peer", "name", self.veth_b)
        for ns, dev, addr in ((self.a, self.veth_a, self.addr_a), (self.b, self.veth_b, self.addr_b)):
            run("ip", "link", "set", dev, "netns", ns)
            run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")

    def destroy(self) -> None:
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)

    def link(self, up: bool) -> None:
        """Cuts or restores the link by taking A's end down or up."""
        run("ip", "-n", self.a, "link", "set", self.veth_a, "up" if up else "down")

    def exec_prefix(self, ns: str) -> list[str]:
        return ["ip", "netns", "exec", ns]


@pytest.fixture
def netns() -> Iterator[NetnsPair]:
    pair = NetnsPair()
    try:
        pair.create()
        yield pair
    finally:
        pair.destroy()


def time_limit(seconds: int):
    """Sets the time limit of one test (the default is 120 s)."""
    def mark(fn):
        fn.time_limit = seconds
        return fn
    return mark


@pytest.fixture(autouse=True)
def bounded(request) -> Iterator[None]:
    """Fails a test that runs longer than its time limit."""
    limit = getattr(request.function, "time_limit", 120)

    def expire(signo, frame):
        raise TimeoutError(f"test exceeded {limit} s")

    old = signal.signal(signal.SIGALRM, expire)
    signal.alarm(limit)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


# ------------------------------------------------------------------ sidecar

class Sidecar(host.Sidecar):
    """One sidecar process, optionally inside a namespace, and its JSON log."""

    def __init__(self, socket_path: str, prefix: list[str] | None = None) -> None:
        super().__init__(sidecar_binary(), socket_path, prefix=prefix)
        self.wait_listening(timeout=WAIT)

    @property
    def raw_lines(self) -> list[str]:
        return self.lines


# -------------------------------------------------------------- host client

class Host:
    """A client connection on the host library's asyncio Client, run on an
    event loop of its own thread. Every frame the sidecar sends is kept,
    sorted by kind, and SIGNAL_IN is forwarded to `relay_to` as SIGNAL_OUT
    when set. DATA from the host goes out as it is, whatever FLOW says."""

    def __init__(self, socket_path: str) -> None:
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._cv = threading.Condition()
        self.frames: list[tuple[int, Any]] = []  # (type, decoded) in arrival order
        self.data: dict[str, list[bytes]] = {}
        self.relay_to: Host | None = None
        self.on_signal: Callable[[dict], None] | None = None
        self._desc_sent: set[str] = set()
        self._held: dict[str, list[dict]] = {}
        # Benchmarks: count DATA instead of keeping it, or answer it at once.
        self.keep_data = True
        self.on_data: Callable[[str, bytes], None] | None = None
        self.data_bytes: dict[str, int] = {}
        self.last_data_time = 0.0
        self.paused: dict[str, bool] = {}
        self.signals_held: list[dict] = []
        self.closed = False
        self.client: lunvo_host.Client = self._call(
            lunvo_host.Client.open(socket_path, queue_events=False))
        for kind, handler in ((lunvo_host.Data, self._on_data),
                              (lunvo_host.Signal, self._on_signal_in),
                              (lunvo_host.Status, self._on_status),
                              (lunvo_host.Flow, self._on_flow)):
            self.client.on_event(kind, handler)
        for kind in (lunvo_host.WtState, lunvo_host.WtSession, lunvo_host.AuthResult,
                     lunvo_host.Pong, lunvo_host.UnknownFrame):
            self.client.on_event(kind, self._on_other)
        asyncio.run_coroutine_threadsafe(self._watch_close(), self._loop)

    def _call(self, coro: Any) -> Any:
        """Runs a coroutine of the client on its loop. From a test's thread
        it waits for the result; on a loop (a callback of this host or of
        another) it only schedules it, as callbacks must not wait."""
        future = asyncio.run_coroutine_threadsafe(coro, self._loop)
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return future.result()
        return None

    def stop_reading(self) -> None:
        """From the next frame on, reads nothing until resume_reading."""
        self._call(_run(self.client.pause_reading))

    def resume_reading(self) -> None:
        self._call(_run(self.client.resume_reading))

    @property
    def sock(self) -> "_RawSocket":
        return _RawSocket(self)

    # -- writing --
    def send(self, ftype: int, payload: bytes = b"") -> None:
        self._call(self.client.send_frame(ftype, payload))

    def send_record(self, ftype: int, record: Any) -> None:
        self.send(ftype, host.encode_record(record))

    def send_data(self, cid: str, data: bytes) -> None:
        self.send(DATA, lunvo_host.frames.encode_data_payload(cid, data))

    def config(self, servers: list | None = None) -> None:
        self._call(self.client.config(_ice_servers(servers)))

    def connect(self, cid: str, initiator: bool, servers: list | None = None) -> None:
        self._desc_sent.discard(cid)  # a new connection under this identifier
        self._held.pop(cid, None)
        self._call(self.client.connect(cid, initiator, _ice_servers(servers)))

    def disconnect(self, cid: str) -> None:
        self._call(self.client.disconnect(cid))

    def signal(self, cid: str, signal_type: str, data: Any) -> None:
        self._call(self.client.signal(cid, signal_type, data))

    # -- the sidecar's frames, on the client's loop --
    async def _watch_close(self) -> None:
        await self.client.wait_closed()
        with self._cv:
            self.closed = True
            self._cv.notify_all()

    def _on_data(self, ev: lunvo_host.Data) -> None:
        if self.on_data is not None:
            self.on_data(ev.connection_id, ev.data)
            return
        with self._cv:
            if self.keep_data:
                self.data.setdefault(ev.connection_id, []).append(ev.data)
                self.frames.append((DATA, ev.connection_id))
            self.data_bytes[ev.connection_id] = self.data_bytes.get(ev.connection_id, 0) + \
                len(ev.data)
            self.last_data_time = time.monotonic()
            self._cv.notify_all()

    def _on_signal_in(self, ev: lunvo_host.Signal) -> None:
        rec = ev.to_wire()
        if self.relay_to is not None:
            self._relay(rec)
        if self.on_signal is not None:
            self.on_signal(rec)
        self._keep(SIGNAL_IN, rec)

    def _on_status(self, ev: lunvo_host.Status) -> None:
        self._keep(STATUS, {**ev.to_wire(), "_t": time.monotonic()})

    def _on_flow(self, ev: lunvo_host.Flow) -> None:
        with self._cv:
            self.paused[ev.connection_id] = ev.paused
        self._keep(FLOW, ev.to_wire())

    def _on_other(self, ev: Any) -> None:
        if isinstance(ev, lunvo_host.Pong):
            self._keep(PONG, None)
        elif isinstance(ev, lunvo_host.UnknownFrame):
            self._keep(ev.type, ev.payload)
        else:
            ftype = next(t for t, cls in lunvo_host.records.RECORD_TYPES.items()
                         if cls is type(ev))
            self._keep(int(ftype), ev.to_wire())

    def _keep(self, ftype: int, rec: Any) -> None:
        with self._cv:
            self.frames.append((ftype, rec))
            self._cv.notify_all()

    def _relay(self, rec: dict) -> None:
        """Candidates may come before their connection's offer or answer;
        like a careful host, hold them until that has gone out."""
        cid, kind = rec.get("connectionId"), rec.get("signalType")
        if kind == "candidate" and cid not in self._desc_sent:
            self._held.setdefault(cid, []).append(rec)
            return
        self.relay_to.send_record(SIGNAL_OUT, rec)
        if kind in ("offer", "answer"):
            self._desc_sent.add(cid)
            for held in self._held.pop(cid, []):
                self.relay_to.send_record(SIGNAL_OUT, held)

    def wait_for(self, pred: Callable[[], Any], timeout: float = WAIT, what: str = "condition") -> Any:
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                v = pred()
                if v:
                    return v
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what} not met; frames: {self.summary()}")
                self._cv.wait(left)

    def records(self, ftype: int, cid: str | None = None) -> list[dict]:
        with self._cv:
            return [r for t, r in self.frames if t == ftype
                    and (cid is None or (isinstance(r, dict) and r.get("connectionId") == cid))]

    def statuses(self, cid: str) -> list[tuple[str, str]]:
        return [(r["status"], r.get("error", "")) for r in self.records(STATUS, cid)]

    def timed_statuses(self, cid: str) -> list[tuple[str, str, float]]:
        return [(r["status"], r.get("error", ""), r["_t"]) for r in self.records(STATUS, cid)]

    def wait_status(self, cid: str, status: str, error: str | None = None, count: int = 1,
                    timeout: float = WAIT) -> None:
        def hit():
            n = sum(1 for s, e in self.statuses(cid) if s == status and (error is None or e == error))
            return n >= count
        self.wait_for(hit, timeout, f"STATUS {status!r} for {cid}")

    def received(self, cid: str) -> list[bytes]:
        with self._cv:
            return list(self.data.get(cid, []))

    def wait_data(self, cid: str, count: int, timeout: float = WAIT) -> list[bytes]:
        self.wait_for(lambda: len(self.data.get(cid, [])) >= count, timeout,
                      f"{count} DATA frames for {cid}")
        return self.received(cid)

    def sequence(self, cid: str) -> list[str]:
        """What the host got for one connection, in order: "DATA" for each
        message, "STATUS <status>" for each status."""
        with self._cv:
            out = []
            for t, r in self.frames:
                if t == DATA and r == cid:
                    out.append("DATA")
                elif t == STATUS and isinstance(r, dict) and r.get("connectionId") == cid:
                    out.append(f"STATUS {r['status']}")
            return out

    def ping(self, timeout: float = WAIT) -> None:
        """Sends PING and waits for its PONG."""
        with self._cv:
            before = sum(1 for t, _ in self.frames if t == PONG)
        self.send(PING)
        self.wait_for(lambda: sum(1 for t, _ in self.frames if t == PONG) > before, timeout,
                      "PONG")

    def summary(self) -> str:
        out = []
        for t, r in self.frames[-30:]:
            if t == SIGNAL_IN and isinstance(r, dict):
                out.append(f"SIGNAL_IN {r.get('signalType')}")
            else:
                out.append(f"{t}:{r!r:.120}")
        return "; ".join(out)

    def close(self) -> None:
        if self._loop.is_closed():
            return
        try:
            self._call(self.client.close())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)
            self._loop.close()


class _RawSocket:
    """What tests do with a host's socket itself: look at its receive queue
    (fileno) and write bytes that are no frame, blocking until they are out
    or the sidecar has closed the connection (sendall)."""

    def __init__(self, owner: Host) -> None:
        self._owner = owner

    def fileno(self) -> int:
        return self._owner.client.fileno()

    def sendall(self, data: bytes) -> None:
        try:
            self._owner._call(self._owner.client.send_raw(data))
        except lunvo_host.SidecarClosed as e:
            raise BrokenPipeError(str(e)) from None


async def _run(fn: Callable[[], None]) -> None:
    fn()


def _ice_servers(servers: list | None) -> list[lunvo_host.IceServer]:
    return [s if isinstance(s, lunvo_host.IceServer) else lunvo_host.IceServer.from_wire(s)
            for s in servers or []]


class Single:
    """One sidecar in namespace A with its host client; B is left for a
    remote peer of another kind."""

    def __init__(self, netns: NetnsPair, tmp: pathlib.Path) -> None:
        self.netns = netns
        self.sc = Sidecar(str(tmp / "a.sock"), netns.exec_prefix(netns.a))
        self.host = Host(self.sc.socket_path)
        self.host.config([])

    def close(self) -> None:
        self.host.close()
        self.sc.stop()


@pytest.fixture
def single(netns, tmp_path) -> Iterator[Single]:
    s = Single(netns, tmp_path)
    try:
        yield s
    finally:
        s.close()


class Pair:
    """Two sidecars, one in each namespace, each with its host client, the
    hosts relaying signalling to each other."""

    def __init__(self, netns: NetnsPair, tmp: pathlib.Path) -> None:
        self.sc_a = Sidecar(str(tmp / "a.sock"), netns.exec_prefix(netns.a))
        self.sc_b = Sidecar(str(tmp / "b.sock"), netns.exec_prefix(netns.b))
        self.a = Host(self.sc_a.socket_path)
        self.b = Host(self.sc_b.socket_path)
        self.a.relay_to, self.b.relay_to = self.b, self.a
        self.a.config([])
        self.b.config([])

    def open(self, cid: str, timeout: float = WAIT) -> None:
        """B answers, A offers; both report STATUS connected."""
        self.b.connect(cid, initiator=False)
        self.a.connect(cid, initiator=True)
        self.a.wait_status(cid, "connected", timeout=timeout)
        self.b.wait_status(cid, "connected", timeout=timeout)

    def close(self) -> None:
        for h in (self.a, self.b):
            h.close()
        for sc in (self.sc_a, self.sc_b):
            sc.stop()


@pytest.fixture
def pair(netns, tmp_path) -> Iterator[Pair]:
    p = Pair(netns, tmp_path)
    try:
        yield p
    finally:
        p.close()


# ------------------------------------------------------- remote peers

class BridgedPeer:
    """A remote peer of another stack, bridged to a host client: its
    signals go to the sidecar as SIGNAL_OUT, the sidecar's SIGNAL_IN come
    back to it as {"signal": ...} commands. What it reports (JSON objects:
    "signal", "message" in base64 with its "label", "open", "state", ...)
    is kept in `events`, its messages in `messages`."""

    name = "peer"

    def __init__(self, host: Host | None, cid: str) -> None:
        self._cv = threading.Condition()
        self.host: Host | None = None
        self.attach(host, cid)

    def attach(self, host: Host | None, cid: str, ready: Any = None) -> None:
        """Bridges the peer to `host` under `cid` from now on, forgetting
        what it reported before; with `ready`, also what it reports before
        its event {"ready": ready} (the news of an earlier page)."""
        with self._cv:
            self.host, self.cid = host, cid
            self.messages: list[bytes] = []
            self.labels: list[str | None] = []  # the channel of each message
            self.events: list[dict] = []
            self._until = ready
        if host is not None:
            host.relay_to = None
            host.on_signal = self._from_sidecar

    def command(self, obj: dict) -> None:
        raise NotImplementedError

    def _from_sidecar(self, rec: dict) -> None:
        if rec.get("connectionId") == self.cid:
            self.command({"signal": {"type": rec["signalType"], "data": rec["data"]}})

    def _event(self, ev: dict) -> None:
        with self._cv:
            if self._until is not None:
                if ev.get("ready") != self._until:
                    return
                self._until = None
            host, cid = self.host, self.cid
        if "signal" in ev and host is not None:
            host.signal(cid, ev["signal"]["type"], ev["signal"]["data"])
        with self._cv:
            if "message" in ev:
                self.messages.append(base64.b64decode(ev["message"]))
                self.labels.append(ev.get("label"))
            self.events.append(ev)
            self._cv.notify_all()

    def send(self, data: bytes) -> None:
        self.command({"send": base64.b64encode(data).decode()})

    def wait_for(self, pred: Callable[[], Any], timeout: float = WAIT, what: str = "condition"):
        deadline = time.monotonic() + timeout
        with self._cv:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.name}: {what} not met; events {self.events[-10:]}")
                self._cv.wait(left)


class RemotePeer(BridgedPeer):
    """A remote peer (aiortc_peer.py, chromium_peer.py) in its own process
    inside a namespace, driven over its standard input and output with one
    JSON object a line."""

    def __init__(self, script: str, ns_prefix: list[str], host: Host | None, cid: str,
                 args: list[str] | None = None) -> None:
        super().__init__(host, cid)
        self.name = script.removesuffix(".py")
        self.proc = subprocess.Popen(
            ns_prefix + ["/usr/bin/python3", str(pathlib.Path(__file__).with_name(script))]
            + (args or []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def command(self, obj: dict) -> None:
        with self._lock:
            self.proc.stdin.write((json.dumps(obj) + "\n").encode())
            self.proc.stdin.flush()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self._event(json.loads(line))

    def close(self) -> None:
        with contextlib.suppress(OSError, ValueError):
            self.command({"close": True})
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self._reader.join(5)
        self.stderr = self.proc.stderr.read().decode(errors="replace")


def process_status(pid: int) -> dict[str, int]:
    """The kB figures (VmRSS, VmHWM, ...) and Threads of /proc/<pid>/status."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if parts and parts[0].isdigit():
                out[key] = int(parts[0])
    return out


def rss_mb(pid: int) -> float:
    return process_status(pid)["VmRSS"] / 1024


class Flood:
    """A host sending 64 KiB messages on one connection as fast as its
    sidecar lets it (it waits while FLOW says paused), on a thread of its
    own, until stopped or the connection is gone."""

    def __init__(self, host: Host, cid: str, size: int = 64 * 1024) -> None:
        self.host, self.cid, self.size = host, cid, size
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> "Flood":
        self._thread.start()
        return self

    def _ended(self) -> bool:
        return any(s in ("failed", "closed") for s, _ in self.host.statuses(self.cid))

    def _run(self) -> None:
        payload = os.urandom(self.size)
        while not self._stop.is_set() and not self._ended():
            if self.host.paused.get(self.cid):
                time.sleep(0.002)  # FLOW paused: wait for the resume
                continue
            try:
                self.host.send_data(self.cid, payload)
            except OSError:
                return
            self.sent += 1

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(10)


def exchange_both_ways(single, peer, largest: int) -> None:
    """Waits for the channel to open on both sides, then sends an empty, a
    small and a `largest`-byte message from the host; the remote peer echoes
    each reversed and both ends check the bytes."""
    single.host.wait_status("c1", "connected")
    peer.wait_for(lambda: any("open" in e for e in peer.events), what="channel open")
    msgs = [b"", b"hello", os.urandom(largest)]
    for i, m in enumerate(msgs):
        single.host.send_data("c1", m)
        peer.wait_for(lambda: len(peer.messages) > i, what=f"message {i}")
        assert peer.messages[i] == m
        peer.send(m[::-1])
        assert single.host.wait_data("c1", i + 1)[i] == m[::-1]
