// The browser module in headless Chromium against the real sidecar, with
// the Node library as the host: whole messages both ways, the size limit,
// the close reasons, and FLOW holding the host's sends while a page does
// not read.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startSidecar } from 'lunvo-host';

import { launchChromium, pageServer } from './chromium.js';
import { sidecarBinary, tempDir, until, within } from './support.js';

const WAIT = 30_000;

// The host: admits every session and echoes its messages, unless a test has
// taken the session's events (onConnection).
async function startHost(t) {
  const sidecar = await startSidecar({ binary: sidecarBinary(), socketPath: join(tempDir(t), 'wt.sock') });
  const client = await sidecar.openClient();
  const state = await client.wtStart({ host: '127.0.0.1' });
  client.onEvent('WT_SESSION', (e) => client.wtAdmit(e.connectionId));
  client.onEvent('DATA', (e) => client.send(e.connectionId, e.data.slice()));
  return {
    sidecar, client, listener: { host: '127.0.0.1', port: state.port, hashes: state.hashes },
    async close() {
      await client.close();
      await sidecar.terminate();
    },
  };
}

// Runs `body` in the page, with the module as `m` and `args` as `args`.
function inPage(page, body, args = {}) {
  return within(page.evaluate(
    async ([body, args]) => {
      const m = await import('/lunvo-webtransport.js');
      return new Function('m', 'args', `return (async () => { ${body} })();`)(m, args);
    },
    [body, args],
  ), WAIT, 'the page');
}

// One session taken by the test: admitted and echoed; `statuses` are the
// STATUS frames the host hears for it, `talking` resolves at its first DATA.
function session(client, id) {
  const statuses = [];
  let heard;
  const talking = new Promise((resolve) => (heard = resolve));
  client.onConnection(id, (e) => {
    if (e.frame === 'WT_SESSION') {
      client.wtAdmit(id);
    } else if (e.frame === 'STATUS') {
      statuses.push([e.status, e.error]);
    } else if (e.frame === 'DATA') {
      client.send(id, e.data.slice());
      heard();
    }
  });
  return { statuses, talking: within(talking, WAIT, `DATA from ${id}`) };
}

