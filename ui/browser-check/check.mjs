// Real-browser check of the built page: builds it against a fake cloud print service on
// 127.0.0.1, serves it from a second origin, and drives it in headless Chromium with a stand-in
// for the native bridge. Screenshots of both states in English and Turkish go to the output dir.
//
//   node browser-check/check.mjs [--out DIR] [--chromium PATH]
import assert from 'node:assert/strict'
import { once } from 'node:events'
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { build } from 'vite'

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? process.argv[at + 1] : fallback
}
const outDir = resolve(option('--out', join(uiDir, 'browser-check', 'output')))
const chromiumPath = option('--chromium', '/usr/bin/chromium')

const UUID = '3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0b'
const CODE = '7305'
const TOKEN = 'tok-browser-check-secret'

let failures = 0
async function check(name, body) {
  try {
    await body()
    console.log(`ok   ${name}`)
  } catch (err) {
    failures++
    console.log(`FAIL ${name}\n${String(err?.stack ?? err).replace(/^/gm, '     ')}`)
  }
}

// ---- the fake cloud print service ------------------------------------------------------------
const service = { requests: [], refuseOrigin: false, pageOrigin: '' }
const serviceServer = createServer((req, res) => {
  let body = ''
  req.on('data', (chunk) => (body += chunk))
  req.on('end', () => {
    service.requests.push({ method: req.method, url: req.url, headers: req.headers, body })
    if (req.url !== '/device/printer/pair.php') {
      res.writeHead(404).end()
      return
    }
    const cors = service.refuseOrigin ? {} : { 'Access-Control-Allow-Origin': service.pageOrigin }
    if (req.method === 'OPTIONS') {
      res
        .writeHead(204, {
          ...cors,
          'Access-Control-Allow-Methods': 'POST',
          'Access-Control-Allow-Headers': 'Content-Type, X-Vakri-Agent',
          // No caching, so that every attempt of the check is preflighted afresh.
          'Access-Control-Max-Age': '0',
        })
        .end()
      return
    }
    const form = new URLSearchParams(body)
    const known = form.get('uuid')?.toLowerCase() === UUID && form.get('code') === CODE
    const reply = known ? { success: true, device_token: TOKEN } : { success: false, message: 'Unknown business' }
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(reply))
  })
})

// ---- the built page, served as static files ----------------------------------------------------
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }
let distDir = ''
const pageServer = createServer((req, res) => {
  const path = new URL(req.url, 'http://page').pathname
  const file = normalize(join(distDir, path === '/' ? 'index.html' : path))
  if (!file.startsWith(distDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
    res.writeHead(404).end()
    return
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file))
})

// ---- the stand-in bridge, installed before the page's own scripts ---------------------------
function standInBridge(initial) {
  const settings = { uuid: '', code: '', paired: '', ...initial }
  window.__calls = []
  window.__settings = settings
  const answer = ({ cmd, args }) => {
    switch (cmd) {
      case 'plugin:app|version':
        return '1.0.9'
      case 'get_settings':
        return { code: settings.code, paired: settings.paired, uuid: settings.uuid }
      case 'save_settings':
        settings[args.key] = args.value
        return null
      default:
        return null
    }
  }
  window.webkit = {
    messageHandlers: {
      vakri: {
        postMessage: async (body) => {
          const call = JSON.parse(body)
          window.__calls.push(call)
          return JSON.stringify(answer(call))
        },
      },
    },
  }
}

async function openPage(browser, { locale, settings }) {
  const context = await browser.newContext({ locale, viewport: { width: 800, height: 600 } })
  await context.addInitScript(standInBridge, settings)
  const page = await context.newPage()
  const scripts = []
  const consoleText = []
  page.on('request', (r) => r.url().endsWith('.js') && scripts.push(new URL(r.url()).pathname))
  page.on('console', (m) => consoleText.push(m.text()))
  await page.goto(`${service.pageOrigin}/`)
  await page.getByText('v1.0.9').waitFor()
  return { context, page, scripts, consoleText }
}

const calls = (page, ...names) => page.evaluate((names) => window.__calls.filter((c) => names.includes(c.cmd)), names)
const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON())
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual}, expected ${expected}`)

async function checkFullWidth(page, selectors) {
  const section = await box(page.locator('section'))
  for (const selector of selectors) {
    const item = await box(page.locator(selector).first())
    near(item.left, section.left, `${selector} left`)
    near(item.width, section.width, `${selector} width`)
  }
}

async function checkVersionLabel(page) {
  const label = await box(page.getByText('v1.0.9'))
  near(label.right, 800 - 12, 'version label right edge')
  near(label.bottom, 600 - 8, 'version label bottom edge')
}

// ---- run ------------------------------------------------------------------------------------
rmSync(outDir, { recursive: true, force: true })
mkdirSync(outDir, { recursive: true })
const work = mkdtempSync(join(tmpdir(), 'vakri-page-check-'))
serviceServer.listen(0, '127.0.0.1')
pageServer.listen(0, '127.0.0.1')
await Promise.all([once(serviceServer, 'listening'), once(pageServer, 'listening')])
const serviceOrigin = `http://127.0.0.1:${serviceServer.address().port}`
service.pageOrigin = `http://127.0.0.1:${pageServer.address().port}`

