// Starting a sidecar process and following its log.
//
// The sidecar takes the socket path as its one argument and the token in
// LUNVO_SIDECAR_AUTH_TOKEN; it logs one JSON object per line on standard
// output and announces its socket with the record "Listening".
//
//   const sidecar = await startSidecar({ token: "secret" });
//   const client = await sidecar.openClient();
//   ...
//   await client.close();
//   await sidecar.terminate();
//
// A sidecar must not outlive its host. When this Node process exits (its
// event loop ran dry, or process.exit was called), every sidecar it started
// and that still runs gets SIGTERM from a process 'exit' handler; the
// host's connections close as the process goes, so the sidecar ends its
// session, removes its socket file and exits. A host that is killed (by
// SIGKILL, or by SIGTERM or SIGINT without a handler of its own) runs no
// handler at all: then the sidecar's own watch on its parent process ends
// it.

import { type ChildProcess, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import * as readline from "node:readline";

import { Client, type ClientOptions } from "./client.js";
import { SidecarExited, TimeoutError } from "./errors.js";
import { SOCKET_NAME, privateSocketDir, removePrivateDir } from "./sockets.js";
import { type WaitOptions, deferred, waitOptions } from "./wait.js";

export const TOKEN_VARIABLE = "LUNVO_SIDECAR_AUTH_TOKEN";
export const BINARY_VARIABLE = "LUNVO_SIDECAR_BIN";

/** The sidecar binary: the argument, else $LUNVO_SIDECAR_BIN, else lunvo-sidecar on PATH. */
export function findBinary(binary?: string): string {
  const candidates = binary
    ? [binary]
    : process.env[BINARY_VARIABLE]
      ? [process.env[BINARY_VARIABLE]]
      : (process.env["PATH"] ?? "").split(path.delimiter).filter(Boolean).map((d) => path.join(d, "lunvo-sidecar"));
  for (const candidate of candidates) {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  throw new SidecarExited(
    binary
      ? `no sidecar binary at ${binary}`
      : `no sidecar binary (set ${BINARY_VARIABLE} or put lunvo-sidecar on PATH)`,
    null,
    null,
  );
}

/** One line of the sidecar's log: time, level, msg and the record's attributes. */
export interface LogRecord {
  time?: string;
  level?: string;
  msg?: string | null;
  /** A line that was not JSON, as it was. */
  raw?: string;
  [attribute: string]: unknown;
}

export interface SidecarOptions {
  /**
   * Default: lunvo-sidecar.sock in a fresh folder of its own (mode 0700,
   * under $XDG_RUNTIME_DIR or the temporary directory), removed when the
   * sidecar has ended.
   */
  socketPath?: string;
  /** The shared token, passed in the environment; none: authentication off. */
  token?: string;
  /** Default: findBinary(). */
  binary?: string;
  /** Milliseconds to wait for "Listening" (default 10 000). */
  timeout?: number;
  /** Extra environment variables. */
  env?: Record<string, string>;
  /** The program's arguments instead of the socket path (tests). */
  args?: string[];
  /** A command to run the sidecar under, e.g. ["ip", "netns", "exec", "ns1"]. */
  prefix?: string[];
  /** Log lines kept (default 10 000); older ones are dropped. */
  logLimit?: number;
  /** Sees every log record as it comes. */
  onRecord?: (record: LogRecord) => void;
}

const STDERR_LIMIT = 64 * 1024;

// The sidecars of this process that still run, ended by the 'exit' handler
// (with the private folders of their sockets).
const running = new Map<ChildProcess, string | null>();
let exitHandler = false;

function endAtExit(child: ChildProcess, privateDir: string | null): void {
  running.set(child, privateDir);
  if (exitHandler) return;
  exitHandler = true;
  process.on("exit", () => {
    for (const [c, dir] of running) {
      c.kill("SIGTERM");
      if (dir !== null) removePrivateDir(dir);
    }
  });
}

function matches(record: LogRecord, msg: string, attrs: Record<string, unknown>): boolean {
  return record.msg === msg && Object.entries(attrs).every(([k, v]) => record[k] === v);
}

/**
 * One sidecar process. Its standard output is read line by line into
 * `records` (one object per JSON line; the last `logLimit` lines are kept,
 * so a long-running sidecar does not grow its host), the end of its
 * standard error into `stderr`.
 */
export class SidecarProcess {
  readonly child: ChildProcess;
  readonly socketPath: string;
  readonly token: string | undefined;
  /** The folder made for this sidecar's socket alone (no socketPath given), removed once it has ended. */
  readonly privateDir: string | null;
  /** Resolves with the exit code (null when a signal ended it) and the signal. */
  readonly exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  private readonly recordList: LogRecord[] = [];
  private readonly lineList: string[] = [];
  private stderrText = "";
  private readonly logLimit: number;
  private readonly onRecord: ((record: LogRecord) => void) | undefined;
  private readonly waiters = new Set<() => void>();
  private outputDone = false;
  private exitStatus: { code: number | null; signal: NodeJS.Signals | null } | null = null;
  private spawnError: Error | null = null;

  constructor(binary: string, options: SidecarOptions = {}) {
    this.privateDir = options.socketPath === undefined && options.args === undefined ? privateSocketDir() : null;
    this.socketPath = options.socketPath ?? (this.privateDir !== null ? path.join(this.privateDir, SOCKET_NAME) : "");
    this.token = options.token;
    this.logLimit = Math.max(1, options.logLimit ?? 10_000);
    this.onRecord = options.onRecord;
    const env: NodeJS.ProcessEnv = { ...process.env };
    delete env[TOKEN_VARIABLE];
    if (options.token !== undefined) env[TOKEN_VARIABLE] = options.token;
    Object.assign(env, options.env ?? {});
    const argv = [...(options.prefix ?? []), binary, ...(options.args ?? [this.socketPath])];
    this.child = spawn(argv[0]!, argv.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
    endAtExit(this.child, this.privateDir);
    this.exited = new Promise((resolve) => {
      this.child.once("exit", (code, signal) => {
        running.delete(this.child);
        if (this.privateDir !== null) removePrivateDir(this.privateDir);
        this.exitStatus = { code, signal };
        this.wake();
        resolve({ code, signal });
      });
      this.child.once("error", (e) => {
        // The program could not be started (no 'exit' follows).
        running.delete(this.child);
        if (this.privateDir !== null) removePrivateDir(this.privateDir);
        this.spawnError = e;
        this.exitStatus = { code: null, signal: null };
        this.outputDone = true;
        this.wake();
        resolve(this.exitStatus);
      });
    });
    const lines = readline.createInterface({ input: this.child.stdout!, crlfDelay: Infinity });
    lines.on("line", (line) => this.line(line));
    lines.on("close", () => {
      this.outputDone = true;
      this.wake();
    });
    this.child.stderr!.setEncoding("utf8");
    this.child.stderr!.on("data", (text: string) => {
      this.stderrText = (this.stderrText + text).slice(-STDERR_LIMIT);
    });
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** The exit status once the process has ended, else null. */
  get exitCode(): number | null {
    return this.exitStatus?.code ?? null;
  }

  get running(): boolean {
    return this.exitStatus === null;
  }

  // ------------------------------------------------------------------ log

  private line(line: string): void {
    let record: LogRecord;
    try {
      const parsed: unknown = JSON.parse(line);
      record = parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as LogRecord) : { msg: null, raw: line };
    } catch {
      record = { msg: null, raw: line };
    }
    this.lineList.push(line);
    this.recordList.push(record);
    // Trimmed in batches, so that keeping the last lines costs O(1) a line.
    if (this.lineList.length >= 2 * this.logLimit) {
      this.lineList.splice(0, this.lineList.length - this.logLimit);
      this.recordList.splice(0, this.recordList.length - this.logLimit);
    }
    this.onRecord?.(record);
    this.wake();
  }

  private wake(): void {
    for (const w of [...this.waiters]) w();
  }

  /** The log lines kept, oldest first. */
  get lines(): string[] {
    return this.lineList.slice(-this.logLimit);
  }

  /** The log records kept, oldest first. */
  get records(): LogRecord[] {
    return this.recordList.slice(-this.logLimit);
  }

  /** The end of the sidecar's standard error (at most 64 KiB). */
  get stderr(): string {
    return this.stderrText;
  }

  /** The log records with this message and these attribute values. */
  find(msg: string, attrs: Record<string, unknown> = {}): LogRecord[] {
    return this.records.filter((r) => matches(r, msg, attrs));
  }

  /**
   * Waits until `count` records with this message (and attributes) exist
   * and returns the last of them. SidecarExited, with the sidecar's own
   * last words, if it ends first.
   */
  waitLog(msg: string, options: { count?: number; attrs?: Record<string, unknown> } & WaitOptions = {}): Promise<LogRecord> {
    const count = options.count ?? 1;
    const attrs = options.attrs ?? {};
    const done = deferred<LogRecord>(waitOptions(options, 10_000), (ms) =>
      `no log record "${msg}" within ${ms} ms; last lines:\n${this.tail()}`);
    const check = (): void => {
      const hits = this.find(msg, attrs);
      if (hits.length >= count) done.resolve(hits[count - 1]!);
      else if (this.outputDone && this.exitStatus !== null) done.reject(this.exitError(`no log record "${msg}"`));
    };
    this.waiters.add(check);
    check();
    return done.promise.finally(() => this.waiters.delete(check));
  }

  /** Waits for the record "Listening"; `options`: a timeout in ms (default 10 000) or { timeout, signal }. */
  waitListening(options?: number | WaitOptions): Promise<LogRecord> {
    return this.waitLog("Listening", waitOptions(options));
  }

  /**
   * Why the process ended, in its own words: its last ERROR record
   * ("Failed to create listener: ..."), else the end of its standard
   * error (the usage text), else the exit status.
   */
  lastWords(): string {
    if (this.spawnError !== null) return this.spawnError.message;
    const error = this.records.reverse().find((r) => r.level === "ERROR" && typeof r.msg === "string");
    if (error !== undefined) {
      return typeof error["error"] === "string" ? `${error.msg}: ${error["error"]}` : String(error.msg);
    }
    const stderr = this.stderrText.trim().split("\n").pop();
    return stderr ?? "";
  }

  private exitError(what: string): SidecarExited {
    const status = this.exitStatus;
    const how = this.spawnError !== null
      ? "the sidecar could not be started"
      : status?.signal
        ? `the sidecar was ended by ${status.signal}`
        : `the sidecar exited with code ${status?.code}`;
    const words = this.lastWords();
    return new SidecarExited(`${how}${words ? `: ${words}` : ""} (${what})`, status?.code ?? null, status?.signal ?? null);
  }

  private tail(n = 20): string {
    return this.lineList.slice(-n).join("\n");
  }

  // -------------------------------------------------------------- process

  /**
   * How the process ended, as a client's errors say it ("the sidecar
   * exited (signal SIGKILL)", "the sidecar exited with code 1: Failed to
   * create listener: ..."), or null while it runs.
   */
  exitText(): string | null {
    const status = this.exitStatus;
    if (status === null) return null;
    if (this.spawnError !== null) return `the sidecar could not be started: ${this.spawnError.message}`;
    if (status.signal !== null) return `the sidecar exited (signal ${status.signal})`;
    const how = `the sidecar exited with code ${status.code}`;
    const words = status.code !== 0 ? this.lastWords() : "";
    return words ? `${how}: ${words}` : how;
  }

  /**
   * A Client connected (and authenticated) to this sidecar; its errors say
   * how the sidecar ended, if it does.
   */
  openClient(options: Omit<ClientOptions, "token" | "sidecar"> = {}): Promise<Client> {
    return Client.open(this.socketPath, { ...options, token: this.token, sidecar: this });
  }

  signal(signal: NodeJS.Signals = "SIGTERM"): void {
    if (this.running) this.child.kill(signal);
  }

  /**
   * The exit code once the process has ended (null when a signal ended
   * it); `options`: a timeout in ms (default 10 000) or { timeout, signal }.
   */
  async waitExit(options?: number | WaitOptions): Promise<number | null> {
    const done = deferred<number | null>(waitOptions(options, 10_000), (ms) => `the sidecar still runs after ${ms} ms`);
    void this.exited.then((status) => done.resolve(status.code));
    return done.promise;
  }

  /**
   * SIGTERM, then the exit code. The sidecar ends once its running client
   * session is over: close your clients first. If it still runs after
   * `timeout` ms (default 10 000) it is killed and TimeoutError says so.
   */
  async terminate(options?: number | WaitOptions): Promise<number | null> {
    const wait = waitOptions(options, 10_000);
    this.signal("SIGTERM");
    try {
      return await this.waitExit(wait);
    } catch (e) {
      await this.stop();
      if (!(e instanceof TimeoutError)) throw e;
      throw new TimeoutError(
        `the sidecar was killed after ${wait.timeout} ms: it still ran after SIGTERM, which waits for its ` +
          "running session to end (close your clients first)",
      );
    }
  }

  /** Kills the process if it still runs. */
  async stop(): Promise<void> {
    this.signal("SIGKILL");
    await this.exited;
  }

  /** `await using sidecar = await startSidecar()`: terminates it (close its clients first, or let them be disposed first). */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.terminate();
  }
}

/**
 * Starts a sidecar and waits until it listens; SidecarExited with its own
 * message if it cannot (a missing binary too). `options.timeout` (default
 * 10 000 ms) and `options.signal` bound the wait.
 */
export async function startSidecar(options: SidecarOptions & WaitOptions = {}): Promise<SidecarProcess> {
  options.signal?.throwIfAborted();
  const sidecar = new SidecarProcess(findBinary(options.binary), options);
  try {
    await sidecar.waitListening({ timeout: options.timeout, signal: options.signal });
  } catch (e) {
    await sidecar.stop();
    throw e;
  }
  return sidecar;
}
