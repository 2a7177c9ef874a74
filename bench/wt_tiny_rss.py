#!/usr/bin/python3
"""Memory of a sidecar whose host floods a browser that does not read with
one-byte messages, ignoring FLOW.

The browser is the QUIC layer's own client (`wt_load`), which opens one
session and its stream and never reads. The host admits the session and
writes N one-byte DATA frames as fast as the socket takes them, reading
(and counting) what the sidecar says meanwhile. For each build it reports
the peak resident memory above what the process held once the session was
open, how many messages the sidecar took before it closed the session,
and when the session closed.

Usage: bench/wt_tiny_rss.py [--messages N] [--build NAME=SIDECAR_BINARY ...]
Without --build it measures build/lunvo-sidecar. Writes
bench/results/wt_tiny_rss.csv.
"""

import argparse
import csv
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from host import (DATA, STATUS, WT_ADMIT, WT_SESSION, WT_START, WT_STATE,  # noqa: E402
                  Sidecar, encode_data, unpack)


def status_kb(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def measure(binary: str, wt_load: str, messages: int) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        sc = Sidecar(binary, str(pathlib.Path(tmp) / "s.sock"))
        load = None
        try:
            sc.wait_listening()
            host = sc.client(timeout=30)
            host.send_record(WT_START, {"port": 0, "keyPath": "", "host": "127.0.0.1"})
            state = host.expect(WT_STATE).record()
            load = subprocess.Popen([wt_load, "127.0.0.1", str(state["port"]), "1", "tiny"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            load.stdout.readline()
            cid = host.expect(WT_SESSION).record()["connectionId"]
            host.send_record(WT_ADMIT, {"connectionId": cid})
            host.expect(DATA)  # the client's first message
            pid = sc.proc.pid
            time.sleep(0.5)
            base_kb = status_kb(pid, "VmRSS")

            closed_at = []
            stop = threading.Event()
            # The reader has a socket object of its own: a timeout belongs to
            # the object, and the writer must wait as long as it takes.
            rsock = host.sock.dup()
            rsock.settimeout(1.0)
            host.sock.settimeout(None)

            def read() -> None:
                buf = b""
                while not stop.is_set():
                    try:
                        chunk = rsock.recv(65536)
                    except (TimeoutError, OSError):
                        continue
                    if not chunk:
                        return
                    buf += chunk
                    while len(buf) >= 4:
                        n = int.from_bytes(buf[:4], "big")
                        if len(buf) < 4 + n:
                            break
                        ftype, payload = buf[4], buf[5:4 + n]
                        buf = buf[4 + n:]
                        if ftype == STATUS and not closed_at:
                            closed_at.append((time.monotonic(), unpack(payload)))

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            one = encode_data(cid, b"x")
            chunk = 10000
            start = time.monotonic()
            sent = 0
            accepted = None
            while sent < messages:
                n = min(chunk, messages - sent)
                host.send_raw(one * n)
                sent += n
                if closed_at and accepted is None:
                    accepted = sent  # an upper bound: frames in flight count as taken
            elapsed = time.monotonic() - start
            time.sleep(1.0)
            peak_kb = status_kb(pid, "VmHWM")
            end_kb = status_kb(pid, "VmRSS")
            stop.set()
            reader.join()
            rsock.close()
            host.close()
            return {
                "base_mb": base_kb / 1024,
                "peak_added_mb": (peak_kb - base_kb) / 1024,
                "end_added_mb": (end_kb - base_kb) / 1024,
                "closed": closed_at[0][1] if closed_at else None,
                "closed_after_s": (closed_at[0][0] - start) if closed_at else None,
                "sent": sent,
                "send_s": elapsed,
            }
        finally:
            if load:
                load.stdin.close()
                load.wait(timeout=10)
            sc.stop()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=4_000_000)
    ap.add_argument("--build", action="append", default=[],
                    help="NAME=path to a lunvo-sidecar binary")
    ap.add_argument("--wt-load", default=str(ROOT / "build" / "bench" / "wt_load"))
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [["this", str(ROOT / "build" /
                                                                   "lunvo-sidecar")]]
    rows = []
    for name, binary in builds:
        r = measure(binary, args.wt_load, args.messages)
        status = r["closed"]
        print(f"{name:>8}: peak +{r['peak_added_mb']:.1f} MB over {r['base_mb']:.1f} MB, "
              f"+{r['end_added_mb']:.1f} MB at the end; "
              f"{r['sent']} messages sent in {r['send_s']:.1f} s; session "
              + (f"closed after {r['closed_after_s']:.2f} s: {status}" if status else "not closed"),
              flush=True)
        rows.append({"build": name, **{k: v for k, v in r.items() if k != "closed"},
                     "status": status["error"] if status else ""})
    out = ROOT / "bench" / "results" / "wt_tiny_rss.csv"
    with open(out, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]))
        w.writeheader()
        w.writerows(rows)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