describe('the browser module in Chromium', () => {
  let host, server, browser, page;
  before(async () => {
    browser = await launchChromium();
    server = await pageServer();
    page = await browser.page(server.url);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test('messages of every size come back whole and in order', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const out = await inPage(page, `
      const s = await m.connect(args.listener);
      const sizes = [1, 3, 100, 4096, 65535, 65536, 300000, 1024 * 1024];
      for (let i = 0; i < 300; i++) sizes.push(1 + (i * 7919) % 2000);  // many to a chunk
      const sent = sizes.map((n, k) => Uint8Array.from({length: n}, (_, i) => (i * 31 + k) & 0xff));
      const writes = sent.map((b) => s.send(b));   // not awaited one by one
      await Promise.all(writes);
      let same = 0;
      for (const b of sent) {
        const got = await s.receive();
        if (got.length === b.length && got.every((x, i) => x === b[i])) same++;
      }
      await s.send('text, too: ü');
      const text = await s.receiveText();
      s.close();
      return {same, count: sent.length, text, closed: await s.closed};
    `, { listener: host.listener });
    assert.deepEqual(out, { same: 308, count: 308, text: 'text, too: ü', closed: { code: 0, reason: '' } });
  });

  test('sizes the sidecar refuses are refused in the page, and the session goes on', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const out = await inPage(page, `
      const s = await m.connect(args.listener);
      const refused = [];
      for (const n of [0, 1024 * 1024 + 1]) {
        try { await s.send(new Uint8Array(n)); } catch (e) { refused.push(e.name + ': ' + e.message); }
      }
      await s.send('still here');
      const echo = await s.receiveText();
      s.close();
      return {refused, echo};
    `, { listener: host.listener });
    assert.deepEqual(out, {
      refused: ['RangeError: frame of 0 bytes (limit 1048576)', 'RangeError: frame of 1048577 bytes (limit 1048576)'],
      echo: 'still here',
    });
  });

  test('the page hears why its session ended; the host hears why the page went', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const { client } = host;
    const tags = { host: 'ClosedByTheHost0001', page: 'ClosedByThePage0001', stop: 'ServerStoppedTag0001' };
    const seen = Object.fromEntries(Object.entries(tags).map(([k, tag]) => [k, session(client, 'wt:' + tag)]));
    const closedInPage = (tag) => inPage(page, `
      const s = await m.connect({...args.listener, tag: args.tag});
      await s.send('hi');
      return await s.closed;
    `, { listener: host.listener, tag });

    const byHost = closedInPage(tags.host);
    await seen.host.talking;
    await client.disconnect('wt:' + tags.host);
    assert.deepEqual(await byHost, { code: 0, reason: 'closed by the host' });

    await inPage(page, `
      const s = await m.connect({...args.listener, tag: args.tag});
      await s.send('hi'); await s.receive();
      s.close('bye');
    `, { listener: host.listener, tag: tags.page });
    await until(() => seen.page.statuses.length > 0, WAIT, 'STATUS for the page that left');
    assert.deepEqual(seen.page.statuses, [['closed', 'closed by the peer']]);

    const stopped = closedInPage(tags.stop);
    await seen.stop.talking;
    await client.wtStart({ host: '127.0.0.1', keyPath: join(tempDir(t), 'other.key') }); // other parameters
    assert.deepEqual(await stopped, { code: 0, reason: 'server stopped' });
    assert.deepEqual(seen.stop.statuses, [['closed', 'server stopped']]);
    assert.deepEqual(seen.host.statuses, [], 'a session the host ended gets no STATUS');
  });

  test('receive() gives null, and iterating ends, when either side closes', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const { client } = host;
    const id = 'wt:HostEndsTheSession0001';
    // The host echoes the first message and ends the session at the second,
    // which the page sends once it has the echo (DISCONNECT drops what is
    // still queued for the page).
    let heard = 0;
    client.onConnection(id, (e) => {
      if (e.frame === 'WT_SESSION') client.wtAdmit(id);
      else if (e.frame === 'DATA' && ++heard === 1) client.send(id, e.data.slice());
      else if (e.frame === 'DATA') client.disconnect(id);
    });
    const byHost = await inPage(page, `
      const s = await m.connect({...args.listener, tag: args.tag});
      await s.send('hi');
      const echoed = await s.receiveText();
      await s.send('bye');
      const rest = [];
      for await (const message of s) rest.push(message.length);   // ends at the host's DISCONNECT
      return {echoed, rest, after: await s.receive(), closed: await s.closed};
    `, { listener: host.listener, tag: id.slice(3) });
    assert.deepEqual(byHost, { echoed: 'hi', rest: [], after: null, closed: { code: 0, reason: 'closed by the host' } });

    const byPage = await inPage(page, `
      const s = await m.connect(args.listener);
      await s.send('hi');
      await s.receive();
      const waiting = s.receive();   // pending when the page closes
      s.close('bye');
      return {waiting: await waiting, after: await s.receive(), closed: await s.closed};
    `, { listener: host.listener });
    assert.deepEqual(byPage, { waiting: null, after: null, closed: { code: 0, reason: 'bye' } });
  });

  test('a refused session fails to open, whatever the reason', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const out = await inPage(page, `
      const tag = 'TagInUseTagInUse0001';
      const first = await m.connect({...args.listener, tag});
      const errors = [];
      for (const listener of [{...args.listener, tag}, {...args.listener, tag: 'short'}]) {
        try { await m.connect(listener); errors.push('opened'); } catch (e) { errors.push(e.message); }
      }
      first.close();
      return errors;
    `, { listener: host.listener });
    for (const message of out) assert.match(message, /^WebTransport session to https:\/\/127\.0\.0\.1:\d+\/lunvo\?c=\w+ failed: /);
  });

  test('the host’s sends wait while FLOW pauses a page that does not read', async (t) => {
    host = await startHost(t);
    t.after(() => host.close());
    const { client } = host;
    const id = 'wt:FlowPausesTheHost0001';
    const ready = new Promise((resolve) => client.onConnection(id, (e) => {
      if (e.frame === 'WT_SESSION') client.wtAdmit(id);
      else if (e.frame === 'DATA') resolve();
      else if (e.frame === 'FLOW') flows.push(e.paused);
    }));
    const flows = [];
    // The page opens its session and says so, then reads nothing until told.
    const session = inPage(page, `
      window.s = await m.connect({...args.listener, tag: args.tag});
      await window.s.send('ready');
    `, { listener: host.listener, tag: id.slice(3) });
    await session;
    await within(ready, WAIT, 'the page');

    // 40 MiB in 1 MiB messages, each handed over at once: without FLOW the
    // session's 16 MiB queue would overflow and the sidecar would close it.
    const count = 40;
    const message = (k) => new Uint8Array(1024 * 1024).fill(k);
    const sends = Array.from({ length: count }, (_, k) => client.send(id, message(k)));
    let done = 0;
    for (const s of sends) s.then(() => done++);
    await until(() => client.paused(id), WAIT, 'FLOW paused');
    await until(() => client.waitingMessages(id) > 0, WAIT, 'messages held back');
    assert.ok(done < count);

    const got = await inPage(page, `
      const fills = [];
      for (let k = 0; k < args.count; k++) {
        const b = await window.s.receive();
        fills.push(b.length === 1024 * 1024 && b.every((x) => x === b[0]) ? b[0] : -1);
      }
      window.s.close();
      return fills;
    `, { count });
    await Promise.all(sends);
    assert.deepEqual(got, Array.from({ length: count }, (_, k) => k));
    assert.equal(flows[0], true);
    assert.ok(flows.includes(false));
  });
});
