"""Where the sidecar's socket lives, and whose it is.

A socket path in a folder that other users can write to can be taken
over: another user makes a socket of their own at the path first, the
sidecar cannot bind it, and the host would hand the impostor its token and
every frame after it. So:

- a sidecar the library starts without a path gets a socket in a fresh
  folder of its own (mode 0700, made by mkdtemp under $XDG_RUNTIME_DIR or
  the temporary directory) that is removed when the sidecar has ended;
- the well-known path of the command-line tool is $XDG_RUNTIME_DIR's, else
  one in a folder of this user's own in the temporary directory, made with
  mode 0700 and refused when another user owns it or others may write to
  it (as tmux does with its socket folder);
- before anything is sent on a connection, the process that serves the
  socket must run as this user: SO_PEERCRED tells its uid. Where the system
  has no SO_PEERCRED, the socket file must be this user's and its folder
  this user's (or root's) and closed to other writers, or sticky.
"""

from __future__ import annotations

import os
import shutil
import socket
import stat
import struct
import tempfile

from .errors import ForeignSocket, SidecarUnreachable

SOCKET_NAME = "lunvo-sidecar.sock"


def _runtime_dir() -> str | None:
    return os.environ.get("XDG_RUNTIME_DIR") or None


def private_socket_dir() -> str:
    """A fresh folder, mode 0700, under $XDG_RUNTIME_DIR or the temporary
    directory; its owner removes it."""
    return tempfile.mkdtemp(prefix="lunvo-", dir=_runtime_dir())


def remove_private_dir(path: str) -> None:
    """Removes a folder made by private_socket_dir and what is left in it
    (the socket of a sidecar that was killed)."""
    shutil.rmtree(path, ignore_errors=True)


def default_socket_path() -> str:
    """The command-line tool's well-known path: $XDG_RUNTIME_DIR/lunvo-
    sidecar.sock, else lunvo-sidecar.sock in lunvo-sidecar-UID in the
    temporary directory, a folder of this user's own (made with mode 0700
    if missing). ForeignSocket when that folder is another user's or open
    to other users."""
    runtime = _runtime_dir()
    if runtime is not None:
        return os.path.join(runtime, SOCKET_NAME)
    uid = os.getuid()
    folder = os.path.join(tempfile.gettempdir(), f"lunvo-sidecar-{uid}")
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode):
        raise ForeignSocket(f"{folder} is not a folder: refusing to use it for the sidecar's socket",
                            folder)
    if st.st_uid != uid:
        raise ForeignSocket(f"{folder} belongs to uid {st.st_uid}, not to this user (uid {uid}): "
                            "refusing to use it for the sidecar's socket", folder)
    if st.st_mode & 0o077:
        raise ForeignSocket(f"{folder} is open to other users (mode {stat.S_IMODE(st.st_mode):04o}):"
                            f" refusing to use it for the sidecar's socket (chmod 700 {folder})",
                            folder)
    return os.path.join(folder, SOCKET_NAME)


def check_peer(sock: socket.socket, socket_path: str) -> None:
    """Raises ForeignSocket unless the process that serves the socket runs
    as this user."""
    uid = os.getuid()
    if hasattr(socket, "SO_PEERCRED"):
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        pid, peer_uid, _ = struct.unpack("3i", creds)
        if peer_uid != uid:
            raise ForeignSocket(
                f"the socket {socket_path} is served by a process of uid {peer_uid} (pid {pid}), "
                f"not of this user (uid {uid}): refusing to send it anything", socket_path)
        return
    check_socket_file(socket_path)


def check_socket_file(socket_path: str) -> None:
    """Where the system cannot tell who serves a socket: raises
    ForeignSocket unless the socket file is this user's, in a folder that
    is this user's or root's and that others cannot write to (or a sticky
    one, such as /tmp, where nobody can replace another's file)."""
    uid = os.getuid()
    try:
        st = os.lstat(socket_path)
    except FileNotFoundError:
        raise SidecarUnreachable(f"no sidecar socket at {socket_path} (is the sidecar running?)",
                                 socket_path) from None
    if not stat.S_ISSOCK(st.st_mode):
        raise SidecarUnreachable(f"{socket_path} is not a socket", socket_path)
    if st.st_uid != uid:
        raise ForeignSocket(f"the socket file {socket_path} belongs to uid {st.st_uid}, not to this "
                            f"user (uid {uid}): refusing to send it anything", socket_path)
    folder = os.path.realpath(os.path.dirname(os.path.abspath(socket_path)))
    dst = os.stat(folder)
    if dst.st_uid not in (uid, 0):
        raise ForeignSocket(f"the folder {folder} of the socket {socket_path} belongs to uid "
                            f"{dst.st_uid}: refusing to send it anything", socket_path)
    if dst.st_mode & 0o022 and not dst.st_mode & stat.S_ISVTX:
        raise ForeignSocket(f"the folder {folder} of the socket {socket_path} can be written by "
                            f"other users (mode {stat.S_IMODE(dst.st_mode):04o}): refusing to send "
                            "it anything", socket_path)
