// The Node library against the real sidecar: the process, authentication,
// commands and their refusals, events, and a sidecar that must not outlive
// its host.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import {
  AuthFailed,
  Client,
  ConnectionFailed,
  MessageSizeError,
  SidecarExited,
  SidecarProcess,
  SidecarClosed,
  SidecarUnreachable,
  TimeoutError,
  WebTransportFailed,
  startSidecar,
} from 'lunvo-host';

import { sidecarBinary, tempDir, until, within } from './support.js';

const BIN = sidecarBinary();

async function started(t, options = {}) {
  const sidecar = await startSidecar({ binary: BIN, socketPath: join(tempDir(t), 's.sock'), ...options });
  t.after(() => sidecar.stop());
  return sidecar;
}

describe('the sidecar process', () => {
  test('starts, answers a ping with its token, and ends cleanly on terminate', async (t) => {
    const sidecar = await started(t, { token: 's3cret' });
    assert.equal(sidecar.find('Listening').length, 1);
    const client = await sidecar.openClient();
    const rtt = await client.ping();
    assert.ok(rtt > 0 && rtt < 10_000, `${rtt}`);
    await client.close();
    assert.equal(await sidecar.terminate(), 0);
    assert.equal(existsSync(sidecar.socketPath), false);
  });

  test("a sidecar that cannot listen fails with its own message", async (t) => {
    const dir = tempDir(t);
    mkdirSync(join(dir, 'a-directory'));
    for (const socketPath of [join(dir, 'no', 'such', 'folder.sock'), join(dir, 'a-directory')]) {
      await assert.rejects(startSidecar({ binary: BIN, socketPath }), (e) => {
        assert.ok(e instanceof SidecarExited, e.stack);
        assert.equal(e.exitCode, 1);
        assert.match(e.message, /^the sidecar exited with code 1: Failed to create listener: \S/);
        return true;
      });
    }
  });

  test('a missing binary is named', async () => {
    await assert.rejects(startSidecar({ binary: '/nonexistent/lunvo-sidecar' }), /no sidecar binary at \/nonexistent\/lunvo-sidecar/);
  });

  test('the log keeps only its last lines', async () => {
    const script = 'for (let i = 0; i < 50; i++) console.log(JSON.stringify({ msg: "m", i }))';
    const proc = new SidecarProcess(process.execPath, { args: ['-e', script], logLimit: 3 });
    assert.equal(await proc.waitExit(), 0);
    await proc.waitLog('m', { attrs: { i: 49 } });
    assert.deepEqual(proc.records.map((r) => r.i), [47, 48, 49]);
    assert.equal(proc.lines.length, 3);
  });
});

describe('authentication and reaching the socket', () => {
  test('refusals carry the sidecar’s own texts', async (t) => {
    const sidecar = await started(t, { token: 's3cret' });
    await assert.rejects(Client.open(sidecar.socketPath, { token: 'wrong' }), new AuthFailed('invalid token'));

    // Without a token the client sends no AUTH; open proves the session
    // with a PING, which the sidecar refuses as a first frame.
    await assert.rejects(Client.open(sidecar.socketPath), new AuthFailed('first frame must be AUTH'));
    // The session stays free for the next client.
    const client = await sidecar.openClient({ timeout: 5000 });
    assert.ok((await client.ping()) > 0);
    await client.close();
  });

  test('a socket path where nothing listens is named', async (t) => {
    const dir = tempDir(t);
    const missing = join(dir, 'missing.sock');
    await assert.rejects(Client.open(missing), (e) => e instanceof SidecarUnreachable && e.message === `no sidecar socket at ${missing} (is the sidecar running?)`);

    // A socket file whose sidecar was killed: connections are refused.
    const sidecar = await startSidecar({ binary: BIN, socketPath: join(dir, 'stale.sock') });
    await sidecar.stop();
    assert.ok(existsSync(sidecar.socketPath));
    await assert.rejects(Client.open(sidecar.socketPath), new SidecarUnreachable(
      `nothing accepts connections on ${sidecar.socketPath} (the sidecar that made it has ended)`, sidecar.socketPath, 'ECONNREFUSED'));
  });
});

describe('the end of a session', () => {
  test('a client of a sidecar that dies says how it ended; events() throws it', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    const events = client.events();
    await client.ping();
    sidecar.child.kill('SIGKILL');
    await assert.rejects(events.next(), (e) => e instanceof SidecarClosed && e.message === 'the sidecar exited (signal SIGKILL)');
    assert.equal(client.closeReason.message, 'the sidecar exited (signal SIGKILL)');
    await assert.rejects(client.ping(), /^SidecarClosed: the sidecar exited \(signal SIGKILL\)$/);
  });

  test('terminate kills a sidecar that a client still holds, and says so', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    t.after(() => client.close());
    await assert.rejects(sidecar.terminate({ timeout: 300 }), (e) => {
      assert.ok(e instanceof TimeoutError);
      assert.equal(e.message, 'the sidecar was killed after 300 ms: it still ran after SIGTERM, which waits for its ' +
        'running session to end (close your clients first)');
      return true;
    });
    assert.equal(sidecar.running, false);
  });

  test('await using: the client, then the sidecar', async (t) => {
    // What `await using sidecar = ...; await using client = ...;` does at
    // the end of its block (the syntax itself is TypeScript's, or Node 24's).
    const sidecar = await started(t, { token: 's3cret' });
    const client = await sidecar.openClient();
    await client[Symbol.asyncDispose]();
    assert.equal(client.closeReason.message, 'the client closed the connection');
    await sidecar[Symbol.asyncDispose]();
    assert.equal(sidecar.exitCode, 0);
  });
});

