"""An imperfect network in network namespaces, for the tests and the
benchmark that leave the perfect link:

    client 10.99.1.2 --- 10.99.1.1 router 10.99.2.1 --- 10.99.2.2 server

The router forwards with the kernel and impairs what it forwards with
nftables (its forward chain, both directions alike):

    loss        each packet dropped at random, `numgen random mod 100 < N`
    outage      every packet dropped
    max_udp     UDP datagrams whose payload is longer than N bytes dropped
                (a small MTU on the way, such as a VPN's, whose ICMP never
                comes back)
    nat         the client's packets leave with the router's address and a
                port of a given range (snat); changing the range and
                forgetting the mappings (conntrack -D) moves a live flow to
                a new port, as a NAT rebinding does

Offloads are off on every link (ethtool), so that a packet on the wire is
one packet to the rules: no rule ever sees a 64 KiB aggregate.

With `delay_ms`, the router's server side is a wire of that latency each
way (bench/net_delay, a user-space bridge: this kernel has no netem), so a
round trip gains twice the figure. The router's address on that side then
sits on one end of a veth pair inside the router, whose other end
net_delay joins to the link towards the server.

The client and the server namespaces are `a` and `b`, so that rtc_support's
Pair runs across the router as it does on a veth pair. Nothing here sends a
packet outside the namespaces it creates; `destroy` removes them with
whatever still runs inside.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import secrets
import signal
import subprocess

CLIENT_IP, ROUTER_CLIENT_IP = "10.99.1.2", "10.99.1.1"
SERVER_IP, ROUTER_SERVER_IP = "10.99.2.2", "10.99.2.1"

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _run(*argv: str, stdin: str | None = None) -> str:
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


def net_delay_binary() -> str:
    sidecar = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
    return os.environ.get("LUNVO_NET_DELAY_BIN",
                          str(pathlib.Path(sidecar).parent / "bench" / "net_delay"))


class ImpairNet:
    """The three namespaces above; `delay_ms` of latency each way on the
    server side (0: none, and no forwarder)."""

    def __init__(self, delay_ms: float = 0) -> None:
        tag = secrets.token_hex(3)
        self.a, self.router, self.b = f"lunvo-ic-{tag}", f"lunvo-ir-{tag}", f"lunvo-is-{tag}"
        self.client_ip, self.server_ip = CLIENT_IP, SERVER_IP
        self.delay_ms = delay_ms
        self._made: list[str] = []
        self._delay: subprocess.Popen | None = None
        self.loss = 0
        self.down = False
        self.max_udp: int | None = None
        self.nat_ports: tuple[int, int] | None = None

    # ------------------------------------------------------------ building

    def create(self) -> "ImpairNet":
        try:
            self._build()
        except BaseException:
            self.destroy()
            raise
        return self

    def _netns(self, name: str) -> None:
        _run("ip", "netns", "add", name)
        self._made.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")
        # No IPv6 chatter (router solicitations, DAD) on the links.
        _run("ip", "netns", "exec", name, "sysctl", "-q", "-w",
             "net.ipv6.conf.all.disable_ipv6=1")

    def _link(self, ns_a: str, dev_a: str, ns_b: str, dev_b: str) -> None:
        _run("ip", "-n", ns_a, "link", "add", dev_a, "type", "veth", "peer", "name", dev_b,
             "netns", ns_b)
        for ns, dev in ((ns_a, dev_a), (ns_b, dev_b)):
            # One packet on the wire is one packet everywhere; checksums are
            # filled in before a frame leaves (net_delay copies frames as
            # they are, and a frame whose checksum was left to "hardware"
            # would arrive broken).
            _run("ip", "netns", "exec", ns, "ethtool", "-K", dev, "tso", "off", "gso", "off",
                 "gro", "off", "tx-udp-segmentation", "off", "tx", "off")
            _run("ip", "-n", ns, "link", "set", dev, "up")

    def _build(self) -> None:
        for ns in (self.a, self.router, self.b):
            self._netns(ns)
        self._link(self.a, "eth0", self.router, "c0")
        self._link(self.b, "eth0", self.router, "s0")
        _run("ip", "-n", self.a, "addr", "add", f"{CLIENT_IP}/24", "dev", "eth0")
        _run("ip", "-n", self.a, "route", "add", "default", "via", ROUTER_CLIENT_IP)
        _run("ip", "-n", self.b, "addr", "add", f"{SERVER_IP}/24", "dev", "eth0")
        _run("ip", "-n", self.b, "route", "add", "default", "via", ROUTER_SERVER_IP)
        _run("ip", "-n", self.router, "addr", "add", f"{ROUTER_CLIENT_IP}/24", "dev", "c0")
        if self.delay_ms > 0:
            # The router's own end (d0) and the wire's (d1), joined to s0 by
            # net_delay; s0 and d1 carry no address.
            self._link(self.router, "d0", self.router, "d1")
            _run("ip", "-n", self.router, "addr", "add", f"{ROUTER_SERVER_IP}/24", "dev", "d0")
            for dev in ("d1", "s0"):
                _run("ip", "-n", self.router, "link", "set", dev, "promisc", "on")
            self._delay = subprocess.Popen(
                ["ip", "netns", "exec", self.router, net_delay_binary(), "d1", "s0",
                 str(self.delay_ms)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self._delay.stdout.readline()
            if '"ready"' not in line:
                raise RuntimeError(f"net_delay did not start: {line} {self._delay.stderr.read()}")
        else:
            _run("ip", "-n", self.router, "addr", "add", f"{ROUTER_SERVER_IP}/24", "dev", "s0")
        _run("ip", "netns", "exec", self.router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        _run("ip", "netns", "exec", self.router, "nft", "-f", "-", stdin="""
