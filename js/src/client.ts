// A client of the sidecar's control socket.
//
//   const client = await Client.open("/run/user/1000/lunvo-sidecar.sock", { token: "secret" });
//   console.log(await client.ping(), "ms");
//   const state = await client.wtStart({ port: 0, host: "127.0.0.1" });
//   for await (const event of client.events()) { ... }
//
// The socket is read as bytes arrive and every frame becomes a typed event
// (events.ts). Replies are matched to the call that waits for them (PONG to
// ping, WT_STATE to wtStart, AUTH_RESULT to open). Every other event goes
// to the first taker of: the callback registered for its connection
// (onConnection), the callback registered for its frame type (onEvent), and
// the queue behind events().
//
// Reading never waits for the host's code: FLOW, STATUS and replies must
// get through while a send() waits for FLOW to resume (the sidecar writes
// them behind the DATA frames it has for the host). So the queue is not
// bounded; a host that stops taking events lets them pile up (queuedEvents
// tells how many), and one that wants no queue passes queueEvents: false.

import * as net from "node:net";
import { performance } from "node:perf_hooks";

import {
  AuthFailed,
  ConnectionFailed,
  FrameError,
  LunvoError,
  MessageSizeError,
  ProtocolError,
  SidecarClosed,
  SidecarUnreachable,
  TimeoutError,
  WebTransportFailed,
} from "./errors.js";
import { type Event, type EventFrame, type StatusEvent, connectionOf, decodeEvent } from "./events.js";
import {
  type Frame,
  FrameDecoder,
  FrameType,
  checkConnectionId,
  encodeData,
  encodeFrame,
  payloadLimit,
  toBytes,
} from "./frames.js";
import type { Packable } from "./msgpack.js";
import { checkMessage, rtcMessageLimit } from "./sizes.js";
import { checkSocketFile } from "./sockets.js";
import {
  type Decoded,
  type IceCandidateInit,
  type IceServer,
  type RecordFrame,
  type Records,
  type SessionDescriptionInit,
  type WtState,
  decodeRecord,
  encodeRecord,
  signalFor,
} from "./records.js";

export interface ClientOptions {
  /** The shared token; without one no AUTH is sent. */
  token?: string | undefined;
  /** Milliseconds for connecting and authenticating (default 10 000). */
  timeout?: number;
  /** False: events no callback takes are dropped instead of queued for events(). */
  queueEvents?: boolean;
  /** Sees every frame the sidecar sends, before anything else does (tools). */
  onFrame?: (frame: Frame) => void;
}

export type Callback<E extends Event = Event> = (event: E) => unknown;

interface Outgoing {
  connectionId: string | null; // DATA: its connection
  frame: Uint8Array;
  resolve: () => void;
  reject: (e: Error) => void;
}

interface Pending<T> {
  resolve: (value: T) => void;
  reject: (error: Error) => void;
  settled: boolean;
}

