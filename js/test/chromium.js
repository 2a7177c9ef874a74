// Headless Chromium for the browser module's tests, and a page server on
// http://127.0.0.1 (a secure context, as WebTransport needs) that serves a
// blank page and the module.

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

export const MODULE_PATH = new URL('../browser/lunvo-webtransport.js', import.meta.url);

/** Serves `pages` ({path: [type, body]}), the module at /lunvo-webtransport.js and a blank page at /. */
export async function pageServer(pages = {}) {
  const files = {
    '/': ['text/html', '<!doctype html><meta charset="utf-8"><title>lunvo test</title>'],
    '/lunvo-webtransport.js': ['text/javascript', readFileSync(MODULE_PATH)],
    ...pages,
  };
  const server = createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file[0], 'Cache-Control': 'no-store' }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections(); // the browser's kept-alive ones too
    }),
  };
}

/** /usr/bin/chromium, headless, with a fresh profile. */
export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'lunvo-js-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.LUNVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async page(url) {
      const page = await context.newPage();
      await page.goto(url);
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
