import { act, fireEvent, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { format } from 'node:util'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from './bridge'
import { PairingView } from './PairingView'

vi.mock('./bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  getVersion: vi.fn(),
  enableAutostart: vi.fn(),
  message: vi.fn(),
}))

const mocked = vi.mocked(bridge)

const UUID = '3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0b'
const CODE = '7305'
const TOKEN = 'tok-very-secret'
const PAIR_URL = 'https://service.test/device/printer/pair.php'

interface Call {
  cmd: string
  args?: Record<string, unknown>
}

// The native side as the page sees it: every command call is logged, answered by `answers`
// (a value, or an Error to fail), and the "auth-error" handler is kept for the test to fire.
let calls: Call[]
let settings: Record<string, string>
let answers: Record<string, (args?: Record<string, unknown>) => unknown>
let authError: (() => void) | undefined
let unlisten: ReturnType<typeof vi.fn<() => void>>

function commands(...names: string[]) {
  return calls.filter((c) => names.includes(c.cmd))
}

function saves() {
  return commands('save_settings').map((c) => [c.args!.key, c.args!.value])
}

beforeEach(() => {
  calls = []
  settings = { uuid: '', code: '', paired: '' }
  answers = {}
  authError = undefined
  unlisten = vi.fn<() => void>()
  vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-US')
  mocked.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args })
    const answer = answers[cmd]
    const value = answer ? await answer(args) : cmd === 'get_settings' ? { ...settings } : null
    if (value instanceof Error) throw value
    return value as never
  })
  mocked.getVersion.mockResolvedValue('1.0.9')
  mocked.enableAutostart.mockResolvedValue(undefined)
  mocked.message.mockResolvedValue(undefined)
  mocked.listen.mockImplementation(async (event: string, handler: (e: bridge.BridgeEvent<never>) => void) => {
    expect(event).toBe('auth-error')
    authError = () => handler({ event, payload: null as never })
    return unlisten
  })
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  // Whatever a test did, neither secret may have reached the console.
  const written = [...vi.mocked(console.log).mock.calls, ...vi.mocked(console.error).mock.calls]
    .map((args) => format(...args))
    .join('\n')
  expect(written).not.toContain(TOKEN)
  expect(written).not.toContain(CODE)
})

function reply(body: unknown, init: ResponseInit = { status: 200 }) {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  return vi.fn(async () => new Response(text, { headers: { 'Content-Type': 'application/json' }, ...init }))
}

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0))
  })
}

async function start() {
  const view = render(<PairingView />)
  await settle()
  return view
}

const connectButton = () => screen.queryByRole('button', { name: 'Connect to Vakri Printer' })
const disconnectButton = () => screen.queryByRole('button', { name: 'Disconnect' })
const businessInput = () => screen.getByLabelText('Business Code') as HTMLInputElement
const pairingInput = () => screen.getByLabelText('Pairing Code') as HTMLInputElement

async function fillAndConnect(uuid = UUID, code = CODE) {
  const user = userEvent.setup()
  await user.type(businessInput(), uuid)
  await user.type(pairingInput(), code)
  await user.click(connectButton()!)
  await settle()
}

function consoleLines(level: 'log' | 'error') {
  return vi.mocked(console[level]).mock.calls
}