function pending<T>(timeoutMs: number | undefined, what: string): { promise: Promise<T>; entry: Pending<T> } {
  let entry!: Pending<T>;
  const promise = new Promise<T>((resolve, reject) => {
    let timer: NodeJS.Timeout | undefined;
    const settle = (): boolean => {
      if (entry.settled) return false;
      entry.settled = true;
      if (timer !== undefined) clearTimeout(timer);
      return true;
    };
    entry = {
      settled: false,
      resolve: (v) => settle() && resolve(v),
      reject: (e) => settle() && reject(e),
    };
    if (timeoutMs !== undefined) {
      timer = setTimeout(() => entry.reject(new TimeoutError(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
    }
  });
  return { promise, entry };
}

const END = Symbol("end");

/** One connection to the sidecar. Make it with Client.open. */
export class Client {
  private readonly decoder = new FrameDecoder();
  private readonly queue: (Event | typeof END)[] = [];
  private queueWaiters: (() => void)[] = [];
  private readonly byConnection = new Map<string, Callback>();
  private readonly byFrame = new Map<EventFrame, Callback>();
  private readonly pings: Pending<number>[] = [];
  private wtState: Pending<Decoded<WtState>> | null = null;
  private wtLock: Promise<unknown> = Promise.resolve();
  private readonly statusWaiters: { id: string; wanted: string[]; entry: Pending<StatusEvent> }[] = [];
  // FLOW: the connections paused now.
  private readonly pausedIds = new Set<string>();
  // The largest message of each WebRTC connection whose remote description
  // has gone out (sizes.ts).
  private readonly rtcLimits = new Map<string, number>();
  // Frames waiting for the socket to drain, in the order they were given.
  private pending: Outgoing[] = [];
  // DATA waiting for FLOW to resume its connection, in order.
  private readonly held = new Map<string, Outgoing[]>();
  // close() waiting for `pending` to empty.
  private idleWaiters: (() => void)[] = [];
  private firstFrame: Pending<Frame> | null = null;
  private refused: AuthFailed | null = null;
  private reason: LunvoError | null = null;
  private closing = false;
  private readonly closedPromise: Promise<void>;
  private resolveClosed!: () => void;

  private constructor(
    private readonly socket: net.Socket,
    private readonly queueEvents: boolean,
    private readonly onFrame: ((frame: Frame) => void) | undefined,
  ) {
    this.closedPromise = new Promise((resolve) => (this.resolveClosed = resolve));
    socket.on("data", (chunk: Buffer) => this.received(chunk));
    socket.on("drain", () => this.flush());
    socket.on("error", (e) => this.end(new SidecarClosed(e.message)));
    socket.on("close", () =>
      this.end(new SidecarClosed(this.closing ? "the client closed the connection" : "the sidecar closed the connection")),
    );
  }

  // ------------------------------------------------------------ lifecycle

  /**
   * Connects and, with a token, authenticates (AuthFailed carries the
   * sidecar's reason). Without a token nothing is sent: a sidecar that runs
   * without a token answers no AUTH. A socket path where nothing listens
   * gives SidecarUnreachable, which names the path.
   */
  static async open(socketPath: string, options: ClientOptions = {}): Promise<Client> {
    const timeout = options.timeout ?? 10_000;
    // Node cannot ask who serves a socket (SO_PEERCRED): the socket file
    // and its folder must be this user's (sockets.ts).
    checkSocketFile(socketPath);
    const socket = await connectUnix(socketPath, timeout);
    const client = new Client(socket, options.queueEvents ?? true, options.onFrame);
    if (options.token !== undefined) {
      try {
        await client.authenticate(options.token, timeout);
      } catch (e) {
        socket.destroy();
        throw e;
      }
    }
    return client;
  }

  private async authenticate(token: string, timeoutMs: number): Promise<void> {
    const { promise, entry } = pending<Frame>(timeoutMs, "AUTH_RESULT");
    this.firstFrame = entry;
    await this.sendRecord("AUTH", { token });
    const frame = await promise;
    if (frame.type !== FrameType.AUTH_RESULT) {
      throw new ProtocolError(`expected AUTH_RESULT, got frame type ${frame.type}`);
    }
    let result;
    try {
      result = decodeRecord("AUTH_RESULT", frame.payload);
    } catch (e) {
      throw new ProtocolError(`AUTH_RESULT: ${(e as Error).message}`);
    }
    if (!result.success) throw new AuthFailed(result.error);
  }

  /**
   * Ends the session: the sidecar closes every peer connection and
   * WebTransport session of it. Frames given before that wait for the
   * socket go out first; messages that FLOW holds back are refused with
   * SidecarClosed.
   */
  async close(): Promise<void> {
    if (this.reason === null && !this.closing) {
      this.closing = true;
      this.socket.resume(); // a paused reader must see the end
      for (const item of [...this.held.values()].flat()) {
        item.reject(new SidecarClosed("the client closed the connection"));
      }
      this.held.clear();
      while (this.pending.length > 0 && this.reason === null) {
        await new Promise<void>((resolve) => this.idleWaiters.push(resolve));
      }
      this.socket.end(() => this.socket.destroy());
    }
    await this.closedPromise;
  }

  /** Resolves when the connection has ended, whichever side ended it. */
  waitClosed(): Promise<void> {
    return this.closedPromise;
  }

  get closed(): boolean {
    return this.reason !== null;
  }

  /** Why the connection ended (null while it is open). */
  get closeReason(): LunvoError | null {
    return this.reason;
  }

  // ------------------------------------------------------------- commands

  /** Round-trip time of one PING, in milliseconds. */
  async ping(timeoutMs = 10_000): Promise<number> {
    const { promise, entry } = pending<number>(timeoutMs, "PONG");
    this.pings.push(entry);
    const start = performance.now();
    await this.write(null, encodeFrame(FrameType.PING));
    return (await promise) - start;
  }

  /**
   * Replaces the ICE servers of later CONNECTs; an empty list means no ICE
   * server at all (host candidates only).
   */
  config(iceServers: IceServer[] = []): Promise<void> {
    return this.sendRecord("CONFIG", { iceServers });
  }

  /**
   * Creates a peer connection. Success has no reply (an initiator's offer
   * follows as a SIGNAL_IN event); failure comes as STATUS "failed", which
   * waitConnected throws.
   */
  connect(connectionId: string, options: { initiator?: boolean; iceServers?: IceServer[] } = {}): Promise<void> {
    this.checkId(connectionId);
    this.resume(connectionId);
    this.rtcLimits.delete(connectionId); // a new connection under this identifier
    return this.sendRecord("CONNECT", {
      connectionId,
      initiator: options.initiator ?? false,
      iceServers: options.iceServers ?? [],
    });
  }

  /**
   * Passes the remote end's offer, answer or candidate on (SIGNAL_OUT). A
   * description ({type, sdp}) or candidate ({candidate, sdpMid,
   * sdpMLineIndex}) brings its own type; a plain signal type needs `data`.
   * A candidate's sdpMLineIndex is always sent as a 64-bit float, the one
   * form the sidecar reads.
   */
  signal(connectionId: string, signal: SessionDescriptionInit | IceCandidateInit): Promise<void>;
  signal(connectionId: string, signalType: string, data: Packable): Promise<void>;
  signal(connectionId: string, signal: SessionDescriptionInit | IceCandidateInit | string, data?: Packable): Promise<void> {
    const { signalType, data: body } = typeof signal === "string" ? { signalType: signal, data: data ?? null } : signalFor(signal);
    const sent = this.sendRecord("SIGNAL_OUT", { connectionId, signalType, data: body });
    const sdp = body !== null && typeof body === "object" ? (body as { sdp?: unknown }).sdp : undefined;
    if ((signalType === "offer" || signalType === "answer") && typeof sdp === "string") {
      // The remote end's description: what it can take (sizes.ts).
      this.rtcLimits.set(connectionId, rtcMessageLimit(sdp));
    }
    return sent;
  }

  /**
   * Sends one message (DATA), first waiting while FLOW has paused the
   * connection; one connection's messages go in the order of the calls,
   * whether or not each call was awaited. Text is sent as UTF-8.
   * MessageSizeError for a message the sidecar would refuse. The promise
   * resolves once the frame is handed to the socket; SidecarClosed when the
   * control connection has ended first.
   */
  send(connectionId: string, data: Uint8Array | ArrayBuffer | string): Promise<void> {
    try {
      this.checkId(connectionId);
      const bytes = toBytes(data);
      checkMessage(connectionId, bytes.length, this.rtcLimits.get(connectionId));
      return this.write(connectionId, encodeData(connectionId, bytes));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /** Closes a peer connection or WebTransport session. */
  disconnect(connectionId: string): Promise<void> {
    this.resume(connectionId);
    this.rtcLimits.delete(connectionId);
    return this.sendRecord("DISCONNECT", { connectionId });
  }

  /**
   * Starts (or repeats, or replaces) the WebTransport listener and returns
   * its state: port and certificate hashes. WebTransportFailed carries the
   * sidecar's error text.
   */
  wtStart(options: { port?: number; keyPath?: string; host?: string } = {}, timeoutMs = 30_000): Promise<Decoded<WtState>> {
    const run = async (): Promise<Decoded<WtState>> => {
      const { promise, entry } = pending<Decoded<WtState>>(timeoutMs, "WT_STATE");
      this.wtState = entry;
      try {
        await this.sendRecord("WT_START", {
          port: options.port ?? 0,
          keyPath: options.keyPath ?? "",
          host: options.host ?? "",
        });
        const state = await promise;
        if (!state.listening) throw new WebTransportFailed(state.error);
        return state;
      } finally {
        this.wtState = null;
      }
    };
    const result = this.wtLock.then(run, run);
    this.wtLock = result.catch(() => undefined);
    return result;
  }

  /** Admits a WebTransport session announced by WT_SESSION. */
  wtAdmit(connectionId: string): Promise<void> {
    return this.sendRecord("WT_ADMIT", { connectionId });
  }

  /** Sends any frame as it is (tools and tests). */
  sendFrame(type: number, payload: Uint8Array = new Uint8Array(0)): Promise<void> {
    return this.write(null, encodeFrame(type, payload));
  }

  /** Sends bytes without framing them (tests of broken streams). */
  sendRaw(bytes: Uint8Array): Promise<void> {
    return this.write(null, bytes);
  }

  // ---------------------------------------------------------- waiting

  /**
   * Waits for the next STATUS of the connection whose status is one of
   * `statuses` (any status when none is given). The STATUS still goes on to
   * callbacks and events().
   */
  waitStatus(connectionId: string, statuses: string[] = [], timeoutMs?: number): Promise<StatusEvent> {
    if (this.reason !== null) return Promise.reject(this.reason);
    const { promise, entry } = pending<StatusEvent>(timeoutMs, `STATUS for ${connectionId}`);
    const waiter = { id: connectionId, wanted: statuses, entry };
    this.statusWaiters.push(waiter);
    return promise.finally(() => {
      const i = this.statusWaiters.indexOf(waiter);
      if (i >= 0) this.statusWaiters.splice(i, 1);
    });
  }

  /**
   * Waits for STATUS "connected" (the data channel opened); ConnectionFailed
   * for a "failed" or "closed" first.
   */
  async waitConnected(connectionId: string, timeoutMs?: number): Promise<void> {
    const status = await this.waitStatus(connectionId, ["connected", "failed", "closed"], timeoutMs);
    if (status.status !== "connected") {
      throw new ConnectionFailed(connectionId, status.status, status.error);
    }
  }

  /** Events waiting in the queue behind events(). */
  get queuedEvents(): number {
    return this.queue.filter((e) => e !== END).length;
  }

  /**
   * Takes no more frames from the socket until resumeReading (tools and
   * tests that play a busy host): the sidecar's frames back up in the
   * socket, replies and FLOW included.
   */
  pauseReading(): void {
    this.socket.pause();
  }

  resumeReading(): void {
    this.socket.resume();
  }

  /** Whether FLOW has paused the connection. */
  paused(connectionId: string): boolean {
    return this.pausedIds.has(connectionId);
  }

  /** Messages waiting for FLOW to resume their connection. */
  waitingMessages(connectionId: string): number {
    return (this.held.get(connectionId)?.length ?? 0) +
      this.pending.filter((o) => o.connectionId === connectionId).length;
  }

  // ------------------------------------------------------------ events

  /**
   * Every later event about this connection goes to `callback` (null
   * removes it). A callback runs as the frame is read and must not block;
   * one that throws, or whose promise rejects, is reported as Node reports
   * any uncaught error, and reading goes on.
   */
  onConnection(connectionId: string, callback: Callback | null): void {
    if (callback === null) this.byConnection.delete(connectionId);
    else this.byConnection.set(connectionId, callback);
  }

  /** Every later event of this frame type that no connection callback took goes to `callback`. */
  onEvent<F extends EventFrame>(frame: F, callback: Callback<Extract<Event, { frame: F }>> | null): void {
    if (callback === null) this.byFrame.delete(frame);
    else this.byFrame.set(frame, callback as Callback);
  }

  /**
   * The events no callback took, in arrival order, until the sidecar ends
   * the connection. A protocol fault, or the sidecar's refusal to serve a
   * client without a token, is thrown at the end.
   */
  async *events(): AsyncGenerator<Event, void, undefined> {
    for (;;) {
      while (this.queue.length === 0) {
        await new Promise<void>((resolve) => this.queueWaiters.push(resolve));
      }
      const item = this.queue[0]!;
      if (item === END) {
        // Left in place for any other iterator.
        if (this.reason instanceof ProtocolError || this.reason instanceof AuthFailed) throw this.reason;
        return;
      }
      this.queue.shift();
      yield item;
    }
  }

  // ------------------------------------------------------------ internals

  private resume(connectionId: string): void {
    this.pausedIds.delete(connectionId);
    const held = this.held.get(connectionId);
    if (held === undefined) return;
    this.held.delete(connectionId);
    // Before any of its frames given since, which wait behind a full socket.
    const at = this.pending.findIndex((o) => o.connectionId === connectionId);
    this.pending.splice(at < 0 ? this.pending.length : at, 0, ...held);
    this.flush();
  }

  private checkId(connectionId: string): void {
    try {
      checkConnectionId(connectionId);
    } catch (e) {
      if (e instanceof FrameError) throw new MessageSizeError(e.message);
      throw e;
    }
  }

  private sendRecord<F extends RecordFrame>(frame: F, record: Records[F]): Promise<void> {
    const payload = encodeRecord(frame, record);
    const type = FrameType[frame];
    if (payload.length > payloadLimit(type)) {
      return Promise.reject(
        new MessageSizeError(
          `${frame} payload of ${payload.length} bytes exceeds the limit of ${payloadLimit(type)} bytes`,
        ),
      );
    }
    return this.write(null, encodeFrame(type, payload));
  }

  // Every frame goes out through here, in the order of the calls. The
  // socket is given a frame only while it has drained (so this process
  // holds at most one socket buffer and one frame beyond what waits here),
  // and DATA of a connection that FLOW paused waits in `held` until it
  // resumes. The promise resolves when the socket has the frame.
  private write(connectionId: string | null, frame: Uint8Array): Promise<void> {
    if (this.reason !== null) return Promise.reject(new SidecarClosed(this.reason.message));
    if (this.closing) return Promise.reject(new SidecarClosed("the client closed the connection"));
    if (this.pending.length === 0 && !this.socket.writableNeedDrain &&
        (connectionId === null || !this.pausedIds.has(connectionId))) {
      this.socket.write(frame);
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      this.pending.push({ connectionId, frame, resolve, reject });
      this.flush();
    });
  }

  private flush(): void {
    while (this.pending.length > 0 && !this.socket.writableNeedDrain && this.reason === null) {
      const item = this.pending.shift()!;
      if (item.connectionId !== null && this.pausedIds.has(item.connectionId)) {
        const held = this.held.get(item.connectionId);
        if (held === undefined) this.held.set(item.connectionId, [item]);
        else held.push(item);
        continue;
      }
      this.socket.write(item.frame);
      item.resolve();
    }
    if (this.pending.length === 0 || this.reason !== null) {
      for (const w of this.idleWaiters.splice(0)) w();
    }
  }

  private received(chunk: Buffer): void {
    let frames: Frame[];
    try {
      frames = this.decoder.feed(chunk);
    } catch (e) {
      this.end(new ProtocolError((e as Error).message));
      this.socket.destroy();
      return;
    }
    const arrived = performance.now();
    for (const frame of frames) {
      if (this.reason !== null) return;
      if (this.firstFrame !== null) {
        this.firstFrame.resolve(frame);
        this.firstFrame = null;
        continue;
      }
      this.onFrame?.(frame);
      this.dispatch(frame, arrived);
    }
  }

  private dispatch(frame: Frame, arrived: number): void {
    if (frame.type === FrameType.PONG && this.pings.length > 0) {
      // A ping that timed out still owns its PONG.
      this.pings.shift()!.resolve(arrived);
      return;
    }
    let event: Event;
    try {
      event = decodeEvent(frame);
    } catch (e) {
      if (!(e instanceof ProtocolError)) throw e;
      // One frame that does not decode spoils nothing after it (the framing
      // holds): it is reported, and reading goes on. A reply that does not
      // decode fails the call that waits for it.
      event = { frame: "BAD_RECORD", type: frame.type, payload: frame.payload, error: e.message };
      if (frame.type === FrameType.WT_STATE && this.wtState !== null && !this.wtState.settled) {
        this.wtState.reject(e);
      }
    }
    switch (event.frame) {
      case "WT_STATE":
        if (this.wtState !== null && !this.wtState.settled) {
          this.wtState.resolve(event);
          return;
        }
        break;
      case "FLOW":
        if (event.paused) this.pausedIds.add(event.connectionId);
        else this.resume(event.connectionId);
        break;
      case "STATUS":
        this.status(event);
        break;
      case "AUTH_RESULT":
        // Unasked for: this client sent no token, and the sidecar, which
        // wants one, closes the connection after this.
        if (!event.success) this.refused = new AuthFailed(event.error);
        break;
    }
    if (!this.callback(event) && this.queueEvents) this.push(event);
  }

  private status(status: StatusEvent): void {
    if (status.status === "closed") this.rtcLimits.delete(status.connectionId);
    // An ended connection is paused no more; what waited goes out (and
    // the sidecar drops it, as it drops any DATA for an ended connection).
    if (status.status === "failed" || status.status === "closed") this.resume(status.connectionId);
    for (const w of [...this.statusWaiters]) {
      if (w.id === status.connectionId && (w.wanted.length === 0 || w.wanted.includes(status.status))) {
        w.entry.resolve(status);
      }
    }
  }

  private callback(event: Event): boolean {
    const id = connectionOf(event);
    const callback = (id !== undefined ? this.byConnection.get(id) : undefined) ?? this.byFrame.get(event.frame);
    if (callback === undefined) return false;
    try {
      const result = callback(event);
      if (result instanceof Promise) {
        result.catch((e: unknown) => queueMicrotask(() => {
          throw e;
        }));
      }
    } catch (e) {
      queueMicrotask(() => {
        throw e;
      });
    }
    return true;
  }

  private push(item: Event | typeof END): void {
    this.queue.push(item);
    for (const w of this.queueWaiters.splice(0)) w();
  }

  private end(why: LunvoError): void {
    if (this.reason !== null) return;
    this.reason = this.refused ?? why;
    const reason = this.reason;
    this.firstFrame?.reject(reason);
    this.firstFrame = null;
    for (const p of this.pings.splice(0)) p.reject(reason);
    for (const w of this.statusWaiters) w.entry.reject(reason);
    this.wtState?.reject(reason);
    for (const item of [...this.pending, ...[...this.held.values()].flat()]) {
      item.reject(new SidecarClosed(reason.message));
    }
    this.pending = [];
    this.held.clear();
    this.pausedIds.clear();
    for (const w of this.idleWaiters.splice(0)) w();
    this.push(END);
    this.socket.destroy();
    this.resolveClosed();
  }
}

function connectUnix(socketPath: string, timeoutMs: number): Promise<net.Socket> {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection({ path: socketPath });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new TimeoutError(`no connection to ${socketPath} within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.once("connect", () => {
      clearTimeout(timer);
      socket.removeAllListeners("error");
      resolve(socket);
    });
    socket.once("error", (e: NodeJS.ErrnoException) => {
      clearTimeout(timer);
      reject(unreachable(socketPath, e));
    });
  });
}

function unreachable(socketPath: string, e: NodeJS.ErrnoException): LunvoError {
  const code = e.code ?? "";
  switch (code) {
    case "ENOENT":
      return new SidecarUnreachable(`no sidecar socket at ${socketPath} (is the sidecar running?)`, socketPath, code);
    case "ECONNREFUSED":
      return new SidecarUnreachable(
        `nothing accepts connections on ${socketPath} (the sidecar that made it has ended)`,
        socketPath,
        code,
      );
    case "EACCES":
      return new SidecarUnreachable(`no permission to connect to ${socketPath}`, socketPath, code);
    case "ENOTSOCK":
      return new SidecarUnreachable(`${socketPath} is not a socket`, socketPath, code);
    default:
      return new SidecarUnreachable(`cannot connect to ${socketPath}: ${e.message}`, socketPath, code);
  }
}
