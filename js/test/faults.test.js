// What the client does when things go wrong, against a stand-in for the
// sidecar that sends exactly what a test needs: frames that do not decode.

import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';

import { Client, FrameType, MessageSizeError, ProtocolError, SidecarClosed, TimeoutError, encodeFrame, encodeRecord } from 'lunvo-host';

import { standIn } from './stand-in.js';
import { tempDir, until, within } from './support.js';

const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p))));

test('a frame that does not decode is reported, and reading goes on', async (t) => {
  const s = await standIn(t);
  // A browser's Origin with bytes that are no UTF-8, as the sidecar might
  // pass it on in a MessagePack text; a record of the wrong shape; a DATA
  // payload too short for its identifier. Each is reported, and the frame
  // after it still arrives.
  const badText = bytes('\x83\xacconnectionId\xa4wt:a\xaaremoteAddr\xa31:1', '\xa6origin\xb0http://x\xff\xfe\x00\r\nInjected');
  const bad = [
    [FrameType.WT_SESSION, badText, /^WT_SESSION: msgpack: a text of 16 bytes is not valid UTF-8$/],
    [FrameType.STATUS, bytes([0x92, 0x01, 0x02]), /^STATUS: msgpack: array of 2 elements for a record of 3 fields$/],
    [FrameType.DATA, bytes([0x00]), /^DATA: data frame too short$/],
  ];
  const events = s.client.events();
  const good = encodeFrame(FrameType.STATUS, encodeRecord('STATUS', { connectionId: 'c1', status: 'connected' }));
  for (const [type, payload, error] of bad) {
    s.conn.write(bytes(encodeFrame(type, payload), good));
    const got = (await within(events.next(), 5000, 'the bad record')).value;
    assert.equal(got.frame, 'BAD_RECORD');
    assert.equal(got.type, type);
    assert.deepEqual(Buffer.from(got.payload), payload);
    assert.match(got.error, error);
    assert.deepEqual((await within(events.next(), 5000, 'the next frame')).value,
      { frame: 'STATUS', connectionId: 'c1', status: 'connected', error: '' });
  }
  // A reply that does not decode fails the call that waits for it.
  const starting = s.client.wtStart();
  await new Promise((resolve) => setImmediate(resolve));
  s.conn.write(encodeFrame(FrameType.WT_STATE, bytes('\x81\xa9listening\x01')));
  await assert.rejects(starting, (e) => e instanceof ProtocolError && /number is no bool/.test(e.message));
  assert.equal((await events.next()).value.type, FrameType.WT_STATE);
  assert.equal(s.client.closed, false);
});

const SDP = 'v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n';

for (const [what, announced, limit] of [
  ['Firefox’s, capped at this build’s', 'a=max-message-size:1073741823\r\n', 262144],
  ['Chromium’s', 'a=max-message-size:262144\r\n', 262144],
  ['a smaller one', 'a=max-message-size:100000\r\n', 100000],
  ['0: none of the peer’s', 'a=max-message-size:0\r\n', 262144],
  ['none announced (RFC 8841)', '', 65536],
]) {
  test(`a WebRTC message is held to its remote description’s limit: ${what}`, async (t) => {
    const s = await standIn(t);
    const c = s.client;
    // Before the remote description: this build's limit, whatever the peer.
    await assert.rejects(c.send('c1', new Uint8Array(262145)),
      new MessageSizeError("message of 262145 bytes for c1 exceeds this build's limit of 262144 bytes for a WebRTC message"));
    await c.signal('c1', { type: 'answer', sdp: SDP + announced });
    await c.send('c1', new Uint8Array(limit));
    await assert.rejects(c.send('c1', new Uint8Array(limit + 1)), (e) => {
      assert.ok(e instanceof MessageSizeError);
      assert.equal(e.message, `message of ${limit + 1} bytes for c1 exceeds its limit of ${limit} bytes ` +
        "(the smaller of the remote description's a=max-message-size and this build's 262144)");
      assert.ok(!e.message.includes('sendRawBytes'));
      return true;
    });
    // A new connection under the identifier starts over.
    await c.connect('c1', { initiator: true });
    await c.send('c1', new Uint8Array(262144));
    await until(() => s.got.length === 4, 5000, 'the frames');
    assert.deepEqual(s.got, ['SIGNAL_OUT', `c1:${limit}#0`, 'CONNECT', 'c1:262144#0']);
  });
}

