// The README's complete example, as it is written there: its host program
// runs with the sidecar under test, its page in headless Chromium.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { launchChromium, pageServer } from './chromium.js';
import { sidecarBinary, tempDir, until, within } from './support.js';

const README = readFileSync(new URL('../README.md', import.meta.url), 'utf8');

function block(language) {
  const section = README.slice(README.indexOf('## A complete example'));
  const m = section.match(new RegExp('^```' + language + '\\n([\\s\\S]*?)^```$', 'm'));
  assert.ok(m, `no ${language} block in the README's example`);
  return m[1];
}

test('the README example starts, pings and echoes a page over WebTransport', { timeout: 90_000 }, async (t) => {
  const runtime = tempDir(t);
  // Run as a module inside the package, so that 'lunvo-host' resolves to it.
  const host = spawn(process.execPath, ['--input-type=module', '-e', block('js')], {
    cwd: new URL('..', import.meta.url),
    env: { ...process.env, LUNVO_SIDECAR_BIN: sidecarBinary(), XDG_RUNTIME_DIR: runtime },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => host.kill('SIGKILL'));
  const exited = new Promise((resolve) => host.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
  const next = async () => (await within(lines.next(), 20_000, 'a line from the example')).value;

  assert.match(await next(), /^ping \d+\.\d{3} ms$/);
  const listener = JSON.parse(await next());
  assert.equal(listener.hashes.length, 2);
  // The socket is in a private folder of its own under $XDG_RUNTIME_DIR.
  const folders = readdirSync(runtime);
  assert.equal(folders.length, 1);
  assert.match(folders[0], /^lunvo-/);
  const socket = join(runtime, folders[0], 'lunvo-sidecar.sock');
  assert.ok(existsSync(socket));

  const server = await pageServer({ '/page.html': ['text/html', block('html')] });
  t.after(() => server.close());
  const browser = await launchChromium();
  t.after(() => browser.close());
  const page = await browser.page(`${server.url}page.html?port=${listener.port}&hashes=${listener.hashes.join(',')}`);
  await within(page.waitForFunction(() => document.body.textContent === 'hello'), 20_000, 'the echo in the page');

  host.kill('SIGINT');
  assert.deepEqual(await within(exited, 20_000, 'the example ends'), { code: 0, signal: null });
  await until(() => !existsSync(socket), 5_000, 'the sidecar removes its socket');
  await until(() => readdirSync(runtime).length === 0, 5_000, 'the private folder goes');
});
