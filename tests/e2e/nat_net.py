"""A small internet in network namespaces for the WebRTC tests that cross
NATs, and for the TURN benchmark:

    public   bridge 203.0.113.1/24: a STUN/TURN server (coturn's turnserver)
      |-- router1  wan 203.0.113.11 | lan 192.168.1.1/24 -- home1 192.168.1.2
      '-- router2  wan 203.0.113.12 | lan 192.168.2.1/24 -- home2 192.168.2.2

A sidecar runs in each home (namespaces `a` and `b`, so that rtc_support's
Pair runs on this network as it does on a veth pair). A home reaches the
public network only through its router, and the homes never reach each
other directly: the routers send everything they do not know to the public
side, which forwards nothing and drops what it sends to unknown addresses.
Every router translates what leaves its home (nftables masquerade) and lets
in only replies to it. Its kind:

    "eim"        masquerade that keeps the source port: one mapping per
                 socket, whatever the destination (endpoint-independent),
                 so STUN's server-reflexive address works for the peer too
    "symmetric"  masquerade with fully random ports: a new mapping for every
                 destination, so STUN's answer is useless to the peer
    "no-udp"     "eim" for TCP, and every UDP packet from the home dropped

Unsolicited packets that reach a router from outside are dropped in its
input chain, before connection tracking keeps an entry for them, so that a
peer's early check cannot take the port a later mapping needs.

Each router counts the bytes its home sends to the TURN server ("to_turn")
and to the other router ("to_peer"), which tells which path the traffic
really took. The TURN server is started with a configuration file written
here: long-term credentials, UDP and TCP on port 3478 (and TLS on 5349 with
a self-signed certificate when asked), a small relay port range, no CLI, in
the foreground. Everything (the namespaces with their links and rules,
the server, any process left inside) is removed by `destroy`, also after a
failed `create`. The addresses are documentation and private ranges, and nothing
here sends a packet outside the namespaces it creates.
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import secrets
import signal
import subprocess
import time

NAT_KINDS = ("eim", "symmetric", "no-udp")
TURN_IP = "203.0.113.1"
TURN_PORT = 3478
TURNS_PORT = 5349
RELAY_PORTS = (49152, 49171)
REALM = "lunvo.test"
USER = "lunvo"


def _run(*argv: str, stdin: str | None = None) -> str:
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


def _ruleset(kind: str, peer_wan: str) -> str:
    masquerade = "masquerade fully-random" if kind == "symmetric" else "masquerade"
    block_udp = 'iifname "lan" meta l4proto udp drop' if kind == "no-udp" else ""
    return f"""
