// The package as a project installs it: the packed tarball installs
// without a warning, `require` works as well as `import` (require(esm),
// the Node versions of `engines`), a page's module is found through its
// `exports` path, and TypeScript's `await using` (tsc --strict) ends the
// client and the sidecar.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { sidecarBinary } from './support.js';

const PACKAGE = fileURLToPath(new URL('..', import.meta.url));
const TSC = join(PACKAGE, 'node_modules', 'typescript', 'bin', 'tsc');

function run(cwd, command, args, env = {}) {
  const out = spawnSync(command, args, { cwd, encoding: 'utf8', env: { ...process.env, ...env }, timeout: 60_000 });
  assert.equal(out.status, 0, `${command} ${args.join(' ')}:\n${out.stdout}\n${out.stderr}`);
  return out;
}

describe('the packed package in a project of its own', () => {
  let project;
  let install;
  before(async () => {
    project = mkdtempSync(join(tmpdir(), 'lunvo-js-project-'));
    // dist/ is built (npm run build) before the tests run; packing again
    // would only rebuild it.
    const pack = run(PACKAGE, 'npm', ['pack', '--ignore-scripts', '--pack-destination', project, '--silent']);
    const tarball = join(project, pack.stdout.trim().split('\n').pop());
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'host-app', version: '1.0.0', private: true }));
    install = run(project, 'npm', ['install', '--offline', '--no-audit', '--no-fund', tarball]);
  });
  after(() => rmSync(project, { recursive: true, force: true }));

  test('installs without a warning, with no dependency of its own', () => {
    assert.equal(install.stderr, '');
    assert.deepEqual(readdirSync(join(project, 'node_modules')).filter((d) => !d.startsWith('.')), ['lunvo-host']);
  });

  test('require() loads it as import does', () => {
    const out = run(project, process.execPath, ['-e', `
      const { Client, MessageSizeError, startSidecar } = require('lunvo-host');
      const e = new MessageSizeError('x');
      console.log(typeof Client.open, typeof startSidecar, e.code, e instanceof Error);
    `]);
    assert.equal(out.stdout, 'function function ERR_LUNVO_MESSAGE_SIZE true\n');
    assert.doesNotMatch(out.stderr, /Warning/);
  });

  test('a page’s module is found through the exports path', () => {
    const out = run(project, process.execPath, ['--input-type=module', '-e', `
      console.log(import.meta.resolve('lunvo-host/browser'));
    `]);
    const file = fileURLToPath(out.stdout.trim());
    assert.equal(file, join(project, 'node_modules', 'lunvo-host', 'browser', 'lunvo-webtransport.js'));
    assert.match(readFileSync(file, 'utf8'), /export async function connect\(/);
  });

  test('await using (TypeScript, --strict) ends the client, then the sidecar', { timeout: 60_000 }, () => {
    writeFileSync(join(project, 'main.mts'), `
      import { existsSync } from "node:fs";
      import { startSidecar, type Peer } from "lunvo-host";
      const binary = process.argv[2];
      let folder: string | null = null;
      {
        await using sidecar = await startSidecar({ binary, token: "s3cret" });
        await using client = await sidecar.openClient();
        folder = sidecar.privateDir;
        const peer: Peer = await client.peer("p", { initiator: false });
        console.log(typeof (await client.ping({ timeout: 5000 })), peer.status, folder !== null && existsSync(folder));
      }
      console.log(folder !== null && existsSync(folder) ? "the socket's folder is still there" : "ended");
    `);
    writeFileSync(join(project, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        target: 'ES2022', module: 'NodeNext', moduleResolution: 'NodeNext', strict: true,
        lib: ['ES2022', 'ESNext.Disposable'], types: ['node'], typeRoots: [join(PACKAGE, 'node_modules', '@types')],
        outDir: 'out',
      },
      files: ['main.mts'],
    }));
    run(project, process.execPath, [TSC, '-p', '.']);
    const out = run(project, process.execPath, [join(project, 'out', 'main.mjs'), sidecarBinary()]);
    assert.equal(out.stdout, 'number new true\nended\n');
  });
});
