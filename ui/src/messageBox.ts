// Loaded on demand by `message` in bridge.ts: the build keeps it as a script asset of its own.
import { invoke, type MessageOptions } from './bridge'

export async function showMessageBox(text: string, options: MessageOptions): Promise<void> {
  const args: Record<string, unknown> = { message: text }
  if (options.title !== undefined) args.title = options.title
  if (options.kind !== undefined) args.kind = options.kind
  await invoke<null>('plugin:dialog|message', args)
}
