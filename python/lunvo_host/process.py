"""Starting a sidecar process and following its log.

The sidecar takes the socket path as its one argument and the token in
LUNVO_SIDECAR_AUTH_TOKEN; it logs one JSON object per line on standard
output and announces its socket with the record "Listening".

    sidecar = await start_sidecar("/tmp/lunvo.sock", token="secret")
    client = await sidecar.open_client()
    ...
    sidecar.stop()
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import signal
import subprocess
import threading
import time
from typing import Any, Callable

TOKEN_VARIABLE = "LUNVO_SIDECAR_AUTH_TOKEN"
BINARY_VARIABLE = "LUNVO_SIDECAR_BIN"


def default_socket_path() -> str:
    """$XDG_RUNTIME_DIR/lunvo-sidecar.sock, else /tmp/lunvo-sidecar.sock."""
    base = os.environ.get("XDG_RUNTIME_DIR") or "/tmp"
    return os.path.join(base, "lunvo-sidecar.sock")


def find_binary(binary: str | None = None) -> str:
    """The sidecar binary: the argument, else $LUNVO_SIDECAR_BIN, else
    lunvo-sidecar on PATH."""
    path = binary or os.environ.get(BINARY_VARIABLE) or shutil.which("lunvo-sidecar")
    if not path or not os.access(path, os.X_OK):
        raise FileNotFoundError(
            f"no sidecar binary (given {binary!r}; set {BINARY_VARIABLE} or put "
            "lunvo-sidecar on PATH)")
    return path


class SidecarExited(RuntimeError):
    """The process ended while something waited for it."""


class SidecarProcess:
    """One sidecar process. Its standard output is read on a thread of its
    own into `records` (one dict per JSON line), standard error into
    `stderr`."""

    def __init__(self, binary: str, socket_path: str, token: str | None = None,
                 env: dict[str, str] | None = None, prefix: list[str] | None = None,
                 args: list[str] | None = None,
                 preexec_fn: Callable[[], None] | None = None,
                 on_record: Callable[[dict], None] | None = None) -> None:
        self.socket_path = socket_path
        self.token = token
        full_env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
        if token is not None:
            full_env[TOKEN_VARIABLE] = token
        full_env.update(env or {})
        argv = (prefix or []) + [binary] + ([socket_path] if args is None else args)
        self.proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self._on_record = on_record
        self._lines: list[str] = []
        self._records: list[dict] = []
        self._cv = threading.Condition()
        self._eof = False
        self.stderr = b""
        self._out = threading.Thread(target=self._pump_stdout, daemon=True)
        self._out.start()
        self._err = threading.Thread(target=self._pump_stderr, daemon=True)
        self._err.start()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _pump_stdout(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                record = json.loads(line)
            except json.JSONDecodeError:
                record = {"msg": None, "raw": line}
            with self._cv:
                self._lines.append(line)
                self._records.append(record)
                self._cv.notify_all()
            if self._on_record is not None:
                self._on_record(record)
        with self._cv:
            self._eof = True
            self._cv.notify_all()

    def _pump_stderr(self) -> None:
        assert self.proc.stderr is not None
        self.stderr = self.proc.stderr.read()

    # ------------------------------------------------------------------ log

    @property
    def lines(self) -> list[str]:
        with self._cv:
            return list(self._lines)

    @property
    def records(self) -> list[dict]:
        with self._cv:
            return list(self._records)

    def find(self, msg: str, **attrs: Any) -> list[dict]:
        """The log records with this message and these attribute values."""
        return [r for r in self.records if _matches(r, msg, attrs)]

    def wait_log(self, msg: str, timeout: float = 10.0, count: int = 1, **attrs: Any) -> dict:
        """Waits until `count` records with this message (and attributes)
        exist and returns the last of them."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                hits = [r for r in self._records if _matches(r, msg, attrs)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if self._eof:
                    raise SidecarExited(f"no log record {msg!r} {attrs}: the sidecar exited "
                                        f"({self.proc.poll()}); last lines:\n{self._tail()}")
                if left <= 0:
                    raise TimeoutError(f"no log record {msg!r} {attrs}; last lines:\n"
                                       f"{self._tail()}")
                self._cv.wait(left)

    def _tail(self) -> str:
        return "\n".join(self._lines[-20:])

    def wait_listening(self, timeout: float = 10.0) -> None:
        self.wait_log("Listening", timeout)

    # -------------------------------------------------------------- process

    async def open_client(self, timeout: float = 10.0, **kwargs: Any):
        """A Client connected (and authenticated) to this sidecar."""
        from .client import Client
        return await Client.open(self.socket_path, self.token, timeout=timeout, **kwargs)

    def signal(self, signo: int = signal.SIGTERM) -> None:
        self.proc.send_signal(signo)

    def wait_exit(self, timeout: float = 10.0) -> int:
        rc = self.proc.wait(timeout)
        self._out.join(timeout)
        self._err.join(timeout)
        return rc

    def terminate(self, timeout: float = 10.0) -> int:
        """SIGTERM, then the exit code; the sidecar ends once its running
        client session is over."""
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def stop(self) -> None:
        """Kills the process if it still runs."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._out.join(5)
        self._err.join(5)


def _matches(record: dict, msg: str, attrs: dict[str, Any]) -> bool:
    return record.get("msg") == msg and all(record.get(k) == v for k, v in attrs.items())


async def start_sidecar(socket_path: str | None = None, token: str | None = None,
                        binary: str | None = None, timeout: float = 10.0,
                        **kwargs: Any) -> SidecarProcess:
    """Starts the sidecar and waits until it listens."""
    process = SidecarProcess(find_binary(binary), socket_path or default_socket_path(), token,
                             **kwargs)
    try:
        await asyncio.to_thread(process.wait_listening, timeout)
    except BaseException:
        process.stop()
        raise
    return process
