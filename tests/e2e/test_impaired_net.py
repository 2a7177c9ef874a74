"""Off the perfect link: loss, NAT rebinding, outages and a small MTU on
the way between client and server (impair_net.py's router). WebTransport is
driven by the project's own QUIC client (wt_transfer), which shows what a
browser would hide, and by Chromium where the browser's own reaction is the
point; WebRTC by two sidecars."""

from __future__ import annotations

import os
import threading
import time

import pytest

from host import DATA, STATUS, WT_ADMIT, WT_SESSION
from impair_net import ROUTER_SERVER_IP, impair_net
from rtc_support import Flood, Pair, bounded, time_limit  # noqa: F401
from wt_browser import NamespaceBrowser
from wt_traffic import TransferClient, WtHost, hex_hash

MIB = 1 << 20


@pytest.fixture
def net():
    with impair_net() as n:
        yield n


@pytest.fixture
def wt_host(net, tmp_path):
    """A sidecar in the server namespace, listening on its address."""
    host = WtHost(str(tmp_path / "wt.sock"), net.server_ip, prefix=net.exec_prefix(net.b))
    yield host
    host.close()


@pytest.fixture
def clients():
    """Closes every TransferClient a test started."""
    made: list[TransferClient] = []
    yield made
    for c in made:
        c.close()


def client(net, wt_host, clients, tag: str, *args: str) -> TransferClient:
    c = TransferClient([net.server_ip, str(wt_host.port), tag, *args],
                       prefix=net.exec_prefix(net.a))
    clients.append(c)
    return c


@time_limit(90)
def test_wt_through_loss_both_ways_byte_exact(net, wt_host, clients):
    net.set_loss(5)
    c = client(net, wt_host, clients, "Loss0000000000001", "--send", str(8 * MIB),
               "--receive", str(8 * MIB))
    cid = wt_host.admit()
    wt_host.exchange(cid, 8 * MIB, 8 * MIB, timeout=60)  # checks every message it takes
    done = c.wait("done", 30)  # the client checked every message too
    assert done["received"] == 8 * MIB
    c.close()
    assert wt_host.status(cid) == {"connectionId": cid, "status": "closed",
                                   "error": "closed by the peer"}


@time_limit(60)
def test_wt_nat_rebinding_mid_transfer_loses_nothing(net, wt_host, clients):
    net.set_nat((20000, 20099))
    # No server can follow a client behind a mapping that is gone until the
    # client speaks: one waiting only to receive (or held by flow control,
    # its data all acknowledged) speaks at its next keep-alive, as a
    # browser does. Half a second here, instead of 10 s.
    c = client(net, wt_host, clients, "Rebind00000000001", "--send", str(8 * MIB),
               "--receive", str(8 * MIB), "--keep-alive", "500")
    cid = wt_host.admit()
    rebound = []

    def rebind():
        # The router forgets its mapping, and the client's next packet
        # takes a port of another range. The sidecar sees the client move
        # and follows it; what it had sent to the old port meanwhile is
        # sent again.
        net.set_nat((30000, 30099), rebind=True)
        rebound.append(time.monotonic())

    wt_host.exchange(cid, 8 * MIB, 8 * MIB, timeout=40, midway=rebind)
    assert rebound
    assert c.wait("done", 30)["received"] == 8 * MIB
    record = wt_host.sc.wait_log("Connection path changed", connectionId=cid)
    assert record["level"] == "INFO" and record["addressClass"] == "lan-v4"
    # The address itself is never written.
    assert not [line for line in wt_host.sc.lines if ROUTER_SERVER_IP in line]


@time_limit(60)
def test_wt_outage_then_same_tag_admitted_at_once(net, wt_host, clients):
    tag = "Outage00000000001"
    old = client(net, wt_host, clients, tag, "--receive", str(1 << 30))
    cid = wt_host.admit()
    wt_host.exchange(cid, 4 * MIB, 0)  # the session carries data
    net.outage(True)
    # The host goes on sending into the outage: nothing comes back.
    for k in range(8):
        wt_host.hc.send_data(cid, os.urandom(65536))
    old.proc.kill()  # the page is gone; it says nothing to anyone
    time.sleep(8)  # the outage lasts
    net.outage(False)
    new = client(net, wt_host, clients, tag, "--send", str(MIB))
    # Admitted at the first request: a 409 would end wt_transfer at once.
    new.wait("ready", 10)
    frames = []
    f = wt_host.hc.read_until(lambda f: f.type == WT_SESSION, 10, keep=frames)
    assert f.record()["connectionId"] == cid
    # The old session's end reached the host first.
    statuses = [r.record() for r in frames if r.type == STATUS]
    assert statuses == [{"connectionId": cid, "status": "closed",
                         "error": "replaced by a new session"}]
    wt_host.hc.send_record(WT_ADMIT, {"connectionId": cid})
    wt_host.exchange(cid, 0, MIB)
    new.wait("done", 20)


