"""A small host driver for end-to-end tests.

`Sidecar` owns one sidecar process: it starts the binary on a socket path,
collects its JSON log lines as they arrive, and stops the process at the end.
`HostClient` is one client connection speaking the frame protocol: 4-byte
big-endian length, type byte, payload (MessagePack records or raw DATA).
"""

from __future__ import annotations

import json
import os
import signal
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import msgpack

CONNECT = 1
DISCONNECT = 2
SIGNAL_OUT = 3
SIGNAL_IN = 4
DATA = 5
STATUS = 6
PING = 7
PONG = 8
CONFIG = 9
AUTH = 10
AUTH_RESULT = 11
FLOW = 12
WT_START = 13
WT_STATE = 14
WT_SESSION = 15
WT_ADMIT = 16

TOKEN_VARIABLE = "LUNVO_SIDECAR_AUTH_TOKEN"
DEFAULT_TIMEOUT = 10.0


def encode_frame(ftype: int, payload: bytes = b"") -> bytes:
    return struct.pack(">IB", len(payload) + 1, ftype) + payload


def encode_data(connection_id: str | bytes, data: bytes) -> bytes:
    cid = connection_id.encode() if isinstance(connection_id, str) else connection_id
    return encode_frame(DATA, struct.pack(">H", len(cid)) + cid + data)


def parse_data(payload: bytes) -> tuple[str, bytes]:
    (n,) = struct.unpack(">H", payload[:2])
    return payload[2 : 2 + n].decode(), payload[2 + n :]


def pack(record: Any) -> bytes:
    return msgpack.packb(record, use_bin_type=True)


def unpack(payload: bytes) -> Any:
    return msgpack.unpackb(payload, raw=False, strict_map_key=False)


@dataclass
class Frame:
    type: int
    payload: bytes

    def record(self) -> Any:
        return unpack(self.payload)

    def data(self) -> tuple[str, bytes]:
        assert self.type == DATA, f"not a DATA frame: {self.type}"
        return parse_data(self.payload)


class HostClient:
    """One connection to the control socket."""

    def __init__(self, path: str, timeout: float = DEFAULT_TIMEOUT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.timeout = timeout

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "HostClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- writing --
    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send(self, ftype: int, payload: bytes = b"") -> None:
        self.sock.sendall(encode_frame(ftype, payload))

    def send_record(self, ftype: int, record: Any) -> None:
        self.send(ftype, pack(record))

    def send_data(self, connection_id: str | bytes, data: bytes) -> None:
        self.sock.sendall(encode_data(connection_id, data))

    def auth(self, token: str) -> dict:
        self.send_record(AUTH, {"token": token})
        return self.expect(AUTH_RESULT).record()

    # -- reading --
    def _read_exact(self, n: int, timeout: float | None) -> bytes:
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"connection closed after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def read_frame(self, timeout: float | None = None) -> Frame:
        (length,) = struct.unpack(">I", self._read_exact(4, timeout))
        body = self._read_exact(length, timeout)
        return Frame(body[0], body[1:])

    def expect(self, ftype: int, timeout: float | None = None,
               skip: Iterable[int] = ()) -> Frame:
        """Reads frames until one of `ftype` arrives; frames of types in `skip`
        are dropped, any other frame fails the test."""
        skip = set(skip)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no frame of type {ftype}")
            f = self.read_frame(left)
            if f.type == ftype:
                return f
            if f.type not in skip:
                raise AssertionError(f"expected frame {ftype}, got {f.type}: {f.payload[:200]!r}")

    def read_until(self, pred: Callable[[Frame], bool], timeout: float | None = None,
                   keep: list[Frame] | None = None) -> Frame:
        """Reads frames until `pred` holds; the others go to `keep` if given."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("condition not met")
            f = self.read_frame(left)
            if pred(f):
                return f
            if keep is not None:
                keep.append(f)

    def expect_nothing(self, within: float) -> None:
        """Fails if any byte arrives within `within` seconds."""
        self.sock.settimeout(within)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return
        raise AssertionError(f"unexpected bytes from the sidecar: {data!r}")

    def is_closed_by_peer(self, timeout: float = DEFAULT_TIMEOUT) -> bool:
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class Sidecar:
    """One sidecar process and its log."""

    def __init__(self, binary: str, socket_path: str, token: str | None = None,
                 env: dict[str, str] | None = None, prefix: list[str] | None = None,
                 args: list[str] | None = None, preexec_fn: Callable[[], None] | None = None):
        self.socket_path = socket_path
        full_env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
        if token is not None:
            full_env[TOKEN_VARIABLE] = token
        full_env.update(env or {})
        argv = (prefix or []) + [binary] + ([socket_path] if args is None else args)
        self.proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self._lines: list[str] = []
        self._records: list[dict] = []
        self._cv = threading.Condition()
        self.stderr = b""
        self._out = threading.Thread(target=self._pump_stdout, daemon=True)
        self._out.start()
        self._err = threading.Thread(target=self._pump_stderr, daemon=True)
        self._err.start()

    def _pump_stdout(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cv:
                self._lines.append(line)
                try:
                    self._records.append(json.loads(line))
                except json.JSONDecodeError:
                    self._records.append({"msg": None, "raw": line})
                self._cv.notify_all()

    def _pump_stderr(self) -> None:
        assert self.proc.stderr is not None
        self.stderr = self.proc.stderr.read()

    # -- log --
    @property
    def lines(self) -> list[str]:
        with self._cv:
            return list(self._lines)

    @property
    def records(self) -> list[dict]:
        with self._cv:
            return list(self._records)

    def find(self, msg: str, **attrs: Any) -> list[dict]:
        return [r for r in self.records if r.get("msg") == msg
                and all(r.get(k) == v for k, v in attrs.items())]

    def wait_log(self, msg: str, timeout: float = DEFAULT_TIMEOUT, count: int = 1,
                 **attrs: Any) -> dict:
        """Waits until `count` records with this message (and attributes) exist
        and returns the last of them."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                hits = [r for r in self._records if r.get("msg") == msg
                        and all(r.get(k) == v for k, v in attrs.items())]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n".join(self._lines[-20:])
                    raise TimeoutError(f"no log record {msg!r} {attrs}; last lines:\n{tail}")
                self._cv.wait(left)

    def wait_listening(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.wait_log("Listening", timeout)

    # -- process --
    def client(self, timeout: float = DEFAULT_TIMEOUT) -> HostClient:
        return HostClient(self.socket_path, timeout)

    def signal(self, signo: int = signal.SIGTERM) -> None:
        self.proc.send_signal(signo)

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        rc = self.proc.wait(timeout)
        self._out.join(timeout)
        self._err.join(timeout)
        return rc

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._out.join(5)
        self._err.join(5)
