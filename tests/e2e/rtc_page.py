"""The remote peer's page script shared by the browser peers
(chromium_peer.py, and Firefox in test_rtc_browsers.py): one peer connection
with no ICE servers, one data channel, and what happens reported as JSON
objects pushed to `ev` ("signal", "state", "open", "message" in base64,
"error"), the same lines aiortc_peer.py writes. The driver calls `offer()`,
`onSignal(signal)`, `ch.send(bytes)` and `hangup()`.
"""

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
  ch.onclose = () => ev.push({closed: ch.label});
  ch.onmessage = m => {
    const bytes = typeof m.data === 'string' ? new TextEncoder().encode(m.data)
                                             : new Uint8Array(m.data);
    ev.push({message: b64(bytes)});
  };
  if (ch.readyState === 'open') ev.push({open: ch.label});
};
pc.ondatachannel = e => bind(e.channel);
window.held = [];
// Signals are handled one after another, in the order they came.
window.signalled = Promise.resolve();
window.onSignal = s => { signalled = signalled.then(() => handleSignal(s)); };
window.handleSignal = async s => {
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
// The user hangs up: the page closes its peer connection.
window.hangup = () => {
  pc.close();
  ev.push({hungUp: true});
};
"""
