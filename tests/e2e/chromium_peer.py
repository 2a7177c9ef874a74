"""A remote WebRTC peer in headless Chromium, driven over standard input and
output with the same JSON lines as aiortc_peer.py. Run inside a test's
namespace: chromedriver and the browser then live in it too.
"""

import json
import queue
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

PAGE_SETUP = r"""
window.ev = [];
window.pc = new RTCPeerConnection({iceServers: []});
pc.onicecandidate = e => {
  if (e.candidate && e.candidate.candidate) ev.push({signal: {type: 'candidate', data: {
      candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
      sdpMLineIndex: e.candidate.sdpMLineIndex}}});
};
pc.onconnectionstatechange = () => ev.push({state: pc.connectionState});
window.b64 = bytes => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return btoa(s);
};
window.bind = ch => {
  ch.binaryType = 'arraybuffer';
  window.ch = ch;
  ch.onopen = () => ev.push({open: ch.label});
  ch.onmessage = m => {
    const bytes = typeof m.data === 'string' ? new TextEncoder().encode(m.data)
                                             : new Uint8Array(m.data);
    ev.push({message: b64(bytes)});
  };
  if (ch.readyState === 'open') ev.push({open: ch.label});
};
pc.ondatachannel = e => bind(e.channel);
window.held = [];
window.onSignal = async s => {
  try {
    if (s.type === 'offer' || s.type === 'answer') {
      await pc.setRemoteDescription({type: s.type, sdp: s.data.sdp});
      for (const c of held) await pc.addIceCandidate(c);
      held = [];
      if (s.type === 'offer') {
        const a = await pc.createAnswer();
        await pc.setLocalDescription(a);
        ev.push({signal: {type: 'answer', data: {type: 'answer', sdp: a.sdp}}});
      }
    } else if (s.type === 'candidate') {
      const c = {candidate: s.data.candidate, sdpMid: s.data.sdpMid,
                 sdpMLineIndex: s.data.sdpMLineIndex};
      if (!pc.remoteDescription) held.push(c); else await pc.addIceCandidate(c);
    }
  } catch (e) { ev.push({error: String(e)}); }
};
window.offer = async () => {
  bind(pc.createDataChannel('data'));
  const o = await pc.createOffer();
  await pc.setLocalDescription(o);
  ev.push({signal: {type: 'offer', data: {type: 'offer', sdp: o.sdp}}});
};
"""


def emit(obj) -> None:
    # Browsers' hosts carry JavaScript numbers as 64-bit floats.
    sig = obj.get("signal")
    if sig and sig["type"] == "candidate" and sig["data"].get("sdpMLineIndex") is not None:
        sig["data"]["sdpMLineIndex"] = float(sig["data"]["sdpMLineIndex"])
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main() -> None:
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={tempfile.mkdtemp(prefix='lunvo-chromium-')}",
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
            elif "send" in cmd:
                driver.execute_script(
                    "ch.send(Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0)));",
                    cmd["send"])
            for ev in driver.execute_script("return ev.splice(0);"):
                emit(ev)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
