// Where the sidecar's socket lives, and whose it is.
//
// A socket path in a folder that other users can write to can be taken
// over: another user makes a socket of their own at the path first, the
// sidecar cannot bind it, and the host would hand the impostor its token
// and every frame after it. So:
//
// - a sidecar started without a path gets a socket in a fresh folder of its
//   own (mode 0700, made by mkdtemp under $XDG_RUNTIME_DIR or the temporary
//   directory) that is removed when the sidecar has ended;
// - the well-known path (defaultSocketPath) is $XDG_RUNTIME_DIR's, else one
//   in a folder of this user's own in the temporary directory, made with
//   mode 0700 and refused when another user owns it or others may write to
//   it;
// - before anything is sent, the socket must be this user's. Node has no
//   call for the peer's credentials (SO_PEERCRED), so the library checks
//   the socket file instead: it must be this user's, in a folder that is
//   this user's (or root's) and that other users cannot write to, unless
//   the folder is sticky (as /tmp), where nobody can replace another's
//   file. The Python library asks the kernel (SO_PEERCRED).

import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

import { ForeignSocket, SidecarUnreachable } from "./errors.js";

export const SOCKET_NAME = "lunvo-sidecar.sock";

function runtimeDir(): string | undefined {
  return process.env["XDG_RUNTIME_DIR"] || undefined;
}

/** A fresh folder, mode 0700, under $XDG_RUNTIME_DIR or the temporary directory; its owner removes it. */
export function privateSocketDir(): string {
  return fs.mkdtempSync(path.join(runtimeDir() ?? os.tmpdir(), "lunvo-"));
}

/** Removes a folder made by privateSocketDir and what is left in it. */
export function removePrivateDir(dir: string): void {
  fs.rmSync(dir, { recursive: true, force: true });
}

const mode = (m: number): string => (m & 0o7777).toString(8).padStart(4, "0");

/**
 * The well-known path: $XDG_RUNTIME_DIR/lunvo-sidecar.sock, else
 * lunvo-sidecar.sock in lunvo-sidecar-UID in the temporary directory, a
 * folder of this user's own (made with mode 0700 if missing). ForeignSocket
 * when that folder is another user's or open to other users.
 */
export function defaultSocketPath(): string {
  const runtime = runtimeDir();
  if (runtime !== undefined) return path.join(runtime, SOCKET_NAME);
  const uid = process.getuid?.() ?? 0;
  const folder = path.join(os.tmpdir(), `lunvo-sidecar-${uid}`);
  try {
    fs.mkdirSync(folder, { mode: 0o700 });
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== "EEXIST") throw e;
  }
  const st = fs.lstatSync(folder);
  if (!st.isDirectory()) {
    throw new ForeignSocket(`${folder} is not a folder: refusing to use it for the sidecar's socket`, folder);
  }
  if (process.getuid !== undefined && st.uid !== uid) {
    throw new ForeignSocket(
      `${folder} belongs to uid ${st.uid}, not to this user (uid ${uid}): refusing to use it for the sidecar's socket`,
      folder,
    );
  }
  if (st.mode & 0o077) {
    throw new ForeignSocket(
      `${folder} is open to other users (mode ${mode(st.mode)}): refusing to use it for the sidecar's socket (chmod 700 ${folder})`,
      folder,
    );
  }
  return path.join(folder, SOCKET_NAME);
}

/**
 * Throws ForeignSocket unless the socket file is this user's, in a folder
 * that is this user's or root's and closed to other writers (or sticky);
 * SidecarUnreachable when there is no socket at the path. Nothing to check
 * where the system has no user ids.
 */
export function checkSocketFile(socketPath: string): void {
  const uid = process.getuid?.();
  if (uid === undefined) return;
  let st: fs.Stats;
  try {
    st = fs.lstatSync(socketPath);
  } catch (e) {
    const code = (e as NodeJS.ErrnoException).code ?? "";
    if (code === "ENOENT") {
      throw new SidecarUnreachable(`no sidecar socket at ${socketPath} (is the sidecar running?)`, socketPath, code);
    }
    throw new SidecarUnreachable(`cannot connect to ${socketPath}: ${(e as Error).message}`, socketPath, code);
  }
  if (!st.isSocket()) throw new SidecarUnreachable(`${socketPath} is not a socket`, socketPath, "ENOTSOCK");
  if (st.uid !== uid) {
    throw new ForeignSocket(
      `the socket file ${socketPath} belongs to uid ${st.uid}, not to this user (uid ${uid}): refusing to send it anything`,
      socketPath,
    );
  }
  const folder = fs.realpathSync(path.dirname(path.resolve(socketPath)));
  const dir = fs.statSync(folder);
  if (dir.uid !== uid && dir.uid !== 0) {
    throw new ForeignSocket(
      `the folder ${folder} of the socket ${socketPath} belongs to uid ${dir.uid}: refusing to send it anything`,
      socketPath,
    );
  }
  if (dir.mode & 0o022 && !(dir.mode & 0o1000)) {
    throw new ForeignSocket(
      `the folder ${folder} of the socket ${socketPath} can be written by other users (mode ${mode(dir.mode)}): refusing to send it anything`,
      socketPath,
    );
  }
}
