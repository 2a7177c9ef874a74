"""What another local user or a guesser can do with a running sidecar."""

import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from host import AUTH, PING, PONG, TOKEN_VARIABLE, Sidecar, encode_frame, encode_record

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="creates an account; needs root")


@pytest.fixture
def other_user():
    """An account of its own for the test, removed afterwards."""
    name = f"lunvo-t{secrets.token_hex(3)}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    name], check=True, capture_output=True, timeout=30)
    try:
        out = subprocess.run(["id", "-u", name], check=True, capture_output=True, text=True)
        uid = int(out.stdout)
        gid = int(subprocess.run(["id", "-g", name], check=True, capture_output=True,
                                 text=True).stdout)
        yield name, uid, gid
    finally:
        subprocess.run(["userdel", name], capture_output=True, timeout=30)


@pytest.fixture
def shared_dir():
    """A directory every user may enter and write, as /tmp is."""
    path = tempfile.mkdtemp(prefix="lunvo-shared-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def as_user(uid: int, gid: int):
    def switch() -> None:
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return switch


# A client that connects as `uid` and sends PING; prints what it read
# back, "closed" when the connection ends without a byte.
PROBE = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    data = s.recv(5)
except (BrokenPipeError, ConnectionResetError):
    data = b""
print(data.hex() if data else "closed")
"""


def test_a_process_of_another_user_is_refused_even_through_an_open_socket(
        request, sidecar_bin, shared_dir, other_user):
    _, uid, gid = other_user
    # As root, without a token: the socket is all that guards it.
    sc = Sidecar(sidecar_bin, str(shared_dir / "sidecar.sock"))
    request.addfinalizer(sc.stop)
    sc.wait_listening()
    os.chmod(sc.socket_path, 0o777)  # as a careless host might leave it
    probe = subprocess.run(["/usr/bin/python3", "-c", PROBE, sc.socket_path,
                            encode_frame(PING, b"").hex()],
                           preexec_fn=as_user(uid, gid), capture_output=True, text=True,
                           timeout=30)
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.strip() == "closed"
    refused = sc.wait_log("Client of another user refused")
    assert refused["uid"] == uid and refused["level"] == "WARN"
    assert not sc.find("Client connected")
    # The sidecar's own user is served as before.
    with sc.client() as c:
        c.send(PING)
        assert c.read_frame().type == PONG


def test_the_token_and_the_memory_are_out_of_reach_of_the_users_other_processes(
        request, sidecar_bin, shared_dir, other_user):
    """Run as an ordinary user, the sidecar overwrites the token in the
    environment the kernel shows and makes itself undumpable: its /proc
    files belong to root, so the user's other processes cannot read them."""
    _, uid, gid = other_user
    token = "t0ken-" + secrets.token_hex(8)
    sc = Sidecar(sidecar_bin, str(shared_dir / "sidecar.sock"), token=token,
                 preexec_fn=as_user(uid, gid))
    request.addfinalizer(sc.stop)
    sc.wait_listening()
    pid = sc.proc.pid
    with open(f"/proc/{pid}/status") as f:
        uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
    assert int(uids[0]) == uid                           # the process is the user's
    assert os.stat(f"/proc/{pid}/environ").st_uid == 0   # its memory is not
    with open(f"/proc/{pid}/environ", "rb") as f:
        environ = f.read()
    assert token.encode() not in environ
    assert f"{TOKEN_VARIABLE}=".encode() in environ  # overwritten in place, not moved
    sc.signal(signal.SIGTERM)
    assert sc.wait_exit() == 0


def test_wrong_tokens_slow_the_guesser_and_are_logged_once_per_interval(start_sidecar):
    sc = start_sidecar(token="right")
    start = time.monotonic()
    for _ in range(3):
        with sc.client() as c:
            c.send(AUTH, encode_record({"token": "wrong"}))
            assert c.read_frame().record() == {"success": False, "error": "invalid token"}
            assert c.is_closed_by_peer()
    # The second client waited 200 ms, the third 400 ms more.
    assert time.monotonic() - start >= 0.6
    failures = [r for r in sc.records if r["msg"] == "Authentication failed: invalid token"]
    assert len(failures) == 1
    # The right token still works, after the pause the last failure set.
    with sc.client() as c:
        assert c.auth("right") == {"success": True}
        c.send(PING)
        assert c.read_frame().type == PONG


def test_a_client_that_says_nothing_loses_its_turn(start_sidecar):
    """One connection that never authenticates cannot hold the only session:
    after 10 s it is closed and the next client is served."""
    sc = start_sidecar(token="right")
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(sc.socket_path)
    try:
        with sc.client(timeout=20) as c:
            assert c.auth("right") == {"success": True}
        silent.settimeout(5)
        assert silent.recv(1) == b""
    finally:
        silent.close()
    rec = sc.wait_log("Error reading auth frame")
    assert rec["error"] == "reading frame length: no AUTH within 10000 ms"
