// A client of the sidecar's control socket.
//
//   const client = await Client.open("/run/user/1000/app/lunvo-sidecar.sock", { token: "secret" });
//   console.log(await client.ping(), "ms");
//   const state = await client.wtStart({ port: 0, host: "127.0.0.1" });
//   for await (const event of client.events()) { ... }
//
// The socket is read as bytes arrive and every frame becomes a typed event
// (events.ts). Replies are matched to the call that waits for them (PONG to
// ping, WT_STATE to wtStart, AUTH_RESULT and PONG to open). Every other
// event goes to the first taker of: the object of its connection (peer,
// wtSession), the callback registered for its connection (onConnection),
// the callback registered for its frame type (onEvent), and the queue
// behind events().
//
// Reading never waits for the host's code: FLOW, STATUS and replies must
// get through while a send() waits for FLOW to resume (the sidecar writes
// them behind the DATA frames it has for the host). So the queue is not
// bounded; a host that stops taking events lets them pile up (queuedEvents
// tells how many), and one that wants no queue passes queueEvents: false.
//
// Every call that waits takes { timeout, signal } (wait.ts), and a call that
// fails, or that is made on a closed client, leaves no timer, promise or
// listener behind.

import * as net from "node:net";
import { performance } from "node:perf_hooks";

import { report } from "./callbacks.js";
import { CLIENT_ENDED, DELIVER, type Connection, Peer, type PeerOptions, WebTransportSession } from "./connection.js";
import {
  AuthFailed,
  ConnectionFailed,
  FrameError,
  LunvoError,
  MessageSizeError,
  ProtocolError,
  SidecarClosed,
  SidecarUnreachable,
  WebTransportFailed,
} from "./errors.js";
import { type Event, type EventFrame, type StatusEvent, type WtSessionEvent, connectionOf, decodeEvent } from "./events.js";
import {
  type Frame,
  FrameDecoder,
  FrameType,
  checkConnectionId,
  encodeData,
  encodeFrame,
  frameTypeName,
  payloadLimit,
  toBytes,
} from "./frames.js";
import type { Packable } from "./msgpack.js";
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
import { checkMessage, rtcMessageLimit } from "./sizes.js";
import { checkSocketFile } from "./sockets.js";
import { type Deferred, type WaitOptions, deferred, waitOptions } from "./wait.js";

/**
 * The sidecar process a client talks to, when the host started it
 * (SidecarProcess): the client's errors then say how it ended.
 */
export interface SidecarLink {
  /** Settles when the process has ended. */
  readonly exited: Promise<unknown>;
  /** How it ended ("the sidecar exited (signal SIGKILL)"), or null while it runs. */
  exitText(): string | null;
}

export interface ClientOptions extends WaitOptions {
  /** The shared token; without one no AUTH is sent. */
  token?: string | undefined;
  /** Milliseconds for connecting, authenticating and the first PONG (default 10 000). */
  timeout?: number | undefined;
  /** False: events no callback takes are dropped instead of queued for events(). */
  queueEvents?: boolean;
  /** Sees every frame the sidecar sends, before anything else does (tools). */
  onFrame?: (frame: Frame) => void;
  /** The process serving the socket (SidecarProcess.openClient passes itself). */
  sidecar?: SidecarLink | undefined;
}

export type Callback<E extends Event = Event> = (event: E) => unknown;

interface Outgoing {
  connectionId: string | null; // DATA: its connection
  frame: Uint8Array;
  done: Deferred<void>;
}

const END = Symbol("end");

// How long an unexpected end waits for the sidecar's exit to be seen, so
// that the error can say how it ended.
const EXIT_GRACE_MS = 1000;

/** One connection to the sidecar. Make it with Client.open or SidecarProcess.openClient. */
export class Client {
  private readonly decoder = new FrameDecoder();
  private readonly queue: (Event | typeof END)[] = [];
  private queueWaiters: (() => void)[] = [];
  private readonly byConnection = new Map<string, Callback>();
  private readonly byFrame = new Map<EventFrame, Callback>();
  private readonly sinks = new Map<string, Connection>();
  private readonly pings: Deferred<number>[] = [];
  private wtState: Deferred<Decoded<WtState>> | null = null;
  private wtLock: Promise<unknown> = Promise.resolve();
  private readonly statusWaiters: { id: string; wanted: string[]; done: Deferred<StatusEvent> }[] = [];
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
  // open(): AUTH_RESULT (with a token) and PONG prove the session.
  private handshake: Deferred<void> | null = null;
  private refused: AuthFailed | null = null;
  private reason: LunvoError | null = null;
  private ending = false;
  private closing = false;
  private readonly closedPromise: Promise<void>;
  private resolveClosed!: () => void;

