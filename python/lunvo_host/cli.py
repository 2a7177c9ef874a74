"""lunvo-host: a command-line tool on the host library.

    lunvo-host start                       start a sidecar, print its state, keep it running
    lunvo-host ping -c 10                  round-trip times of PING
    lunvo-host wt-serve --echo             serve WebTransport, admit sessions, echo them
    lunvo-host watch --json                print every frame from the sidecar

Every command but start talks to a running sidecar on --socket, or starts
its own for the command's duration with --sidecar BINARY. SIGINT (Ctrl-C)
and SIGTERM end a command in order: its connection, then its own sidecar.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import signal
import sys
from typing import Any, AsyncIterator, Coroutine, TextIO

from .client import Client
from .errors import AuthFailed, LunvoError, SidecarUnreachable
from .process import TOKEN_VARIABLE, SidecarProcess, start_sidecar
from .sockets import default_socket_path
from .cli_output import Printer, Progress, ping_summary
from .cli_watch import watch_frames
from .cli_wt import serve_webtransport


def _common(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--socket",
                        help="the sidecar's socket path (default: $XDG_RUNTIME_DIR/"
                             "lunvo-sidecar.sock, else lunvo-sidecar.sock in lunvo-sidecar-UID, a "
                             "folder of your own in the temporary directory; a command's own "
                             "sidecar (--sidecar) gets a fresh private folder)")
    tokens = parser.add_mutually_exclusive_group()
    tokens.add_argument("--token-file", metavar="FILE",
                        help=f"read the shared token from FILE (its first line; FILE must not be "
                             f"readable by other users); default: ${TOKEN_VARIABLE}")
    tokens.add_argument("--token",
                        help="the shared token itself; every user can read it on the command line "
                             f"(ps): prefer ${TOKEN_VARIABLE} or --token-file")
    parser.add_argument("--sidecar", metavar="BINARY",
                        help="start this sidecar binary on --socket for the command's duration "
                             "instead of using a running one")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="lunvo-host", description="Drive a lunvo sidecar over its control socket.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    start = commands.add_parser(
        "start", help="start a sidecar and print its state",
        description="Start a sidecar on --socket, wait until it listens, print its pid, socket "
                    "and a ping, then keep it running until Ctrl-C.")
    _common(start)
    start.add_argument("--log", action="store_true", help="pass the sidecar's JSON log through")

    ping = commands.add_parser(
        "ping", help="round-trip times of PING",
        description="Send PING frames one after another and print each round trip and a summary.")
    _common(ping)
    ping.add_argument("-c", "--count", type=int, default=5, help="pings (default: %(default)s)")
    ping.add_argument("-i", "--interval", type=float, default=0.2,
                      help="seconds between pings (default: %(default)s)")
    ping.add_argument("-q", "--quiet", action="store_true", help="print only the summary")

    wt = commands.add_parser(
        "wt-serve", help="serve WebTransport: admit sessions, echo or log their messages",
        description="Send WT_START, print the port, the certificate hashes and a ready-to-open "
                    "URL, then admit every session after its first message and echo (--echo) "
                    "or log its messages. A page (the demo page by default) is served on "
                    "http://127.0.0.1 with the port and hashes, ready to open.")
    _common(wt)
    wt.add_argument("--port", type=int, default=0, help="UDP port, 0 for any (default: 0)")
    wt.add_argument("--bind", default="127.0.0.1",
                    help="IP address to serve on (default: %(default)s)")
    wt.add_argument("--key", default="", metavar="PATH",
                    help="key file, so the hashes survive restarts (default: a key in memory)")
    wt.add_argument("--echo", action="store_true", help="send every message back")
    wt.add_argument("--send", type=int, default=0, metavar="BYTES",
                    help="send this many bytes to each admitted session, with a progress line")
    wt.add_argument("--page", metavar="FILE", default=_demo_page(),
                    help="serve this page on http://127.0.0.1 with the listener's port and "
                         "hashes (default: the demo page of this source tree, if there is one)")
    wt.add_argument("--http-port", type=int, default=0,
                    help="TCP port of the page (default: any)")

    watch = commands.add_parser(
        "watch", help="print every frame from the sidecar",
        description="Print every frame the sidecar sends as one readable line (or JSON with "
                    "--json). Lines on standard input are sent as frames: a frame name and its "
                    "record as JSON, e.g. CONNECT {\"connectionId\": \"c1\", \"initiator\": true}, "
                    "or DATA ID TEXT.")
    _common(watch)
    watch.add_argument("--json", action="store_true", help="one JSON object per frame")
    watch.add_argument("--wt-port", type=int, metavar="PORT",
                       help="start WebTransport on this UDP port first (0 for any)")
    watch.add_argument("--bind", default="127.0.0.1", help="with --wt-port: the address to bind")
    watch.add_argument("--admit", action="store_true",
                       help="admit every WebTransport session at once")
    return parser


def _demo_page() -> str | None:
    page = pathlib.Path(__file__).resolve().parents[2] / "demo" / "index.html"
    return str(page) if page.exists() else None


class UsageError(Exception):
    """A mistake on the command line, said as one line."""


def read_token(args: argparse.Namespace, err: TextIO) -> str | None:
    """The token: from --token-file, else --token (with a warning: it is on
    the command line for every user to read), else the environment."""
    if args.token_file is not None:
        try:
            fd = os.open(args.token_file, os.O_RDONLY)
        except OSError as e:
            raise UsageError(f"cannot read the token file {args.token_file}: {e.strerror}") from None
        with os.fdopen(fd, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            if mode & 0o077:
                raise UsageError(
                    f"the token file {args.token_file} is open to other users (mode "
                    f"{mode & 0o777:04o}): chmod 600 {args.token_file}")
            lines = f.read(65536).decode("utf-8", "replace").splitlines()
        if not lines or not lines[0]:
            raise UsageError(f"the token file {args.token_file} is empty")
        return lines[0]
    if args.token is not None:
        print(f"lunvo-host: warning: --token puts the token on the command line, where every "
              f"user can read it (ps); use {TOKEN_VARIABLE} or --token-file", file=err)
        return str(args.token)
    return os.environ.get(TOKEN_VARIABLE) or None


@contextlib.asynccontextmanager
async def sidecar_for(args: argparse.Namespace) -> AsyncIterator[SidecarProcess | None]:
    """The sidecar the command talks to: its own with --sidecar (on --socket,
    or in a fresh private folder), else none (a running one on --socket)."""
    if not args.sidecar:
        args.socket = args.socket or default_socket_path()
        yield None
        return
    process = await start_sidecar(args.socket, args.token, binary=args.sidecar)
    args.socket = process.socket_path
    try:
        yield process
    finally:
        await asyncio.to_thread(process.terminate)


async def run_start(args: argparse.Namespace, out: Printer) -> int:
    on_record = (lambda r: out.line(r.get("raw") or json.dumps(r))) if args.log else None
    process = await start_sidecar(args.socket or default_socket_path(), args.token,
                                  binary=args.sidecar, on_record=on_record)
    try:
        async with await process.open_client() as client:
            rtt = await client.ping()
        out.line(f"sidecar pid {process.pid} listening on {process.socket_path}")
        out.line(f"authentication {'on' if args.token else 'off'}; ping {rtt * 1e3:.3f} ms")
        out.line("Ctrl-C stops it")
        await asyncio.to_thread(process.proc.wait)
        return process.proc.returncode or 0
    finally:
        await asyncio.to_thread(process.terminate)


async def run_ping(args: argparse.Namespace, out: Printer) -> int:
    async with sidecar_for(args) as process, \
            await Client.open(args.socket, args.token, sidecar=process) as client:
        rtts = []
        for seq in range(1, args.count + 1):
            rtt = await client.ping()
            rtts.append(rtt)
            if not args.quiet:
                out.line(f"PONG seq={seq} time={rtt * 1e3:.3f} ms")
            if seq < args.count:
                await asyncio.sleep(args.interval)
        out.line(ping_summary(rtts))
    return 0


async def run_wt_serve(args: argparse.Namespace, out: Printer) -> int:
    async with sidecar_for(args) as process, \
            await Client.open(args.socket, args.token, sidecar=process) as client:
        await serve_webtransport(client, args, out, Progress(sys.stderr))
    return 0


async def run_watch(args: argparse.Namespace, out: Printer) -> int:
    async with sidecar_for(args):
        await watch_frames(args, out)
    return 0


COMMANDS = {"start": run_start, "ping": run_ping, "wt-serve": run_wt_serve, "watch": run_watch}


async def until_signal(command: Coroutine[Any, Any, int]) -> int:
    """Runs the command; the first SIGINT or SIGTERM cancels it, so that
    its `finally` blocks close the connection and end its sidecar, and the
    exit code is 128 + the signal's number."""
    loop = asyncio.get_running_loop()
    current = asyncio.current_task()
    assert current is not None
    task = current
    received: list[int] = []

    def stop(signo: int) -> None:
        if not received:  # a second signal must not cut the cleanup short
            received.append(signo)
            task.cancel()

    for signo in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signo, stop, signo)
    try:
        return await command
    except asyncio.CancelledError:
        if received:
            return 128 + received[0]
        raise


def explain(e: BaseException, args: argparse.Namespace) -> str:
    """The error line: the sidecar's own text, with what to do about it."""
    if isinstance(e, AuthFailed) and str(e) == "first frame must be AUTH":
        return (f"the sidecar wants a token (it answered \"{e}\"): set {TOKEN_VARIABLE} or pass "
                "--token-file FILE")
    if isinstance(e, AuthFailed):
        return f"the sidecar refused the token: {e}"
    if isinstance(e, SidecarUnreachable) and args.command != "start":
        return f"{e}; start one with `lunvo-host start`, or give this command --sidecar BINARY"
    return str(e)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    out = Printer(sys.stdout)
    try:
        args.token = read_token(args, sys.stderr)
        return asyncio.run(until_signal(COMMANDS[args.command](args, out)))
    except KeyboardInterrupt:
        return 130
    except UsageError as e:
        print(f"lunvo-host: {e}", file=sys.stderr)
        return 2
    except (LunvoError, OSError) as e:
        print(f"lunvo-host: {explain(e, args)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
