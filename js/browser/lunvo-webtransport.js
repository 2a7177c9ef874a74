// A WebTransport session to the lunvo sidecar, for browser pages.
//
//   import { connect } from './lunvo-webtransport.js';
//   const session = await connect({ host: '127.0.0.1', port, hashes });
//   await session.send('hello');
//   const reply = await session.receiveText();
//   session.close();
//
// A plain ES module with no dependencies and no build step: serve this file
// beside the page. The host gets the port and the certificate hashes from
// the sidecar's WT_STATE and hands them to the page (in the page's URL, or
// from an address of its own such as /config).
//
// One bidirectional stream carries the session. Every message on it, both
// ways, is a 4-byte big-endian length N (1 to 1,048,576) and N bytes; this
// module adds and removes the lengths and puts messages back together from
// the chunks the stream delivers.

/** The longest message, both ways. */
export const MESSAGE_LIMIT = 1024 * 1024;
/** The path of the sidecar's sessions. */
export const SESSION_PATH = '/lunvo';

const TAG_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder();

/**
 * The 32 bytes of a WT_STATE hash (unpadded URL-safe base64 of the
 * certificate's SHA-256), as serverCertificateHashes wants them.
 * @param {string} hash
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function hashBytes(hash) {
  return Uint8Array.from(atob(hash.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
}

/**
 * A fresh session tag: 16 to 64 ASCII letters and digits. The session is
 * "wt:" + tag for the host; a tag in use is refused, so pick a new one for
 * every session.
 * @param {number} [length]
 * @returns {string}
 */
export function newTag(length = 24) {
  if (!Number.isInteger(length) || length < 16 || length > 64) {
    throw new RangeError('a session tag has 16 to 64 characters');
  }
  // 62 letters: bytes of 248 and above are drawn again, so that every
  // letter is equally likely.
  let tag = '';
  while (tag.length < length) {
    for (const b of crypto.getRandomValues(new Uint8Array(length))) {
      if (b < 248 && tag.length < length) tag += TAG_ALPHABET[b % 62];
    }
  }
  return tag;
}

/**
 * https://HOST:PORT/lunvo?c=TAG
 * @param {string} host
 * @param {number} port
 * @param {string} tag
 * @returns {string}
 */
export function sessionUrl(host, port, tag) {
  const h = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `https://${h}:${port}${SESSION_PATH}?c=${tag}`;
}

/**
 * @param {Uint8Array | ArrayBuffer | string} data
 * @returns {Uint8Array}
 */
function toBytes(data) {
  if (typeof data === 'string') return utf8.encode(data);
  if (data instanceof Uint8Array) return data;
  return new Uint8Array(data);
}

/**
 * One message with its length in front, ready for the stream; RangeError
 * with the sidecar's own text for a message it would refuse.
 * @param {Uint8Array | ArrayBuffer | string} data
 * @returns {Uint8Array}
 */
