"""Patterned traffic through a sidecar's WebTransport sessions, checked byte
for byte at both ends, for the tests and the benchmark on impaired
networks: the host's side (one blocking control connection), the project's
QUIC client (wt_transfer) as a process, and the same exchange from a page.

Message k of either direction is body(k, size): its index as 8 big-endian
bytes, then the bytes (i * 131 + 17) & 0xff of its positions i, the
pattern of src/webtransport/wt_transfer_main.cc. The client begins with
one message of its own (the host's cue); when the client sent anything,
the host answers "done" once it has all of it.
"""

from __future__ import annotations

import functools
import json
import os
import pathlib
import select
import struct
import subprocess
import threading
import time

from host import DATA, FLOW, STATUS, WT_ADMIT, WT_SESSION, WT_START, WT_STATE, Sidecar

ROOT = pathlib.Path(__file__).resolve().parents[2]
MESSAGE = 65536


@functools.lru_cache(maxsize=4)
def _base(size: int) -> bytes:
    return bytes((i * 131 + 17) & 0xFF for i in range(size))


def body(k: int, size: int = MESSAGE) -> bytes:
    base = _base(size)
    return (struct.pack(">Q", k) + base[8:])[:size] if size >= 8 else struct.pack(">Q", k)[:size]


def sizes(total: int, size: int = MESSAGE):
    """The message sizes that make up `total` bytes."""
    while total > 0:
        n = min(total, size)
        yield n
        total -= n


def build_dir() -> pathlib.Path:
    sidecar = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
    return pathlib.Path(sidecar).parent


def transfer_binary(build: pathlib.Path | None = None) -> str:
    return str((build or build_dir()) / "src" / "webtransport" / "wt_transfer")


