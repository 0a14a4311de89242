import { useEffect, useState } from 'react'
import { flushSync } from 'react-dom'
import { enableAutostart, getVersion, invoke, listen, type UnlistenFn } from './bridge'
import { useKeyGuard } from './keyGuard'
import { useLanguage } from './language'
import { sendPairingRequest } from './pairingRequest'
import { showMessage } from './showMessage'
import { isValidBusinessCode, isValidPairingCode } from './validation'

interface Settings {
  uuid?: unknown
  code?: unknown
  paired?: unknown
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function saveSetting(key: string, value: string): Promise<null> {
  return invoke<null>('save_settings', { key, value })
}

// A JSON parser's message quotes the text around the fault, and a broken reply may carry the
// token or echo the pairing code; the failure that reaches the console must not.
async function readReply(response: Response): Promise<unknown> {
  try {
    return await response.json()
  } catch (err) {
    if (err instanceof SyntaxError) throw new SyntaxError('the reply body is not JSON')
    throw err
  }
}

export function PairingView() {
  const { t } = useLanguage()
  const [businessCodeInput, setBusinessCodeInput] = useState('')
  const [pairingCodeInput, setPairingCodeInput] = useState('')
  const [isPaired, setIsPaired] = useState(false)
  const [versionText, setVersionText] = useState('loading...')
  const canConnect = isValidBusinessCode(businessCodeInput) && isValidPairingCode(pairingCodeInput)

  useKeyGuard()

  useEffect(() => {
    enableAutostart().catch((err) => console.error('Autostart enable failed', err))

    void (async () => {
      try {
        setVersionText(await getVersion())
      } catch (err) {
        console.error('getVersion failed', err)
      }
      try {
        const settings = await invoke<Settings>('get_settings')
        if (!isObject(settings)) throw new Error('get_settings answered without a settings object')
        setBusinessCodeInput(text(settings.uuid))
        setPairingCodeInput(text(settings.code))
        const paired = settings.paired === 'true'
        // The panel is on the screen before the worker is asked to start.
        flushSync(() => setIsPaired(paired))
        if (paired) await invoke<null>('start_cloud_now')
      } catch (err) {
        console.error('load settings failed', err)
      }
    })()

    // The cloud worker has already forgotten the pairing when this arrives; the form is all that
    // is left to do, and the inputs keep their codes for a quick retry.
    let ended = false
    let unlisten: UnlistenFn | undefined
    listen('auth-error', () => setIsPaired(false)).then(
      (fn) => {
        if (ended) fn()
        else unlisten = fn
      },
      // Without the subscription the page still pairs and unpairs; there is no one to tell.
      () => {},
    )
    return () => {
      ended = true
      unlisten?.()
    }
  }, [])

  async function pairDevice() {
    const uuid = businessCodeInput.trim()
    const code = pairingCodeInput.trim()
    // Only the business code: the pairing code and the token never go to the console.
    console.log('Pairing request:', { uuid })
    try {
      const response = await sendPairingRequest(uuid, code)
      console.log('Response status:', response.status, response.statusText)
      const data = await readReply(response)
      if (isObject(data)) {
        const { device_token: _token, ...shown } = data
        console.log('Response data:', shown)
      } else {
        console.log('Response data:', data)
      }
      if (!response.ok) throw new Error(`HTTP error! status: ${response.status}`)
      const reply = isObject(data) ? data : {}
      if (!reply.success) {
        const reason = typeof reply.message === 'string' && reply.message ? reply.message : 'Pairing failed'
        throw new Error(reason)
      }
      const token = reply.device_token
      if (typeof token !== 'string' || token === '') return
      // Strictly one after the other: "paired" must not land before the token it vouches for.
      await saveSetting('uuid', uuid)
      await saveSetting('code', code)
      await saveSetting('device_token', token)
      await saveSetting('paired', 'true')
      flushSync(() => setIsPaired(true))
      await invoke<null>('start_cloud_now')
    } catch (err) {
      console.error('Pairing error:', err)
      await showMessage(t('pairingFailed'), { title: t('warning'), kind: 'error' })
    }
  }

  async function unpairDevice() {
    setBusinessCodeInput('')
    setPairingCodeInput('')
    setIsPaired(false)
    try {
      await saveSetting('uuid', '')
      await saveSetting('code', '')
      await saveSetting('paired', 'false')
      await invoke<null>('stop_cloud_now')
    } catch (err) {
      console.error('Unpair failed', err)
      return
    }
    await showMessage(t('deviceUnpaired'), { title: t('information'), kind: 'info' })
  }

  return (
    <div style={{ padding: 16, fontFamily: 'ui-sans-serif, system-ui', boxSizing: 'border-box' }}>
      <img src="/vakri-logo-2x.png" alt="Logo" style={{ height: 80, maxWidth: '100%', marginBottom: 16 }} />
      <section style={{ textAlign: 'left' }}>
        {isPaired ? (
          <div
            style={{
              display: 'flex',
              flexDirection: 'column',
              alignItems: 'center',
              gap: 16,
              marginTop: 4,
              textAlign: 'center',
            }}
          >
            <div style={{ color: 'gray', fontWeight: 'bold', fontSize: '1.1rem' }}>{t('connectedSuccessfully')}</div>
            <button
              type="button"
              onClick={unpairDevice}
              style={{
                background: '#5840ff',
                color: 'white',
                border: 'none',
                borderRadius: 8,
                padding: '12px 24px',
                cursor: 'pointer',
                fontSize: '1rem',
                width: '100%',
                maxWidth: '100%',
              }}
            >
              {t('disconnect')}
            </button>
          </div>
        ) : (
          <>
            <div style={{ marginBottom: 16 }}>
              <label htmlFor="business-code" style={labelStyle}>
                {t('businessCode')}
              </label>
              <input
                id="business-code"
                type="text"
                value={businessCodeInput}
                placeholder={t('businessCodePlaceholder')}
                onChange={(e) => setBusinessCodeInput(e.target.value)}
                style={inputStyle}
              />
            </div>
            <div style={{ marginBottom: 24 }}>
              <label htmlFor="pairing-code" style={labelStyle}>
                {t('pairingCode')}
              </label>
              <input
                id="pairing-code"
                type="text"
                value={pairingCodeInput}
                onChange={(e) => setPairingCodeInput(e.target.value)}
                style={inputStyle}
              />
            </div>
            <button
              type="button"
              onClick={pairDevice}
              disabled={!canConnect}
              style={{ width: '100%', maxWidth: '100%' }}
            >
              {t('connectToPrinter')}
            </button>
          </>
        )}
      </section>
      <div
        style={{
          position: 'fixed',
          bottom: 8,
          right: 12,
          fontSize: 12,
          color: '#888',
          fontWeight: 500,
          userSelect: 'none',
          WebkitUserSelect: 'none',
        }}
      >
        v{versionText}
      </div>
    </div>
  )
}

const labelStyle = { display: 'block', marginBottom: 8, fontWeight: 500 } as const
const inputStyle = { width: '100%', maxWidth: '100%', boxSizing: 'border-box' } as const
