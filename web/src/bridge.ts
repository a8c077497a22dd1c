// The page's only channel to the back end.
//
// Wire shape (the shell implements the other side):
//
// Commands. The shell registers a WebKit script message handler *with reply* named "quillpost"
// (webkit_user_content_manager_register_script_message_handler_with_reply) in a script world of its
// own, and gives the top frame of its pages a stand-in of the same shape that relays to it, so that
// no frame inside the page (a message body) can reach the handler. The page calls
//     window.webkit.messageHandlers.quillpost.postMessage({ cmd: <name>, args: <object> })
// which returns a promise. `args` is one JSON object whose top-level keys are lower camel case
// (nested records keep snake_case). The shell resolves the promise with exactly one of
//     { "ok": true,  "result": <any JSON value> }
//     { "ok": false, "error": { "code": <text>, "message": <text>, "retryable": <bool> } }
// A rejected promise (or any other reply shape) is a failure of the channel itself; the page
// passes it on as it came and never mistakes it for a back-end error record.
//
// Shell operations use the same channel with names beginning "shell.":
//     "shell.open_window"  {label, url, title, width, height, minWidth, minHeight}
//                          -> {"created": bool}; an existing window with that label is
//                             unminimised, shown and focused instead ("created": false)
//     "shell.emit_to"      {label, event, payload}  -> null  (event to one window)
//     "shell.close_window" {}                       -> null  (closes the calling window)
//     "shell.pick_files"   {multiple, filterName, extensions} -> [path…] or null when cancelled
//     "shell.pick_directory" {title, accept}        -> path or null
//     "shell.set_theme"    {theme}                  -> null
//     "shell.page_painted" {}                       -> null  (the main page's first useful picture is drawn)
//
// Events. The shell delivers every back-end event and every event addressed to one window by
// evaluating in the web view
//     window.__quillpostDispatch(<event name as JSON string>, <payload as JSON>)
// e.g. window.__quillpostDispatch("store:changed", {"scope":"messages",...}). The page installs
// that function before anything else runs; unknown names are ignored.
//
// Shell presence. The page runs inside the shell exactly when the message handler exists. The
// shell's initialisation script also sets window.__quillpostWindowLabel to the window's label.
import { commands, type CommandName, type Commands, type EventName, type EventPayloads, type Invoke } from './bindings';

/** A back-end error record, turned into an error object that keeps its three members. */
export class CommandError extends Error {
  readonly code: string;
  readonly retryable: boolean;

  constructor(code: string, message: string, retryable: boolean) {
    super(message);
    this.name = 'CommandError';
    this.code = code;
    this.retryable = retryable;
  }
}

