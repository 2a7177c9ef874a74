// send() against a stand-in for the sidecar that decides when FLOW pauses
// and resumes and when it reads: the order of one connection's messages,
// others going on meanwhile, and a full socket holding the sends back.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FrameType, SidecarClosed } from 'lunvo-host';

import { standIn } from './stand-in.js';
import { until, within } from './support.js';

test('a paused connection’s messages wait, in order, while others go on', async (t) => {
  const s = await standIn(t);
  await s.client.send('x', 'x1');
  await s.flow('x', true);
  const sends = ['x2', 'x3', 'x4'].map((m) => s.client.send('x', m));
  await s.client.send('y', 'y1');
  await until(() => s.got.includes('y:y1'), 5000, 'y1');
  assert.deepEqual(s.got, ['x:x1', 'y:y1']);
  assert.equal(s.client.waitingMessages('x'), 3);

  // Resumed, the waiting messages go first, before anything sent since.
  const late = s.client.send('x', 'x5');
  await s.flow('x', false);
  await Promise.all([...sends, late]);
  await until(() => s.got.length === 6, 5000, 'every message');
  assert.deepEqual(s.got, ['x:x1', 'y:y1', 'x:x2', 'x:x3', 'x:x4', 'x:x5']);
});

test('a DISCONNECT goes after the messages that waited for its connection', async (t) => {
  const s = await standIn(t);
  await s.flow('x', true);
  const sends = ['x1', 'x2'].map((m) => s.client.send('x', m));
  await s.client.disconnect('x');
  await Promise.all(sends);
  await until(() => s.got.length === 3, 5000, 'the frames');
  assert.deepEqual(s.got, ['x:x1', 'x:x2', 'DISCONNECT']);
});

test('sends resolve only as the socket takes them, and in order', async (t) => {
  const s = await standIn(t);
  s.conn.pause(); // the stand-in stops reading: the socket fills up
  const size = 64 * 1024;
  const count = 200; // 12.5 MiB, more than the socket buffers hold
  let resolved = 0;
  const sends = Array.from({ length: count }, (_, k) =>
    s.client.send(`c${k % 3}`, new Uint8Array(size).fill(k)).then(() => resolved++));
  const ping = s.client.sendFrame(FrameType.PING);
  await new Promise(setImmediate); // one turn of the event loop: drains run
  assert.ok(resolved < count / 2, `${resolved} of ${count} sends resolved while nothing was read`);
  s.conn.resume();
  await within(Promise.all([...sends, ping]), 20_000, 'the sends');
  await until(() => s.got.length === count + 1, 20_000, 'every frame');
  const want = Array.from({ length: count }, (_, k) => `c${k % 3}:${size}#${k}`);
  assert.deepEqual(s.got, [...want, 'PING'], 'everything in the order given');
});

test('what waits when the connection ends is refused with SidecarClosed', async (t) => {
  const s = await standIn(t);
  await s.flow('x', true);
  const waiting = s.client.send('x', 'never');
  s.conn.destroy();
  await assert.rejects(waiting, SidecarClosed);
  await assert.rejects(s.client.send('x', 'after'), SidecarClosed);
});

test('close() sends what waits for the socket first, and refuses what FLOW holds', async (t) => {
  const s = await standIn(t);
  await s.flow('x', true);
  const held = assert.rejects(s.client.send('x', 'held'), new SidecarClosed('the client closed the connection'));
  s.conn.pause(); // the socket fills up: frames wait in the library
  const count = 100;
  const sends = Array.from({ length: count }, (_, k) => s.client.send('y', new Uint8Array(64 * 1024).fill(k)));
  const closing = s.client.close();
  await assert.rejects(s.client.send('y', 'late'), new SidecarClosed('the client closed the connection'));
  s.conn.resume();
  await within(Promise.all(sends), 20_000, 'the sends before close()');
  await held;
  await closing;
  await until(() => s.got.length === count, 20_000, 'every frame');
  assert.deepEqual(s.got, Array.from({ length: count }, (_, k) => `y:${64 * 1024}#${k}`));
});
