// One object per connection: a peer connection (Peer, from client.peer)
// and a WebTransport session (WebTransportSession, from client.wtSession).
//
//   const peer = await client.peer("call-1", { initiator: true });
//   peer.on("signal", (s) => remote.send(JSON.stringify(s)));   // carry it to the other side
//   remote.onmessage = (m) => peer.signal(JSON.parse(m.data));  // in any order
//   await peer.connected;
//   await peer.send("hello");
//   for await (const message of peer) { ... }
//
// The client hands an object every event of its connection (and those that
// already waited in the client's queue when it was made). Each event goes
// to the listeners of its kind ("data", "signal", "status", "flow"), else to
// the object's own queue, read by events() (every event) or by iterating the
// object (the messages only, other events skipped). Listeners run as the
// frame is read and must not block; one that throws, or whose promise
// rejects, is reported as Node reports any uncaught error.
//
// A peer connection's signalling may come in any order: candidates the
// remote end sends before its description are held until the description
// has gone to the sidecar, and the sidecar's own candidates that come
// before its description are held until the description has been given
// out. Its message limit is checked by send (sizes.ts).

import { report } from "./callbacks.js";
import { ConnectionFailed, type LunvoError } from "./errors.js";
import type { Event, FlowEvent, SignalEvent, StatusEvent, WtSessionEvent } from "./events.js";
import {
  type IceCandidateInit,
  type IceServer,
  type SessionDescriptionInit,
  signalCandidate,
  signalDescription,
} from "./records.js";
import { type WaitOptions, deferred, waitOptions } from "./wait.js";

/**
 * What a connection object needs of the client that made it (Client is
 * one): the calls it forwards for its identifier.
 */
export interface ConnectionOwner {
  send(connectionId: string, data: Uint8Array | ArrayBuffer | string, options?: WaitOptions): Promise<void>;
  paused(connectionId: string): boolean;
  signal(connectionId: string, signal: SessionDescriptionInit | IceCandidateInit): Promise<void>;
  disconnect(connectionId: string): Promise<void>;
  wtAdmit(connectionId: string): Promise<void>;
}

/** The client hands an object its events through these (not part of the API). */
export const DELIVER = Symbol("deliver");
export const CLIENT_ENDED = Symbol("clientEnded");

const END = Symbol("end");

/** A remote end's candidates held before its description, at most. */
const MAX_HELD_CANDIDATES = 1000;

export interface PeerOptions {
  /** The sidecar makes the offer (default false: it waits for the remote end's). */
  initiator?: boolean;
  /** For this connection only; absent: the session's (CONFIG). */
  iceServers?: IceServer[];
}

/** What a peer connection signals: a description or a candidate, as a browser's RTCPeerConnection takes them. */
export type PeerSignal = SessionDescriptionInit | Required<IceCandidateInit>;

type Listener = (...args: never[]) => unknown;

/** What both kinds of connection object share. */
export abstract class Connection {
  /** The last STATUS word ("new" until the first). */
  status: string = "new";
  /**
   * Resolves once the connection has ended: with its last STATUS
   * ("failed" or "closed"), or null when the host closed it or the client
   * ended. Never rejects.
   */
  readonly closed: Promise<StatusEvent | null>;
  private resolveClosed!: (s: StatusEvent | null) => void;
  private over = false;
  private readonly queue: (Event | typeof END)[] = [];
  private waiters: (() => void)[] = [];
  private readonly listeners = new Map<string, Set<Listener>>();
  private failure: LunvoError | null = null;

  protected constructor(
    readonly client: ConnectionOwner,
    /** The connection's identifier. */
    readonly id: string,
    private readonly detach: () => void,
  ) {
    this.closed = new Promise((resolve) => (this.resolveClosed = resolve));
  }

  /** Sends one message: FLOW honoured and the size checked, as Client.send. */
  send(data: Uint8Array | ArrayBuffer | string, options: WaitOptions = {}): Promise<void> {
    return this.client.send(this.id, data, options);
  }

  /** Whether FLOW has paused the connection. */
  get paused(): boolean {
    return this.client.paused(this.id);
  }

  /** Removes a listener added with on(). */
  off(kind: string, listener: Listener): this {
    this.listeners.get(kind)?.delete(listener);
    return this;
  }

  /**
   * The events no listener took, in arrival order, until the connection
   * ends; a client that ended without close() throws its reason.
   */
  async *events(): AsyncGenerator<Event, void, undefined> {
    for (;;) {
      while (this.queue.length === 0) await new Promise<void>((resolve) => this.waiters.push(resolve));
      const item = this.queue[0]!;
      if (item === END) {
        if (this.failure !== null) throw this.failure;
        return;
      }
      this.queue.shift();
      yield item;
    }
  }

  /** The messages (DATA) of events(); other events that reach the queue are skipped. */
  async *messages(): AsyncGenerator<Uint8Array, void, undefined> {
    for await (const event of this.events()) {
      if (event.frame === "DATA") yield event.data;
    }
  }

