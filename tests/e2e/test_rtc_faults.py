"""Cutting the link between two sidecars' namespaces."""

import time

from rtc_support import bounded, netns, pair, time_limit  # noqa: F401


def status_times(host, cid, start):
    return [(s, e, round(t - start, 1)) for s, e, t in host.timed_statuses(cid)]


@time_limit(90)
def test_lasting_cut_escalates_to_failed_then_closed(pair, netns):
    pair.open("c1")
    cut = time.monotonic()
    netns.link(False)
    pair.a.wait_status("c1", "disconnected", timeout=15)
    pair.a.wait_status("c1", "closed", "", timeout=40)
    seen = status_times(pair.a, "c1", cut)
    print("A statuses after the cut:", seen)
    assert [(s, e) for s, e, _ in seen] == [
        ("connected", ""), ("disconnected", ""), ("failed", "disconnect timeout"), ("closed", "")]
    t_disc, t_fail = seen[1][2], seen[2][2]
    assert 3.0 <= t_disc <= 9.0
    assert 14.0 <= t_fail - t_disc <= 16.5
    pair.sc_a.wait_log("Disconnect timeout, escalating to failed", connectionId="c1")
    pair.sc_a.wait_log("Route at disconnect", connectionId="c1")
    # The stack complains about the cut; its lines name no address.
    for sc in (pair.sc_a, pair.sc_b):
        assert not [l for l in sc.lines if "10.77.0." in l]


@time_limit(90)
def test_restored_link_sends_nothing_more(pair, netns):
    pair.open("c1")
    netns.link(False)
    pair.a.wait_status("c1", "disconnected", timeout=15)
    disc = time.monotonic()
    time.sleep(2)  # the cut lasts a while; nothing to poll for here
    netns.link(True)
    pair.sc_a.wait_log("Connection state changed", connectionId="c1", state="connected",
                       count=2, timeout=15)
    pair.a.send_data("c1", b"after")
    pair.b.wait_for(lambda: b"after" in pair.b.received("c1"), what="data after the cut")
    # Past the 15 s of the disconnect timer: no further STATUS.
    left = 17 - (time.monotonic() - disc)
    if left > 0:
        time.sleep(left)
    assert [s for s, _ in pair.a.statuses("c1")] == ["connected", "disconnected"]