describe('start of the page', () => {
  test('shows the empty form with "loading..." before anything has answered', () => {
    mocked.getVersion.mockReturnValue(new Promise(() => {}))
    render(<PairingView />)
    expect(businessInput().value).toBe('')
    expect(businessInput().placeholder).toBe('00000000-0000-0000-0000-000000000000')
    expect(pairingInput().value).toBe('')
    expect(connectButton()).toBeDisabled()
    expect(screen.getByText('vloading...')).toBeInTheDocument()
    expect(screen.getByRole('img', { name: 'Logo' })).toHaveAttribute('src', '/vakri-logo-2x.png')
  })

  test.each([
    ['true', true],
    ['TRUE', false],
    ['false', false],
    ['', false],
  ])('paired %j: connected panel %s', async (paired, panel) => {
    settings = { uuid: UUID, code: CODE, paired }
    await start()
    expect(mocked.enableAutostart).toHaveBeenCalledTimes(1)
    expect(screen.getByText('v1.0.9')).toBeInTheDocument()
    expect(commands('get_settings', 'start_cloud_now').map((c) => c.cmd)).toEqual(
      panel ? ['get_settings', 'start_cloud_now'] : ['get_settings'],
    )
    if (panel) {
      expect(screen.getByText('Successfully connected to cloud.')).toBeInTheDocument()
      expect(connectButton()).toBeNull()
    } else {
      expect(disconnectButton()).toBeNull()
      expect(businessInput().value).toBe(UUID)
      expect(pairingInput().value).toBe(CODE)
      expect(connectButton()).toBeEnabled()
    }
  })

  test('reads the settings only after the version has answered', async () => {
    let answerVersion!: (v: string) => void
    mocked.getVersion.mockReturnValue(new Promise((resolve) => (answerVersion = resolve)))
    render(<PairingView />)
    await settle()
    expect(commands('get_settings')).toHaveLength(0)
    answerVersion('1.0.9')
    await settle()
    expect(commands('get_settings')).toHaveLength(1)
  })

  test.each([
    {
      failing: 'start at login',
      arrange: () => mocked.enableAutostart.mockRejectedValue('no autostart dir'),
      line: 'Autostart enable failed',
      version: 'v1.0.9',
      panel: true,
    },
    {
      failing: 'the version',
      arrange: () => mocked.getVersion.mockRejectedValue('no version'),
      line: 'getVersion failed',
      version: 'vloading...',
      panel: true,
    },
    {
      failing: 'get_settings',
      arrange: () => (answers.get_settings = () => new Error('database is locked')),
      line: 'load settings failed',
      version: 'v1.0.9',
      panel: false,
    },
    {
      failing: 'start_cloud_now',
      arrange: () => (answers.start_cloud_now = () => new Error('no state')),
      line: 'load settings failed',
      version: 'v1.0.9',
      panel: true,
    },
  ])('a failure of $failing goes to the console as "$line" only', async ({ arrange, line, version, panel }) => {
    settings = { uuid: UUID, code: CODE, paired: 'true' }
    arrange()
    await start()
    expect(consoleLines('error').map((args) => args[0])).toEqual([line])
    expect(consoleLines('error')[0]).toHaveLength(2)
    expect(screen.getByText(version)).toBeInTheDocument()
    expect(disconnectButton() !== null).toBe(panel)
    if (!panel) expect(businessInput().value).toBe('')
    expect(mocked.message).not.toHaveBeenCalled()
  })

  test('the subscription ends when the screen is removed', async () => {
    const view = await start()
    expect(mocked.listen).toHaveBeenCalledTimes(1)
    expect(unlisten).not.toHaveBeenCalled()
    view.unmount()
    expect(unlisten).toHaveBeenCalledTimes(1)
  })

  test('a subscription that completes after removal is ended at once', async () => {
    let subscribed!: (fn: () => void) => void
    mocked.listen.mockReturnValue(new Promise((resolve) => (subscribed = resolve)))
    const view = render(<PairingView />)
    view.unmount()
    subscribed(unlisten)
    await settle()
    expect(unlisten).toHaveBeenCalledTimes(1)
  })
})

describe('"auth-error"', () => {
  test('brings back the form with the last codes and no message', async () => {
    settings = { uuid: UUID, code: CODE, paired: 'true' }
    await start()
    expect(disconnectButton()).toBeInTheDocument()
    const before = calls.length
    act(() => authError!())
    expect(disconnectButton()).toBeNull()
    expect(businessInput().value).toBe(UUID)
    expect(pairingInput().value).toBe(CODE)
    expect(connectButton()).toBeEnabled()
    await settle()
    expect(calls.length).toBe(before)
    expect(mocked.message).not.toHaveBeenCalled()
  })
})

