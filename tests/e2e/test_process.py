"""The process as a host sees it: arguments, environment, socket, log, signals."""

import datetime
import json
import os
import re
import resource
import signal
import stat
import subprocess

import pytest

from host import PING, PONG, Sidecar

RFC3339_LOCAL = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$")
WARN_LINE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN No LUNVO_SIDECAR_AUTH_TOKEN set \u2014 "
    r"authentication disabled \(development mode\)\n$")


def test_no_argument_prints_usage_and_exits_1(sidecar_bin):
    proc = subprocess.run([sidecar_bin], capture_output=True, timeout=10)
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr.decode() == f"Usage: {sidecar_bin} <socket-path-or-pipe-name>\n"


@pytest.mark.parametrize("token", [None, ""])
def test_without_token_warns_on_stderr_and_skips_auth(start_sidecar, token):
    sc = start_sidecar(token=token)
    with sc.client() as c:
        c.send(PING, b"anything")
        assert c.read_frame().type == PONG
    sc.signal(signal.SIGTERM)
    assert sc.wait_exit() == 0
    assert WARN_LINE.match(sc.stderr.decode()), sc.stderr
    assert not sc.find("Authentication enabled")


def test_startup_records_in_order_and_log_format(start_sidecar):
    sc = start_sidecar(token="s3cret")
    sc.signal(signal.SIGINT)
    assert sc.wait_exit() == 0
    assert sc.stderr == b""
    recs = sc.records
    msgs = [r["msg"] for r in recs]
    assert msgs == ["Sidecar starting", "Socket/pipe path", "Authentication enabled",
                    "Listening", "Received signal, shutting down"]
    starting = recs[0]
    assert list(starting) == ["time", "level", "msg", "pid", "platform"]
    assert starting["pid"] == sc.proc.pid
    assert re.match(r"^linux/(amd64|arm64)$", starting["platform"])
    assert recs[1]["path"] == sc.socket_path and recs[3]["path"] == sc.socket_path
    assert recs[-1]["signal"] == 2 and recs[-1]["level"] == "INFO"
    for r in recs:
        assert RFC3339_LOCAL.match(r["time"]), r["time"]
    # Every line is exactly one JSON object.
    for line in sc.lines:
        assert isinstance(json.loads(line), dict)


def test_socket_replaces_stale_file_with_mode_0600(start_sidecar, tmp_path):
    stale = tmp_path / "sidecar.sock"
    stale.write_text("left over")
    sc = start_sidecar()
    st = os.stat(sc.socket_path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600


def test_listener_failure_exits_1_and_leaves_nothing(sidecar_bin, tmp_path):
    path = str(tmp_path / "missing-dir" / "s.sock")
    sc = Sidecar(sidecar_bin, path)
    try:
        assert sc.wait_exit() == 1
    finally:
        sc.stop()
    rec = sc.find("Failed to create listener")
    assert len(rec) == 1 and rec[0]["level"] == "ERROR"
    assert "No such file or directory" in rec[0]["error"]
    assert not os.path.exists(path)


def test_extra_arguments_are_ignored(start_sidecar, tmp_path):
    path = str(tmp_path / "first.sock")
    sc = start_sidecar(args=[path, "second", "third"])
    assert os.path.exists(path)
    sc.signal(signal.SIGTERM)
    assert sc.wait_exit() == 0


def test_sigterm_waits_for_the_session_then_cleans_up(start_sidecar):
    sc = start_sidecar()
    c = sc.client()
    c.send(PING)
    assert c.read_frame().type == PONG
    sc.wait_log("Client connected")
    sc.signal(signal.SIGTERM)
    # The session goes on: the signal waits until the host hangs up.
    c.send(PING)
    assert c.read_frame().type == PONG
    assert sc.proc.poll() is None
    c.close()
    assert sc.wait_exit() == 0
    msgs = [r["msg"] for r in sc.records]
    tail = msgs[msgs.index("Client connected"):]
    assert tail == ["Client connected", "Error reading frame", "Client disconnected",
                    "Received signal, shutting down"]
    assert sc.find("Received signal, shutting down")[0]["signal"] == 15
    assert not os.path.exists(sc.socket_path)


def test_sigint_without_client_removes_socket(start_sidecar):
    sc = start_sidecar()
    sc.signal(signal.SIGINT)
    assert sc.wait_exit() == 0
    assert sc.find("Received signal, shutting down", signal=2)
    assert not os.path.exists(sc.socket_path)


def test_second_client_waits_for_the_first(start_sidecar):
    sc = start_sidecar()
    first = sc.client()
    first.send(PING)
    assert first.read_frame().type == PONG
    second = sc.client()
    second.send(PING)
    second.expect_nothing(within=0.5)
    first.close()
    assert second.read_frame().type == PONG
    second.close()
    sc.wait_log("Client disconnected", count=2)


def test_clients_are_served_in_accept_order(start_sidecar):
    sc = start_sidecar()
    first = sc.client()
    first.send(PING)
    assert first.read_frame().type == PONG
    waiting = [sc.client() for _ in range(4)]
    for i, c in enumerate(waiting):
        c.send(PING, bytes([i]))
    first.close()
    for c in waiting:
        assert c.read_frame().type == PONG
        c.close()
    sc.wait_log("Client disconnected", count=5)


def test_accept_recovers_after_running_out_of_descriptors(start_sidecar):
    def few_descriptors():
        # 0-2, the listener and the first client: the next accept fails.
        resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

    sc = start_sidecar(preexec_fn=few_descriptors)
    first = sc.client()
    first.send(PING)
    assert first.read_frame().type == PONG
    # More clients than the process has descriptors for.
    extra = [sc.client() for _ in range(3)]
    sc.wait_log("Accepting a client failed, retrying")
    for c in extra:
        c.close()
    first.close()
    with sc.client() as c:
        c.send(PING)
        assert c.read_frame(timeout=10).type == PONG