describe('commands', () => {
  test('wtStart answers with port and hashes, or the sidecar’s error', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    t.after(() => client.close());
    const state = await client.wtStart({ port: 0, host: '127.0.0.1' });
    assert.equal(state.listening, true);
    assert.ok(state.port > 0);
    assert.equal(state.hashes.length, 2);
    for (const h of state.hashes) assert.match(h, /^[A-Za-z0-9_-]{43}$/);
    // The same parameters again: the same listener.
    assert.deepEqual(await client.wtStart({ port: 0, host: '127.0.0.1' }), state);
    await assert.rejects(client.wtStart({ host: 'localhost' }), new WebTransportFailed('bind host "localhost" isn\'t an IP address'));
  });

  test('a refused CONNECT fails waitConnected with the STATUS text', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    t.after(() => client.close());
    const waiting = client.waitConnected('wt:nope', 10_000);
    await client.connect('wt:nope', { initiator: true });
    await assert.rejects(waiting, (e) => e instanceof ConnectionFailed && e.status === 'failed' &&
      e.message === 'connection ids starting "wt:" are reserved for WebTransport');
  });

  test('sizes the sidecar would refuse are refused before sending, with its texts', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    t.after(() => client.close());
    const cases = [
      ['wt:abc', 0, 'frame of 0 bytes for wt:abc (limit 1048576)'],
      ['wt:abc', 1024 * 1024 + 1, 'frame of 1048577 bytes for wt:abc (limit 1048576)'],
      ['c1', 16 * 1024 * 1024 + 1, "message of 16777217 bytes for c1 exceeds this build's limit of 262144 bytes for a WebRTC message"],
      ['x'.repeat(65536), 1, 'connection id of 65536 bytes is longer than 65535 bytes'],
    ];
    for (const [id, size, text] of cases) {
      await assert.rejects(client.send(id, new Uint8Array(size)), new MessageSizeError(text));
    }
    await assert.rejects(client.config([{ urls: ['stun:' + 'x'.repeat(1024 * 1024)] }]),
      /^MessageSizeError: CONFIG payload of 1048\d+ bytes exceeds the limit of 1048576 bytes$/);
    assert.ok((await client.ping()) > 0, 'the session goes on');
  });

  test('events go to their connection’s callback, else their frame’s, else the iterator', async (t) => {
    const sidecar = await started(t);
    const client = await sidecar.openClient();
    const byConnection = [];
    const byFrame = [];
    client.onConnection('wt:a', (e) => byConnection.push(e.connectionId));
    client.onEvent('STATUS', async (e) => byFrame.push(e.connectionId));
    for (const id of ['wt:a', 'wt:b', 'wt:a']) await client.connect(id);
    await client.waitStatus('wt:b', ['failed'], 10_000);
    client.onEvent('STATUS', null);
    await client.connect('wt:c');
    await client.ping(); // the STATUS before it has been read
    await client.close();
    const rest = [];
    for await (const e of client.events()) rest.push(e.connectionId);
    assert.deepEqual(byConnection, ['wt:a', 'wt:a']);
    assert.deepEqual(byFrame, ['wt:b']);
    assert.deepEqual(rest, ['wt:c']);
  });
});

// A host program that starts a sidecar, connects, prints the sidecar's pid
// and socket, then waits to be ended.
const HOST = `
import { startSidecar } from 'lunvo-host';
const sidecar = await startSidecar({ binary: process.argv[1], socketPath: process.argv[2] });
const client = await sidecar.openClient();
await client.ping();
console.log(JSON.stringify({ pid: sidecar.pid }));
process.stdin.on('data', () => process.exit(0));
`;

function hostProgram(t, socketPath) {
  const child = spawn(process.execPath, ['--input-type=module', '-e', HOST, BIN, socketPath], {
    cwd: new URL('..', import.meta.url), stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  const pid = within(new Promise((resolve, reject) => {
    child.stdout.once('data', (line) => resolve(JSON.parse(line).pid));
    child.once('exit', (code) => reject(new Error(`the host program ended (${code})`)));
  }), 15_000, 'the host program');
  return { child, pid };
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
function gone(pid) {
  try {
    return /^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return true;
  }
}

describe('a sidecar does not outlive its host', () => {
  test('a host that exits ends its sidecar, which removes its socket', async (t) => {
    const socketPath = join(tempDir(t), 'host.sock');
    const { child, pid } = hostProgram(t, socketPath);
    const sidecarPid = await pid;
    child.stdin.write('exit\n');
    await until(() => gone(sidecarPid), 10_000, 'the sidecar ends');
    await until(() => !existsSync(socketPath), 5_000, 'the socket file goes');
  });

  // A killed host runs no handler: the sidecar's watch on its parent ends
  // it (and logs so; a build without the watch has no such text).
  const watches = readFileSync(BIN).includes('Parent process ended');
  test('a killed host: the sidecar notices its parent has gone', { skip: !watches && 'this sidecar has no parent watch' }, async (t) => {
    const socketPath = join(tempDir(t), 'killed.sock');
    const { child, pid } = hostProgram(t, socketPath);
    const sidecarPid = await pid;
    child.kill('SIGKILL');
    await until(() => gone(sidecarPid), 10_000, 'the sidecar ends');
    await until(() => !existsSync(socketPath), 5_000, 'the socket file goes');
  });
});