  /** `for await (const message of connection)`: its messages. */
  [Symbol.asyncIterator](): AsyncGenerator<Uint8Array, void, undefined> {
    return this.messages();
  }

  /** Events waiting in the object's queue. */
  get queuedEvents(): number {
    return this.queue.filter((e) => e !== END).length;
  }

  protected addListener(kind: string, listener: Listener): this {
    let set = this.listeners.get(kind);
    if (set === undefined) this.listeners.set(kind, (set = new Set()));
    set.add(listener);
    return this;
  }

  /** To the listeners of `kind`, else to the queue. */
  protected emit(kind: string, event: Event, ...args: unknown[]): void {
    const set = this.listeners.get(kind);
    if (set !== undefined && set.size > 0) {
      for (const listener of [...set]) report(() => (listener as (...a: unknown[]) => unknown)(...args));
    } else if (!this.over) {
      this.queue.push(event);
      for (const w of this.waiters.splice(0)) w();
    }
  }

  /**
   * The connection is over: nothing more is queued, and the client lets it
   * go (a peer that failed once its closing STATUS has come too).
   */
  protected finish(last: StatusEvent | null, failure: LunvoError | null = null): void {
    if (this.over) return;
    this.over = true;
    this.failure = failure;
    if (this.letGoAt(last)) this.detach();
    this.queue.push(END);
    for (const w of this.waiters.splice(0)) w();
    this.resolveClosed(last);
  }

  /** Whether the connection has ended (a new object may then take its identifier). */
  get ended(): boolean {
    return this.over;
  }

  /** @internal One event of this connection, from the client. */
  [DELIVER](event: Event): void {
    if (this.over) {
      // A failed peer's closing STATUS: for its listeners, then it is let go.
      if (event.frame === "STATUS") {
        this.status = event.status;
        this.emit("status", event, event);
        if (event.status === "closed") this.detach();
      }
      return;
    }
    switch (event.frame) {
      case "DATA":
        this.emit("data", event, event.data, event);
        break;
      case "FLOW":
        this.emit("flow", event, (event as FlowEvent).paused, event);
        break;
      case "STATUS":
        this.status = event.status;
        this.statusChanged(event);
        this.emit("status", event, event);
        if (this.terminal(event)) this.finish(event);
        break;
      default:
        this.other(event);
    }
  }

  /** @internal The client's connection has ended. */
  [CLIENT_ENDED](reason: LunvoError, byHost: boolean): void {
    this.clientEnded(reason);
    this.finish(null, byHost ? null : reason);
  }

  protected abstract terminal(status: StatusEvent): boolean;
  /** Whether the client lets the object go when it ends with `last`. */
  protected letGoAt(_last: StatusEvent | null): boolean {
    return true;
  }
  protected statusChanged(_status: StatusEvent): void {}
  protected clientEnded(_reason: LunvoError): void {}
  protected other(event: Event): void {
    this.emit("event", event, event);
  }
}

/**
 * A peer connection (client.peer): `signal` takes the remote end's
 * signalling in any order, listeners of "signal" get what to carry to it.
 */
export class Peer extends Connection {
  readonly initiator: boolean;
  /** Resolves at STATUS "connected"; ConnectionFailed for "failed" or "closed" first, SidecarClosed when the client ends. */
  readonly connected: Promise<void>;
  private connectedEnds!: { resolve: () => void; reject: (e: Error) => void };
  private remoteDescribed = false;
  private remoteHeld: IceCandidateInit[] = [];
  private localDescribed = false;
  private localHeld: SignalEvent[] = [];

  /** @internal Made by Client.peer. */
  constructor(client: ConnectionOwner, id: string, options: PeerOptions, detach: () => void) {
    super(client, id, detach);
    this.initiator = options.initiator ?? false;
    this.connected = new Promise((resolve, reject) => (this.connectedEnds = { resolve, reject }));
    this.connected.catch(() => {}); // a host that never awaits it is not told twice
  }

  /**
   * Listeners: "signal" (a description or candidate to carry to the remote
   * end, as its RTCPeerConnection takes it), "data" (message, event),
   * "status" (event), "flow" (paused, event).
   */
  on(kind: "signal", listener: (signal: PeerSignal) => unknown): this;
  on(kind: "data", listener: (data: Uint8Array, event: Event) => unknown): this;
  on(kind: "status", listener: (event: StatusEvent) => unknown): this;
  on(kind: "flow", listener: (paused: boolean, event: FlowEvent) => unknown): this;
  on(kind: string, listener: Listener): this {
    return this.addListener(kind, listener);
  }

