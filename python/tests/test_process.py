"""The process wrapper's own bookkeeping, with a stand-in for the sidecar."""
import sys

from lunvo_host.process import SidecarProcess


def test_keeps_only_the_last_log_lines():
    script = "for i in range(10): print('{\"msg\": \"m\", \"i\": %d}' % i, flush=True)"
    proc = SidecarProcess(sys.executable, "unused", args=["-c", script], log_limit=3)
    assert proc.wait_exit(timeout=10) == 0
    proc.wait_log("m", i=9)
    assert [r["i"] for r in proc.records] == [7, 8, 9]
    assert len(proc.lines) == 3
