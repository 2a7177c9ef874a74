// A socket server that plays the sidecar, for the tests that need to
// decide exactly what the sidecar sends and when.

import { createServer } from 'node:net';
import { join } from 'node:path';

import { Client, FrameDecoder, FrameType, decodeRecord, encodeFrame, encodeRecord, frameTypeName, parseData } from 'lunvo-host';

import { tempDir, until } from './support.js';

// A socket server that plays the sidecar: it answers the PING with which
// the client proves the session, then records the frames it reads (DATA as
// "ID:TEXT"; SIGNAL_OUT as "SIGNAL_OUT TYPE" with recordSignals) and sends
// what the test tells it.
export async function standIn(t, options = {}) {
  const path = join(tempDir(t), 'stand-in.sock');
  const got = [];
  let conn;
  const server = createServer((c) => {
    conn = c;
    let proven = false;
    const decoder = new FrameDecoder();
    c.on('data', (chunk) => {
      for (const f of decoder.feed(chunk)) {
        if (!proven && f.type === FrameType.PING) {
          proven = true;
          c.write(encodeFrame(FrameType.PONG));
        } else if (f.type === FrameType.DATA) {
          const { connectionId, data } = parseData(f.payload);
          got.push(`${connectionId}:${data.length > 16 ? `${data.length}#${data[0]}` : Buffer.from(data).toString()}`);
        } else if (f.type === FrameType.SIGNAL_OUT && options.recordSignals) {
          got.push(`SIGNAL_OUT ${decodeRecord('SIGNAL_OUT', f.payload).signalType}`);
        } else {
          got.push(frameTypeName(f.type));
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(path, resolve));
  t.after(() => new Promise((resolve) => { conn?.destroy(); server.close(resolve); }));
  const client = await Client.open(path, options.client ?? {});
  t.after(() => client.close());
  await until(() => conn !== undefined, 5000, 'the connection');
  return {
    client,
    got,
    get conn() { return conn; },
    flow(connectionId, paused) {
      conn.write(encodeFrame(FrameType.FLOW, encodeRecord('FLOW', { connectionId, paused })));
      return until(() => client.paused(connectionId) === paused, 5000, `FLOW ${paused}`);
    },
  };
}

