"""The WebTransport layer against headless browsers through wt_echo:
Chromium, and Firefox, whose QUIC and HTTP/3 stack shares nothing with
Chromium's. One browser per module, a new server for every test."""
import os

import pytest

from wt_browser import BROWSERS, EchoServer, echo_binary, open_browser


# Chromium 156 speaks WebTransport draft-02 unless its EnableWebTransportDraft07
# feature is on; then it announces draft-07 too and, as the server offers
# both, the connection speaks draft-07. Firefox 153 speaks draft-02.
KINDS = {name: (name, (), "draft-02") for name in BROWSERS}
KINDS["chromium-draft-07"] = ("chromium", ("--enable-features=EnableWebTransportDraft07",),
                              "draft-07")


@pytest.fixture(scope="module", params=KINDS)
def browser(request):
    name, extra_args, draft = KINDS[request.param]
    b = open_browser(name, extra_args)
    b.draft = draft
    yield b
    b.close()


@pytest.fixture
def echo(browser):
    binary = echo_binary()
    if not os.access(binary, os.X_OK):
        pytest.fail(f"wt_echo not built: {binary}")
    server = EchoServer(binary, prefix=browser.prefix)
    yield server
    server.stop()


ECHO_AND_SERVER_CLOSE = """
const [port, hash] = args;
const {wt, w, r} = await openEcho(port, hash);
const out = {sizes: []};
for (const [i, n] of [1, 65536, 1 << 20].entries()) {
  const body = pattern(n, i);
  await w.write(frame(body));
  const back = await within(readMessage(r), 20000, 'echo ' + n);
  out.sizes.push([n, equal(back, body)]);
}
// A pipelined burst: every message written before any is read back.
const burst = [];
for (let i = 0; i < 32; i++) burst.push(pattern(16384 + i * 4099, 100 + i));
for (const b of burst) w.write(frame(b));
let burstOk = true;
for (const b of burst) burstOk = equal(await within(readMessage(r), 20000, 'burst'), b) && burstOk;
out.burst = burstOk;

// A second bidirectional stream and a unidirectional one are cancelled with
// code 0 by the server; the first stream goes on.
const second = await wt.createBidirectionalStream();
const sw = second.writable.getWriter();
sw.write(frame(pattern(10, 1))).catch(() => {});
try {
  const res = await within(second.readable.getReader().read(), 10000, 'second read');
  out.second = {done: res.done};
} catch (e) {
  out.second = {name: e.name, source: e.source, code: e.streamErrorCode, message: e.message};
}
const uni = await wt.createUnidirectionalStream();
const uw = uni.getWriter();
uw.write(frame(pattern(10, 2))).catch(() => {});
try {
  await within(uw.closed, 10000, 'uni closed');
  out.uni = {closed: true};
} catch (e) {
  out.uni = {name: e.name, source: e.source, code: e.streamErrorCode, message: e.message};
}
// Unidirectional streams keep being refused one after another, beyond the
// sixteen the connection allows at once: each refused one makes room.
out.moreUni = 0;
for (let i = 0; i < 24; i++) {
  const extra = await within(wt.createUnidirectionalStream(), 5000, 'uni ' + i);
  const ew = extra.getWriter();
  ew.write(frame(pattern(10, i))).catch(() => {});
  try { await within(ew.closed, 5000, 'uni closed ' + i); } catch (e) {
    // STOP_SENDING shows as a WebTransportError or, when the write was
    // still in flight, as a NetworkError; a timeout is neither.
    if (e.name === 'WebTransportError' || e.name === 'NetworkError') out.moreUni++;
  }
}
const after = pattern(777, 9);
await w.write(frame(after));
out.afterCancel = equal(await within(readMessage(r), 10000, 'after cancel'), after);

// The server closes the session with code 0 and a reason.
const tClose = performance.now();
// The server acts on the message at once and resets the stream as it
// closes, so the write itself may end in an error ("Connection lost.")
// before it reports success; only the session's close is awaited.
w.write(frame(new TextEncoder().encode('close:server says bye'))).catch(() => {});
const closed = await within(wt.closed, 10000, 'closed');
out.closed = {code: closed.closeCode, reason: closed.reason};
out.closeMs = performance.now() - tClose;
return out;
"""


def test_echo_cancel_and_server_close(echo, browser):
    out = browser.run(ECHO_AND_SERVER_CLOSE, echo.port, echo.sha256)
    assert "error" not in out, out
    assert out["sizes"] == [[1, True], [65536, True], [1 << 20, True]]
    assert out["burst"] is True
    # A reset stream reaches the page's reader as a stream error with code 0
    # (Firefox now and then reports it as a bare error of the stream).
    second = out["second"]
    if browser.name == "firefox" and second.get("name") == "TypeError":
        assert second["message"] == "Error in input stream", second
    else:
        assert second.get("code") == 0 and second.get("source") == "stream", second
    # Refused: a WebTransportError ("Received STOP_SENDING"), or a
    # NetworkError when the write was still in flight.
    assert out["uni"].get("name") in ("WebTransportError", "NetworkError"), out["uni"]
    assert out["moreUni"] == 24
    assert out["afterCancel"] is True
    assert out["closed"] == {"code": 0, "reason": "server says bye"}
    session = echo.next_event("session")
    assert session["remote"].startswith("127.0.0.1:")
    assert session["origin"].startswith("http://127.0.0.1:")
    assert session["draft"] == browser.draft
    assert echo.next_event("ended")["kind"] == "local"


PAGE_CLOSES = """
const [port, hash] = args;
const {wt, w, r} = await openEcho(port, hash);
const body = pattern(1000, 5);
await w.write(frame(body));
const ok = equal(await within(readMessage(r), 10000, 'echo'), body);
wt.close({closeCode: 5, reason: 'page is done'});
await within(wt.closed, 10000, 'closed');
return {ok};
"""


def test_page_close_reaches_server_as_peer_close(echo, browser):
    out = browser.run(PAGE_CLOSES, echo.port, echo.sha256)
    assert out == {"ok": True}
    assert echo.next_event("session")["draft"] == browser.draft
    ended = echo.next_event("ended")
    assert ended["kind"] == "peerSession", ended


def test_wrong_path_fails_the_opening_handshake(echo, browser):
    out = browser.run("""
const [port, hash] = args;
const wt = connect(port, hash, '/nowhere');
try { await within(wt.ready, 10000, 'ready'); return {ready: true}; }
catch (e) { return {failed: String(e.message || e)}; }
""", echo.port, echo.sha256)
    assert "failed" in out, out
