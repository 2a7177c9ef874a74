"""A network namespace of one's own, entered by the test process itself.

WebRTC stacks ignore loopback for ICE, while a page that uses WebTransport
must come from http://127.0.0.1 to be a secure context. A namespace with a
veth pair (both ends inside, one with an address) gives both: its loopback
serves the page and the WebTransport listener, the veth address carries
ICE. Entering it with setns(2) on the test's own thread puts every process
the test then starts (the host, the sidecar, chromedriver, Chromium) and
every socket it opens inside; nothing leaves it.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import secrets
import subprocess
from typing import Iterator

CLONE_NEWNET = 0x40000000


def _ip(*argv: str) -> None:
    subprocess.run(["ip", *argv], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=10)


class LoneNamespace:
    """One namespace with lo up and a veth pair whose end `dev` has
    10.77.8.1/24."""

    def __init__(self) -> None:
        tag = secrets.token_hex(3)
        self.name = f"lunvo-demo-{tag}"
        self.dev, self.peer = f"lvd{tag}", f"lve{tag}"
        self.addr = "10.77.8.1"

    def create(self) -> None:
        _ip("netns", "add", self.name)
        _ip("link", "add", self.dev, "type", "veth", "peer", "name", self.peer)
        for dev in (self.dev, self.peer):
            _ip("link", "set", dev, "netns", self.name)
            _ip("-n", self.name, "link", "set", dev, "up")
        _ip("-n", self.name, "addr", "add", f"{self.addr}/24", "dev", self.dev)
        _ip("-n", self.name, "link", "set", "lo", "up")

    def destroy(self) -> None:
        subprocess.run(["ip", "netns", "del", self.name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)


def _setns(fd: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


@contextlib.contextmanager
def entered(namespace: str) -> Iterator[None]:
    """Runs the block with the calling thread inside the namespace."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)