describe('pairDevice', () => {
  test('posts the trimmed codes, saves in order one after the other, then shows the panel and starts the worker', async () => {
    const fetchMock = reply({ success: true, device_token: TOKEN, message: 'ok' }, { status: 200, statusText: 'OK' })
    vi.stubGlobal('fetch', fetchMock)
    const pending: Array<() => void> = []
    answers.save_settings = () => new Promise((resolve) => pending.push(() => resolve(null)))
    let panelShownAtStart = false
    answers.start_cloud_now = () => {
      panelShownAtStart = disconnectButton() !== null
      return null
    }
    await start()
    const upper = UUID.toUpperCase()
    await fillAndConnect(`  ${upper} `, ` ${CODE}\t`)

    expect(fetchMock).toHaveBeenCalledTimes(1)
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe(PAIR_URL)
    expect(init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Vakri-Agent': 'VakriCloudPrint/1.0' },
      body: `uuid=${upper}&code=${CODE}`,
      credentials: 'omit',
    })

    const expected = [
      ['uuid', upper],
      ['code', CODE],
      ['device_token', TOKEN],
      ['paired', 'true'],
    ]
    for (let i = 0; i < expected.length; i++) {
      // Each save goes out only once the previous one has answered.
      expect(saves()).toEqual(expected.slice(0, i + 1))
      await settle()
      expect(saves()).toHaveLength(i + 1)
      expect(disconnectButton()).toBeNull()
      expect(commands('start_cloud_now')).toHaveLength(0)
      pending[i]()
      await settle()
    }
    expect(screen.getByText('Successfully connected to cloud.')).toBeInTheDocument()
    expect(commands('start_cloud_now')).toHaveLength(1)
    expect(panelShownAtStart).toBe(true)
    expect(calls.at(-1)!.cmd).toBe('start_cloud_now')

    expect(consoleLines('log')).toEqual([
      ['Pairing request:', { uuid: upper }],
      ['Response status:', 200, 'OK'],
      ['Response data:', { success: true, message: 'ok' }],
    ])
    expect(consoleLines('error')).toEqual([])
    expect(mocked.message).not.toHaveBeenCalled()
  })

  test.each([
    ['no device_token', { success: true }],
    ['an empty device_token', { success: true, device_token: '' }],
  ])('success with %s changes nothing and shows nothing', async (_case, body) => {
    vi.stubGlobal('fetch', reply(body))
    await start()
    await fillAndConnect()
    expect(saves()).toEqual([])
    expect(commands('start_cloud_now')).toHaveLength(0)
    expect(connectButton()).toBeEnabled()
    expect(businessInput().value).toBe(UUID)
    expect(consoleLines('log').map((args) => args[0])).toEqual(['Pairing request:', 'Response status:', 'Response data:'])
    expect(consoleLines('error')).toEqual([])
    expect(mocked.message).not.toHaveBeenCalled()
  })

  test.each([
    {
      case: 'status 500 with a JSON body, whatever it says',
      fetch: () => reply({ success: true, device_token: TOKEN }, { status: 500, statusText: 'Internal Server Error' }),
      error: 'HTTP error! status: 500',
      data: { success: true },
    },
    {
      case: 'a body that is not JSON',
      fetch: () => reply('<html>bad gateway</html>', { status: 502 }),
      error: expect.any(SyntaxError),
      data: undefined,
    },
    {
      case: 'a refusal with a message',
      fetch: () => reply({ success: false, message: 'Unknown business' }),
      error: 'Unknown business',
      data: { success: false, message: 'Unknown business' },
    },
    {
      case: 'a refusal without a message',
      fetch: () => reply({ success: 0, message: '' }),
      error: 'Pairing failed',
      data: { success: 0, message: '' },
    },
    {
      case: 'a request that fails in the web view',
      fetch: () => vi.fn(async () => Promise.reject(new TypeError('Load failed'))),
      error: 'Load failed',
      data: undefined,
    },
  ])('$case: "Pairing error:" on the console and the failure message', async ({ fetch, error, data }) => {
    vi.stubGlobal('fetch', fetch())
    await start()
    await fillAndConnect()

    const logged = consoleLines('log')
    const dataLine = logged.find((args) => args[0] === 'Response data:')
    expect(dataLine?.[1]).toEqual(data)
    const errors = consoleLines('error')
    expect(errors).toHaveLength(1)
    expect(errors[0][0]).toBe('Pairing error:')
    expect(errors[0][1]).toBeInstanceOf(Error)
    if (typeof error === 'string') expect((errors[0][1] as Error).message).toBe(error)
    else expect(errors[0][1]).toEqual(error)

    expect(mocked.message).toHaveBeenCalledExactlyOnceWith('Pairing failed!', { title: 'Warning', kind: 'error' })
    expect(saves()).toEqual([])
    expect(commands('start_cloud_now')).toHaveLength(0)
    expect(businessInput().value).toBe(UUID)
    expect(pairingInput().value).toBe(CODE)
  })

  // A JSON parser's message quotes the text around the fault, and a broken reply may hold a secret.
  test.each([
    ['echoes the form', `code=${CODE}&uuid=${UUID}`, CODE],
    ['holds an unquoted token', `{"success":true,"device_token":${TOKEN}}`, TOKEN.slice(0, 8)],
  ])('a body that is not JSON and %s fails without quoting it on the console', async (_case, body, hidden) => {
    vi.stubGlobal('fetch', reply(body))
    await start()
    await fillAndConnect()
    const errors = consoleLines('error')
    expect(errors.map((args) => args[0])).toEqual(['Pairing error:'])
    expect(errors[0][1]).toBeInstanceOf(SyntaxError)
    expect(errors.map((args) => format(...args)).join('\n')).not.toContain(hidden)
    expect(mocked.message).toHaveBeenCalledExactlyOnceWith('Pairing failed!', { title: 'Warning', kind: 'error' })
  })

  test('a failing save in the middle keeps the earlier saves and stops there', async () => {
    vi.stubGlobal('fetch', reply({ success: true, device_token: TOKEN }))
    answers.save_settings = (args) => (args!.key === 'device_token' ? new Error('disk full') : null)
    await start()
    await fillAndConnect()
    expect(saves()).toEqual([
      ['uuid', UUID],
      ['code', CODE],
      ['device_token', TOKEN],
    ])
    expect(commands('start_cloud_now')).toHaveLength(0)
    expect(disconnectButton()).toBeNull()
    expect(consoleLines('error').map((args) => args[0])).toEqual(['Pairing error:'])
    expect(mocked.message).toHaveBeenCalledExactlyOnceWith('Pairing failed!', { title: 'Warning', kind: 'error' })
  })

  test('in Turkish, with no message box, the failure falls back to the alert box', async () => {
    localStorage.setItem('language', 'tr')
    vi.stubGlobal('fetch', reply({ success: false }, { status: 500 }))
    mocked.message.mockRejectedValue(new Error('the message box could not be loaded'))
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {})
    await start()
    const user = userEvent.setup()
    await user.type(screen.getByLabelText('İşletme Kodu'), UUID)
    await user.type(screen.getByLabelText('Eşleşme Kodu'), CODE)
    await user.click(screen.getByRole('button', { name: 'Vakri Yazıcıya Bağlan' }))
    await settle()
    expect(mocked.message).toHaveBeenCalledWith('Eşleşme başarısız!', { title: 'Uyarı', kind: 'error' })
    expect(alert).toHaveBeenCalledExactlyOnceWith('Uyarı: Eşleşme başarısız!')
  })
})