PAGE_COMES_BACK = r"""
const [url, hash] = args;
const opts = {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]};
// Like a page with a heartbeat: the session counts as lost once the host's
// ticks stop for 2 s, and the page connects again with the same tag.
async function session() {
  const wt = new WebTransport(url, opts);
  try {
    await within(wt.ready, 2000, 'ready');
  } catch (e) {
    try { wt.close(); } catch (e2) {}
    throw e;
  }
  const bidi = await wt.createBidirectionalStream();
  const w = bidi.writable.getWriter();
  await w.write(frame(new TextEncoder().encode('hello')));
  return {wt, w, r: new ExactReader(bidi.readable)};
}
let s = await session();
const ticks = [];
for (;;) {
  try {
    await within(readMessage(s.r), 2000, 'tick');
    ticks.push(Date.now());
  } catch (e) { break; }
}
try { s.wt.close(); } catch (e) {}
const lostAt = Date.now();
let attempts = 0;
for (;;) {
  attempts++;
  try { s = await session(); break; } catch (e) {
    if (Date.now() - lostAt > 40000) throw new Error('never came back: ' + e);
    await new Promise(r => setTimeout(r, 300));
  }
}
const back = Date.now();
const m = await within(readMessage(s.r), 5000, 'answer');
s.wt.close();
return {lostAt, back, attempts, answer: new TextDecoder().decode(m)};
"""


@time_limit(90)
def test_wt_page_comes_back_with_its_tag_after_an_outage(net, wt_host):
    browser = NamespaceBrowser(net.exec_prefix(net.a))
    try:
        tag = "PageOutage0000001"
        url = f"https://{net.server_ip}:{wt_host.port}/lunvo?c={tag}"
        box = {}
        t = threading.Thread(target=lambda: box.update(
            out=browser.run(PAGE_COMES_BACK, url, hex_hash(wt_host.hashes[0]))))
        t.start()
        cid = wt_host.admit()
        # Ticks for a while, then an outage of 8 s while they go on.
        for _ in range(10):
            wt_host.hc.send_data(cid, b"tick")
            time.sleep(0.2)
        net.outage(True)
        down = time.time()
        while time.time() - down < 8:
            wt_host.hc.send_data(cid, b"tick")
            time.sleep(0.2)
        net.outage(False)
        up = time.time()
        frames = []
        f = wt_host.hc.read_until(lambda f: f.type == WT_SESSION, 20, keep=frames)
        assert f.record()["connectionId"] == cid
        announced = time.time()
        # The old session's end came first, however it ended.
        assert [r.record()["connectionId"] for r in frames if r.type == STATUS] == [cid]
        wt_host.hc.send_record(WT_ADMIT, {"connectionId": cid})
        wt_host.hc.read_until(lambda f: f.type == DATA, 10)  # the new session's hello
        wt_host.hc.send_data(cid, b"welcome back")
        t.join(60)
        out = box["out"]
        assert out.get("answer") == "welcome back", out
        # Back within moments of the network, not after the old session's
        # 30 s: one retry of the page's at most after the outage ended.
        assert announced - up < 5, (announced - up, out)
    finally:
        browser.close()


# ------------------------------------------------------------------ WebRTC

@pytest.fixture
def pair(net, tmp_path):
    p = Pair(net, tmp_path)
    yield p
    p.close()


def status_times(host, cid, start):
    return [(s, e, round(t - start, 1)) for s, e, t in host.timed_statuses(cid)]


@time_limit(120)
def test_rtc_outage_recovers_then_a_lasting_one_escalates(net, pair):
    pair.open("c1")
    # An outage of 10 s: disconnected, then back, with what was sent meanwhile.
    net.outage(True)
    down = time.monotonic()
    pair.a.wait_status("c1", "disconnected", timeout=15)
    disconnected = time.monotonic() - down
    for i in range(5):
        pair.a.send_data("c1", b"during %d" % i)
    time.sleep(max(0.0, 10 - (time.monotonic() - down)))  # the outage lasts 10 s
    net.outage(False)
    pair.b.wait_for(lambda: len(pair.b.received("c1")) >= 5, 20, "messages sent in the outage")
    assert pair.b.received("c1") == [b"during %d" % i for i in range(5)]
    # Past the 15 s after "disconnected": recovered for good, silently.
    left = disconnected + 16 - (time.monotonic() - down)
    if left > 0:
        time.sleep(left)
    assert [s for s, _ in pair.a.statuses("c1")] == ["connected", "disconnected"]
    # Then one that lasts: failed 15 s after "disconnected", then closed.
    net.outage(True)
    down = time.monotonic()
    pair.a.wait_status("c1", "closed", "", count=1, timeout=40)
    seen = status_times(pair.a, "c1", down)[2:]
    net.outage(False)
    print("disconnected after", round(disconnected, 1), "s; then", seen)
    assert [(s, e) for s, e, _ in seen] == [("disconnected", ""), ("failed", "disconnect timeout"),
                                            ("closed", "")]
    assert 3.0 <= disconnected <= 9.0
    assert 14.0 <= seen[1][2] - seen[0][2] <= 16.5


@time_limit(90)
def test_rtc_small_mtu_stall_fails_with_no_progress(net, pair):
    pair.open("c1")
    # The stack's data packets are 1,217 bytes of UDP payload: a path that
    # carries exactly that still works...
    net.set_max_udp(1217)
    pair.a.send_data("c1", os.urandom(200_000))
    pair.b.wait_data("c1", 1, timeout=15)
    # ... one byte less, and only ICE's small checks get through.
    net.set_max_udp(1216)
    flood = Flood(pair.a, "c1").start()
    pair.a.wait_status("c1", "failed", "no progress", timeout=40)
    flood.stop()
    pair.a.wait_status("c1", "closed", "", timeout=10)
    record = pair.sc_a.wait_log("No progress, escalating to failed", connectionId="c1")
    assert record["level"] == "WARN"
    # Until then the connection looked alive: no other STATUS.
    assert [s for s, _ in pair.a.statuses("c1")] == ["connected", "failed", "closed"]