  private constructor(
    private readonly socket: net.Socket,
    private readonly queueEvents: boolean,
    private readonly onFrame: ((frame: Frame) => void) | undefined,
    private readonly sidecar: SidecarLink | undefined,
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
   * Connects, checks that the socket is this user's (sockets.ts), and
   * proves the session: AUTH with the token, if one is given, then PING;
   * the session serves once the PONG has come. AuthFailed carries the
   * sidecar's reason ("first frame must be AUTH" when the sidecar wants a
   * token and none was given). SidecarUnreachable names a path where
   * nothing listens, ForeignSocket says whose a socket of another user is,
   * and TimeoutError says what to do when nothing answers.
   */
  static async open(socketPath: string, options: ClientOptions = {}): Promise<Client> {
    const wait = waitOptions({ timeout: options.timeout, signal: options.signal }, 10_000);
    wait.signal?.throwIfAborted();
    const start = performance.now();
    // Node cannot ask who serves a socket (SO_PEERCRED): the socket file
    // and its folder must be this user's (sockets.ts).
    checkSocketFile(socketPath);
    const socket = await connectUnix(socketPath, wait);
    const client = new Client(socket, options.queueEvents ?? true, options.onFrame, options.sidecar);
    try {
      const left = Math.max(0, wait.timeout! - (performance.now() - start));
      await client.prove(options.token, { ...wait, timeout: left }, socketPath, wait.timeout!);
    } catch (e) {
      socket.destroy();
      throw e;
    }
    return client;
  }

  private async prove(token: string | undefined, wait: WaitOptions, socketPath: string, total: number): Promise<void> {
    this.handshake = deferred<void>(wait, () =>
      `no answer from the sidecar on ${socketPath} within ${total} ms: it serves one client at a time, so ` +
      "another client may hold its session (close that client first)");
    const proof = this.handshake.promise;
    // AUTH and PING go together: a sidecar with a token answers AUTH_RESULT,
    // then PONG (or refuses a PING that comes first); one without a token
    // ignores the AUTH and answers the PING.
    const frames = [encodeFrame(FrameType.PING)];
    if (token !== undefined) frames.unshift(encodeFrame(FrameType.AUTH, encodeRecord("AUTH", { token })));
    this.socket.write(Buffer.concat(frames));
    await proof;
  }

  /**
   * Ends the session: the sidecar closes every peer connection and
   * WebTransport session of it. Frames given before that wait for the
   * socket go out first, for at most `timeout` ms (default 10 000; then
   * the socket is cut); messages that FLOW holds back are refused with
   * SidecarClosed.
   */
  async close(options: WaitOptions = {}): Promise<void> {
    if (this.reason === null && !this.ending && !this.closing) {
      this.closing = true;
      const limit = deferred<void>(waitOptions(options, 10_000));
      limit.promise.catch(() => this.socket.destroy());
      this.socket.resume(); // a paused reader must see the end
      for (const item of [...this.held.values()].flat()) {
        item.done.reject(new SidecarClosed("the client closed the connection"));
      }
      this.held.clear();
      while (this.pending.length > 0 && this.reason === null && !limit.settled) {
        await Promise.race([new Promise<void>((resolve) => this.idleWaiters.push(resolve)), limit.promise.catch(() => {})]);
      }
      this.socket.end(() => this.socket.destroy());
      void this.closedPromise.then(() => limit.resolve());
    }
    await this.closedPromise;
  }

  /** `await using client = await sidecar.openClient()`: closes it. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  /** Resolves when the connection has ended, whichever side ended it (closeReason says why). */
  waitClosed(): Promise<void> {
    return this.closedPromise;
  }

  get closed(): boolean {
    return this.reason !== null;
  }

  /**
   * Why the connection ended (null while it is open): SidecarClosed "the
   * client closed the connection" after close(); otherwise what ended it,
   * "the sidecar exited (signal SIGKILL)" for a client of a SidecarProcess
   * whose sidecar died, ProtocolError for bytes that break the framing.
   */
  get closeReason(): LunvoError | null {
    return this.reason;
  }

  // ------------------------------------------------------------- commands

