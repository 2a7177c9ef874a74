"""A remote WebRTC peer built on aiortc, driven over standard input and
output with one JSON object per line. Run inside a test's namespace. Its
one optional argument is its ICE server list as JSON (the records of
CONFIG: "urls", "username", "credential"); without it, none.

Commands in:  {"offer": true}            create the channel "data" and offer
              {"signal": {type, data}}   a signal from the sidecar
              {"send": "<base64>"}      send one binary message
              {"send_on_open": "<base64>"}  send this the moment a channel opens
              {"channel": label}         open one more channel, unordered and
                                         without retransmissions, and send on
                                         it from then on
              {"hide_host": "<name>.local"}  from then on signal this name in
                                         place of the address of every IPv4
                                         host candidate, as browsers do
              {"close": true}            close the connection and exit
Events out:   {"signal": {type, data}}   a signal for the sidecar
              {"message": "<base64>", "label": label}  one received message
              {"open": label}            a channel opened
              {"closed": label}          a channel closed
              {"state": "<state>"}       connection state changes
              {"described": true}        both descriptions are set
"""

import asyncio
import base64
import json
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


hidden_name: str | None = None


def hide(line: str) -> str:
    """A candidate line with its IPv4 host address replaced by the hidden
    name (RFC 8828), or the line as it is."""
    parts = line.split(" ")
    if (hidden_name is None or len(parts) < 8 or parts[7] != "host"
            or parts[4].count(".") != 3):
        return line
    parts[4] = hidden_name
    return " ".join(parts)


def emit(obj) -> None:
    sig = obj.get("signal")
    if sig is not None and sig["type"] in ("offer", "answer"):
        sig["data"]["sdp"] = "\r\n".join(
            hide(line) if line.startswith("a=candidate:") else line
            for line in sig["data"]["sdp"].split("\r\n"))
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main() -> None:
    global hidden_name
    servers = json.loads(sys.argv[1]) if len(sys.argv) > 1 else []
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[
        RTCIceServer(urls=s["urls"], username=s.get("username"), credential=s.get("credential"))
        for s in servers]))
    channel = None
    held: list[dict] = []  # candidates that came before the remote description
    done = asyncio.Event()
    on_open_send: list[bytes] = []

    def opened(ch) -> None:
        emit({"open": ch.label})
        for data in on_open_send:
            ch.send(data)

    def bind(ch) -> None:
        nonlocal channel
        channel = ch

        @ch.on("open")
        def on_open():
            opened(ch)

        @ch.on("close")
        def on_close():
            emit({"closed": ch.label})

        @ch.on("message")
        def on_message(msg):
            data = msg.encode() if isinstance(msg, str) else msg
            emit({"message": base64.b64encode(data).decode(), "label": ch.label})

        if ch.readyState == "open":
            opened(ch)

    @pc.on("datachannel")
    def on_datachannel(ch):
        bind(ch)

    @pc.on("connectionstatechange")
    async def on_state():
        emit({"state": pc.connectionState})

    async def add_candidate(data: dict) -> None:
        text = data.get("candidate", "")
        if not text:
            return
        cand = candidate_from_sdp(text.split(":", 1)[1])
        cand.sdpMid = data.get("sdpMid")
        cand.sdpMLineIndex = data.get("sdpMLineIndex")
        await pc.addIceCandidate(cand)

    async def on_signal(sig: dict) -> None:
        kind, data = sig["type"], sig["data"]
        if kind in ("offer", "answer"):
            await pc.setRemoteDescription(RTCSessionDescription(data["sdp"], kind))
            for c in held:
                await add_candidate(c)
            held.clear()
            if kind == "offer":
                await pc.setLocalDescription(await pc.createAnswer())
                emit({"signal": {"type": "answer", "data": {
                    "type": "answer", "sdp": pc.localDescription.sdp}}})
            emit({"described": True})
        elif kind == "candidate":
            if pc.remoteDescription is None:
                held.append(data)
            else:
                await add_candidate(data)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while not done.is_set():
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        if cmd.get("offer"):
            bind(pc.createDataChannel("data", ordered=True, protocol="binary"))
            # aiortc gathers before it sets the local description, so the
            # offer carries every candidate.
            await pc.setLocalDescription(await pc.createOffer())
            emit({"signal": {"type": "offer", "data": {
                "type": "offer", "sdp": pc.localDescription.sdp}}})
        elif "signal" in cmd:
            await on_signal(cmd["signal"])
        elif "send" in cmd:
            channel.send(base64.b64decode(cmd["send"]))
        elif "send_on_open" in cmd:
            on_open_send.append(base64.b64decode(cmd["send_on_open"]))
        elif "hide_host" in cmd:
            hidden_name = cmd["hide_host"]
        elif "channel" in cmd:
            bind(pc.createDataChannel(cmd["channel"], ordered=False, maxRetransmits=0))
        elif cmd.get("close"):
            done.set()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
