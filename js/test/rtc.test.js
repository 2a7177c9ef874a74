// A peer connection between two sidecars, each driven by the Node library,
// with the signalling carried by the hosts as an application would: the
// CONNECT and signalling helpers, STATUS, and DATA both ways with FLOW.
//
// Both sidecars run inside a network namespace of the test's own (a veth
// pair with both ends inside, one with an address, since WebRTC ignores
// loopback); nothing leaves it. Needs root.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';

import { MessageSizeError, signalCandidate, signalDescription, startSidecar } from 'lunvo-host';

import { isRoot, sidecarBinary, tempDir, until, within } from './support.js';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10_000 });

function namespace(t) {
  const tag = randomBytes(3).toString('hex');
  const name = `lunvo-js-${tag}`;
  const [dev, peer] = [`ljs${tag}`, `ljt${tag}`];
  ip('netns', 'add', name);
  t.after(() => ip('netns', 'del', name));
  ip('link', 'add', dev, 'type', 'veth', 'peer', 'name', peer);
  for (const d of [dev, peer]) {
    ip('link', 'set', d, 'netns', name);
    ip('-n', name, 'link', 'set', d, 'up');
  }
  ip('-n', name, 'addr', 'add', '10.77.9.1/24', 'dev', dev);
  ip('-n', name, 'link', 'set', 'lo', 'up');
  return name;
}

// Carries one sidecar's signals for `id` to the other host: the description
// first, the candidates that came before it held until it has gone.
function carry(from, to, id) {
  let described = false;
  const early = [];
  from.onEvent('SIGNAL_IN', async (e) => {
    const description = signalDescription(e);
    if (description !== null) {
      await to.signal(id, description);
      described = true;
      for (const c of early.splice(0)) await to.signal(id, c);
      return;
    }
    const candidate = signalCandidate(e);
    if (candidate === null) return;
    if (described) await to.signal(id, candidate);
    else early.push(candidate);
  });
}

test('two sidecars connect through their hosts and relay messages both ways', { skip: !isRoot && 'needs root for a network namespace', timeout: 120_000 }, async (t) => {
  const ns = namespace(t);
  const dir = tempDir(t);
  const hosts = [];
  for (const name of ['a', 'b']) {
    const sidecar = await startSidecar({ binary: sidecarBinary(), socketPath: join(dir, `${name}.sock`), prefix: ['ip', 'netns', 'exec', ns] });
    t.after(() => sidecar.stop());
    const client = await sidecar.openClient();
    t.after(() => client.close());
    await client.config([]); // host candidates only
    hosts.push(client);
  }
  const [a, b] = hosts;
  carry(a, b, 'p');
  carry(b, a, 'p');
  const received = { a: [], b: [] };
  a.onEvent('DATA', (e) => received.a.push(Buffer.from(e.data)));
  b.onEvent('DATA', (e) => received.b.push(Buffer.from(e.data)));

  const flows = [];
  a.onEvent('FLOW', (e) => flows.push(e.paused));
  const connected = [a.waitConnected('p', 30_000), b.waitConnected('p', 30_000)];
  await b.connect('p', { initiator: false });
  await a.connect('p', { initiator: true });
  await within(Promise.all(connected), 30_000, 'both ends connected');
  // Each end's remote description went through its host: a message above
  // the peer's limit is refused before it is sent, not lost on the way.
  await assert.rejects(a.send('p', new Uint8Array(256 * 1024 + 1)), MessageSizeError);

  // 8 MiB one way in 64 KiB messages, handed over at once: FLOW pauses the
  // sender (the channel drains slower than the socket), and everything
  // arrives intact and in order.
  const count = 128;
  const message = (k) => Buffer.alloc(64 * 1024, k);
  const sends = Array.from({ length: count }, (_, k) => a.send('p', message(k)));
  await b.send('p', 'and back');
  await within(Promise.all(sends), 60_000, 'the sends');
  await until(() => received.b.length === count && received.a.length === 1, 60_000, 'every message');
  assert.deepEqual(received.b.map((m) => (m.equals(message(m[0])) ? m[0] : -1)), Array.from({ length: count }, (_, k) => k));
  assert.equal(received.a[0].toString(), 'and back');
  assert.equal(flows[0], true, 'FLOW paused the sender');
  assert.equal(flows.at(-1), false);

  const closed = b.waitStatus('p', ['closed'], 15_000);
  await a.disconnect('p');
  await closed;
});

test('two peer objects signal each other in any order and carry the largest message', { skip: !isRoot && 'needs root for a network namespace', timeout: 120_000 }, async (t) => {
  const ns = namespace(t);
  const dir = tempDir(t);
  const clients = [];
  for (const name of ['a', 'b']) {
    const sidecar = await startSidecar({ binary: sidecarBinary(), socketPath: join(dir, `${name}.sock`), prefix: ['ip', 'netns', 'exec', ns] });
    t.after(() => sidecar.stop());
    const client = await sidecar.openClient();
    t.after(() => client.close());
    await client.config([]); // host candidates only
    clients.push(client);
  }
  // As simple-peer does it: each side's signals straight to the other.
  const b = await clients[1].peer('q');
  const a = await clients[0].peer('q', { initiator: true });
  a.on('signal', (s) => b.signal(s));
  b.on('signal', (s) => a.signal(s));
  await within(Promise.all([a.connected, b.connected]), 30_000, 'both ends connected');

  // Both descriptions announce 262144: that message goes whole, one more byte is refused.
  const largest = randomBytes(256 * 1024);
  await assert.rejects(a.send(new Uint8Array(256 * 1024 + 1)), MessageSizeError);
  await a.send(largest);
  await b.send('and back');
  const [atB, atA] = await within(Promise.all([b.messages().next(), a.messages().next()]), 30_000, 'the messages');
  assert.ok(Buffer.from(atB.value).equals(largest));
  assert.equal(Buffer.from(atA.value).toString(), 'and back');

  await a.close();
  // The far end's connection ends too (how the sidecar names that end is
  // the sidecar's business, tested with it).
  const last = await within(b.closed, 15_000, 'the far end closed');
  assert.ok(['closed', 'failed'].includes(last.status), last.status);
  assert.equal(a.status, 'closed');
});