describe('the connect button', () => {
  test.each([
    { case: 'the nil UUID', uuid: '00000000-0000-0000-0000-000000000000', code: CODE, enabled: false },
    { case: 'three digits', uuid: UUID, code: '730', enabled: false },
    { case: 'Arabic-Indic digits', uuid: UUID, code: '\u0667\u0663\u0660\u0665', enabled: false },
    { case: 'both codes valid and padded', uuid: ` ${UUID} `, code: ` ${CODE} `, enabled: true },
  ])('with $case it is enabled: $enabled', async ({ uuid, code, enabled }) => {
    await start()
    fireEvent.change(businessInput(), { target: { value: uuid } })
    fireEvent.change(pairingInput(), { target: { value: code } })
    if (enabled) expect(connectButton()).toBeEnabled()
    else expect(connectButton()).toBeDisabled()
  })
})

describe('unpairDevice', () => {
  beforeEach(() => {
    settings = { uuid: UUID, code: CODE, paired: 'true' }
  })

  test('shows the empty form at once, saves in order, stops the worker and confirms', async () => {
    let answerFirstSave!: () => void
    answers.save_settings = (args) =>
      args!.key === 'uuid' ? new Promise((resolve) => (answerFirstSave = () => resolve(null))) : null
    await start()
    fireEvent.click(disconnectButton()!)
    expect(businessInput().value).toBe('')
    expect(pairingInput().value).toBe('')
    expect(connectButton()).toBeDisabled()
    expect(saves()).toEqual([['uuid', '']])

    answerFirstSave()
    await settle()
    expect(saves()).toEqual([
      ['uuid', ''],
      ['code', ''],
      ['paired', 'false'],
    ])
    expect(calls.slice(-4).map((c) => c.cmd)).toEqual(['save_settings', 'save_settings', 'save_settings', 'stop_cloud_now'])
    expect(mocked.message).toHaveBeenCalledExactlyOnceWith('Device has been unpaired.', { title: 'Information', kind: 'info' })
    expect(consoleLines('error')).toEqual([])
  })

  test.each([
    {
      failing: 'the save of "code"',
      arrange: () => (answers.save_settings = (args?: Record<string, unknown>) => (args!.key === 'code' ? new Error('disk full') : null)),
      saved: [['uuid', '']],
      stopped: false,
    },
    {
      failing: 'stop_cloud_now',
      arrange: () => (answers.stop_cloud_now = () => new Error('no state')),
      saved: [['uuid', ''], ['code', ''], ['paired', 'false']],
      stopped: true,
    },
  ])('a failure of $failing writes "Unpair failed" and skips the rest', async ({ arrange, saved, stopped }) => {
    arrange()
    await start()
    fireEvent.click(disconnectButton()!)
    await settle()
    expect(saves()).toEqual(saved.length === 1 ? [...saved, ['code', '']] : saved)
    expect(commands('stop_cloud_now')).toHaveLength(stopped ? 1 : 0)
    expect(consoleLines('error').map((args) => args[0])).toEqual(['Unpair failed'])
    expect(mocked.message).not.toHaveBeenCalled()
    expect(connectButton()).toBeDisabled()
  })
})