distDir = join(work, 'dist')
process.env.VITE_SERVICE_URL = serviceOrigin
await build({ root: uiDir, logLevel: 'warn', build: { outDir: distDir, emptyOutDir: true } })

let browser
try {
  await check('the build gives index.html, the logo, one entry script, one on-demand script and one style sheet', () => {
    assert.deepEqual(readdirSync(distDir).sort(), ['assets', 'index.html', 'vakri-logo-2x.png'])
    const assets = readdirSync(join(distDir, 'assets'))
    assert.equal(assets.filter((f) => f.endsWith('.js')).length, 2, assets.join(' '))
    assert.equal(assets.filter((f) => f.endsWith('.css')).length, 1, assets.join(' '))
    assert.equal(assets.length, 3, assets.join(' '))
    const html = readFileSync(join(distDir, 'index.html'), 'utf8')
    assert.equal(html.match(/<script\b/g)?.length, 1)
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/)
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/)
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/)
  })

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // launch() gives every run a fresh temporary profile of its own.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  })

  // English: the form, a pairing through a real preflighted request, the panel, Disconnect.
  const en = await openPage(browser, { locale: 'en-US', settings: {} })
  const { page } = en
  await check('English form: layout, logo and version label', async () => {
    await page.getByRole('button', { name: 'Connect to Vakri Printer' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Connect to Vakri Printer' }).isDisabled(), true)
    await checkFullWidth(page, ['#business-code', '#pairing-code', 'button'])
    await checkVersionLabel(page)
    const logo = await page.getByRole('img', { name: 'Logo' }).evaluate((img) => ({
      natural: [img.naturalWidth, img.naturalHeight],
      height: img.getBoundingClientRect().height,
    }))
    assert.deepEqual(logo, { natural: [280, 92], height: 80 })
    assert.equal(await page.evaluate(() => localStorage.getItem('language')), 'en')
    await page.screenshot({ path: join(outDir, 'en-form.png') })
  })

  await check('reload keys and the context menu are swallowed, also in a focused input', async () => {
    await page.evaluate(() => {
      window.__notReloaded = true
      // Added after the page's guard on the same target and phase: it sees only what the guard lets on.
      window.__keysLetOn = []
      window.addEventListener('keydown', (e) => window.__keysLetOn.push(e.key), true)
    })
    await page.locator('#business-code').focus()
    // "End" last: a key the guard lets on, so an empty record cannot pass for a swallowed one.
    for (const keys of ['Control+r', 'Control+Shift+R', 'Meta+r', 'Meta+Shift+R', 'F5', 'End']) await page.keyboard.press(keys)
    const menuPrevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })
      return !document.querySelector('#business-code').dispatchEvent(e)
    })
    const modifiers = ['Control', 'Shift', 'Meta']
    const letOn = await page.evaluate(() => window.__keysLetOn)
    assert.deepEqual(letOn.filter((key) => !modifiers.includes(key)), ['End'])
    assert.equal(await page.evaluate(() => window.__notReloaded), true)
    assert.equal(menuPrevented, true)
  })

  await check('pairing: preflight, form post, saves in order, panel, then start_cloud_now', async () => {
    await page.locator('#business-code').fill(`  ${UUID.toUpperCase()} `)
    await page.locator('#pairing-code').fill(` ${CODE} `)
    await page.getByRole('button', { name: 'Connect to Vakri Printer' }).click()
    await page.getByText('Successfully connected to cloud.').waitFor()

    const [preflight, post, ...rest] = service.requests
    assert.equal(rest.length, 0)
    assert.equal(preflight.method, 'OPTIONS')
    assert.equal(preflight.headers.origin, service.pageOrigin)
    assert.equal(preflight.headers['access-control-request-method'], 'POST')
    // A form Content-Type is safelisted, so browsers need not announce it; the custom header they must.
    assert.ok(preflight.headers['access-control-request-headers'].split(',').includes('x-vakri-agent'))
    assert.equal(post.method, 'POST')
    assert.equal(post.headers['content-type'], 'application/x-www-form-urlencoded')
    assert.equal(post.headers['x-vakri-agent'], 'VakriCloudPrint/1.0')
    assert.equal(post.headers.cookie, undefined)
    assert.equal(post.body, `uuid=${UUID.toUpperCase()}&code=${CODE}`)

    const sequence = await calls(page, 'save_settings', 'start_cloud_now')
    assert.deepEqual(sequence, [
      { cmd: 'save_settings', args: { key: 'uuid', value: UUID.toUpperCase() } },
      { cmd: 'save_settings', args: { key: 'code', value: CODE } },
      { cmd: 'save_settings', args: { key: 'device_token', value: TOKEN } },
      { cmd: 'save_settings', args: { key: 'paired', value: 'true' } },
      { cmd: 'start_cloud_now', args: {} },
    ])
    await checkFullWidth(page, ['button'])
    await checkVersionLabel(page)
    await page.screenshot({ path: join(outDir, 'en-panel.png') })
  })

  await check('the message-box script is fetched only for the first message', async () => {
    assert.equal(en.scripts.length, 1, en.scripts.join(' '))
    await page.getByRole('button', { name: 'Disconnect' }).click()
    await page.getByRole('button', { name: 'Connect to Vakri Printer' }).waitFor()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:dialog|message'))
    assert.equal(en.scripts.length, 2, en.scripts.join(' '))
    assert.deepEqual((await calls(page, 'save_settings', 'stop_cloud_now', 'plugin:dialog|message')).slice(4), [
      { cmd: 'save_settings', args: { key: 'uuid', value: '' } },
      { cmd: 'save_settings', args: { key: 'code', value: '' } },
      { cmd: 'save_settings', args: { key: 'paired', value: 'false' } },
      { cmd: 'stop_cloud_now', args: {} },
      { cmd: 'plugin:dialog|message', args: { message: 'Device has been unpaired.', title: 'Information', kind: 'info' } },
    ])
    assert.equal(await page.locator('#business-code').inputValue(), '')
  })

  await check('a refused preflight fails the pairing with the warning message', async () => {
    service.refuseOrigin = true
    service.requests.length = 0
    await page.locator('#business-code').fill(UUID)
    await page.locator('#pairing-code').fill(CODE)
    await page.getByRole('button', { name: 'Connect to Vakri Printer' }).click()
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'plugin:dialog|message').length === 2)
    assert.deepEqual((await calls(page, 'plugin:dialog|message'))[1].args, {
      message: 'Pairing failed!',
      title: 'Warning',
      kind: 'error',
    })
    assert.deepEqual(service.requests.map((r) => r.method), ['OPTIONS'])
    assert.ok(en.consoleText.some((t) => t.startsWith('Pairing error:')), en.consoleText.join('\n'))
    service.refuseOrigin = false
  })

  await check('neither the pairing code nor the token reaches the console', () => {
    const text = en.consoleText.join('\n')
    assert.ok(text.includes('Pairing request:'), text)
    assert.ok(!text.includes(TOKEN), text)
    assert.ok(!text.includes(CODE), text)
  })
  await en.context.close()

  // Turkish: a paired agent starts on the panel; "auth-error" brings back the filled form.
  const tr = await openPage(browser, { locale: 'tr-TR', settings: { uuid: UUID, code: CODE, paired: 'true' } })
  await check('Turkish panel and, after "auth-error", the Turkish form', async () => {
    const p = tr.page
    await p.getByText('Buluta başarıyla bağlandınız.').waitFor()
    assert.deepEqual(await calls(p, 'start_cloud_now'), [{ cmd: 'start_cloud_now', args: {} }])
    assert.equal(await p.evaluate(() => localStorage.getItem('language')), 'tr')
    await checkFullWidth(p, ['button'])
    await checkVersionLabel(p)
    await p.screenshot({ path: join(outDir, 'tr-panel.png') })

    await p.evaluate(() => window.__vakriEvent('auth-error', 'null'))
    await p.getByRole('button', { name: 'Vakri Yazıcıya Bağlan' }).waitFor()
    assert.equal(await p.getByLabel('İşletme Kodu').inputValue(), UUID)
    assert.equal(await p.getByLabel('Eşleşme Kodu').inputValue(), CODE)
    assert.equal(await p.getByRole('button', { name: 'Vakri Yazıcıya Bağlan' }).isEnabled(), true)
    await checkFullWidth(p, ['#business-code', '#pairing-code', 'button'])
    await checkVersionLabel(p)
    await p.screenshot({ path: join(outDir, 'tr-form.png') })
  })
  await tr.context.close()
} finally {
  await browser?.close()
  serviceServer.close()
  pageServer.close()
  rmSync(work, { recursive: true, force: true })
}

console.log(failures ? `${failures} check(s) failed` : `all checks passed; screenshots in ${outDir}`)
process.exit(failures ? 1 : 0)
