import { beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from './bridge'
import { showMessage } from './showMessage'

vi.mock('./bridge', () => ({ message: vi.fn() }))

const message = vi.mocked(bridge.message)
let alert: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  alert = vi.spyOn(window, 'alert').mockImplementation(() => {})
})

describe('showMessage', () => {
  test('waits for the native box and shows no alert', async () => {
    let close!: () => void
    message.mockReturnValue(new Promise((resolve) => (close = () => resolve())))
    let done = false
    const shown = showMessage('Device has been unpaired.', { title: 'Information', kind: 'info' }).then(() => (done = true))
    await Promise.resolve()
    expect(message).toHaveBeenCalledExactlyOnceWith('Device has been unpaired.', { title: 'Information', kind: 'info' })
    expect(done).toBe(false)
    close()
    await shown
    expect(alert).not.toHaveBeenCalled()
  })

  test.each([
    ['with a title', { title: 'Uyarı', kind: 'error' as const }, 'Uyarı: Eşleşme başarısız!'],
    ['without a title', {}, 'Eşleşme başarısız!'],
  ])('falls back to the alert box %s and never fails', async (_case, options, shown) => {
    message.mockRejectedValue(new Error('the message box could not be loaded'))
    await expect(showMessage('Eşleşme başarısız!', options)).resolves.toBeUndefined()
    expect(alert).toHaveBeenCalledExactlyOnceWith(shown)
  })

  test('does not fail even when the alert box cannot be shown', async () => {
    message.mockRejectedValue('no dialog')
    alert.mockImplementation(() => {
      throw new Error('no alert either')
    })
    await expect(showMessage('text', { title: 'Warning' })).resolves.toBeUndefined()
  })
})
