"""The lunvo-host tool against the real sidecar: ping, watch, and wt-serve
with headless Chromium as the browser."""

from __future__ import annotations

import base64
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import urllib.request

import pytest

from wt_browser import Browser

ROOT = pathlib.Path(__file__).resolve().parents[2]
WAIT = 30


class Tool:
    """`python3 -m lunvo_host ARGS` as a child process; its output lines
    are collected as they come."""

    def __init__(self, *args: str, stdin: bool = False) -> None:
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "lunvo_host", *args], env=env, text=True,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines: list[str] = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def wait_line(self, pattern: str) -> re.Match:
        def hit() -> re.Match | None:
            return next((m for line in self.lines if (m := re.search(pattern, line))), None)
        with self._cv:
            if not self._cv.wait_for(lambda: hit() or self.proc.poll() is not None, WAIT):
                raise TimeoutError(f"no line {pattern!r}: {self.lines}")
            found = hit()
        assert found, f"the tool ended ({self.proc.returncode}) without {pattern!r}: " \
                      f"{self.lines} {self.proc.stderr.read()}"
        return found

    def send(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def interrupt(self) -> tuple[int, str]:
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(WAIT)
        return rc, self.proc.stderr.read()


@pytest.fixture
def socket_path(tmp_path) -> str:
    return str(tmp_path / "tool.sock")


def test_start_prints_the_state_and_stops_the_sidecar_on_ctrl_c(sidecar_bin, socket_path):
    tool = Tool("start", "--sidecar", sidecar_bin, "--socket", socket_path, "--token", "s3cret")
    pid = int(tool.wait_line(rf"^sidecar pid (\d+) listening on {re.escape(socket_path)}$")
              .group(1))
    tool.wait_line(r"^authentication on; ping \d+\.\d{3} ms$")
    assert os.path.exists(socket_path)
    rc, _ = tool.interrupt()
    assert rc == 130
    assert not os.path.exists(socket_path)  # the sidecar ended cleanly
    assert not os.path.exists(f"/proc/{pid}")


def test_ping_prints_each_round_trip_and_a_summary(sidecar_bin, socket_path):
    out = subprocess.run(
        ["/usr/bin/python3", "-m", "lunvo_host", "ping", "--sidecar", sidecar_bin, "--socket",
         socket_path, "-c", "4", "-i", "0"],
        env=dict(os.environ, PYTHONPATH=str(ROOT / "python")), capture_output=True, text=True,
        timeout=WAIT)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [re.match(r"PONG seq=(\d) time=\d+\.\d{3} ms$", l).group(1) for l in lines[:4]] == \
        ["1", "2", "3", "4"]
    assert re.match(r"4 pings: min [\d.]+ ms, median [\d.]+ ms, mean [\d.]+ ms, max [\d.]+ ms$",
                    lines[4])
    assert not os.path.exists(socket_path)  # its own sidecar is gone


def test_watch_sends_stdin_lines_and_prints_every_frame_as_json(sidecar_bin, socket_path):
    tool = Tool("watch", "--json", "--sidecar", sidecar_bin, "--socket", socket_path,
                stdin=True)
    tool.send('CONNECT {"connectionId": "wt:nope", "initiator": true}')
    tool.send("PING")
    tool.send("NOSUCH {}")
    tool.wait_line('"type": "PONG"')
    rc, _ = tool.interrupt()
    frames = [json.loads(l) for l in tool.lines if l.startswith("{")]
    assert [(f["dir"], f["type"]) for f in frames] == [
        ("out", "CONNECT"), ("out", "PING"), ("in", "STATUS"), ("in", "PONG")]
    assert frames[2]["record"] == {
        "connectionId": "wt:nope", "status": "failed",
        "error": 'connection ids starting "wt:" are reserved for WebTransport'}
    assert "? no frame type 'NOSUCH'" in tool.lines
    assert rc == 130


ECHO = """
const [port, hash, n] = args;
const wt = connect(port, hash, '/lunvo?c=CommandLineTag001');
await within(wt.ready, 10000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter(), r = new ExactReader(bidi.readable);
// The echoes come in order; the bulk messages (zeros) start after the
// first message and come between them.
const sent = [];
for (let i = 0; i < n; i++) { sent.push(pattern(1000 + i, i + 1)); w.write(frame(sent[i])); }
const out = {echoed: 0, bulk: 0};
while (out.echoed < n || out.bulk < 3000000) {
  const m = await within(readMessage(r), 20000, 'message');
  if (m.every(b => b === 0)) out.bulk += m.length;
  else if (equal(m, sent[out.echoed])) out.echoed++;
  else return {unexpected: m.length, ...out};
}
wt.close();
return out;
"""


def test_wt_serve_admits_echoes_and_sends_with_progress(sidecar_bin, socket_path):
    tool = Tool("wt-serve", "--sidecar", sidecar_bin, "--socket", socket_path, "--echo",
                "--send", "3000000")
    port = int(tool.wait_line(r"WebTransport listening on 127\.0\.0\.1:(\d+)").group(1))
    hashes = [tool.wait_line(rf"hash \({week} week\): (\S+)").group(1)
              for week in ("current", "next")]
    tool.wait_line(r"sessions at https://127\.0\.0\.1:\d+/lunvo\?c=TAG")
    page = tool.wait_line(r"page: open (http://127\.0\.0\.1:\d+/)$").group(1)
    with urllib.request.urlopen(page + "config", timeout=WAIT) as reply:
        assert json.load(reply) == {"host": "127.0.0.1", "port": port, "hashes": hashes}
    browser = Browser()
    try:
        hex_hash = base64.urlsafe_b64decode(hashes[0] + "=").hex()
        out = browser.run(ECHO, port, hex_hash, 20)
    finally:
        browser.close()
    assert out == {"echoed": 20, "bulk": 3000000}, out
    tool.wait_line(r"session wt:CommandLineTag001 from 127\.0\.0\.1:\d+ origin http://")
    tool.wait_line(r"admitted wt:CommandLineTag001")
    tool.wait_line(r"sent 3000000 bytes to wt:CommandLineTag001")
    rc, err = tool.interrupt()
    assert rc == 130
    assert re.search(r"^sent 2\.9 MiB in [\d.]+ s, [\d.]+ \w+/s$", err, re.M), err


def run_tool(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    environ = {k: v for k, v in os.environ.items() if k != "LUNVO_SIDECAR_AUTH_TOKEN"}
    environ.update(env or {}, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run(["/usr/bin/python3", "-m", "lunvo_host", *args], env=environ,
                          capture_output=True, text=True, timeout=WAIT)


def test_what_a_newcomer_gets_wrong_is_said_plainly(sidecar_bin, start_sidecar, tmp_path):
    # A sidecar that cannot start: its own message, no traceback.
    bad = str(tmp_path / "no" / "such" / "folder.sock")
    out = run_tool("ping", "--sidecar", sidecar_bin, "--socket", bad)
    assert out.returncode == 1
    assert re.match(r"lunvo-host: the sidecar exited with code 1: Failed to create listener: \S",
                    out.stderr), out.stderr
    assert "Traceback" not in out.stderr

    # A sidecar that wants a token, asked without one.
    sidecar = start_sidecar(token="s3cret")
    out = run_tool("ping", "--socket", sidecar.socket_path)
    assert out.returncode == 1
    assert out.stderr == ('lunvo-host: the sidecar wants a token (it answered "first frame must '
                          'be AUTH"): set LUNVO_SIDECAR_AUTH_TOKEN or pass --token-file FILE\n')
    out = run_tool("ping", "--socket", sidecar.socket_path,
                   env={"LUNVO_SIDECAR_AUTH_TOKEN": "wrong"})
    assert out.stderr == "lunvo-host: the sidecar refused the token: invalid token\n"
    assert run_tool("ping", "-c", "1", "--socket", sidecar.socket_path,
                    env={"LUNVO_SIDECAR_AUTH_TOKEN": "s3cret"}).returncode == 0

    # No socket at the path.
    missing = str(tmp_path / "missing.sock")
    out = run_tool("ping", "--socket", missing)
    assert out.returncode == 1
    assert out.stderr.startswith(f"lunvo-host: no sidecar socket at {missing} ")
    assert "Traceback" not in out.stderr


def test_the_token_comes_from_the_environment_or_a_file_and_not_from_ps(
        start_sidecar, tmp_path):
    sidecar = start_sidecar(token="s3cret")
    ping = ("ping", "-c", "1", "--socket", sidecar.socket_path)
    token_file = tmp_path / "token"
    token_file.write_text("s3cret\n")
    token_file.chmod(0o600)
    out = run_tool(*ping, "--token-file", str(token_file))
    assert (out.returncode, out.stderr) == (0, "")

    # The token on the command line still works, with a warning: every user
    # can read it with ps.
    out = run_tool(*ping, "--token", "s3cret")
    assert out.returncode == 0
    assert out.stderr == ("lunvo-host: warning: --token puts the token on the command line, "
                          "where every user can read it (ps); use LUNVO_SIDECAR_AUTH_TOKEN or "
                          "--token-file\n")

    # A token file that others can read is refused, as ssh refuses such a key.
    token_file.chmod(0o644)
    out = run_tool(*ping, "--token-file", str(token_file))
    assert out.returncode == 2
    assert out.stderr == (f"lunvo-host: the token file {token_file} is open to other users (mode "
                          f"0644): chmod 600 {token_file}\n")
    out = run_tool(*ping, "--token-file", str(tmp_path / "missing"))
    assert out.returncode == 2
    assert "cannot read the token file" in out.stderr


def children(pid: int) -> list[int]:
    """The processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry))
    return out


@pytest.mark.parametrize("command,ready", [
    (["start"], r"^Ctrl-C stops it$"),
    (["watch", "--wt-port", "0"], r"WT_STATE"),
    (["wt-serve", "--echo"], r"^WebTransport listening on"),
])
def test_sigterm_ends_the_command_and_its_sidecar(sidecar_bin, socket_path, command, ready):
    tool = Tool(*command, "--sidecar", sidecar_bin, "--socket", socket_path, stdin=True)
    tool.wait_line(ready)
    (sidecar,) = children(tool.proc.pid)
    tool.proc.send_signal(signal.SIGTERM)
    assert tool.proc.wait(WAIT) == 143
    assert not os.path.exists(socket_path)  # the sidecar ended cleanly
    assert not os.path.exists(f"/proc/{sidecar}")


def test_the_demo_page_on_wt_serve_echo_shows_an_echo_host(sidecar_bin, socket_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    from wt_browser import start_chromium

    tool = Tool("wt-serve", "--echo", "--sidecar", sidecar_bin, "--socket", socket_path)
    page = tool.wait_line(r"page: open (http://127\.0\.0\.1:\d+/)$").group(1)
    profile = tempfile.mkdtemp(prefix="lunvo-cli-")
    driver = start_chromium(profile)
    try:
        driver.get(page)
        wait = WebDriverWait(driver, WAIT, poll_frequency=0.05)
        driver.find_element(By.ID, "name").send_keys("Ana")
        driver.find_element(By.ID, "join").click()
        wait.until(lambda d: d.find_element(By.ID, "wt-state").text == "connected to an echo host")
        assert not driver.find_element(By.ID, "use-rtc").is_displayed()
        driver.find_element(By.ID, "text").send_keys("hi there")
        driver.find_element(By.ID, "send").click()
        log = lambda: driver.execute_script(  # noqa: E731
            "return [...document.querySelectorAll('#log li')].map(li => li.textContent);")
        wait.until(lambda d: any(line.startswith("echohi there") for line in log()))
        assert not any("{" in line for line in log()), log()
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        tool.interrupt()
