"""A remote WebRTC peer in headless Chromium, driven over standard input and
output with the same JSON lines as aiortc_peer.py. Run inside a test's
namespace: chromedriver and the browser then live in it too. Besides the
commands of aiortc_peer.py it takes {"hangup": true} (the page closes its
peer connection), {"leave": true} (the user leaves the page) and
{"reset": token} (a fresh page, answered by {"ready": token}).
"""

import json
import queue
import shutil
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from rtc_page import PAGE_SETUP


def emit(obj) -> None:
    # Browsers' hosts carry JavaScript numbers as 64-bit floats.
    sig = obj.get("signal")
    if sig and sig["type"] == "candidate" and sig["data"].get("sdpMLineIndex") is not None:
        sig["data"]["sdpMLineIndex"] = float(sig["data"]["sdpMLineIndex"])
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main() -> None:
    profile = tempfile.mkdtemp(prefix="lunvo-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}",
                 # Real host candidates instead of mDNS names, which nothing
                 # inside the test namespace would resolve.
                 "--disable-features=WebRtcHideLocalIpsWithMdns"):
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        driver.get("data:text/html,<html><body>peer</body></html>")
        driver.execute_script(PAGE_SETUP)
        emit({"ready": True})
        commands: "queue.Queue[dict | None]" = queue.Queue()

        def read_stdin() -> None:
            for line in sys.stdin:
                commands.put(json.loads(line))
            commands.put(None)

        threading.Thread(target=read_stdin, daemon=True).start()
        left = False
        while True:
            try:
                cmd = commands.get(timeout=0.01)
            except queue.Empty:
                cmd = {}
            if cmd is None or cmd.get("close"):
                break
            if cmd.get("offer"):
                driver.execute_script("offer();")
            elif "signal" in cmd:
                driver.execute_script("onSignal(arguments[0]);", cmd["signal"])
            elif cmd.get("hangup"):
                driver.execute_script("hangup();")
            elif "reset" in cmd:
                # A fresh page for the next call: what the old one held is
                # gone, and its news with it.
                driver.get("data:text/html,<html><body>peer</body></html>")
                driver.execute_script(PAGE_SETUP)
                left = False
                emit({"ready": cmd["reset"]})
                continue
            elif cmd.get("leave") and not left:
                # The user leaves the page: the browser ends what it held.
                for ev in driver.execute_script("return ev.splice(0);"):
                    emit(ev)
                driver.get("about:blank")
                left = True
                emit({"left": True})
            elif "send" in cmd:
                driver.execute_script(
                    "ch.send(Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0)));",
                    cmd["send"])
            if not left:
                for ev in driver.execute_script("return ev.splice(0);"):
                    emit(ev)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
