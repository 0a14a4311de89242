import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { BridgeError, enableAutostart, getVersion, invoke, isAutostartEnabled, listen, message } from './bridge'

// Stands in for the native "vakri" handler: answers each posted call through `answer`.
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
let posted: Array<{ cmd: string; args: Record<string, unknown> }>

beforeEach(() => {
  posted = []
  answer = async () => 'null'
  window.webkit = {
    messageHandlers: {
      vakri: {
        postMessage: vi.fn(async (body: string) => {
          const call = JSON.parse(body)
          posted.push(call)
          return answer(call.cmd, call.args)
        }),
      },
    },
  }
})

afterEach(() => {
  delete window.webkit
})

describe('invoke', () => {
  test('posts the command with its arguments and parses the JSON reply', async () => {
    answer = async () => '{"code":"","paired":"true","uuid":"x"}'
    await expect(invoke('get_settings')).resolves.toEqual({ code: '', paired: 'true', uuid: 'x' })
    await invoke('save_settings', { key: 'paired', value: 'false' })
    expect(posted).toEqual([
      { cmd: 'get_settings', args: {} },
      { cmd: 'save_settings', args: { key: 'paired', value: 'false' } },
    ])
  })

  test.each([
    ['an error text', 'database is locked'],
    ['an Error built from the text', new Error('database is locked')],
  ])('a rejection with %s becomes a BridgeError with that text', async (_case, reason) => {
    answer = () => Promise.reject(reason)
    const failure = invoke('save_settings', { key: 'k', value: 'v' })
    await expect(failure).rejects.toBeInstanceOf(BridgeError)
    await expect(failure).rejects.toThrow(/^database is locked$/)
  })

  test.each([
    ['text that is not JSON', 'oops', /not JSON/],
    ['no text at all', undefined, /without a JSON text/],
  ])('a reply of %s is rejected', async (_case, reply, error) => {
    answer = async () => reply
    await expect(invoke('get_settings')).rejects.toThrow(error)
  })

  test('every call rejects clearly when the native handler is missing', async () => {
    delete window.webkit
    await expect(invoke('get_settings')).rejects.toThrow(/native bridge \(window\.webkit\.messageHandlers\.vakri\) is missing/)
    await expect(getVersion()).rejects.toBeInstanceOf(BridgeError)
    await expect(listen('auth-error', () => {})).rejects.toBeInstanceOf(BridgeError)
    await expect(message('hello')).rejects.toBeInstanceOf(BridgeError)
  })
})

describe('shell services', () => {
  test('version, start at login and its query use their own commands', async () => {
    answer = async (cmd) => ({ 'plugin:app|version': '"1.0.9"', 'plugin:autostart|is_enabled': 'true' })[cmd] ?? 'null'
    await expect(getVersion()).resolves.toBe('1.0.9')
    await expect(enableAutostart()).resolves.toBeUndefined()
    await expect(isAutostartEnabled()).resolves.toBe(true)
    expect(posted.map((c) => c.cmd)).toEqual(['plugin:app|version', 'plugin:autostart|enable', 'plugin:autostart|is_enabled'])
  })

  test.each([
    ['text, title and kind', { title: 'Warning', kind: 'error' as const }, { message: 'Pairing failed!', title: 'Warning', kind: 'error' }],
    ['the text alone', undefined, { message: 'Pairing failed!' }],
  ])('message passes %s and waits for the box', async (_case, options, args) => {
    let close!: () => void
    answer = () => new Promise((resolve) => (close = () => resolve('null')))
    let closed = false
    const shown = message('Pairing failed!', options).then(() => (closed = true))
    await vi.waitFor(() => expect(posted).toEqual([{ cmd: 'plugin:dialog|message', args }]))
    expect(closed).toBe(false)
    close()
    await shown
    expect(closed).toBe(true)
  })
})

describe('events', () => {
  test('listen subscribes, delivers each event with its parsed payload, and unlisten ends it', async () => {
    const seen: unknown[] = []
    const unlisten = await listen<{ reason: string }>('auth-error', (e) => seen.push(e))
    expect(posted).toEqual([{ cmd: 'plugin:event|listen', args: { event: 'auth-error' } }])

    window.__vakriEvent!('auth-error', '{"reason":"revoked"}')
    window.__vakriEvent!('other-event', '1')
    window.__vakriEvent!('auth-error', 'null')
    expect(seen).toEqual([
      { event: 'auth-error', payload: { reason: 'revoked' } },
      { event: 'auth-error', payload: null },
    ])

    unlisten()
    unlisten()
    window.__vakriEvent!('auth-error', 'null')
    expect(seen).toHaveLength(2)
    await vi.waitFor(() => expect(posted.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1))
    expect(posted.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'auth-error' } })
  })

  test('the native side is told to stop only when the last handler of an event is gone', async () => {
    const first = vi.fn()
    const second = vi.fn()
    const unlistenFirst = await listen('auth-error', first)
    const unlistenSecond = await listen('auth-error', second)
    unlistenFirst()
    window.__vakriEvent!('auth-error', '{}')
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledTimes(1)
    expect(posted.some((c) => c.cmd === 'plugin:event|unlisten')).toBe(false)
    unlistenSecond()
    await vi.waitFor(() => expect(posted.at(-1)?.cmd).toBe('plugin:event|unlisten'))
  })

  test('a refused subscription rejects and leaves no handler behind', async () => {
    answer = () => Promise.reject('not allowed')
    const handler = vi.fn()
    await expect(listen('auth-error', handler)).rejects.toThrow('not allowed')
    window.__vakriEvent!('auth-error', 'null')
    expect(handler).not.toHaveBeenCalled()
  })

  test('a throwing handler does not keep the event from the others', async () => {
    const errors: unknown[] = []
    const onError = (e: unknown) => errors.push(e)
    process.on('uncaughtException', onError)
    try {
      const after = vi.fn()
      const u1 = await listen('auth-error', () => {
        throw new Error('broken handler')
      })
      const u2 = await listen('auth-error', after)
      window.__vakriEvent!('auth-error', 'null')
      expect(after).toHaveBeenCalledTimes(1)
      u1()
      u2()
    } finally {
      await new Promise((r) => setTimeout(r, 0))
      process.off('uncaughtException', onError)
    }
    expect(errors).toHaveLength(1)
  })
})