// Every timer of this process that Node still keeps.
const timers = () => process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;

test('calls on a closed client fail at once and leave no timer or promise behind', async (t) => {
  const s = await standIn(t);
  const c = s.client;
  await c.close();
  const unhandled = [];
  const onUnhandled = (e) => unhandled.push(e);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => process.off('unhandledRejection', onUnhandled));
  const before = timers();
  const calls = {
    ping: () => c.ping(50),
    pingWithOptions: () => c.ping({ timeout: 50, signal: AbortSignal.timeout(50) }),
    wtStart: () => c.wtStart({ host: '127.0.0.1' }, 50),
    waitStatus: () => c.waitStatus('c1', [], 50),
    waitConnected: () => c.waitConnected('c1', { timeout: 50 }),
    send: () => c.send('c1', 'x', { timeout: 50 }),
    connect: () => c.connect('c1'),
    signal: () => c.signal('c1', { type: 'offer', sdp: 'v=0' }),
    config: () => c.config([]),
    disconnect: () => c.disconnect('c1'),
    wtAdmit: () => c.wtAdmit('wt:x'),
    peer: () => c.peer('p1'),
    sendFrame: () => c.sendFrame(FrameType.PING),
  };
  for (const [name, call] of Object.entries(calls)) {
    await assert.rejects(call(), (e) => e instanceof SidecarClosed && e.message === 'the client closed the connection', name);
  }
  await new Promise((resolve) => setTimeout(resolve, 150)); // past every timeout given: nothing may fire
  assert.deepEqual(unhandled, []);
  assert.equal(timers(), before, 'no timer left');
  const rest = [];
  for await (const e of c.events()) rest.push(e); // a close the host asked for ends it normally
  assert.deepEqual(rest, []);
});

test('open says what to do when nothing answers', async (t) => {
  // The sidecar serves one client at a time: a second one gets no answer.
  const path = join(tempDir(t), 'busy.sock');
  const conns = new Set();
  const server = createServer((c) => conns.add(c));
  await new Promise((resolve) => server.listen(path, resolve));
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    for (const c of conns) c.destroy();
  }));
  await assert.rejects(Client.open(path, { token: 's3cret', timeout: 200 }), (e) => {
    assert.ok(e instanceof TimeoutError);
    assert.equal(e.code, 'ERR_LUNVO_TIMEOUT');
    assert.equal(e.message, `no answer from the sidecar on ${path} within 200 ms: it serves one client at a time, ` +
      'so another client may hold its session (close that client first)');
    return true;
  });
  const controller = new AbortController();
  const opening = Client.open(path, { signal: controller.signal });
  controller.abort(new Error('the host gave up'));
  await assert.rejects(opening, /^Error: the host gave up$/);
});

test('a wait is given up on its AbortSignal, and a held message is taken back', async (t) => {
  const s = await standIn(t);
  const c = s.client;
  const controller = new AbortController();
  const pinging = c.ping({ signal: controller.signal });
  controller.abort(new Error('enough'));
  await assert.rejects(pinging, /^Error: enough$/);
  await s.flow('x', true);
  const held = c.send('x', 'never', { signal: AbortSignal.abort(new Error('no more')) });
  await assert.rejects(held, /^Error: no more$/);
  const late = c.send('x', 'late', { timeout: 30 });
  await assert.rejects(late, (e) => e instanceof TimeoutError && /still waited after 30 ms/.test(e.message));
  assert.equal(c.waitingMessages('x'), 0, 'taken back');
  const kept = c.send('x', 'kept');
  await s.flow('x', false);
  await kept;
  await until(() => s.got.includes('x:kept'), 5000, 'the kept message');
  assert.deepEqual(s.got.filter((g) => g.startsWith('x:')), ['x:kept']);
});

test('close() ends within its timeout when the sidecar reads nothing more', async (t) => {
  const s = await standIn(t);
  s.conn.pause(); // the stand-in stops reading: the socket fills up
  const sends = Array.from({ length: 40 }, (_, k) => s.client.send('wt:x', new Uint8Array(1024 * 1024).fill(k)));
  const started = Date.now();
  await within(s.client.close({ timeout: 200 }), 5000, 'close()');
  assert.ok(Date.now() - started < 4000);
  const results = await Promise.allSettled(sends);
  const refused = results.filter((r) => r.status === 'rejected');
  assert.ok(refused.length > 0 && refused.every((r) => r.reason instanceof SidecarClosed), 'what waited is refused');
});