table ip lunvo {{
  counter to_turn {{ }}
  counter to_peer {{ }}
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" {masquerade}
  }}
  chain forward {{
    type filter hook forward priority filter; policy drop;
    {block_udp}
    iifname "lan" oifname "wan" ip daddr {TURN_IP} counter name "to_turn"
    iifname "lan" oifname "wan" ip daddr {peer_wan} counter name "to_peer"
    iifname "lan" oifname "wan" accept
    iifname "wan" oifname "lan" ct state established,related accept
  }}
  chain input {{
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }}
}}
"""


def _self_signed(workdir: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """A certificate for the TURN server's TLS port that no authority
    signed, naming it as turn.lunvo.test and by its address."""
    key, cert, template = (workdir / n for n in ("turn-key.pem", "turn-cert.pem", "turn.tmpl"))
    template.write_text(f"cn = turn.lunvo.test\ndns_name = turn.lunvo.test\n"
                        f"ip_address = {TURN_IP}\nexpiration_days = 2\ntls_www_server\n")
    _run("certtool", "--generate-privkey", "--key-type", "ecdsa", "--outfile", str(key))
    _run("certtool", "--generate-self-signed", "--load-privkey", str(key), "--template",
         str(template), "--outfile", str(cert))
    return cert, key


class TurnServer:
    """coturn's turnserver in the public namespace, in the foreground; with
    `tls`, TURN over TLS on TURNS_PORT too, with a self-signed certificate."""

    def __init__(self, ns: str, workdir: pathlib.Path, password: str, tls: bool = False) -> None:
        self.ns = ns
        self.dir = workdir
        self.password = password
        self.tls = tls
        self.log_path = workdir / "turnserver.log"
        self.proc: subprocess.Popen | None = None

    def config(self) -> str:
        if self.tls:
            cert, key = _self_signed(self.dir)
            tls = [f"tls-listening-port={TURNS_PORT}", f"cert={cert}", f"pkey={key}"]
        else:
            tls = ["no-tls"]
        return "\n".join(tls + [
            f"listening-ip={TURN_IP}",
            f"relay-ip={TURN_IP}",
            f"listening-port={TURN_PORT}",
            f"min-port={RELAY_PORTS[0]}",
            f"max-port={RELAY_PORTS[1]}",
            f"realm={REALM}",
            "lt-cred-mech",
            f"user={USER}:{self.password}",
            "fingerprint",
            "no-cli",
            "no-dtls",
            f"log-file={self.log_path}",
            "simple-log",
            "verbose",
            f"pidfile={self.dir / 'turnserver.pid'}",
            f"userdb={self.dir / 'turndb'}",
        ]) + "\n"

    def start(self, timeout: float = 10.0) -> None:
        conf = self.dir / "turnserver.conf"
        conf.write_text(self.config())
        # Its own complaints (perror) go to standard error: kept beside the log.
        with (self.dir / "turnserver.out").open("wb") as out:
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, "turnserver", "-c", str(conf)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.wait_log(f"UDP listener opened on: {TURN_IP}:{TURN_PORT}", timeout)

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text: str, timeout: float = 10.0) -> None:
        """Waits until the server's log holds `text` (it writes a file of
        its own; nothing to be woken by, so it is read every 50 ms)."""
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if self.proc is not None and self.proc.poll() is not None:
                raise RuntimeError(f"turnserver exited ({self.proc.returncode}):\n"
                                   f"{self.log()[-3000:]}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"turnserver never logged {text!r}:\n{self.log()[-3000:]}")
            time.sleep(0.05)

    def kill(self) -> None:
        """Ends the server at once, as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.kill()