class TransferClient:
    """wt_transfer as a process (in a namespace with `prefix`); its JSON
    lines are collected as they come."""

    def __init__(self, args: list[str], prefix: list[str] | None = None,
                 binary: str | None = None) -> None:
        self.proc = subprocess.Popen((prefix or []) + [binary or transfer_binary()] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.events: list[dict] = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self._cv:
                self.events.append(ev)
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait(self, name: str, timeout: float) -> dict:
        """The first event `name`; an "error" event or the end of the
        process before it fails."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for ev in self.events:
                    if ev.get("event") == name:
                        return ev
                    if ev.get("event") == "error":
                        raise AssertionError(f"wt_transfer: {ev['error']}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"wt_transfer: no {name!r} within {timeout} s; "
                                       f"events {self.events}")
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"wt_transfer ended ({self.proc.returncode}): "
                                         f"{self.proc.stderr.read()}")
                self._cv.wait(min(left, 0.5))

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(5)


class WtHost:
    """A sidecar with a WebTransport listener on `address`, and this process
    as its host over one blocking control connection."""

    def __init__(self, socket_path: str, address: str, prefix: list[str] | None = None,
                 binary: str | None = None) -> None:
        self.sc = Sidecar(binary or str(build_dir() / "lunvo-sidecar"), socket_path,
                          prefix=prefix)
        self.sc.wait_listening(20)
        self.hc = self.sc.client(timeout=120)
        self.hc.send_record(WT_START, {"port": 0, "keyPath": "", "host": address})
        state = self.hc.expect(WT_STATE).record()
        assert state["listening"], state
        self.port = state["port"]
        self.hashes = state["hashes"]
        self.frames: list = []  # what came that no exchange took (STATUS of ended sessions...)

    def admit(self, timeout: float = 20) -> str:
        """The next session announced; admitted at once."""
        f = self.hc.read_until(lambda f: f.type == WT_SESSION, timeout, keep=self.frames)
        cid = f.record()["connectionId"]
        self.hc.send_record(WT_ADMIT, {"connectionId": cid})
        return cid

    def status(self, cid: str, timeout: float = 20) -> dict:
        """The session's STATUS (one kept earlier, or the next)."""
        for f in self.frames:
            if f.type == STATUS and f.record()["connectionId"] == cid:
                return f.record()
        return self.hc.read_until(
            lambda f: f.type == STATUS and f.record()["connectionId"] == cid, timeout,
            keep=self.frames).record()

    def exchange(self, cid: str, send: int, receive: int, timeout: float = 120,
                 midway=None) -> float:
        """After the client's first message: sends `send` bytes of messages
        (following FLOW) and takes `receive` bytes, each message checked,
        answering "done" once all are in; `midway` runs once, when half of
        what it takes has come in (half of what it sends when it takes
        nothing). Returns the seconds from the first message to the end."""
        sock = self.hc.sock
        deadline = time.monotonic() + timeout
        out = list(sizes(send))
        k_out = k_in = got = 0
        sent = 0
        hello = paused = done = False
        t0 = None
        half_due = midway is not None
        while k_out < len(out) or got < receive or (receive and not done):
            if half_due and hello and (got >= receive // 2 if receive else sent >= send // 2):
                half_due = False
                midway()
            can_send = hello and not paused and k_out < len(out)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"exchange on {cid}: sent {sent} of {send}, "
                                   f"got {got} of {receive}")
            readable, _, _ = select.select([sock], [], [], 0 if can_send else min(left, 1.0))
            if readable:
                f = self.hc.read_frame(left)
                if f.type == DATA:
                    fcid, data = f.data()
                    if fcid != cid:
                        continue
                    if not hello:
                        hello, t0 = True, time.monotonic()
                        continue
                    assert data == body(k_in, len(data)), f"message {k_in} from {cid} differs"
                    k_in += 1
                    got += len(data)
                    if got >= receive and not done:
                        self.hc.send_data(cid, b"done")
                        done = True
                elif f.type == FLOW and f.record()["connectionId"] == cid:
                    paused = f.record()["paused"]
                elif f.type == STATUS and f.record()["connectionId"] == cid:
                    raise AssertionError(f"session ended mid-exchange: {f.record()}")
                else:
                    self.frames.append(f)
            elif can_send:
                self.hc.send_data(cid, body(k_out, out[k_out]))
                sent += out[k_out]
                k_out += 1
        return time.monotonic() - (t0 or deadline)

    def close(self) -> None:
        self.hc.close()
        self.sc.stop()


# The same exchange from a page (wt_browser's helpers): args url, hex hash,
# bytes to send, bytes to receive, message size, and the milliseconds after
# which the page gives up. Returns the seconds each way as wt_transfer
# reports them, or {error}.
PAGE_EXCHANGE = r"""
const [url, hash, send, receive, size, capMs] = args;
const wt = new WebTransport(url, {
  serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]});
const cap = setTimeout(() => wt.close({closeCode: 1, reason: 'too slow'}), capMs);
await within(wt.ready, 20000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter();
const r = new ExactReader(bidi.readable);
const base = new Uint8Array(size);
for (let i = 0; i < size; i++) base[i] = (i * 131 + 17) & 0xff;
const bodyOf = (k, n) => {
  const b = base.slice(0, n);
  const idx = new Uint8Array(8);
  new DataView(idx.buffer).setBigUint64(0, BigInt(k));
  b.set(idx.subarray(0, Math.min(8, n)));
  return b;
};
const t0 = performance.now();
await w.write(frame(new TextEncoder().encode('hello')));
let sendDone = t0, recvDone = t0;
const writing = (async () => {
  let k = 0;
  for (let left = send; left > 0; k++) {
    const n = Math.min(left, size);
    await w.write(frame(bodyOf(k, n)));
    left -= n;
  }
})();
let got = 0, k = 0, done = send === 0;
while (got < receive || !done) {
  const m = await readMessage(r);
  if (m.length === 4 && new TextDecoder().decode(m) === 'done') {
    done = true;
    sendDone = performance.now();
    continue;
  }
  if (!equal(m, bodyOf(k, m.length))) throw new Error('message ' + k + ' differs');
  k++; got += m.length;
  if (got >= receive) recvDone = performance.now();
}
await writing;
clearTimeout(cap);
wt.close();
return {sendSeconds: (sendDone - t0) / 1000, receiveSeconds: (recvDone - t0) / 1000};
"""


def hex_hash(url_safe: str) -> str:
    import base64
    return base64.urlsafe_b64decode(url_safe + "=").hex()
