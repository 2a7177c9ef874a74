// Where the socket lives and whose it is: a private folder for a sidecar
// started without a path, the per-user folder of defaultSocketPath, and a
// socket of another account (root only: the test makes the account and
// removes it again).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';

import { Client, ForeignSocket, SidecarExited, checkSocketFile, defaultSocketPath, startSidecar } from 'lunvo-host';

import { isRoot, sidecarBinary, tempDir, within } from './support.js';

// Runs `body` with these environment variables set (undefined: unset).
async function withEnv(vars, body) {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  const set = (values) => {
    for (const [k, v] of Object.entries(values)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  };
  set(vars);
  try {
    return await body();
  } finally {
    set(saved);
  }
}

describe('the socket’s folder', () => {
  test('without a path each sidecar gets a private folder, removed after it', async (t) => {
    const runtime = tempDir(t);
    const [first, second] = await withEnv({ XDG_RUNTIME_DIR: runtime }, () =>
      Promise.all([startSidecar({ binary: sidecarBinary() }), startSidecar({ binary: sidecarBinary() })]));
    t.after(() => Promise.all([first.stop(), second.stop()]));
    const folders = [first, second].map((s) => dirname(s.socketPath));
    assert.notEqual(folders[0], folders[1], 'two copies never share a socket');
    for (const folder of folders) {
      assert.equal(dirname(folder), runtime);
      assert.equal(statSync(folder).mode & 0o777, 0o700);
    }
    assert.equal(await first.terminate(), 0);
    await second.stop(); // killed: its socket stays behind, the folder goes all the same
    assert.deepEqual(folders.map(existsSync), [false, false]);
  });

  test('a missing binary is a sidecar that could not start', async () => {
    await assert.rejects(startSidecar({ binary: '/nonexistent/lunvo-sidecar' }),
      (e) => e instanceof SidecarExited && e.code === 'ERR_LUNVO_SIDECAR_EXITED' &&
        e.message === 'no sidecar binary at /nonexistent/lunvo-sidecar');
  });

  test('the well-known folder is this user’s own', async (t) => {
    const tmp = tempDir(t);
    await withEnv({ XDG_RUNTIME_DIR: undefined, TMPDIR: tmp }, () => {
      const folder = join(tmp, `lunvo-sidecar-${process.getuid()}`);
      assert.equal(defaultSocketPath(), join(folder, 'lunvo-sidecar.sock'));
      assert.equal(statSync(folder).mode & 0o777, 0o700);
      chmodSync(folder, 0o755);
      assert.throws(() => defaultSocketPath(), (e) => e instanceof ForeignSocket && /is open to other users \(mode 0755\)/.test(e.message));
      if (isRoot) {
        chmodSync(folder, 0o700);
        chownSync(folder, 54321, 54321);
        assert.throws(() => defaultSocketPath(), /belongs to uid 54321, not to this user/);
      }
    });
    await withEnv({ XDG_RUNTIME_DIR: '/run/user/x' }, () => assert.equal(defaultSocketPath(), '/run/user/x/lunvo-sidecar.sock'));
  });
});

// A system account made for the test; removed afterwards, whatever happens.
function secondAccount(t) {
  const name = `lunvo-t-${randomBytes(3).toString('hex')}`;
  execFileSync('useradd', ['--system', '--no-create-home', '--user-group', '--shell', '/usr/sbin/nologin', name], { stdio: 'pipe' });
  t.after(() => execFileSync('userdel', [name], { stdio: 'pipe' }));
  const id = (flag) => Number(execFileSync('id', [flag, name], { encoding: 'utf8' }));
  return { uid: id('-u'), gid: id('-g') };
}

// A socket of the other account's own: it accepts one connection and says
// how many bytes it got before the client went.
const FOREIGN = `
const server = require('node:net').createServer((c) => {
  let n = 0;
  c.on('data', (b) => (n += b.length));
  c.on('close', () => { console.log(String(n)); process.exit(0); });
});
server.listen(process.argv[1], () => console.log('ready'));
`;

describe('a socket that is not this user’s', { skip: !isRoot && 'needs root to make a second account' }, () => {
  test('a socket another account made gets nothing', async (t) => {
    const { uid, gid } = secondAccount(t);
    // A folder anyone may make a file in, as /tmp (the test's own
    // temporary folders are closed to other users).
    const shared = mkdtempSync(join(tmpdir(), 'lunvo-shared-'));
    t.after(() => rmSync(shared, { recursive: true, force: true }));
    chmodSync(shared, 0o1777);
    const path = join(shared, 'lunvo-sidecar.sock');
    const server = spawn(process.execPath, ['-e', FOREIGN, path], { uid, gid, stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => server.kill());
    const lines = [];
    let more;
    server.stdout.setEncoding('utf8').on('data', (d) => { lines.push(...d.split('\n').filter(Boolean)); more?.(); });
    const line = (k) => within(new Promise((resolve) => {
      more = () => lines.length > k && resolve(lines[k]);
      more();
    }), 10_000, 'the foreign socket');
    assert.equal(await line(0), 'ready');
    await assert.rejects(Client.open(path, { token: 's3cret' }), (e) => {
      assert.ok(e instanceof ForeignSocket, e.stack);
      assert.equal(e.code, 'ERR_LUNVO_FOREIGN_SOCKET');
      assert.equal(e.message, `the socket file ${path} belongs to uid ${uid}, not to this user (uid 0): refusing to send it anything`);
      return true;
    });
    // The library never connected: a connection of the test's own, closed
    // at once, is the first the impostor sees, and it brings no bytes.
    await new Promise((resolve, reject) => {
      const c = createConnection({ path }, () => c.end(resolve));
      c.on('error', reject);
    });
    assert.equal(await line(1), '0', 'not a byte reached the impostor');
  });

  test('the socket file and its folder must be this user’s', async (t) => {
    const dir = tempDir(t);
    const make = async (folderMode, owner) => {
      const folder = join(dir, `f${folderMode.toString(8)}-${owner}`);
      mkdirSync(folder);
      chmodSync(folder, folderMode);
      const path = join(folder, 's.sock');
      const server = createServer();
      await new Promise((resolve) => server.listen(path, resolve));
      t.after(() => server.close());
      chownSync(path, owner, owner);
      return path;
    };
    for (const [folderMode, owner, refusal] of [
      [0o700, 0, null],
      [0o1777, 0, null], // sticky: nobody can replace another's file
      [0o700, 54321, 'belongs to uid 54321, not to this user (uid 0)'],
      [0o777, 0, 'can be written by other users (mode 0777)'],
    ]) {
      const path = await make(folderMode, owner);
      if (refusal === null) checkSocketFile(path);
      else assert.throws(() => checkSocketFile(path), (e) => e instanceof ForeignSocket && e.message.includes(refusal));
    }
  });
});