table ip lunvo {
  chain forward {
    type filter hook forward priority filter; policy accept;
    jump impair
  }
  chain impair {
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
  }
}
""")

    def destroy(self) -> None:
        if self._delay is not None and self._delay.poll() is None:
            self._delay.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self._delay.wait(5)
        # Whatever still runs inside (a sidecar or browser a failed test
        # left behind) would keep its namespace alive after the name is gone.
        for name in self._made:
            pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                                  timeout=10).stdout.split()
            for pid in pids:
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
        for name in reversed(self._made):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
        self._made.clear()

    def exec_prefix(self, ns: str) -> list[str]:
        return ["ip", "netns", "exec", ns]

    # ----------------------------------------------------------- impairing

    def _apply(self) -> None:
        rules = []
        if self.down:
            rules.append("drop")
        if self.max_udp is not None:
            # The UDP length field counts its 8-byte header.
            rules.append(f"udp length > {self.max_udp + 8} drop")
        if self.loss > 0:
            rules.append(f"numgen random mod 100 < {self.loss} drop")
        script = "flush chain ip lunvo impair\n" + "".join(
            f"add rule ip lunvo impair {r}\n" for r in rules)
        script += "flush chain ip lunvo postrouting\n"
        if self.nat_ports is not None:
            first, last = self.nat_ports
            script += (f"add rule ip lunvo postrouting ip saddr {CLIENT_IP} "
                       f"meta l4proto {{ tcp, udp }} snat to {ROUTER_SERVER_IP}:{first}-{last}\n")
        _run("ip", "netns", "exec", self.router, "nft", "-f", "-", stdin=script)

    def set_loss(self, percent: int) -> None:
        """Drops that share of packets, at random, both ways."""
        self.loss = percent
        self._apply()

    def outage(self, down: bool) -> None:
        """Drops everything while down."""
        self.down = down
        self._apply()

    def set_max_udp(self, payload: int | None) -> None:
        """Drops UDP datagrams with a payload longer than this (None: none)."""
        self.max_udp = payload
        self._apply()

    def set_nat(self, ports: tuple[int, int] | None, rebind: bool = False) -> None:
        """The client's packets leave from the router with a port in
        `ports`; with `rebind`, the mappings made so far are forgotten, so
        that a live flow takes a new port from the range at its next
        packet."""
        self.nat_ports = ports
        self._apply()
        if rebind:
            subprocess.run(["ip", "netns", "exec", self.router, "conntrack", "-D", "-s", CLIENT_IP],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


@contextlib.contextmanager
def impair_net(delay_ms: float = 0):
    net = ImpairNet(delay_ms).create()
    try:
        yield net
    finally:
        net.destroy()
