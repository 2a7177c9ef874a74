// What a browser needs to reach a WebTransport session of the sidecar.

import { randomInt } from "node:crypto";

export const SESSION_PATH = "/lunvo";
const TAG_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/**
 * The 32 bytes of a WT_STATE hash (unpadded URL-safe base64 of the
 * certificate's SHA-256), as serverCertificateHashes wants them.
 */
export function hashBytes(certificateHash: string): Uint8Array {
  return new Uint8Array(Buffer.from(certificateHash, "base64url"));
}

/** A session tag: 16 to 64 ASCII letters and digits. */
export function newTag(length = 24): string {
  if (!Number.isInteger(length) || length < 16 || length > 64) {
    throw new RangeError("a session tag has 16 to 64 characters");
  }
  let tag = "";
  for (let i = 0; i < length; i++) tag += TAG_ALPHABET[randomInt(TAG_ALPHABET.length)];
  return tag;
}

/** https://HOST:PORT/lunvo?c=TAG; the session's identifier is "wt:" + TAG. */
export function sessionUrl(host: string, port: number, tag: string): string {
  const h = host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
  return `https://${h}:${port}${SESSION_PATH}?c=${tag}`;
}
