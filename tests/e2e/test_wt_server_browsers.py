"""The sidecar's WebTransport server end to end: the pytest host drives the
sidecar over its control socket, a headless browser is the page. What every
browser must see (admission, messages both ways, refusals, the close reasons)
runs with Chromium and with Firefox, whose QUIC and HTTP/3 stack shares
nothing with Chromium's; the listener's own behaviour runs with Chromium."""
import base64
import socket
import time

import pytest

from host import (DATA, DISCONNECT, FLOW, STATUS, WT_ADMIT, WT_SESSION, WT_START, WT_STATE,
                  HostClient)
from wt_browser import BROWSERS, Browser, open_browser

TAG = "ChromiumTag00001"
WT_ID = "wt:" + TAG
LIMIT = 1 << 20


def pattern(n: int, seed: int) -> bytes:
    """The page's pattern(n, seed): byte i is (i * 31 + seed) mod 256, which
    repeats every 256 bytes."""
    period = bytes((i * 31 + seed) & 0xFF for i in range(256))
    return (period * (n // 256 + 1))[:n]


def hex_hash(url_safe: str) -> str:
    return base64.urlsafe_b64decode(url_safe + "=").hex()


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture(scope="module", params=BROWSERS)
def any_browser(request):
    """Each browser in turn; Chromium is the module's own."""
    if request.param == "chromium":
        yield request.getfixturevalue("browser")
        return
    b = open_browser(request.param)
    yield b
    b.close()


class Lunvo:
    """A sidecar with a running WebTransport listener and its host."""

    def __init__(self, sidecar, browser: Browser):
        self.sc = sidecar
        self.browser = browser
        self.host: HostClient = sidecar.client()
        self.state = self.start(0)
        assert self.state["listening"], self.state
        self.port = self.state["port"]
        self.hash = hex_hash(self.state["hashes"][0])

    def start(self, port: int, host: str = "127.0.0.1", key: str = "") -> dict:
        self.host.send_record(WT_START, {"port": port, "keyPath": key, "host": host})
        return self.host.expect(WT_STATE).record()

    def open(self, name: str, tag: str = TAG, first: bytes = b"hi") -> dict:
        """The page opens a session and its stream, writes `first` as its
        first message; the host gets WT_SESSION and that message."""
        out = self.browser.run(OPEN, self.port, self.hash, tag, name, first.hex())
        assert out is True, out
        session = self.host.expect(WT_SESSION).record()
        assert session["connectionId"] == "wt:" + tag
        cid, body = self.host.expect(DATA).data()
        assert (cid, body) == ("wt:" + tag, first)
        return session

    def page(self, body: str, *args):
        out = self.browser.run(body, *args)
        assert not (isinstance(out, dict) and "error" in out), out
        return out

    def status(self, timeout: float = 10) -> dict:
        return self.host.expect(STATUS, timeout=timeout, skip=(FLOW,)).record()


@pytest.fixture
def lunvo(start_sidecar, browser):
    lv = Lunvo(start_sidecar(), browser)
    yield lv
    lv.host.close()


@pytest.fixture
def any_lunvo(start_sidecar, any_browser):
    """A sidecar where the browser's 127.0.0.1 is, for each browser."""
    lv = Lunvo(start_sidecar(prefix=any_browser.prefix), any_browser)
    yield lv
    lv.host.close()


OPEN = """
const [port, hash, tag, name, firstHex, host] = args;
const wt = connect(port, hash, '/lunvo?c=' + tag, host || '127.0.0.1');
await within(wt.ready, 10000, 'ready');
const s = {wt, closed: null};
window[name] = s;
wt.closed.then(i => { s.closed = {code: i.closeCode, reason: i.reason}; },
               e => { s.closed = {error: String(e.message || e)}; });
const bidi = await wt.createBidirectionalStream();
s.w = bidi.writable.getWriter();
s.r = new ExactReader(bidi.readable);
if (firstHex) await s.w.write(frame(hexBytes(firstHex)));
return true;
"""

# Waits for the session's close and returns it.
CLOSED = """
const [name] = args;
const s = window[name];
await within(s.wt.closed.catch(() => {}), 30000, 'closed');
await new Promise(r => setTimeout(r, 0));
return s.closed;
"""


def test_session_relay_admission_and_host_disconnect(any_lunvo):
    lunvo = any_lunvo
    assert len(lunvo.state["hashes"]) == 2
    session = lunvo.open("a")
    assert session["remoteAddr"].startswith("127.0.0.1:")
    assert session["origin"] == lunvo.browser.url.rstrip("/")
    lunvo.host.send_record(WT_ADMIT, {"connectionId": WT_ID})

    # Page to host: 1 B, 64 KiB, exactly 1 MiB, then many small ones, in order.
    sizes = [1, 65536, LIMIT] + [100 + i for i in range(50)]
    lunvo.page("""
const [name, sizes] = args;
for (const [i, n] of sizes.entries()) window[name].w.write(frame(pattern(n, i)));
await window[name].w.ready;
return true;
""", "a", sizes)
    for i, n in enumerate(sizes):
        cid, body = lunvo.host.expect(DATA, timeout=20).data()
        assert cid == WT_ID and body == pattern(n, i), (i, n)

    # Host to page, the same sizes.
    for i, n in enumerate(sizes):
        lunvo.host.send_data(WT_ID, pattern(n, 7 + i))
    out = lunvo.page("""
const [name, sizes] = args;
const r = window[name].r;
let ok = 0;
for (const [i, n] of sizes.entries()) {
  if (equal(await within(readMessage(r), 20000, 'message ' + i), pattern(n, 7 + i))) ok++;
}
return ok;
""", "a", sizes)
    assert out == len(sizes)
    # More than 1 MiB was queued at once: paused, then resumed once drained.
    flows = [lunvo.host.expect(FLOW).record()["paused"] for _ in range(2)]
    assert flows == [True, False]

    lunvo.host.send_record(DISCONNECT, {"connectionId": WT_ID})
    assert lunvo.page(CLOSED, "a") == {"code": 0, "reason": "closed by the host"}
    lunvo.host.expect_nothing(0.5)
    record = lunvo.sc.wait_log("WebTransport session closed", connectionId=WT_ID)
    assert record["reason"] == "closed by the host"
    assert record["framesIn"] == len(sizes) + 1 and record["framesOut"] == len(sizes)


def test_page_close_and_messages_out_of_bounds(any_lunvo):
    lunvo = any_lunvo
    lunvo.open("p", tag="PageClosesTag001")
    lunvo.page("window.p.wt.close({closeCode: 9, reason: 'done'}); return true;")
    assert lunvo.status() == {"connectionId": "wt:PageClosesTag001", "status": "closed",
                              "error": "closed by the peer"}
    for tag, length in (("ZeroLengthTag001", 0), ("TooLongTag000001", LIMIT + 1)):
        lunvo.open("m", tag=tag)
        lunvo.page("""
const [n] = args;
const hdr = new Uint8Array(4);
new DataView(hdr.buffer).setUint32(0, n);
window.m.w.write(hdr).catch(() => {});
return true;
""", length)
        reason = f"frame of {length} bytes (limit {LIMIT})"
        assert lunvo.page(CLOSED, "m") == {"code": 0, "reason": reason}
        assert lunvo.status() == {"connectionId": "wt:" + tag, "status": "failed", "error": reason}


def test_flow_pause_resume_and_queue_overflow(any_lunvo):
    lunvo = any_lunvo
    lunvo.open("f", tag="FlowControlTag01")
    lunvo.host.send_record(WT_ADMIT, {"connectionId": "wt:FlowControlTag01"})
    # The page reads nothing yet: once the browser's own windows are full,
    # the queue passes 1 MiB and FLOW says paused, once (after 8 MiB with
    # Chromium, 15 MiB with Firefox).
    sent = 0
    flow = None
    while flow is None and sent < 40:
        lunvo.host.send_data("wt:FlowControlTag01", pattern(LIMIT, sent))
        sent += 1
        try:
            flow = lunvo.host.read_frame(0.2)
        except TimeoutError:
            pass
    assert flow is not None and flow.type == FLOW
    assert flow.record() == {"connectionId": "wt:FlowControlTag01", "paused": True}
    lunvo.host.expect_nothing(0.5)
    out = lunvo.page("""
const [n] = args;
let ok = 0;
for (let i = 0; i < n; i++) if (equal(await within(readMessage(window.f.r), 20000, 'm'), pattern(1 << 20, i))) ok++;
return ok;
""", sent)
    assert out == sent
    assert lunvo.host.expect(FLOW).record() == {"connectionId": "wt:FlowControlTag01",
                                                "paused": False}

    # A host that keeps sending while the page does not read is cut off.
    lunvo.open("o", tag="OverflowingTag01")
    paused = 0
    sent = 0
    try:
        for i in range(40):
            lunvo.host.send_data("wt:OverflowingTag01", pattern(LIMIT, i))
            sent += 1
    except OSError:
        pass
    frames = []
    status = lunvo.host.read_until(lambda f: f.type == STATUS, timeout=20, keep=frames)
    # Paused, and paused again after each resume: a browser with large
    # windows (Firefox) may take in enough meanwhile to resume the host.
    paused = [f.record() for f in frames if f.type == FLOW]
    assert all(f["connectionId"] == "wt:OverflowingTag01" for f in paused)
    flows = [f["paused"] for f in paused]
    assert flows and flows == [True, False] * (len(flows) // 2) + [True], flows
    reason = "the host kept sending while paused"
    assert status.record() == {"connectionId": "wt:OverflowingTag01", "status": "failed",
                               "error": reason}
    assert lunvo.page(CLOSED, "o") == {"code": 0, "reason": reason}
    lunvo.sc.wait_log("Error sending data", error="send queue for wt:OverflowingTag01 is full")


def test_listener_on_every_address_answers_from_the_one_dialled(lunvo):
    # Bound to every address, the listener must answer from 127.0.0.2 a
    # browser that dialled 127.0.0.2: its connected socket drops the rest.
    state = lunvo.start(0, host="")
    assert state["listening"], state
    tag = "EveryAddressTag1"
    out = lunvo.browser.run(OPEN, state["port"], hex_hash(state["hashes"][0]), tag, "e",
                            b"hi".hex(), "127.0.0.2")
    assert out is True, out
    assert lunvo.host.expect(WT_SESSION).record()["connectionId"] == "wt:" + tag
    assert lunvo.host.expect(DATA).data() == ("wt:" + tag, b"hi")
    lunvo.host.send_data("wt:" + tag, pattern(3000, 5))
    got = lunvo.page("""
const r = window.e.r;
return equal(await within(readMessage(r), 10000, 'reply'), pattern(3000, 5));
""")
    assert got is True


def test_further_streams_are_refused_while_the_first_goes_on(any_lunvo):
    lunvo = any_lunvo
    lunvo.open("s", tag="StreamsRefused01")
    out = lunvo.page("""
const s = window.s;
const second = await s.wt.createBidirectionalStream();
second.writable.getWriter().write(frame(pattern(10, 1))).catch(() => {});
let refusedBidi;
try {
  const res = await within(second.readable.getReader().read(), 10000, 'second');
  refusedBidi = {done: res.done};
} catch (e) { refusedBidi = {code: e.streamErrorCode, source: e.source, name: e.name, message: e.message}; }
const uni = await s.wt.createUnidirectionalStream();
const uw = uni.getWriter();
uw.write(frame(pattern(10, 2))).catch(() => {});
let refusedUni;
try { await within(uw.closed, 10000, 'uni'); refusedUni = 'open'; } catch (e) { refusedUni = e.name; }
await s.w.write(frame(pattern(500, 3)));
return {refusedBidi, refusedUni};
""")
    refused = out["refusedBidi"]
    if lunvo.browser.name == "firefox" and refused.get("name") == "TypeError":
        # Firefox reports the reset now and then as a bare error of the
        # stream ("Error in input stream"), without its code.
        assert refused["message"] == "Error in input stream", out
    else:
        assert (refused.get("code"), refused.get("source")) == (0, "stream"), out
    assert out["refusedUni"] in ("WebTransportError", "NetworkError"), out
    cid, body = lunvo.host.expect(DATA).data()
    assert body == pattern(500, 3)


REFUSED = """
const [port, hash, path] = args;
const wt = connect(port, hash, path);
try { await within(wt.ready, 10000, 'ready'); return 'ready'; }
catch (e) { return e.name === 'WebTransportError' ? 'refused' : String(e.message || e); }
"""


def test_sessions_refused_at_the_handshake(any_lunvo):
    """A wrong path (404), a malformed tag (400) and a tag in use (409)
    are refused before a session exists: the host hears of none, and the
    session that holds the tag goes on."""
    lunvo = any_lunvo
    lunvo.open("held", tag="HeldTag000000001")
    for path in ("/nowhere?c=WrongPathTag0001", "/lunvo?c=Short1", "/lunvo?c=Not-Alnum-Tag-0001",
                 "/lunvo?c=HeldTag000000001"):
        assert lunvo.page(REFUSED, lunvo.port, lunvo.hash, path) == "refused", path
    lunvo.host.expect_nothing(0.5)
    lunvo.host.send_data("wt:HeldTag000000001", pattern(100, 4))
    assert lunvo.page("""
return equal(await within(readMessage(window.held.r), 10000, 'reply'), pattern(100, 4));
""") is True


def test_listeners_with_other_keys_in_one_browser(any_lunvo, start_sidecar):
    """Each sidecar here makes its key in memory: the browser meets a new
    certificate of the same week for every listener, while it still holds
    the first (its session is open). Firefox refuses a certificate whose
    issuer and serial repeat one it holds."""
    lunvo = any_lunvo
    lunvo.open("first", tag="FirstKeyTag00001")
    for i in range(3):
        other = Lunvo(start_sidecar(prefix=lunvo.browser.prefix, name=f"other{i}.sock"),
                      lunvo.browser)
        try:
            assert other.hash != lunvo.hash
            other.open(f"other{i}", tag=f"OtherKeyTag0000{i}")
        finally:
            other.host.close()
    lunvo.host.send_data("wt:FirstKeyTag00001", pattern(100, 6))
    assert lunvo.page("""
return equal(await within(readMessage(window.first.r), 10000, 'reply'), pattern(100, 6));
""") is True


def test_admission_and_stream_deadlines(lunvo):
    # One session never opens a stream, another is never admitted.
    out = lunvo.page("""
const [port, hash] = args;
const wt = connect(port, hash, '/lunvo?c=NoStreamEver0001');
await within(wt.ready, 10000, 'ready');
window.n = {wt, closed: null};
wt.closed.then(i => { window.n.closed = {code: i.closeCode, reason: i.reason}; }, () => {});
return true;
""", lunvo.port, lunvo.hash)
    assert out is True
    lunvo.open("d", tag="NeverAdmitted001")
    assert lunvo.page(CLOSED, "n") == {"code": 0, "reason": "no stream opened"}
    reason = "no Lunvo handshake in time"
    assert lunvo.status(timeout=25) == {"connectionId": "wt:NeverAdmitted001",
                                        "status": "failed", "error": reason}
    assert lunvo.page(CLOSED, "d") == {"code": 0, "reason": reason}
    # Nothing at all about the session that had no stream.
    assert not lunvo.sc.find("WebTransport session opened", connectionId="wt:NoStreamEver0001")


def test_listener_restart_repeat_and_failures(lunvo):
    first = lunvo.state
    assert lunvo.start(first["port"]) == first
    assert lunvo.start(0) == first
    lunvo.open("r", tag="RestartedTag0001")
    # Other parameters: the session ends with "server stopped", told to the
    # host before the new listener's WT_STATE, and to the page.
    lunvo.host.send_record(WT_START, {"port": 0, "keyPath": "", "host": "127.0.0.2"})
    status = lunvo.host.read_frame()
    assert status.type == STATUS and status.record() == {
        "connectionId": "wt:RestartedTag0001", "status": "closed", "error": "server stopped"}
    state = lunvo.host.expect(WT_STATE).record()
    assert state["listening"] and state["port"] != 0
    assert lunvo.page(CLOSED, "r") == {"code": 0, "reason": "server stopped"}

    assert lunvo.start(0, host="localhost") == {
        "listening": False, "error": 'bind host "localhost" isn\'t an IP address'}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        failed = lunvo.start(port)
        assert not failed["listening"]
        assert failed["error"].startswith(f"listen udp 127.0.0.1:{port}: bind: "), failed
    lunvo.sc.wait_log("WebTransport not started: UDP port unavailable", port=port)


def test_client_session_end_releases_the_port(lunvo, start_sidecar):
    port = lunvo.port
    lunvo.open("e", tag="SessionEndsTag01")
    lunvo.host.close()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as again:
        for _ in range(100):
            try:
                again.bind(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise AssertionError("the UDP port was not released")
    assert lunvo.page(CLOSED, "e") == {"code": 0, "reason": "server stopped"}
    # The next client session starts with no listener and can start one.
    with lunvo.sc.client() as host:
        host.send_record(WT_START, {"port": 0, "keyPath": "", "host": "127.0.0.1"})
        assert host.expect(WT_STATE).record()["listening"]