export function frameMessage(data) {
  const body = toBytes(data);
  if (body.length === 0 || body.length > MESSAGE_LIMIT) {
    throw new RangeError(`frame of ${body.length} bytes (limit ${MESSAGE_LIMIT})`);
  }
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

/**
 * Reads whole messages from a stream of length-prefixed messages. The
 * chunks are kept as they come; a message is copied out once, when all of
 * it has arrived (or handed out as a view when it lies in one chunk), so a
 * message spread over many chunks costs no copy per chunk.
 */
export class MessageReader {
  /** @type {ReadableStreamDefaultReader<Uint8Array>} */
  #reader;
  /** @type {Uint8Array[]} */
  #chunks = [];
  #have = 0;
  #limit;

  /**
   * @param {ReadableStream<Uint8Array>} readable
   * @param {number} [limit]
   */
  constructor(readable, limit = MESSAGE_LIMIT) {
    this.#reader = readable.getReader();
    this.#limit = limit;
  }

  /**
   * The next message, or null when the stream ended between messages. A
   * length of 0 or above the limit, or a stream that ends inside a message,
   * is an error.
   * @returns {Promise<Uint8Array | null>}
   */
  async read() {
    if (!(await this.#fill(4))) {
      if (this.#have === 0) return null;
      throw new Error('the stream ended inside a message');
    }
    const head = this.#take(4);
    const length = new DataView(head.buffer, head.byteOffset, 4).getUint32(0);
    if (length === 0 || length > this.#limit) {
      throw new RangeError(`frame of ${length} bytes (limit ${this.#limit})`);
    }
    if (!(await this.#fill(length))) throw new Error('the stream ended inside a message');
    return this.#take(length);
  }

  /** Stops reading; the stream is cancelled. */
  cancel() {
    return this.#reader.cancel();
  }

  /**
   * @param {number} n
   * @returns {Promise<boolean>} whether n bytes are held (false: the stream ended first)
   */
  async #fill(n) {
    while (this.#have < n) {
      const { value, done } = await this.#reader.read();
      if (done) return false;
      if (value.length === 0) continue;
      this.#chunks.push(value);
      this.#have += value.length;
    }
    return true;
  }

  /**
   * @param {number} n
   * @returns {Uint8Array}
   */
  #take(n) {
    const first = this.#chunks[0];
    let out;
    if (first.length >= n) {
      out = first.subarray(0, n);
      if (first.length === n) this.#chunks.shift();
      else this.#chunks[0] = first.subarray(n);
    } else {
      out = new Uint8Array(n);
      for (let off = 0; off < n;) {
        const c = this.#chunks[0];
        const k = Math.min(c.length, n - off);
        out.set(c.subarray(0, k), off);
        off += k;
        if (k === c.length) this.#chunks.shift();
        else this.#chunks[0] = c.subarray(k);
      }
    }
    this.#have -= n;
    return out;
  }
}

/**
 * How a session ended. A close by either side gives its code and reason
 * (the sidecar's, such as "closed by the host" or "server stopped"); a
 * connection that broke gives code null and the browser's error text.
 * @typedef {{ code: number | null, reason: string }} CloseInfo
 */

/**
 * Where the sidecar listens: what WT_STATE says, as the host passes it on.
 * @typedef {object} Listener
 * @property {string} host  the address the listener is bound to (a name such as localhost may not reach it)
 * @property {number} port
 * @property {string[]} hashes  WT_STATE's hashes, current week first
 * @property {string} [tag]  the session's tag; default: a fresh one
 * @property {number} [timeout]  milliseconds for the session to open (default 10 000)
 */

/** A WebTransport session to the sidecar, carrying whole messages. */
export class LunvoSession {
  /** @type {WebTransport} the browser's session */
  transport;
  /** @type {string} */
  tag;
  /** @type {Promise<CloseInfo>} resolves when the session has ended, however it ended */
  closed;
  /** @type {WritableStreamDefaultWriter<Uint8Array>} */
  #writer;
  /** @type {MessageReader} */
  #reader;
  #closing = false;

  /**
   * Use connect().
   * @param {WebTransport} transport
   * @param {WebTransportBidirectionalStream} stream
   * @param {string} tag
   */
  constructor(transport, stream, tag) {
    this.transport = transport;
    this.tag = tag;
    this.#writer = stream.writable.getWriter();
    this.#reader = new MessageReader(stream.readable);
    this.closed = transport.closed.then(
      (info) => ({ code: info.closeCode ?? 0, reason: info.reason ?? '' }),
      (e) => ({ code: null, reason: String((e && e.message) || e) }),
    );
  }

  /** The host's name for this session: "wt:" + tag. */
  get connectionId() {
    return 'wt:' + this.tag;
  }

  /**
   * Sends one message (text as UTF-8); resolves when the stream has taken
   * it, so awaiting each send keeps the page's memory bounded. RangeError,
   * before anything is sent, for an empty message or one above 1 MiB.
   * @param {Uint8Array | ArrayBuffer | string} data
   * @returns {Promise<void>}
   */
  send(data) {
    return this.#writer.write(frameMessage(data));
  }

  /**
   * The next message, or null once the session has ended normally: the
   * stream's end, or a close by either side (the host's DISCONNECT, the
   * sidecar's reasons, this page's close()). A failure (the connection
   * broke, the stream was reset, a malformed length) is thrown.
   * @returns {Promise<Uint8Array | null>}
   */
  async receive() {
    try {
      return await this.#reader.read();
    } catch (e) {
      if (await this.#closedNormally(e)) return null;
      throw e;
    }
  }

  /**
   * Whether a read failed because the session was closed (by either side,
   * with a code), not because something broke.
   * @param {unknown} e
   * @returns {Promise<boolean>}
   */
  async #closedNormally(e) {
    // The browser fails a stream's reads with a WebTransportError whose
    // source is "session" when its session closes; `closed` then settles.
    const source = /** @type {{ source?: string }} */ (e)?.source;
    if (!this.#closing && source !== 'session') return false;
    const { code } = await this.closed;
    return code !== null;
  }

  /**
   * The next message as text, or null once the stream has ended.
   * @returns {Promise<string | null>}
   */
  async receiveText() {
    const m = await this.receive();
    return m === null ? null : utf8Decoder.decode(m);
  }

  /**
   * The messages until the stream ends.
   * @returns {AsyncGenerator<Uint8Array, void, undefined>}
   */
  async *[Symbol.asyncIterator]() {
    for (let m = await this.receive(); m !== null; m = await this.receive()) yield m;
  }

  /**
   * Closes the session; the host gets STATUS "closed", "closed by the peer".
   * @param {string} [reason]
   */
  close(reason = '') {
    this.#closing = true;
    try {
      this.transport.close({ closeCode: 0, reason });
    } catch {
      // already closed
    }
  }
}

/**
 * Opens a session to the sidecar's listener with the pinned certificate
 * hashes, and its one stream.
 *
 * A refusal cannot be told apart here: the browser reports a wrong path
 * (404), a malformed tag (400), a tag in use (409), and no listener or too
 * many sessions waiting for admission (503) alike, as a failed handshake.
 * The sidecar's log and the host's STATUS frames say which it was.
 * @param {Listener} listener
 * @returns {Promise<LunvoSession>}
 */
export async function connect(listener) {
  const tag = listener.tag ?? newTag();
  const url = sessionUrl(listener.host, listener.port, tag);
  const transport = new WebTransport(url, {
    serverCertificateHashes: listener.hashes.map((h) => ({ algorithm: 'sha-256', value: hashBytes(h) })),
  });
  const timeout = listener.timeout ?? 10000;
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  try {
    await Promise.race([
      transport.ready,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no session within ${timeout} ms`)), timeout);
      }),
    ]);
    const stream = await transport.createBidirectionalStream();
    return new LunvoSession(transport, stream, tag);
  } catch (e) {
    transport.closed.catch(() => {});
    try {
      transport.close();
    } catch {
      // it failed on its own
    }
    const why = (e && /** @type {Error} */ (e).message) || String(e);
    throw new Error(`WebTransport session to ${url} failed: ${why}`, { cause: e });
  } finally {
    clearTimeout(timer);
  }
}
