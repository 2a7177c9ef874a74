// One object per connection, against a stand-in for the sidecar: a peer
// connection's signalling in any order, its messages and state; a
// WebTransport session that takes its events from the client's queue.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ConnectionFailed, FrameType, MessageSizeError, SidecarClosed, encodeData, encodeFrame, encodeRecord } from 'lunvo-host';

import { standIn } from './stand-in.js';
import { until, within } from './support.js';

const SDP = 'v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n';
const frame = (name, record) => encodeFrame(FrameType[name], encodeRecord(name, record));

test('a peer takes signalling in any order and carries its messages', async (t) => {
  const s = await standIn(t, { recordSignals: true });
  const peer = await s.client.peer('p1', { initiator: true });
  await until(() => s.got.includes('CONNECT'), 5000, 'CONNECT');
  const local = [];
  peer.on('signal', (signal) => local.push(signal));
  // The sidecar's candidate comes before its offer: it is given out after.
  const candidate = { candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
  s.conn.write(Buffer.concat([
    frame('SIGNAL_IN', { connectionId: 'p1', signalType: 'candidate', data: candidate }),
    frame('SIGNAL_IN', { connectionId: 'p1', signalType: 'offer', data: { type: 'offer', sdp: 'v=0\r\n' } }),
  ]));
  await until(() => local.length === 2, 5000, 'the signals');
  assert.deepEqual(local, [{ type: 'offer', sdp: 'v=0\r\n' }, candidate]);

  // The remote end's candidate comes before its answer: held until the
  // answer has gone.
  await peer.signal({ candidate: 'candidate:2 1 udp 1 10.0.0.2 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 });
  await peer.signal(null); // the end of candidates
  await peer.signal({ type: 'answer', sdp: SDP + 'a=max-message-size:1000\r\n' });
  await until(() => s.got.length === 3, 5000, 'the signals sent');
  assert.deepEqual(s.got, ['CONNECT', 'SIGNAL_OUT answer', 'SIGNAL_OUT candidate']);

  s.conn.write(frame('STATUS', { connectionId: 'p1', status: 'connected' }));
  await within(peer.connected, 5000, 'connected');
  assert.equal(peer.status, 'connected');
  await assert.rejects(peer.send(new Uint8Array(1001)), MessageSizeError); // the answer's limit
  await peer.send('hi');
  await until(() => s.got.includes('p1:hi'), 5000, 'the message');

  s.conn.write(Buffer.concat([encodeData('p1', 'one'), encodeData('p1', 'two'),
    frame('STATUS', { connectionId: 'p1', status: 'closed', error: 'data channel closed' })]));
  const messages = [];
  for await (const m of peer) messages.push(Buffer.from(m).toString());
  assert.deepEqual(messages, ['one', 'two']);
  assert.deepEqual(await peer.closed, { frame: 'STATUS', connectionId: 'p1', status: 'closed', error: 'data channel closed' });
  await peer.close(); // ended already: nothing to send
  assert.equal(s.got.filter((g) => g === 'DISCONNECT').length, 0);
});

test('a peer that fails rejects connected; close() waits for the closing STATUS', async (t) => {
  const s = await standIn(t);
  const failing = await s.client.peer('p1');
  const seen = [];
  failing.on('status', (e) => seen.push(e.status));
  s.conn.write(frame('STATUS', { connectionId: 'p1', status: 'failed', error: 'connect timeout' }));
  await assert.rejects(failing.connected, (e) => e instanceof ConnectionFailed && e.message === 'connect timeout');
  assert.equal((await failing.closed).status, 'failed');
  // The "closed" that follows a "failed" is the peer's too, not the client's.
  s.conn.write(frame('STATUS', { connectionId: 'p1', status: 'closed' }));
  await until(() => seen.length === 2, 5000, 'the closing STATUS');
  assert.deepEqual([seen, failing.status, s.client.queuedEvents], [['failed', 'closed'], 'closed', 0]);
  const again = await s.client.peer('p1'); // an ended peer's identifier is free
  assert.equal(again.status, 'new');

  const peer = await s.client.peer('p2');
  const statuses = [];
  peer.on('status', (e) => statuses.push(e.status));
  const closing = peer.close();
  await until(() => s.got.includes('DISCONNECT'), 5000, 'DISCONNECT');
  s.conn.write(frame('STATUS', { connectionId: 'p2', status: 'closed' }));
  await within(closing, 5000, 'close()');
  assert.deepEqual(statuses, ['closed']);
  await assert.rejects(peer.connected, ConnectionFailed);
  await assert.rejects(s.client.peer('p2', {}).then((p) => s.client.peer('p2')), /has an object already/);
});

test('a WebTransport session takes its events that wait in the queue', async (t) => {
  const s = await standIn(t);
  const events = s.client.events();
  s.conn.write(Buffer.concat([
    frame('WT_SESSION', { connectionId: 'wt:a', remoteAddr: '127.0.0.1:1', origin: 'http://x' }),
    encodeData('wt:a', 'hello'), encodeData('wt:b', 'other'),
  ]));
  const announced = (await within(events.next(), 5000, 'WT_SESSION')).value;
  await until(() => s.client.queuedEvents === 2, 5000, 'the messages queued');
  const session = s.client.wtSession(announced);
  assert.deepEqual([session.id, session.remoteAddr, session.origin], ['wt:a', '127.0.0.1:1', 'http://x']);
  assert.equal(s.client.queuedEvents, 1, 'wt:b stays the client’s');
  await session.admit();
  const messages = session.messages();
  assert.equal(Buffer.from((await messages.next()).value).toString(), 'hello');
  await session.send('back');
  await session.close();
  await until(() => s.got.includes('DISCONNECT'), 5000, 'DISCONNECT');
  assert.deepEqual(s.got, ['WT_ADMIT', 'wt:a:back', 'DISCONNECT']);
  assert.equal((await messages.next()).done, true);
  assert.equal(await session.closed, null);
  const other = (await events.next()).value;
  assert.deepEqual([other.frame, other.connectionId, Buffer.from(other.data).toString()], ['DATA', 'wt:b', 'other']);
});

test('when the client ends without close(), its objects end with its reason', async (t) => {
  const s = await standIn(t);
  const peer = await s.client.peer('p1');
  const iterating = (async () => {
    for await (const m of peer) void m;
  })();
  s.conn.destroy();
  await assert.rejects(peer.connected, SidecarClosed);
  await assert.rejects(iterating, (e) => e === s.client.closeReason && e instanceof SidecarClosed);
  assert.equal(await peer.closed, null);
});