class NatNet:
    """The topology above with router kinds `nat_a` (home1's) and `nat_b`."""

    def __init__(self, workdir: pathlib.Path, nat_a: str, nat_b: str, turn: bool = True,
                 tls: bool = False) -> None:
        for kind in (nat_a, nat_b):
            if kind not in NAT_KINDS:
                raise ValueError(f"unknown NAT kind {kind!r}")
        tag = secrets.token_hex(3)
        self.public = f"lunvo-pub-{tag}"
        self.routers = (f"lunvo-r1-{tag}", f"lunvo-r2-{tag}")
        # The homes, named as rtc_support's NetnsPair names its two ends.
        self.a, self.b = f"lunvo-h1-{tag}", f"lunvo-h2-{tag}"
        self.kinds = (nat_a, nat_b)
        self.wan = ("203.0.113.11", "203.0.113.12")
        self.lan_gw = ("192.168.1.1", "192.168.2.1")
        self.home_ip = ("192.168.1.2", "192.168.2.2")
        self.password = secrets.token_hex(8)
        self.workdir = workdir
        self.turn = TurnServer(self.public, workdir, self.password, tls) if turn else None
        self._made: list[str] = []

    # ------------------------------------------------------------ building

    def _netns(self, name: str) -> None:
        _run("ip", "netns", "add", name)
        self._made.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def create(self) -> "NatNet":
        try:
            self._build()
        except BaseException:
            self.destroy()
            raise
        return self

    def _build(self) -> None:
        self._netns(self.public)
        _run("ip", "-n", self.public, "link", "add", "br0", "type", "bridge")
        _run("ip", "-n", self.public, "addr", "add", f"{TURN_IP}/24", "dev", "br0")
        _run("ip", "-n", self.public, "link", "set", "br0", "up")
        # What is sent anywhere else (the homes' private addresses, which a
        # TURN server is given as candidates) vanishes, as it does on the
        # internet, instead of failing the send: coturn gives up a whole
        # allocation when one send to a peer fails. The route leads into a
        # link whose far end answers nothing.
        _run("ip", "-n", self.public, "link", "add", "void", "type", "veth", "peer", "name",
             "void-end")
        for dev in ("void", "void-end"):
            _run("ip", "-n", self.public, "link", "set", dev, "up")
        _run("ip", "-n", self.public, "route", "add", "default", "dev", "void")
        for i, (router, home) in enumerate(zip(self.routers, (self.a, self.b))):
            self._netns(router)
            self._netns(home)
            port = f"r{i + 1}"
            _run("ip", "-n", router, "link", "add", "wan", "type", "veth", "peer", "name", port,
                 "netns", self.public)
            _run("ip", "-n", self.public, "link", "set", port, "master", "br0")
            _run("ip", "-n", self.public, "link", "set", port, "up")
            _run("ip", "-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0",
                 "netns", home)
            _run("ip", "-n", router, "addr", "add", f"{self.wan[i]}/24", "dev", "wan")
            _run("ip", "-n", router, "addr", "add", f"{self.lan_gw[i]}/24", "dev", "lan")
            for dev in ("wan", "lan"):
                _run("ip", "-n", router, "link", "set", dev, "up")
            # Everything but the public network goes to the public side,
            # which forwards nothing.
            _run("ip", "-n", router, "route", "add", "default", "via", TURN_IP)
            _run("ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            _run("ip", "netns", "exec", router, "nft", "-f", "-",
                 stdin=_ruleset(self.kinds[i], self.wan[1 - i]))
            _run("ip", "-n", home, "addr", "add", f"{self.home_ip[i]}/24", "dev", "eth0")
            _run("ip", "-n", home, "link", "set", "eth0", "up")
            _run("ip", "-n", home, "route", "add", "default", "via", self.lan_gw[i])
        if self.turn is not None:
            self.turn.start()

    def destroy(self) -> None:
        if self.turn is not None:
            self.turn.stop()
        # Whatever still runs inside (a sidecar a failed test left behind)
        # would keep its namespace alive after the name is gone.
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

    # ------------------------------------------------------------- reading

    def exec_prefix(self, ns: str) -> list[str]:
        return ["ip", "netns", "exec", ns]

    def counters(self, side: int) -> dict[str, int]:
        """Bytes home `side` (0 or 1) sent to the TURN server and to the
        other router so far."""
        out = json.loads(_run("ip", "netns", "exec", self.routers[side], "nft", "-j", "list",
                              "counters", "table", "ip", "lunvo"))
        return {item["counter"]["name"]: item["counter"]["bytes"]
                for item in out["nftables"] if "counter" in item}

    def addresses(self) -> set[str]:
        """Every address of the topology, link-local ones included: the
        homes' private ones, the routers' (the public ones are what STUN
        reports), the TURN server's (its relayed addresses)."""
        found = set()
        for ns in self._made:
            for link in json.loads(_run("ip", "-j", "-n", ns, "addr", "show")):
                for info in link.get("addr_info", []):
                    if info.get("local") and info.get("scope") != "host":
                        found.add(info["local"])
        return found

    # ------------------------------------------------------------- servers

    def stun(self) -> dict:
        return {"urls": [f"stun:{TURN_IP}:{TURN_PORT}"]}

    def turn_server(self, transport: str = "udp", password: str | None = None) -> dict:
        """The TURN server over `transport` ("udp", "tcp", or "tls" for its
        turns: URL)."""
        url = (f"turns:{TURN_IP}:{TURNS_PORT}" if transport == "tls"
               else f"turn:{TURN_IP}:{TURN_PORT}?transport={transport}")
        return {"urls": [url], "username": USER,
                "credential": self.password if password is None else password}


def assert_no_addresses(net: NatNet, *sidecars) -> None:
    """No log line of the sidecars names an address of the topology."""
    addresses = net.addresses()
    assert net.wan[0] in addresses and net.home_ip[1] in addresses  # the list is complete
    for sc in sidecars:
        for line in sc.lines:
            hits = [a for a in addresses if a in line]
            assert not hits, f"address {hits} in log line: {line}"


@contextlib.contextmanager
def nat_net(workdir: pathlib.Path, nat_a: str, nat_b: str, turn: bool = True, tls: bool = False):
    net = NatNet(workdir, nat_a, nat_b, turn, tls).create()
    try:
        yield net
    finally:
        net.destroy()