export interface Transport {
  /** Sends one command; resolves with the raw reply of the shell. */
  post(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface WebkitHost {
  webkit?: { messageHandlers?: { quillpost?: { postMessage(message: unknown): Promise<unknown> } } };
  __quillpostDispatch?: (event: string, payload: unknown) => void;
  __quillpostWindowLabel?: string;
}

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let transport: Transport | null = null;

function host(): WebkitHost {
  return window as unknown as WebkitHost;
}

function shellTransport(): Transport | null {
  const handler = host().webkit?.messageHandlers?.quillpost;
  if (!handler) return null;
  return { post: (message) => handler.postMessage(message) };
}

/** Replaces the transport (the fake bridge, tests). `null` returns to the shell's handler. */
export function setTransport(next: Transport | null): void {
  transport = next;
}

/** True when commands can reach a back end (the shell, or a fake installed for tests/preview). */
export function inShell(): boolean {
  return transport !== null || shellTransport() !== null;
}

export function windowLabel(): string | null {
  return host().__quillpostWindowLabel ?? null;
}

function isErrorRecord(value: unknown): value is { code: string; message: string; retryable: boolean } {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string' && typeof v.retryable === 'boolean';
}

/**
 * The page's own signal that the local AI's status may have changed: a command of the "ai." family other
 * than the two that only read has answered, in this window or (sent on by the shell) in another one.
 * Whatever shows the status asks for it again then, instead of asking on a timer while nothing changes.
 */
export const AI_STATUS_CHANGED = 'quillpost:ai-status';
const AI_READS = new Set(['ai.status', 'ai.reminder_claim']);

function aiStatusMayHaveChanged(): void {
  dispatch(AI_STATUS_CHANGED, null);
  // The main window's indicator follows choices made in the settings window (and the editor's AI use).
  const label = windowLabel();
  if (label !== null && label !== 'main') shell('shell.emit_to', { label: 'main', event: AI_STATUS_CHANGED, payload: null }).catch(() => undefined);
}

// The one untyped sender. It stays private to this module: every call from the page names its
// command and arguments through the generated command map (or the shell's below), so a misspelled
// command or a wrong argument fails the type check instead of reaching the back end.
async function send(command: string, args: object): Promise<unknown> {
  if (!command.startsWith('ai.') || AI_READS.has(command)) return sendNow(command, args);
  // A failed activation may have changed the status as well (its download failing at once).
  try {
    return await sendNow(command, args);
  } finally {
    aiStatusMayHaveChanged();
  }
}

async function sendNow(command: string, args: object): Promise<unknown> {
  const channel = transport ?? shellTransport();
  if (!channel) throw new Error('Open the Quillpost desktop app to access your local mail.');
  const reply = await channel.post({ cmd: command, args: args as Record<string, unknown> });
  if (typeof reply === 'object' && reply !== null && 'ok' in reply) {
    const r = reply as { ok: unknown; result?: unknown; error?: unknown };
    if (r.ok === true) return r.result;
    if (r.ok === false && isErrorRecord(r.error)) {
      throw new CommandError(r.error.code, r.error.message, r.error.retryable);
    }
  }
  throw new Error(`Malformed reply to ${command}`);
}

/** Calls a back-end command by name. Rejects with CommandError for an error record. */
export const call: Invoke = (command, args) => send(command, args) as Promise<Commands[typeof command]['result']>;

/** One typed function per back-end command (`backend.messagesPage({ query, cursor })`). */
export const backend = commands(call);

export type { CommandName };

/** The operations the shell answers itself; the back end's command table does not list them. */
export interface ShellCommands {
  'shell.open_window': { args: WindowSpec; result: { created: boolean } };
  'shell.emit_to': { args: { label: string; event: string; payload: unknown }; result: null };
  'shell.close_window': { args: {}; result: null };
  'shell.pick_files': { args: { multiple: boolean; filterName: string; extensions: string[] }; result: string[] | null };
  'shell.pick_directory': { args: { title?: string; accept?: string }; result: string | null };
  'shell.page_painted': { args: {}; result: null };
  'shell.set_theme': { args: { theme: 'system' | 'light' | 'dark' }; result: null };
  /** Whether the page lists due reminders itself (true) or the desktop shows them as notifications. */
  reminder_fallback_enabled: { args: {}; result: boolean };
}

/** Everything the channel carries: the back end's commands and the shell's own. */
export type ChannelCommands = Commands & ShellCommands;

function shell<C extends keyof ShellCommands>(command: C, args: ShellCommands[C]['args']): Promise<ShellCommands[C]['result']> {
  return send(command, args) as Promise<ShellCommands[C]['result']>;
}

/** Subscribes to a back-end event; returns the function that unsubscribes. */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
  return subscribe(event, handler as Handler);
}

/**
 * Subscribes to an event that only the shell sends to this window (the back end's events do not list
 * it, so the caller states its payload); returns the function that unsubscribes.
 */
export function listenShell<P>(event: string, handler: (payload: P) => void): () => void {
  return subscribe(event, handler as Handler);
}

function subscribe(event: string, h: Handler): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(h);
  return () => {
    handlers.get(event)?.delete(h);
  };
}

/** Delivers an event to the page's listeners (what the shell's dispatch call ends in). */
export function dispatch(event: string, payload: unknown): void {
  const set = handlers.get(event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`Listener of ${event} failed`, e);
    }
  }
}

/** Installs window.__quillpostDispatch; called once at start. */
export function installDispatch(): void {
  host().__quillpostDispatch = (event, payload) => dispatch(String(event), payload);
}

export interface WindowSpec {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

export function openWindow(spec: WindowSpec): Promise<{ created: boolean }> {
  return shell('shell.open_window', { ...spec });
}

export async function closeWindow(): Promise<void> {
  await shell('shell.close_window', {});
}

export async function emitTo(label: string, event: string, payload: unknown): Promise<void> {
  await shell('shell.emit_to', { label, event, payload });
}

/** The shell's file chooser; null when the user cancelled. */
export function pickFiles(options: ShellCommands['shell.pick_files']['args']): Promise<string[] | null> {
  return shell('shell.pick_files', options);
}

/** Tells the shell which theme the page shows, so the window's own title and menu bars match it. */
export function reportTheme(theme: ShellCommands['shell.set_theme']['args']['theme']): void {
  if (!inShell()) return;
  shell('shell.set_theme', { theme }).catch(() => undefined);
}

/** Whether the page shows its own list of due reminders; a failed call counts as no. */
export function reminderFallbackEnabled(): Promise<boolean> {
  return shell('reminder_fallback_enabled', {}).then(
    (enabled) => enabled === true,
    () => false,
  );
}

/** Tells the shell that the main page shows something useful (the folder tree); start-up is measured to it. */
export function reportPagePainted(): Promise<void> {
  return shell('shell.page_painted', {}).then(() => undefined);
}

/** The shell's directory chooser, with the dialog's title and the label of its accept button (what the
 * chosen folder is for: "Save report.pdf", "Save"); null when the user cancelled. */
export function pickDirectory(options: ShellCommands['shell.pick_directory']['args'] = {}): Promise<string | null> {
  return shell('shell.pick_directory', options);
}
