"""The process wrapper's own bookkeeping, with stand-ins for the sidecar:
the log it keeps, the sidecar's own words when it cannot start, and a
sidecar that must not outlive its host."""

from __future__ import annotations

import asyncio
import os
import pathlib
import select
import subprocess
import sys
import textwrap

import pytest

from lunvo_host import SidecarClosed, SidecarExited, TimeoutError, start_sidecar
from lunvo_host.process import SidecarProcess

HERE = pathlib.Path(__file__).resolve().parent


def stand_in(tmp_path: pathlib.Path, body: str) -> str:
    """An executable Python script in the sidecar's place."""
    path = tmp_path / "stand-in"
    path.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return str(path)


def test_keeps_only_the_last_log_lines():
    script = "for i in range(10): print('{\"msg\": \"m\", \"i\": %d}' % i, flush=True)"
    proc = SidecarProcess(sys.executable, "unused", args=["-c", script], log_limit=3)
    assert proc.wait_exit(timeout=10) == 0
    proc.wait_log("m", i=9)
    assert [r["i"] for r in proc.records] == [7, 8, 9]
    assert len(proc.lines) == 3


@pytest.mark.parametrize("body,message", [
    ("""
     import json, sys
     for i in range(30): print(json.dumps({"level": "INFO", "msg": "filler", "i": i}))
     print(json.dumps({"level": "ERROR", "msg": "Failed to create listener",
                       "error": "bind /x: No such file or directory"}))
     sys.exit(1)
     """, "the sidecar exited with code 1: Failed to create listener: "
          "bind /x: No such file or directory"),
    ("""
     import sys
     print("Usage: lunvo-sidecar <socket-path-or-pipe-name>", file=sys.stderr)
     sys.exit(1)
     """, "the sidecar exited with code 1: Usage: lunvo-sidecar <socket-path-or-pipe-name>"),
    ("""
     import os, signal
     os.kill(os.getpid(), signal.SIGKILL)
     """, "the sidecar was ended by signal 9"),
], ids=["error-record", "usage", "killed"])
def test_a_sidecar_that_cannot_start_fails_with_its_own_words(tmp_path, body, message):
    binary = stand_in(tmp_path, body)
    with pytest.raises(SidecarExited) as e:
        asyncio.run(start_sidecar(str(tmp_path / "s.sock"), binary=binary))
    assert str(e.value) == message
    assert e.value.returncode in (1, -9)


HOST = """
import sys
sys.path.insert(0, {lib!r})
from lunvo_host.process import SidecarProcess
proc = SidecarProcess({binary!r}, "unused", args=[])
proc.wait_listening()
print(proc.pid, flush=True)
"""


def test_a_host_that_exits_ends_its_sidecar(tmp_path):
    # The stand-in writes the signal it got into a FIFO the test reads.
    fifo = tmp_path / "ended"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    binary = stand_in(tmp_path, f"""
        import signal, sys, time
        def ended(signo, frame):
            with open({str(fifo)!r}, "w") as f:
                f.write(str(signo))
            sys.exit(0)
        signal.signal(signal.SIGTERM, ended)
        print('{{"msg": "Listening"}}', flush=True)
        while True: time.sleep(60)
        """)
    try:
        host = subprocess.run(
            [sys.executable, "-c", HOST.format(lib=str(HERE.parent), binary=binary)],
            capture_output=True, text=True, timeout=30)
        assert host.returncode == 0, host.stderr
        ready, _, _ = select.select([reader], [], [], 10)
        assert ready, "the sidecar got no signal when its host exited"
        assert os.read(reader, 16) == b"15"
    finally:
        os.close(reader)


# A stand-in that serves its socket as far as a client needs: every PING
# gets a PONG. SIGTERM is ignored when asked, as by a sidecar whose session
# a client still holds.
SERVING = """
import json, os, signal, socket, struct, sys
if "--ignore-term" in sys.argv:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
print(json.dumps({"msg": "Listening"}), flush=True)
while True:
    c, _ = s.accept()
    while head := c.recv(4, socket.MSG_WAITALL):
        (n,) = struct.unpack(">I", head)
        body = c.recv(n, socket.MSG_WAITALL)
        if body[0] == 7:
            c.sendall(struct.pack(">IB", 1, 8))
"""


def test_a_client_of_a_sidecar_that_dies_says_how_it_ended(tmp_path):
    binary = stand_in(tmp_path, SERVING)

    async def main() -> None:
        process = await start_sidecar(binary=binary)
        client = await process.open_client()
        assert await client.ping() > 0
        events = client.events()
        process.proc.kill()
        with pytest.raises(SidecarClosed) as e:
            await anext(events)
        assert str(e.value) == "the sidecar exited (signal SIGKILL)"
        assert str(client.close_reason) == "the sidecar exited (signal SIGKILL)"
        with pytest.raises(SidecarClosed, match=r"^the sidecar exited \(signal SIGKILL\)$"):
            await client.ping()
        process.stop()

    asyncio.run(main())


def test_terminate_kills_a_sidecar_that_outlives_its_timeout_and_says_why(tmp_path):
    binary = stand_in(tmp_path, SERVING)

    stubborn = SidecarProcess(binary, str(tmp_path / "s.sock"),
                              args=[str(tmp_path / "s.sock"), "--ignore-term"])
    stubborn.wait_listening()
    with pytest.raises(TimeoutError) as e:
        stubborn.terminate(timeout=0.3)
    assert str(e.value) == ("the sidecar was killed after 0.3 s: it still ran after SIGTERM, "
                            "which waits for its running session to end (close your clients "
                            "first)")
    assert stubborn.proc.returncode == -9
