"""Where the socket lives and whose it is: a private folder for a sidecar
started without a path, the tool's per-user folder, and a socket that
another account serves (root only: the test makes the account and removes
it again)."""

from __future__ import annotations

import asyncio
import contextlib
import os
import pathlib
import re
import secrets
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
from typing import Iterator

import pytest

from lunvo_host import Client, ForeignSocket, SidecarExited, start_sidecar
from lunvo_host.sockets import check_socket_file, default_socket_path

ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT, reason="needs root to make a second account")

# A stand-in for the sidecar: makes its socket, says "Listening", serves
# until SIGTERM and then removes the socket, as the sidecar does.
STAND_IN = """
import json, os, signal, socket, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen()
def end(*_):
    os.unlink(path)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
print(json.dumps({"msg": "Listening", "path": path}), flush=True)
while True:
    signal.pause()
"""


@pytest.fixture
def stand_in(tmp_path: pathlib.Path) -> str:
    path = tmp_path / "stand-in"
    path.write_text(f"#!{sys.executable}\n" + STAND_IN)
    path.chmod(0o755)
    return str(path)


def test_without_a_path_each_sidecar_gets_a_private_folder_removed_after(
        stand_in: str, tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))

    async def main() -> None:
        first = await start_sidecar(binary=stand_in)
        second = await start_sidecar(binary=stand_in)
        folders = [pathlib.Path(p.socket_path).parent for p in (first, second)]
        assert folders[0] != folders[1], "two copies never share a socket"
        for folder, process in zip(folders, (first, second)):
            assert folder.parent == runtime
            assert stat.S_IMODE(folder.stat().st_mode) == 0o700
            assert stat.S_ISSOCK(os.stat(process.socket_path).st_mode)
        assert first.terminate() == 0
        first.stop()
        second.stop()  # killed: its socket stays behind, the folder goes all the same
        assert not folders[0].exists() and not folders[1].exists()

    asyncio.run(main())


def test_a_missing_binary_is_a_sidecar_that_could_not_start(tmp_path: pathlib.Path) -> None:
    with pytest.raises(SidecarExited, match="^no sidecar binary at /nonexistent/lunvo-sidecar$"):
        asyncio.run(start_sidecar(binary="/nonexistent/lunvo-sidecar"))


def test_the_tools_folder_is_this_users_own(tmp_path: pathlib.Path,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr("tempfile.tempdir", None)
    folder = tmp_path / f"lunvo-sidecar-{os.getuid()}"
    assert default_socket_path() == str(folder / "lunvo-sidecar.sock")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    folder.chmod(0o755)
    with pytest.raises(ForeignSocket, match=r"is open to other users \(mode 0755\)"):
        default_socket_path()
    if ROOT:
        folder.chmod(0o700)
        os.chown(folder, 54321, 54321)
        with pytest.raises(ForeignSocket, match="belongs to uid 54321, not to this user"):
            default_socket_path()
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/x")
    assert default_socket_path() == "/run/user/x/lunvo-sidecar.sock"


@contextlib.contextmanager
def _removed(folder: pathlib.Path) -> Iterator[None]:
    try:
        yield
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def second_account() -> Iterator[tuple[int, int]]:
    """A system account made for the test (uid, gid); removed afterwards,
    whatever happens."""
    name = f"lunvo-t-{secrets.token_hex(3)}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                    "--shell", "/usr/sbin/nologin", name], check=True, capture_output=True)
    try:
        out = subprocess.run(["id", "-u", name], check=True, capture_output=True, text=True)
        uid = int(out.stdout)
        gid = int(subprocess.run(["id", "-g", name], check=True, capture_output=True,
                                 text=True).stdout)
        yield uid, gid
    finally:
        subprocess.run(["userdel", name], capture_output=True)


# A socket of the other account's own: it accepts one connection and says
# how many bytes it got before the client closed it.
FOREIGN = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_UNIX)
    s.bind(sys.argv[1])
    s.listen()
    print("ready", flush=True)
    c, _ = s.accept()
    got = b""
    while chunk := c.recv(65536):
        got += chunk
    print(len(got), flush=True)
""")


@needs_root
def test_a_socket_another_account_serves_gets_nothing() -> None:
    # A folder anyone may make a file in, as /tmp (and reach: the test's own
    # temporary folder is closed to other users).
    folder = pathlib.Path(tempfile.mkdtemp(prefix="lunvo-shared-"))
    folder.chmod(0o1777)
    with second_account() as (uid, gid), _removed(folder):
        path = str(folder / "lunvo-sidecar.sock")
        server = subprocess.Popen([sys.executable, "-c", FOREIGN, path], user=uid, group=gid,
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout is not None
            assert server.stdout.readline() == "ready\n"
            with pytest.raises(ForeignSocket) as e:
                asyncio.run(Client.open(path, "s3cret", timeout=5))
            assert str(e.value) == (f"the socket {path} is served by a process of uid {uid} "
                                    f"(pid {server.pid}), not of this user (uid 0): refusing to "
                                    "send it anything")
            assert e.value.code == "ERR_LUNVO_FOREIGN_SOCKET"
            assert server.stdout.readline() == "0\n", "not a byte reached the impostor"
        finally:
            server.kill()
            server.wait()


@needs_root
def test_without_peer_credentials_the_socket_file_and_folder_must_be_ours(
        tmp_path: pathlib.Path) -> None:
    def make(folder_mode: int, owner: int) -> str:
        folder = tmp_path / f"f{folder_mode:o}-{owner}"
        folder.mkdir()
        folder.chmod(folder_mode)
        path = str(folder / "s.sock")
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
        os.chown(path, owner, owner)
        return path

    for mode, owner, refusal in [
        (0o700, 0, None),
        (0o1777, 0, None),  # sticky: nobody can replace another's file
        (0o700, 54321, "belongs to uid 54321, not to this user (uid 0)"),
        (0o777, 0, "can be written by other users (mode 0777)"),
    ]:
        path = make(mode, owner)
        if refusal is None:
            check_socket_file(path)
        else:
            with pytest.raises(ForeignSocket, match=re.escape(refusal)):
                check_socket_file(path)
