// The one place that knows the desktop shell: commands out, events in.
// Outside the shell (browser tests, `vite dev` in a browser) a double can be installed.

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

export interface BridgeBackend {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

interface ShellReply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface ShellMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ShellMessageHandler | undefined> };
    // The shell calls this to deliver an event; undefined until the bridge has loaded.
    __kivoEvent?: (event: string, payload: unknown) => void;
    // Set by tests before the interface loads to stand in for the shell.
    __KIVO_BRIDGE_DOUBLE__?: BridgeBackend;
  }
}

const listeners = new Map<string, Set<EventHandler>>();

function deliver(event: string, payload: unknown): void {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`listener for ${event} failed`, e);
    }
  }
}

function listenLocal(event: string, handler: EventHandler): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  return () => {
    set?.delete(handler);
  };
}

function shellHandler(): ShellMessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.kivo;
}

const shellBackend: BridgeBackend = {
  async invoke(command, args) {
    const handler = shellHandler();
    if (!handler) throw "desktop shell not available";
    const reply = (await handler.postMessage(args === undefined ? { cmd: command } : { cmd: command, args })) as ShellReply;
    if (reply && reply.ok) return reply.value ?? null;
    throw reply?.error ?? "invalid reply from the desktop shell";
  },
  listen: listenLocal,
};

if (typeof window !== "undefined") window.__kivoEvent = deliver;

let backend: BridgeBackend | undefined;

function current(): BridgeBackend {
  if (!backend) backend = (typeof window !== "undefined" && window.__KIVO_BRIDGE_DOUBLE__) || shellBackend;
  return backend;
}

/** True inside the desktop shell (the commands reach the backend). */
export function inShell(): boolean {
  return current() !== shellBackend || shellHandler() !== undefined;
}

/** Calls a backend command; rejects with the backend's error text. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke(command, args) as Promise<T>;
}

/** Listens to a backend event; returns the function that stops listening. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  return current().listen(event, handler as EventHandler);
}

/** Replaces the backend (tests, browser development). */
export function setBridgeBackend(next: BridgeBackend | undefined): void {
  backend = next;
}

/** Lets a double deliver events through the same listeners the shell uses. */
export function emitLocal(event: string, payload: unknown): void {
  deliver(event, payload);
}
