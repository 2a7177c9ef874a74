"""The process as a host sees it: arguments, environment, socket, log, signals."""

import datetime
import json
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import time

import pytest

from host import CONNECT, PING, PONG, TOKEN_VARIABLE, HostClient, Sidecar, encode_frame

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


def test_socket_replaces_a_stale_socket_with_mode_0600(start_sidecar, tmp_path):
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(tmp_path / "sidecar.sock"))
    stale.close()  # left behind, as by a process that was killed
    sc = start_sidecar()
    st = os.stat(sc.socket_path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600


def test_a_new_sidecar_replaces_a_running_one_whose_exit_keeps_it(start_sidecar):
    """A host may replace a sidecar that hung by starting another on the
    same path: the old one's exit leaves the new one's socket alone."""
    old = start_sidecar()
    new = start_sidecar()
    old.signal(signal.SIGTERM)
    assert old.wait_exit() == 0
    with new.client() as c:
        c.send(PING)
        assert c.read_frame().type == PONG


@pytest.mark.parametrize("kind", ["regular file", "directory", "named pipe", "symbolic link"])
def test_anything_but_a_socket_at_the_path_is_left_alone(sidecar_bin, tmp_path, kind):
    path = tmp_path / "not-a-socket"
    if kind == "regular file":
        path.write_text("the user's document")
    elif kind == "directory":
        path.mkdir()
    elif kind == "named pipe":
        os.mkfifo(path)
    else:
        (tmp_path / "target").write_text("kept")
        path.symlink_to(tmp_path / "target")
    before = os.lstat(path)
    sc = Sidecar(sidecar_bin, str(path))
    try:
        assert sc.wait_exit() == 1
    finally:
        sc.stop()
    rec = sc.find("Failed to create listener")
    assert len(rec) == 1 and rec[0]["level"] == "ERROR"
    assert rec[0]["error"] == f"listen unix {path}: a {kind} is in the way; only a socket there is replaced"
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (
        before.st_ino, before.st_mode, before.st_mtime_ns)
    if kind == "regular file":
        assert path.read_text() == "the user's document"


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_to_stdout(sidecar_bin, tmp_path, flag):
    proc = subprocess.run([sidecar_bin, flag], capture_output=True, timeout=10, cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stdout.decode().startswith(f"Usage: {sidecar_bin} <socket-path-or-pipe-name>\n")
    assert "LUNVO_SIDECAR_AUTH_TOKEN" in proc.stdout.decode()
    assert proc.stderr == b""
    assert list(tmp_path.iterdir()) == [], "no socket named after the flag"


def test_version_prints_the_version(sidecar_bin):
    proc = subprocess.run([sidecar_bin, "--version"], capture_output=True, timeout=10)
    assert proc.returncode == 0
    assert re.fullmatch(r"lunvo-sidecar \d+\.\d+\.\d+\n", proc.stdout.decode())


def test_the_end_of_the_parent_ends_the_sidecar(sidecar_bin, tmp_path):
    """A host killed outright leaves no sidecar behind: the sidecar notices
    that its parent has gone and shuts down as on SIGTERM."""
    sock = tmp_path / "orphan.sock"
    log = tmp_path / "orphan.log"
    # The shell starts the sidecar, says its pid and waits for it: it is the
    # parent, and SIGKILL gives it no chance to pass anything on.
    parent = subprocess.Popen(
        ["/bin/sh", "-c", f'"$0" "$1" >"$2" 2>/dev/null & echo $!; wait',
         sidecar_bin, str(sock), str(log)],
        stdout=subprocess.PIPE, env={k: v for k, v in os.environ.items()
                                     if k != TOKEN_VARIABLE})
    child = int(parent.stdout.readline())
    deadline = time.monotonic() + 10
    while not sock.exists():
        assert time.monotonic() < deadline, "the sidecar did not start"
        time.sleep(0.05)
    parent.kill()
    parent.wait()
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{child}") and not _is_zombie(child):
        assert time.monotonic() < deadline, "the sidecar outlived its parent"
        time.sleep(0.05)
    records = [json.loads(line) for line in log.read_text().splitlines()]
    ended = [r for r in records if r["msg"] == "Parent process ended, shutting down"]
    assert len(ended) == 1 and ended[0]["level"] == "INFO"
    assert ended[0]["ppid"] == parent.pid
    assert not sock.exists()


def _is_zombie(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_a_log_nobody_reads_never_stalls_the_sidecar(sidecar_bin, tmp_path):
    """A host that never reads the sidecar's standard output: the log is
    dropped, not the service; once someone reads, a record says how many
    records were lost, and no record is cut."""
    path = str(tmp_path / "s.sock")
    env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
    proc = subprocess.Popen([sidecar_bin, path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        with HostClient(path) as c:
            # Each refused CONNECT is an ERROR record: far more than the pipe
            # and the log's buffer hold.
            bad = encode_frame(CONNECT, b"\xc1")
            for _ in range(40):
                c.send_raw(bad * 500)
                c.send(PING)
                assert c.read_frame(timeout=10).type == PONG
        # Now read: whole records, then the count of those dropped.
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    records = [json.loads(line) for line in out.decode().splitlines()]
    dropped = [r for r in records if r["msg"] == "Log records dropped"]
    assert dropped and all(r["level"] == "WARN" and r["count"] > 0 for r in dropped)
    errors = sum(r["msg"] == "Error decoding CONNECT" for r in records)
    # Every refused CONNECT was either logged or counted, and at most the
    # session's own few records besides them (its end and the shutdown come
    # while nobody reads yet, so they may be among the dropped).
    assert 40 * 500 <= errors + sum(r["count"] for r in dropped) <= 40 * 500 + 5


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
