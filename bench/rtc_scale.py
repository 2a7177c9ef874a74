#!/usr/bin/python3
"""WebRTC at scale in one process: two sidecars in a network namespace of
their own, connected by 1, 10, 100 and 200 live peer connections, all of
them echoing small messages (the host is build/bench/rtc_scale_host). At
each step, per sidecar:
  - the setup rate of the connections added, 25 at a time (CONNECT to both STATUS
    "connected"),
  - resident memory and threads over the sidecar with no connection, and
    the memory each connection past the first adds,
  - CPU when idle (keep-alives only), in % of one core,
  - the 64 B echo round trip under load (2,000 messages a second spread
    over every connection), p50 and p99.
Raw figures go to bench/results/rtc_scale.csv, the picture to
bench/results/rtc_scale.svg.

Usage: bench/rtc_scale.py [largest step, default 200]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import host as host_driver  # noqa: E402
import plots  # noqa: E402
from rtc_bench import BENCH_DIR, SIDECAR, Namespace  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status(pid: int) -> tuple[int, int]:
    rss = threads = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    return rss, threads


def idle_cpu(pids: list[int], seconds: float) -> list[float]:
    before = [cpu_seconds(p) for p in pids]
    time.sleep(seconds)
    return [100 * (cpu_seconds(p) - b) / seconds for p, b in zip(pids, before)]


def report_sidecars(sidecars: list) -> None:
    """What each sidecar left behind when a step failed: its exit status,
    the end of its standard error and its last log lines."""
    for name, s in zip("ab", sidecars):
        print(f"sidecar {name}: exit status {s.proc.poll()}", file=sys.stderr)
        print(s.stderr.decode("utf-8", "replace")[-4000:], file=sys.stderr)
        for line in s.lines[-20:]:
            print(f"  {line}", file=sys.stderr)


def main() -> None:
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    steps = [n for n in (1, 10, 100, 200) if n < largest] + [largest]
    rows = []
    samples = {}
    with Namespace() as ns, tempfile.TemporaryDirectory() as tmp:
        sc = [host_driver.Sidecar(SIDECAR, os.path.join(tmp, f"{x}.sock"), prefix=ns.prefix())
              for x in "ab"]
        for s in sc:
            s.wait_listening(20)
        pids = [s.proc.pid for s in sc]
        driver = subprocess.Popen([str(BENCH_DIR / "rtc_scale_host"), sc[0].socket_path,
                                   sc[1].socket_path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

        def command(line: str) -> dict:
            driver.stdin.write(line + "\n")
            driver.stdin.flush()
            return json.loads(driver.stdout.readline())

        try:
            time.sleep(1.0)
            base = [status(p) for p in pids]
            first = None
            for n in steps:
                grown = command(f"grow {n}")
                time.sleep(3.0)  # the new connections settle
                cpu = idle_cpu(pids, 10.0)
                now = [status(p) for p in pids]
                if first is None:
                    first = now
                echo = command("echo 5 2000")
                samples[n] = echo["rtt_us"]
                for side in range(2):
                    added = now[side][0] - base[side][0]
                    each = (now[side][0] - first[side][0]) / (n - 1) if n > 1 else float("nan")
                    rows.append((n, "ab"[side], grown["setup_per_s"], added, round(each, 1),
                                 now[side][1] - base[side][1], round(cpu[side], 2),
                                 round(cpu[side] * 100 / n, 3), echo["p50_us"], echo["p99_us"]))
                print(f"{n:4} connections: setup {grown['setup_per_s']:6.1f}/s; A +{now[0][0] - base[0][0]} KiB"
                      f" ({rows[-2][4]} KiB per connection past the first), threads "
                      f"+{now[0][1] - base[0][1]}, idle CPU A {cpu[0]:.2f} % B {cpu[1]:.2f} % "
                      f"({cpu[0] * 100 / n:.2f} % per 100); echo under load p50 {echo['p50_us']:.0f} us, "
                      f"p99 {echo['p99_us']:.0f} us ({echo['count']} round trips)")
        except Exception:
            report_sidecars(sc)
            raise
        finally:
            driver.stdin.close()
            driver.wait(30)
            for s in sc:
                s.stop()
    header = ("connections", "sidecar", "setup_per_s", "rss_kib_added",
              "rss_kib_per_connection_past_first", "threads_added", "idle_cpu_percent",
              "idle_cpu_percent_per_100", "echo_p50_us", "echo_p99_us")
    plots.write_csv("rtc_scale", header, rows)
    a_rows = [r for r in rows if r[1] == "a"]
    b_rows = [r for r in rows if r[1] == "b"]
    xs = [r[0] for r in a_rows]
    fig, axes = plots.figure(4, "WebRTC: n live peer connections between two sidecars", width=3.6)
    plots.curves(axes[0], xs, {"A": [r[3] for r in a_rows], "B": [r[3] for r in b_rows]},
                 "connections", "RSS added, KiB")
    plots.curves(axes[1], xs, {"A": [r[5] for r in a_rows], "B": [r[5] for r in b_rows]},
                 "connections", "threads added")
    plots.curves(axes[2], xs, {"A": [r[6] for r in a_rows], "B": [r[6] for r in b_rows]},
                 "connections", "idle CPU, % of a core")
    plots.cdf(axes[3], {f"{n} conns": samples[n] for n in steps}, "64 B echo under load, µs")
    print("wrote", plots.save(fig, "rtc_scale"))


if __name__ == "__main__":
    main()
