#!/usr/bin/python3
"""WebTransport server under floods: the sidecar with this script as its
host (it admits every session and echoes every message), attacked by
build/bench/wt_flood (handshakes from many loopback addresses, 127.77.x.y,
and held connections from others, 127.78.x.y).

Per build, in each round (builds alternating, their order reversed every
other round), on a fresh sidecar:
  - capacity: completed handshakes per second with 16 under way at all
    times (each connection closed once its handshake is done), and the
    sidecar's CPU per completed handshake;
  - a standing flood: --hold connections opened and held (one reopened for
    each that the server's session deadline closes); RSS growth per live
    connection;
  - capacity again, with those connections held;
  - handshake floods at 1x and 2x that capacity (the build's own) and at 2x
    the first build's, still with the connections held: handshakes
    completed and refused, a legitimate client's connect latency (one
    connect every 200 ms, a failure after 5 s) and an established session's
    64-byte echo round trip (every 10 ms) meanwhile;
  - RSS once every connection has gone (after).

The sidecar and this script (its host) run on the first processor, the
attack tool on the others, so that the tool's many threads do not take the
server's processor from it (as a remote attacker's would not).

Several builds are measured in the same run for a before/after comparison:
  bench/wt_flood_bench.py --build before=/path/to/old/build --build after=build
The attack tool is always this tree's (LUNVO_BENCH_DIR, default build/bench).

Writes bench/results/wt_flood.csv (one row per build, round and phase) and
wt_flood.svg (medians over the rounds).

Usage: bench/wt_flood_bench.py [--rounds 3] [--seconds 6] [--hold 600]
                               [--build NAME=DIR]...
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from host import DATA, WT_ADMIT, WT_SESSION, WT_START, WT_STATE, Sidecar  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import plots  # noqa: E402

BUILD = pathlib.Path(os.environ.get("LUNVO_BUILD_DIR", str(ROOT / "build")))
FLOOD = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench"))) / "wt_flood"
CONCURRENCY = 16
SOURCES = 64
CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = set(CPUS[:1])
CLIENT_CPUS = set(CPUS[1:]) or SERVER_CPUS


def pin(pid: int, cpus: set[int]) -> None:
    """Every thread of a process on these processors."""
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        os.sched_setaffinity(int(task.name), cpus)


def proc_kib(pid: int) -> tuple[int, int]:
    """Resident and peak resident KiB of a process."""
    rss = hwm = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("VmHWM:"):
            hwm = int(line.split()[1])
    return rss, hwm


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Target:
    """One build's sidecar with a WebTransport listener on 127.0.0.1, and a
    thread that hosts it: every session admitted, every message echoed."""

    def __init__(self, name: str, directory: pathlib.Path):
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix=f"lunvo-flood-{name}-")
        self.sc = Sidecar(str(directory / "lunvo-sidecar"), os.path.join(self.tmp, "bench.sock"),
                          log_limit=1000)
        self.sc.wait_listening()
        pin(self.pid, SERVER_CPUS)  # the QUIC loop, made by WT_START, follows
        self.host = self.sc.client(timeout=None)
        self.host.send_record(WT_START, {"port": 0, "keyPath": "", "host": "127.0.0.1"})
        self.port = self.host.expect(WT_STATE, timeout=30).record()["port"]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def pid(self) -> int:
        return self.sc.proc.pid

    def _serve(self):
        try:
            while True:
                f = self.host.read_frame(timeout=None)
                if f.type == WT_SESSION:
                    self.host.send_record(WT_ADMIT, {"connectionId": f.record()["connectionId"]})
                elif f.type == DATA:
                    cid, body = f.data()
                    self.host.send_data(cid, body)
        except Exception:  # noqa: BLE001 - the sidecar went away at the end
            return

    def close(self):
        self.host.close()
        self.sc.stop()


def on_client_cpus():
    os.sched_setaffinity(0, CLIENT_CPUS)


def flood_tool(*args):
    return subprocess.run([str(FLOOD), *map(str, args)], capture_output=True, text=True,
                          check=True, timeout=300, preexec_fn=on_client_cpus)


def capacity(t: Target, seconds: float) -> dict:
    c0 = cpu_seconds(t.pid)
    out = json.loads(flood_tool("capacity", "127.0.0.1", t.port, seconds, CONCURRENCY,
                                SOURCES).stdout)
    out["server_cpu_ms_per_handshake"] = (cpu_seconds(t.pid) - c0) * 1e3 / max(out["completed"], 1)
    return out


def flood(t: Target, seconds: float, rate: float, tag: str) -> dict:
    c0, w0 = cpu_seconds(t.pid), time.monotonic()
    out = json.loads(flood_tool("flood", "127.0.0.1", t.port, seconds, f"{rate:.1f}", SOURCES,
                                tag).stdout)
    out["server_cpu_pct"] = (cpu_seconds(t.pid) - c0) / (time.monotonic() - w0) * 100
    return out


class Held:
    """A standing flood: count connections held open by wt_flood."""

    def __init__(self, t: Target, count: int):
        self.t = t
        self.base, _ = proc_kib(t.pid)
        self.tool = subprocess.Popen([str(FLOOD), "hold", "127.0.0.1", str(t.port), str(count),
                                      str(max(SOURCES, count // 50 + 1))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=on_client_cpus)
        line = json.loads(self.tool.stdout.readline())
        self.live = line["live"]
        self.peak, _ = proc_kib(t.pid)

    def release(self) -> dict:
        self.tool.stdin.close()
        self.tool.wait(60)
        time.sleep(3)  # their closes have been handled and the connections reaped
        after, hwm = proc_kib(self.t.pid)
        # How long the loop spent giving memory back (builds that do).
        trims = [r.get("micros", 0) / 1000 for r in self.t.sc.find("QUIC memory given back")]
        return {"live": self.live, "base_kib": self.base, "peak_kib": self.peak, "hwm_kib": hwm,
                "after_kib": after, "trim_ms_max": max(trims, default=0),
                "kib_per_connection": (self.peak - self.base) / max(self.live, 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=6.0, help="length of each phase")
    ap.add_argument("--hold", type=int, default=600, help="connections of the standing flood")
    ap.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                    help="a build to measure (default: this tree's, as 'build')")
    args = ap.parse_args()
    specs = [b.split("=", 1) for b in args.build] or [["build", str(BUILD)]]
    names = [n for n, _ in specs]
    dirs = {n: pathlib.Path(d).resolve() for n, d in specs}
    os.sched_setaffinity(0, SERVER_CPUS)  # the host's echo beside its sidecar
    load_before = os.getloadavg()
    rows = []  # (build, round, phase, figures)
    caps: dict[str, list[float]] = {n: [] for n in names}
    for r in range(args.rounds):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            t = Target(name, dirs[name])
            try:
                one_round(t, r, args, names, caps, rows)
            finally:
                t.close()
    load_after = os.getloadavg()
    report(names, args, rows, load_before, load_after)


def one_round(t: Target, r: int, args, names, caps, rows):
    name = t.name
    cap = capacity(t, args.seconds)
    rows.append((name, r, "capacity", cap))
    print(f"round {r} {name}: capacity {cap['handshakes_per_s']:.0f}/s, "
          f"{cap['server_cpu_ms_per_handshake']:.2f} ms CPU each", flush=True)
    held = Held(t, args.hold)
    print(f"round {r} {name}: {held.live} connections held, RSS {held.base} KiB before, "
          f"{held.peak} KiB with them", flush=True)
    cap = capacity(t, args.seconds)
    rows.append((name, r, "capacity held", cap))
    caps[name].append(cap["handshakes_per_s"])
    print(f"round {r} {name}: capacity with them held {cap['handshakes_per_s']:.0f}/s, "
          f"{cap['server_cpu_ms_per_handshake']:.2f} ms CPU each", flush=True)
    own = cap["handshakes_per_s"]
    ref = statistics.median(caps[names[0]]) if caps[names[0]] else own
    for phase, rate in (("flood 1x", own), ("flood 2x", 2 * own),
                        (f"flood 2x {names[0]}", 2 * ref)):
        f = flood(t, args.seconds, rate, f"echo{r:04d}{len(rows):08d}")
        rows.append((name, r, phase, f))
        print(f"round {r} {name}: {phase} ({rate:.0f}/s asked, {f['offered_per_s']:.0f}/s "
              f"offered): {f['handshakes_per_s']:.0f}/s completed, {f['refused']} refused, "
              f"{f['failed']} failed; connect p50 {f['connect_ms_p50']:.1f} ms "
              f"p99 {f['connect_ms_p99']:.1f} ms, {f['connect_failed']} failed; "
              f"echo p50 {f['echo_ms_p50']:.2f} ms p99 {f['echo_ms_p99']:.2f} ms", flush=True)
    m = held.release()
    rows.append((name, r, "memory", m))
    print(f"round {r} {name}: {m['kib_per_connection']:.1f} KiB per held connection; RSS "
          f"{m['base_kib']} KiB before, {m['peak_kib']} with them, {m['after_kib']} after",
          flush=True)


def median_of(rows, name, phase, key):
    xs = [f[key] for n, _, p, f in rows if n == name and p == phase and key in f]
    return statistics.median(xs) if xs else float("nan")


def report(names, args, rows, load_before, load_after):
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f}; "
          f"{plots.machine()}")
    print(f"median of {args.rounds} rounds, {args.seconds:.0f} s a phase, "
          f"{args.hold} held connections")
    phases = ["capacity", "capacity held", "flood 1x", "flood 2x", f"flood 2x {names[0]}",
              "memory"]
    keys = ["handshakes_per_s", "server_cpu_ms_per_handshake", "offered_per_s", "refused",
            "failed", "handshake_ms_p99", "connect_ms_p50", "connect_ms_p99", "connect_ms_max",
            "connect_failed", "echo_ms_p50", "echo_ms_p99", "echo_ms_max", "server_cpu_pct",
            "kib_per_connection", "base_kib", "peak_kib", "hwm_kib", "after_kib", "trim_ms_max"]
    header = f"  {'phase':<20} {'figure':<28}" + "".join(f"{n:>12}" for n in names)
    if len(names) > 1:
        header += f"{'ratio':>9}"
    print(header)
    for phase in phases:
        for key in keys:
            vals = [median_of(rows, n, phase, key) for n in names]
            if all(v != v for v in vals):  # NaN: not a figure of this phase
                continue
            line = f"  {phase:<20} {key:<28}" + "".join(f"{v:12.2f}" for v in vals)
            if len(names) > 1 and vals[0]:
                line += f"{vals[-1] / vals[0]:9.2f}"
            print(line)
    all_keys = sorted({k for *_, f in rows for k in f})
    plots.write_csv("wt_flood", ["build", "round", "phase", *all_keys],
                    [(n, r, p, *(f.get(k, "") for k in all_keys)) for n, r, p, f in rows])
    fig, axes = plots.figure(4, "WebTransport server under handshake floods: " +
                             " vs ".join(names), width=4.4)
    held_label = f"{args.hold}\nheld"
    plots.bars(axes[0], ["none\nheld", held_label],
               {n: [median_of(rows, n, "capacity", "handshakes_per_s"),
                    median_of(rows, n, "capacity held", "handshakes_per_s")] for n in names},
               "completed handshakes per second")
    plots.bars(axes[1], ["none\nheld", held_label],
               {n: [median_of(rows, n, "capacity", "server_cpu_ms_per_handshake"),
                    median_of(rows, n, "capacity held", "server_cpu_ms_per_handshake")]
                for n in names}, "server CPU ms per handshake")
    groups = ["connect\n1x", "connect\n2x", "echo\n1x", "echo\n2x"]
    plots.bars(axes[2], groups,
               {n: [median_of(rows, n, "flood 1x", "connect_ms_p99"),
                    median_of(rows, n, "flood 2x", "connect_ms_p99"),
                    median_of(rows, n, "flood 1x", "echo_ms_p99"),
                    median_of(rows, n, "flood 2x", "echo_ms_p99")] for n in names},
               f"p99 ms during floods at 1x, 2x capacity")
    axes[2].set_yscale("log")
    plots.bars(axes[3], ["per live\nconnection", "peak MiB", "after MiB"],
               {n: [median_of(rows, n, "memory", "kib_per_connection"),
                    median_of(rows, n, "memory", "peak_kib") / 1024,
                    median_of(rows, n, "memory", "after_kib") / 1024] for n in names},
               f"RSS with {args.hold} held connections (KiB, MiB)")
    print(plots.save(fig, "wt_flood"))


if __name__ == "__main__":
    main()
