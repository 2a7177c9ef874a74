// What the tests share: the sidecar binary, temporary folders, deadlines.

import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = fileURLToPath(new URL('../..', import.meta.url));

/** The sidecar under test: $LUNVO_SIDECAR_BIN, else build/lunvo-sidecar of this tree. */
export function sidecarBinary() {
  const path = process.env.LUNVO_SIDECAR_BIN || join(ROOT, 'build', 'lunvo-sidecar');
  accessSync(path, constants.X_OK);
  return path;
}

/** A fresh temporary folder, removed when the test ends. */
export function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'lunvo-js-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** The promise's value, or a failure naming `what` after `ms` milliseconds. */
export async function within(promise, ms, what) {
  let timer;
  try {
    return await Promise.race([
      promise,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

/** Waits until `check()` holds, polling on a short interval, for at most `ms`. */
export async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const isRoot = process.getuid?.() === 0;