describe('keyboard and mouse', () => {
  test.each([
    ['Control+R', { key: 'r', ctrlKey: true }],
    ['Command+R', { key: 'r', metaKey: true }],
    ['Command+Shift+R', { key: 'R', metaKey: true, shiftKey: true }],
    ['Control+Shift+R', { key: 'R', ctrlKey: true, shiftKey: true }],
    ['F5', { key: 'F5' }],
  ])('%s is swallowed, also in a focused input', async (_case, init) => {
    await start()
    const input = businessInput()
    input.focus()
    const reached = vi.fn()
    input.addEventListener('keydown', reached)
    expect(fireEvent.keyDown(input, init)).toBe(false)
    expect(fireEvent.keyDown(document.body, init)).toBe(false)
    expect(reached).not.toHaveBeenCalled()
  })

  test.each([
    ['a plain r', { key: 'r' }],
    ['Shift+R', { key: 'R', shiftKey: true }],
    ['Control+C', { key: 'c', ctrlKey: true }],
  ])('%s goes through', async (_case, init) => {
    await start()
    expect(fireEvent.keyDown(businessInput(), init)).toBe(true)
  })

  test('the context menu does not open', async () => {
    await start()
    expect(fireEvent.contextMenu(businessInput())).toBe(false)
    expect(fireEvent.contextMenu(document.body)).toBe(false)
  })
})
