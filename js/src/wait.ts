// Waiting, with Node's habits: every call that waits takes a `timeout` in
// milliseconds and an AbortSignal, and a wait that ends for any reason
// leaves no timer and no listener behind.

import { TimeoutError } from "./errors.js";

/** What every call that waits takes: a deadline and a way to give up. */
export interface WaitOptions {
  /** Milliseconds; TimeoutError after them. */
  timeout?: number | undefined;
  /** Aborting it rejects the call with the signal's reason. */
  signal?: AbortSignal | undefined;
}

/** The options of a call that also takes a timeout as a plain number (the older form). */
export function waitOptions(arg: number | WaitOptions | undefined, defaultTimeout?: number): WaitOptions {
  const options = typeof arg === "number" ? { timeout: arg } : { ...(arg ?? {}) };
  if (options.timeout === undefined) options.timeout = defaultTimeout;
  return options;
}

/** A promise and its two ends, settled once. */
export interface Deferred<T> {
  readonly promise: Promise<T>;
  resolve(value: T): void;
  reject(error: Error): void;
  readonly settled: boolean;
}

/**
 * A deferred that rejects with TimeoutError(`timeoutText(ms)`) after
 * `options.timeout`, or with the signal's reason when it is aborted.
 * Settling it clears both.
 */
export function deferred<T>(options: WaitOptions = {}, timeoutText: (ms: number) => string = (ms) => `nothing within ${ms} ms`): Deferred<T> {
  let resolveP!: (v: T) => void;
  let rejectP!: (e: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    resolveP = resolve;
    rejectP = reject;
  });
  let settled = false;
  let timer: NodeJS.Timeout | undefined;
  const { signal, timeout } = options;
  const onAbort = (): void => settle(() => rejectP(signal!.reason));
  const settle = (how: () => void): void => {
    if (settled) return;
    settled = true;
    if (timer !== undefined) clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
    how();
  };
  const d: Deferred<T> = {
    promise,
    resolve: (v) => settle(() => resolveP(v)),
    reject: (e) => settle(() => rejectP(e)),
    get settled() {
      return settled;
    },
  };
  if (signal?.aborted) {
    onAbort();
    return d;
  }
  signal?.addEventListener("abort", onAbort, { once: true });
  if (timeout !== undefined && Number.isFinite(timeout)) {
    timer = setTimeout(() => d.reject(new TimeoutError(timeoutText(timeout))), timeout);
  }
  return d;
}

/** Resolves after `ms`. */
export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
