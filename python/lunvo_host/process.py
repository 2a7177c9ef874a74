"""Starting a sidecar process and following its log.

The sidecar takes the socket path as its one argument and the token in
LUNVO_SIDECAR_AUTH_TOKEN; it logs one JSON object per line on standard
output and announces its socket with the record "Listening".

    sidecar = await start_sidecar("/tmp/lunvo.sock", token="secret")
    client = await sidecar.open_client()
    ...
    sidecar.stop()

A sidecar must not outlive its host. When the Python process exits (the
end of the program, sys.exit, an exception that ends it), every sidecar it
started and that still runs gets SIGTERM; the host's connections close as
the process goes, so the sidecar ends its session, removes its socket file
and exits. A host that is killed (SIGKILL, or SIGTERM without a handler)
runs no exit handler: then the sidecar's own watch on its parent process
ends it.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, Callable

from .errors import SidecarExited, TimeoutError
from .sockets import default_socket_path, private_socket_dir, remove_private_dir

if TYPE_CHECKING:
    from .client import Client

TOKEN_VARIABLE = "LUNVO_SIDECAR_AUTH_TOKEN"
BINARY_VARIABLE = "LUNVO_SIDECAR_BIN"


def find_binary(binary: str | None = None) -> str:
    """The sidecar binary: the argument, else $LUNVO_SIDECAR_BIN, else
    lunvo-sidecar on PATH."""
    path = binary or os.environ.get(BINARY_VARIABLE) or shutil.which("lunvo-sidecar")
    if not path or not os.access(path, os.X_OK) or not os.path.isfile(path):
        raise SidecarExited(
            f"no sidecar binary at {binary}" if binary else
            f"no sidecar binary (set {BINARY_VARIABLE} or put lunvo-sidecar on PATH)", None)
    return path


# The sidecars of this process that may still run; the exit handler ends them.
_running: "weakref.WeakSet[SidecarProcess]" = weakref.WeakSet()


@atexit.register
def _end_at_exit() -> None:
    for process in list(_running):
        if process.proc.poll() is None:
            process.proc.send_signal(signal.SIGTERM)
        process._remove_private_dir()


class SidecarProcess:
    """One sidecar process. Its standard output is read on a thread of its
    own into `records` (one dict per JSON line; the last `log_limit` lines
    are kept, so a long-running sidecar does not grow its host), standard
    error into `stderr`."""

    def __init__(self, binary: str, socket_path: str, token: str | None = None,
                 env: dict[str, str] | None = None, prefix: list[str] | None = None,
                 args: list[str] | None = None,
                 preexec_fn: Callable[[], None] | None = None,
                 on_record: Callable[[dict[str, Any]], None] | None = None,
                 log_limit: int = 100_000, private_dir: str | None = None) -> None:
        self.socket_path = socket_path
        # The folder made for this sidecar's socket alone; removed once the
        # process has ended.
        self.private_dir = private_dir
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
        self._lines: collections.deque[str] = collections.deque(maxlen=log_limit)
        self._records: collections.deque[dict[str, Any]] = collections.deque(maxlen=log_limit)
        self._cv = threading.Condition()
        self._eof = False
        self.stderr = b""
        self._out = threading.Thread(target=self._pump_stdout, daemon=True)
        self._out.start()
        self._err = threading.Thread(target=self._pump_stderr, daemon=True)
        self._err.start()
        _running.add(self)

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
                record = None
            if not isinstance(record, dict):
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
        self.proc.wait()
        self._remove_private_dir()

    def _remove_private_dir(self) -> None:
        if self.private_dir is not None:
            remove_private_dir(self.private_dir)

    def _pump_stderr(self) -> None:
        assert self.proc.stderr is not None
        self.stderr = self.proc.stderr.read()

    # ------------------------------------------------------------------ log

    @property
    def lines(self) -> list[str]:
        with self._cv:
            return list(self._lines)

    @property
    def records(self) -> list[dict[str, Any]]:
        with self._cv:
            return list(self._records)

    def find(self, msg: str, **attrs: Any) -> list[dict[str, Any]]:
        """The log records with this message and these attribute values."""
        return [r for r in self.records if _matches(r, msg, attrs)]

    def wait_log(self, msg: str, timeout: float = 10.0, count: int = 1,
                 **attrs: Any) -> dict[str, Any]:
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
                    raise self._exited()
                if left <= 0:
                    raise TimeoutError(f"no log record {msg!r} {attrs}; last lines:\n"
                                       f"{self._tail()}")
                self._cv.wait(left)

    def _tail(self) -> str:
        return "\n".join(list(self._lines)[-20:])

    def last_words(self) -> str:
        """Why the process ended, in its own words: its last ERROR record
        ("Failed to create listener: ..."), else the last line of its
        standard error (the usage text), else nothing."""
        for record in reversed(self._records):
            if record.get("level") == "ERROR" and isinstance(record.get("msg"), str):
                error = record.get("error")
                msg = str(record["msg"])
                return f"{msg}: {error}" if isinstance(error, str) else msg
        lines = self.stderr.decode("utf-8", "replace").strip().splitlines()
        return lines[-1] if lines else ""

    def _exited(self) -> SidecarExited:
        # Standard output has ended: the process is ending, and its standard
        # error is being read to its end.
        try:
            rc: int | None = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            rc = None
        self._err.join(5)
        how = (f"the sidecar was ended by signal {-rc}" if rc is not None and rc < 0 else
               f"the sidecar exited with code {rc}" if rc is not None else
               "the sidecar closed its standard output")
        words = self.last_words()
        return SidecarExited(f"{how}: {words}" if words else how, rc, self._tail())

    def wait_listening(self, timeout: float = 10.0) -> None:
        self.wait_log("Listening", timeout)

    # -------------------------------------------------------------- process

    def exit_text(self, wait: float = 0.0) -> str | None:
        """How the process ended, as a client's errors say it ("the sidecar
        exited (signal SIGKILL)", "the sidecar exited with code 1: Failed to
        create listener: ..."), once it has (waiting up to `wait` seconds
        for that); None while it runs."""
        try:
            rc = self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            return None
        if rc < 0:
            try:
                name = signal.Signals(-rc).name
            except ValueError:
                name = str(-rc)
            return f"the sidecar exited (signal {name})"
        self._out.join(1)
        self._err.join(1)
        words = self.last_words() if rc else ""
        how = f"the sidecar exited with code {rc}"
        return f"{how}: {words}" if words else how

    async def open_client(self, timeout: float = 10.0, **kwargs: Any) -> Client:
        """A Client connected (and authenticated) to this sidecar; its errors
        say how the sidecar ended, if it does."""
        from .client import Client
        return await Client.open(self.socket_path, self.token, timeout=timeout, sidecar=self,
                                 **kwargs)

    def signal(self, signo: int = signal.SIGTERM) -> None:
        self.proc.send_signal(signo)

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit code once the process has ended; TimeoutError after
        `timeout` seconds."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the sidecar still runs after {timeout:g} s") from None
        self._out.join(timeout)
        self._err.join(timeout)
        self._remove_private_dir()
        return rc

    def terminate(self, timeout: float = 10.0) -> int:
        """SIGTERM, then the exit code. The sidecar ends once its running
        client session is over: close your clients first. If it still runs
        after `timeout` seconds it is killed and TimeoutError says so."""
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        try:
            return self.wait_exit(timeout)
        except TimeoutError:
            self.stop()
            raise TimeoutError(
                f"the sidecar was killed after {timeout:g} s: it still ran after SIGTERM, which "
                "waits for its running session to end (close your clients first)") from None

    def stop(self) -> None:
        """Kills the process if it still runs."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self._out.join(5)
        self._err.join(5)
        self._remove_private_dir()

    async def __aenter__(self) -> "SidecarProcess":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        """Ends the sidecar (terminate, on a worker thread)."""
        await asyncio.to_thread(self.terminate)


def _matches(record: dict[str, Any], msg: str, attrs: dict[str, Any]) -> bool:
    return record.get("msg") == msg and all(record.get(k) == v for k, v in attrs.items())


async def start_sidecar(socket_path: str | None = None, token: str | None = None,
                        binary: str | None = None, timeout: float = 10.0,
                        **kwargs: Any) -> SidecarProcess:
    """Starts the sidecar and waits until it listens. Without a socket path
    the socket goes in a fresh folder of its own (mode 0700, under
    $XDG_RUNTIME_DIR or the temporary directory), removed when the sidecar
    has ended, so that two copies of a program never meet and no other
    user can take the path. A sidecar that cannot start raises
    SidecarExited with its own words."""
    path = find_binary(binary)
    private_dir = None
    if socket_path is None:
        private_dir = private_socket_dir()
        socket_path = os.path.join(private_dir, "lunvo-sidecar.sock")
    try:
        process = SidecarProcess(path, socket_path, token, private_dir=private_dir, **kwargs)
    except BaseException:
        if private_dir is not None:
            remove_private_dir(private_dir)
        raise
    try:
        await asyncio.to_thread(process.wait_listening, timeout)
    except BaseException:
        process.stop()
        raise
    return process