  /**
   * Hands the connection what the remote end signalled: its offer or
   * answer, or one of its candidates (a browser's RTCSessionDescriptionInit
   * or RTCIceCandidateInit, a "signal" of another Peer, or a SIGNAL_IN
   * event of another sidecar), in any order: candidates that come before
   * the description are held until it has gone. null, or a candidate with
   * no text (the end of candidates), is ignored.
   */
  signal(remote: SessionDescriptionInit | IceCandidateInit | SignalEvent | null): Promise<void> {
    if (remote === null) return Promise.resolve();
    let init: SessionDescriptionInit | IceCandidateInit | null = remote as SessionDescriptionInit | IceCandidateInit;
    if ("frame" in remote && remote.frame === "SIGNAL_IN") init = signalDescription(remote) ?? signalCandidate(remote);
    if (init === null) return Promise.reject(new TypeError("not a description or a candidate"));
    if (!("candidate" in init)) {
      // The description first, then what waited for it: write() keeps the order of the calls.
      this.remoteDescribed = true;
      const sends = [this.client.signal(this.id, init), ...this.remoteHeld.map((c) => this.client.signal(this.id, c))];
      this.remoteHeld = [];
      return Promise.all(sends).then(() => undefined);
    }
    if (!init.candidate) return Promise.resolve();
    if (this.remoteDescribed) return this.client.signal(this.id, init);
    if (this.remoteHeld.length >= MAX_HELD_CANDIDATES) {
      return Promise.reject(new RangeError(`more than ${MAX_HELD_CANDIDATES} candidates before the remote description`));
    }
    this.remoteHeld.push(init);
    return Promise.resolve();
  }

  /**
   * Closes the connection (DISCONNECT) and waits for its STATUS "closed",
   * for at most `timeout` ms (default 10 000).
   */
  async close(options: WaitOptions = {}): Promise<void> {
    if (this.ended) return;
    const wait = deferred<void>(waitOptions(options, 10_000));
    void this.closed.then(() => wait.resolve());
    await this.client.disconnect(this.id).catch(() => {}); // an ended client ends this too
    try {
      await wait.promise;
    } catch (e) {
      if (options.signal?.aborted && e === options.signal.reason) throw e;
      this.finish(null); // no STATUS in time: let it go
    }
  }

  /** `await using peer = await client.peer(...)`: closes it. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  protected terminal(status: StatusEvent): boolean {
    return status.status === "failed" || status.status === "closed";
  }

  // A peer that failed gets a STATUS "closed" once the connection has been
  // shut: it stays with the peer (for its status listeners), not the client.
  protected override letGoAt(last: StatusEvent | null): boolean {
    return last?.status !== "failed";
  }

  protected override statusChanged(status: StatusEvent): void {
    if (status.status === "connected") this.connectedEnds.resolve();
    else if (this.terminal(status)) this.connectedEnds.reject(new ConnectionFailed(this.id, status.status, status.error));
  }

  protected override clientEnded(reason: LunvoError): void {
    this.connectedEnds.reject(reason);
  }

  protected override other(event: Event): void {
    if (event.frame !== "SIGNAL_IN") return super.other(event);
    const description = signalDescription(event);
    if (description === null && !this.localDescribed) {
      this.localHeld.push(event); // a candidate before the description
      return;
    }
    this.giveOut(event);
    if (description !== null) {
      this.localDescribed = true;
      for (const held of this.localHeld.splice(0)) this.giveOut(held);
    }
  }

  private giveOut(event: SignalEvent): void {
    const signal = signalDescription(event) ?? signalCandidate(event);
    if (signal !== null) this.emit("signal", event, signal);
  }
}

/**
 * A WebTransport session (client.wtSession): admission, messages, state.
 * It ends with its one STATUS, or at close() (which gets none).
 */
export class WebTransportSession extends Connection {
  /** The browser's address, "host:port", from WT_SESSION. */
  remoteAddr = "";
  /** The page's Origin, from WT_SESSION ("" when it sent none): checking it is the host's decision. */
  origin = "";

  /** @internal Made by Client.wtSession. */
  constructor(client: ConnectionOwner, id: string, announced: WtSessionEvent | null, detach: () => void) {
    super(client, id, detach);
    if (announced !== null) this.announced(announced);
  }

  /** Listeners: "data" (message, event), "status" (event), "flow" (paused, event). */
  on(kind: "data", listener: (data: Uint8Array, event: Event) => unknown): this;
  on(kind: "status", listener: (event: StatusEvent) => unknown): this;
  on(kind: "flow", listener: (paused: boolean, event: FlowEvent) => unknown): this;
  on(kind: string, listener: Listener): this {
    return this.addListener(kind, listener);
  }

  /** Admits the session (WT_ADMIT); without it the sidecar closes it 20 s after WT_SESSION. */
  admit(): Promise<void> {
    return this.client.wtAdmit(this.id);
  }

  /** Closes the session (DISCONNECT): the page hears "closed by the host"; no STATUS follows. */
  async close(): Promise<void> {
    if (this.ended) return;
    this.finish(null);
    await this.client.disconnect(this.id).catch(() => {});
  }

  /** `await using session = client.wtSession(event)`: closes it. */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  protected terminal(): boolean {
    return true;
  }

  protected override other(event: Event): void {
    if (event.frame === "WT_SESSION") this.announced(event);
    else super.other(event);
  }

  private announced(event: WtSessionEvent): void {
    this.remoteAddr = event.remoteAddr;
    this.origin = event.origin;
  }
}
