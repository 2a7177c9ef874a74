"""Two sidecars carrying a data channel between two network namespaces."""

import pytest

from rtc_support import DATA, FLOW, SIGNAL_IN, STATUS, bounded, netns, pair  # noqa: F401


def test_connects_and_relays_both_ways(pair):
    pair.open("c1")
    for i, msg in enumerate([b"", b"x", bytes(range(256)) * 4]):
        pair.a.send_data("c1", msg)
        assert pair.b.wait_data("c1", i + 1)[i] == msg
        pair.b.send_data("c1", msg[::-1])
        assert pair.a.wait_data("c1", i + 1)[i] == msg[::-1]
