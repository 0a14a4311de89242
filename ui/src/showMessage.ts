import { message, type MessageKind } from './bridge'

export interface ShowMessageOptions {
  title?: string
  kind?: Extract<MessageKind, 'error' | 'info'>
}

/**
 * Shows the native message box and waits for it. Never fails: when the box cannot be loaded or
 * shown, the web view's alert box carries the message instead.
 */
export async function showMessage(text: string, options: ShowMessageOptions = {}): Promise<void> {
  try {
    await message(text, { title: options.title, kind: options.kind })
  } catch {
    try {
      window.alert(options.title ? `${options.title}: ${text}` : text)
    } catch {
      // Nothing is left to tell the user with.
    }
  }
}
