// The page's only way to the native side: the "vakri" script message handler of the window.
//
// A call posts the text {"cmd": ..., "args": {...}} and gets a promise back that resolves with the
// JSON text of the result. Whatever the native side rejects with (an error text, or an Error that
// WebKit builds from it), the promise returned here rejects with a `BridgeError` whose message is
// that text, so callers see one kind of failure.
//
// Events travel the other way: the native side calls window.__vakriEvent(event, payloadJson).

export type UnlistenFn = () => void

export interface BridgeEvent<T> {
  event: string
  payload: T
}

export type MessageKind = 'info' | 'warning' | 'error'

export interface MessageOptions {
  title?: string
  kind?: MessageKind
}

export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

interface VakriHandler {
  postMessage(body: string): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vakri?: VakriHandler } }
    __vakriEvent?: (event: string, payloadJson: string) => void
  }
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.vakri
  if (!handler) {
    throw new BridgeError(`cannot call "${cmd}": the native bridge (window.webkit.messageHandlers.vakri) is missing`)
  }
  let reply: unknown
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }))
  } catch (reason) {
    throw new BridgeError(errorText(reason))
  }
  if (typeof reply !== 'string') {
    throw new BridgeError(`"${cmd}" answered without a JSON text`)
  }
  try {
    return JSON.parse(reply) as T
  } catch {
    throw new BridgeError(`"${cmd}" answered with text that is not JSON`)
  }
}

type AnyHandler = (e: BridgeEvent<unknown>) => void
const handlers = new Map<string, Set<AnyHandler>>()

function dispatch(event: string, payloadJson: string): void {
  const registered = handlers.get(event)
  if (!registered) return
  let payload: unknown
  try {
    payload = JSON.parse(payloadJson)
  } catch {
    payload = payloadJson
  }
  // Copy first: a handler may unregister itself (or another) while we go through the set.
  for (const handler of [...registered]) {
    try {
      handler({ event, payload })
    } catch (err) {
      // One broken handler must not keep the event from the others; still report it.
      queueMicrotask(() => {
        throw err
      })
    }
  }
}

window.__vakriEvent = dispatch

/**
 * Registers `handler` for `event` and asks the native side to deliver it. The returned function
 * removes the handler; the native side is told to stop once no handler for the event is left.
 * When the native side refuses the subscription, the handler is removed again and this rejects.
 */
export async function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const entry = handler as AnyHandler
  let registered = handlers.get(event)
  if (!registered) {
    registered = new Set()
    handlers.set(event, registered)
  }
  registered.add(entry)
  try {
    await invoke<null>('plugin:event|listen', { event })
  } catch (err) {
    forget(event, entry)
    throw err
  }
  let active = true
  return () => {
    if (!active) return
    active = false
    if (forget(event, entry)) {
      // Nothing waits for the answer; a failed stop only means surplus events that reach no handler.
      invoke<null>('plugin:event|unlisten', { event }).catch(() => {})
    }
  }
}

/** Removes one handler; true when it was the last one for the event. */
function forget(event: string, entry: AnyHandler): boolean {
  const registered = handlers.get(event)
  if (!registered) return false
  registered.delete(entry)
  if (registered.size > 0) return false
  handlers.delete(event)
  return true
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}

export async function enableAutostart(): Promise<void> {
  await invoke<null>('plugin:autostart|enable')
}

export function isAutostartEnabled(): Promise<boolean> {
  return invoke<boolean>('plugin:autostart|is_enabled')
}

/**
 * Shows the native message box and resolves once it is closed. Its code is a script of its own,
 * fetched on the first message, so that the page's start does not wait for it; a failure to fetch
 * it rejects like a failed call.
 */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  let box: typeof import('./messageBox')
  try {
    box = await import('./messageBox')
  } catch (reason) {
    throw new BridgeError(`the message box could not be loaded: ${errorText(reason)}`)
  }
  await box.showMessageBox(text, options)
}