  /** Round-trip time of one PING, in milliseconds; `options`: a timeout (default 10 000 ms) or { timeout, signal }. */
  async ping(options?: number | WaitOptions): Promise<number> {
    const closed = this.refusal();
    if (closed !== null) throw closed;
    const done = deferred<number>(waitOptions(options, 10_000), (ms) => `no PONG within ${ms} ms`);
    // A ping that timed out still owns its PONG, so that the next PONG goes
    // to the next PING; only one that never went out gives its place up.
    this.pings.push(done);
    const start = performance.now();
    this.write(null, encodeFrame(FrameType.PING)).catch((e: Error) => {
      const i = this.pings.indexOf(done);
      if (i >= 0) this.pings.splice(i, 1);
      done.reject(e);
    });
    return (await done.promise) - start;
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
   * waitConnected throws. `peer()` makes the same connection as an object.
   */
  connect(connectionId: string, options: { initiator?: boolean; iceServers?: IceServer[] } = {}): Promise<void> {
    try {
      this.checkId(connectionId);
    } catch (e) {
      return Promise.reject(e);
    }
    this.resume(connectionId);
    this.rtcLimits.delete(connectionId); // a new connection under this identifier
    return this.sendRecord("CONNECT", {
      connectionId,
      initiator: options.initiator ?? false,
      iceServers: options.iceServers ?? [],
    });
  }

  /**
   * A peer connection as an object of its own (CONNECT is sent): its
   * signalling in any order, its messages, its state, its events. Use a
   * fresh identifier for each.
   */
  async peer(connectionId: string, options: PeerOptions = {}): Promise<Peer> {
    const existing = this.sinks.get(connectionId);
    if (existing !== undefined && !existing.ended) {
      throw new LunvoError(`connection ${connectionId} has an object already: close it first`);
    }
    const peer = new Peer(this, connectionId, options, () => this.detach(connectionId, peer));
    this.attach(connectionId, peer);
    try {
      await this.connect(connectionId, options);
    } catch (e) {
      this.detach(connectionId, peer);
      throw e;
    }
    return peer;
  }

  /**
   * A WebTransport session as an object of its own, from its WT_SESSION
   * event (or its identifier): its messages, admission, state and events,
   * those that already wait in the queue of events() included.
   */
  wtSession(session: string | WtSessionEvent): WebTransportSession {
    const id = typeof session === "string" ? session : session.connectionId;
    if (!id.startsWith("wt:")) throw new LunvoError(`${id} is no WebTransport session (those are "wt:" + tag)`);
    const existing = this.sinks.get(id);
    if (existing instanceof WebTransportSession && !existing.ended) return existing;
    const object = new WebTransportSession(this, id, typeof session === "string" ? null : session, () => this.detach(id, object));
    this.attach(id, object);
    return object;
  }

  /**
   * Passes the remote end's offer, answer or candidate on (SIGNAL_OUT). A
   * description ({type, sdp}) or candidate ({candidate, sdpMid,
   * sdpMLineIndex}) brings its own type; a plain signal type needs `data`.
   * A candidate's sdpMLineIndex is always sent as a 64-bit float, the one
   * form the sidecar reads. A description's a=max-message-size sets the
   * connection's message limit (sizes.ts).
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
   * MessageSizeError, with nothing sent, for a message that would be lost
   * for its size (sizes.ts). The promise resolves once the frame is handed
   * to the socket; SidecarClosed when the control connection has ended
   * first. A message still held back when `options.timeout` passes or its
   * signal aborts is taken back (TimeoutError, or the signal's reason).
   */
  send(connectionId: string, data: Uint8Array | ArrayBuffer | string, options: WaitOptions = {}): Promise<void> {
    try {
      this.checkId(connectionId);
      const bytes = toBytes(data);
      checkMessage(connectionId, bytes.length, this.rtcLimits.get(connectionId));
      return this.write(connectionId, encodeData(connectionId, bytes), options);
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
   * sidecar's error text. `timeout` defaults to 30 000 ms (the older form
   * gives it as the second argument).
   */
  wtStart(
    options: { port?: number; keyPath?: string; host?: string } & WaitOptions = {},
    timeoutMs?: number,
  ): Promise<Decoded<WtState>> {
    const wait = waitOptions({ timeout: timeoutMs ?? options.timeout, signal: options.signal }, 30_000);
    const run = async (): Promise<Decoded<WtState>> => {
      const closed = this.refusal();
      if (closed !== null) throw closed;
      const done = deferred<Decoded<WtState>>(wait, (ms) => `no WT_STATE within ${ms} ms`);
      this.wtState = done;
      try {
        this.sendRecord("WT_START", {
          port: options.port ?? 0,
          keyPath: options.keyPath ?? "",
          host: options.host ?? "",
        }).catch((e: Error) => done.reject(e));
        const state = await done.promise;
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
   * its taker. `options`: a timeout in ms (none by default) or { timeout, signal }.
   */
  waitStatus(connectionId: string, statuses: string[] = [], options?: number | WaitOptions): Promise<StatusEvent> {
    const closed = this.refusal();
    if (closed !== null) return Promise.reject(closed);
    const done = deferred<StatusEvent>(waitOptions(options), (ms) => `no STATUS for ${connectionId} within ${ms} ms`);
    const waiter = { id: connectionId, wanted: statuses, done };
    this.statusWaiters.push(waiter);
    return done.promise.finally(() => {
      const i = this.statusWaiters.indexOf(waiter);
      if (i >= 0) this.statusWaiters.splice(i, 1);
    });
  }

  /**
   * Waits for STATUS "connected" (the data channel opened); ConnectionFailed
   * for a "failed" or "closed" first.
   */
  async waitConnected(connectionId: string, options?: number | WaitOptions): Promise<void> {
    const status = await this.waitStatus(connectionId, ["connected", "failed", "closed"], options);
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
   * The events no object or callback took, in arrival order, until the
   * connection ends. It ends normally after close(); any other end (the
   * sidecar exited or closed the connection, a protocol fault) is thrown,
   * so that a crash never reads as a clean end.
   */
  async *events(): AsyncGenerator<Event, void, undefined> {
    for (;;) {
      while (this.queue.length === 0) {
        await new Promise<void>((resolve) => this.queueWaiters.push(resolve));
      }
      const item = this.queue[0]!;
      if (item === END) {
        // Left in place for any other iterator.
        if (this.endedByHost()) return;
        throw this.reason;
      }
      this.queue.shift();
      yield item;
    }
  }

  // ------------------------------------------------------------ internals

  private endedByHost(): boolean {
    return this.closing && this.reason instanceof SidecarClosed;
  }

  // The error a call made now gets at once, or null while the client serves.
  private refusal(): LunvoError | null {
    if (this.reason !== null) return new SidecarClosed(this.reason.message, { cause: this.reason });
    if (this.closing || this.ending) return new SidecarClosed("the client closed the connection");
    return null;
  }

  private attach(connectionId: string, object: Connection): void {
    this.sinks.set(connectionId, object);
    // Its events that wait in the queue already are its own.
    const mine = this.queue.filter((e) => e !== END && connectionOf(e) === connectionId) as Event[];
    if (mine.length > 0) {
      const rest = this.queue.filter((e) => e === END || connectionOf(e) !== connectionId);
      this.queue.splice(0, this.queue.length, ...rest);
      for (const e of mine) object[DELIVER](e);
    }
    if (this.reason !== null) object[CLIENT_ENDED](this.reason, this.endedByHost());
  }

  private detach(connectionId: string, object: Connection): void {
    if (this.sinks.get(connectionId) === object) this.sinks.delete(connectionId);
  }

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
  // resumes. The promise resolves when the socket has the frame; a frame
  // still waiting when its timeout passes or its signal aborts is taken out.
  private write(connectionId: string | null, frame: Uint8Array, options: WaitOptions = {}): Promise<void> {
    const closed = this.refusal();
    if (closed !== null) return Promise.reject(closed);
    if (this.pending.length === 0 && !this.socket.writableNeedDrain &&
        (connectionId === null || !this.pausedIds.has(connectionId))) {
      this.socket.write(frame);
      return Promise.resolve();
    }
    const done = deferred<void>(options, (ms) =>
      `the message for ${connectionId ?? "the sidecar"} still waited after ${ms} ms (FLOW paused, or the socket full)`);
    const item: Outgoing = { connectionId, frame, done };
    this.pending.push(item);
    this.flush();
    done.promise.catch(() => this.takeOut(item));
    return done.promise;
  }

  private takeOut(item: Outgoing): void {
    const at = this.pending.indexOf(item);
    if (at >= 0) this.pending.splice(at, 1);
    if (item.connectionId === null) return;
    const held = this.held.get(item.connectionId);
    const i = held?.indexOf(item) ?? -1;
    if (i >= 0) held!.splice(i, 1);
    if (held !== undefined && held.length === 0) this.held.delete(item.connectionId);
    if (this.pending.length === 0) for (const w of this.idleWaiters.splice(0)) w();
  }

  private flush(): void {
    while (this.pending.length > 0 && !this.socket.writableNeedDrain && this.reason === null) {
      const item = this.pending.shift()!;
      if (item.done.settled) continue;
      if (item.connectionId !== null && this.pausedIds.has(item.connectionId)) {
        const held = this.held.get(item.connectionId);
        if (held === undefined) this.held.set(item.connectionId, [item]);
        else held.push(item);
        continue;
      }
      this.socket.write(item.frame);
      item.done.resolve();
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
      if (this.reason !== null || this.ending) return;
      if (this.handshake !== null) {
        this.handshaken(frame);
        continue;
      }
      this.onFrame?.(frame);
      this.dispatch(frame, arrived);
    }
  }

  // Before the session is proven: AUTH_RESULT (with a token), then PONG.
  private handshaken(frame: Frame): void {
    const handshake = this.handshake!;
    if (frame.type === FrameType.PONG) {
      this.handshake = null;
      handshake.resolve();
      return;
    }
    if (frame.type !== FrameType.AUTH_RESULT) {
      handshake.reject(new ProtocolError(`expected AUTH_RESULT or PONG, got ${frameTypeName(frame.type)}`));
      return;
    }
    try {
      const result = decodeRecord("AUTH_RESULT", frame.payload);
      if (!result.success) {
        this.refused = new AuthFailed(result.error);
        handshake.reject(this.refused);
      }
    } catch (e) {
      handshake.reject(new ProtocolError(`AUTH_RESULT: ${(e as Error).message}`));
    }
  }

  private dispatch(frame: Frame, arrived: number): void {
    if (frame.type === FrameType.PONG && this.pings.length > 0) {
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
        // Unasked for: the sidecar closes the connection after this.
        if (!event.success) this.refused = new AuthFailed(event.error);
        break;
    }
    const id = connectionOf(event);
    const object = id !== undefined ? this.sinks.get(id) : undefined;
    if (object !== undefined) {
      object[DELIVER](event);
      return;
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
        w.done.resolve(status);
      }
    }
  }

  private callback(event: Event): boolean {
    const id = connectionOf(event);
    const callback = (id !== undefined ? this.byConnection.get(id) : undefined) ?? this.byFrame.get(event.frame);
    if (callback === undefined) return false;
    report(() => callback(event));
    return true;
  }

  private push(item: Event | typeof END): void {
    this.queue.push(item);
    for (const w of this.queueWaiters.splice(0)) w();
  }

  // The connection has ended (or is ending): `why` is what was seen. When
  // the host did not ask for the end and knows the sidecar's process, the
  // end waits a moment for the process's exit, so that the errors say how
  // it ended ("the sidecar exited (signal SIGKILL)").
  private end(why: LunvoError): void {
    if (this.reason !== null || this.ending) return;
    this.socket.destroy();
    if (!this.closing && this.sidecar !== undefined && why instanceof SidecarClosed && this.handshake === null) {
      this.ending = true;
      const sidecar = this.sidecar;
      let timer: NodeJS.Timeout | undefined;
      const grace = new Promise<void>((resolve) => (timer = setTimeout(resolve, EXIT_GRACE_MS).unref()));
      void Promise.race([sidecar.exited.then(() => undefined, () => undefined), grace]).then(() => {
        clearTimeout(timer);
        const text = sidecar.exitText();
        this.finish(text === null ? why : new SidecarClosed(text, { cause: why }));
      });
      return;
    }
    this.finish(why);
  }

  private finish(why: LunvoError): void {
    this.ending = false;
    this.reason = this.refused ?? why;
    const reason = this.reason;
    this.handshake?.reject(reason);
    this.handshake = null;
    for (const p of this.pings.splice(0)) p.reject(reason);
    for (const w of this.statusWaiters) w.done.reject(reason);
    this.wtState?.reject(reason);
    for (const item of [...this.pending, ...[...this.held.values()].flat()]) {
      item.done.reject(new SidecarClosed(reason.message, { cause: reason }));
    }
    this.pending = [];
    this.held.clear();
    this.pausedIds.clear();
    for (const w of this.idleWaiters.splice(0)) w();
    const byHost = this.endedByHost();
    for (const object of [...this.sinks.values()]) object[CLIENT_ENDED](reason, byHost);
    this.push(END);
    this.resolveClosed();
  }
}

function connectUnix(socketPath: string, wait: WaitOptions): Promise<net.Socket> {
  const socket = net.createConnection({ path: socketPath });
  const done = deferred<net.Socket>(wait, (ms) => `no connection to ${socketPath} within ${ms} ms`);
  socket.once("connect", () => {
    socket.removeAllListeners("error");
    done.resolve(socket);
  });
  socket.once("error", (e: NodeJS.ErrnoException) => done.reject(unreachable(socketPath, e)));
  done.promise.catch(() => socket.destroy());
  return done.promise;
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

