// Callbacks of the host's code (onConnection, onEvent, the listeners of a
// connection object) run as frames are read and must not stop the reading.

/** Runs a callback; what it throws, or its promise rejects with, is reported as Node reports any uncaught error. */
export function report(run: () => unknown): void {
  try {
    const result = run();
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
}
