// The cloud print service's address is fixed when the page is built; the cloud worker is built
// with the same one.
const SERVICE_URL = String(import.meta.env.VITE_SERVICE_URL ?? '').replace(/\/+$/, '')

export const PAIR_URL = `${SERVICE_URL}/device/printer/pair.php`

/**
 * Posts the two codes to the service. The custom header makes this a preflighted cross-origin
 * request, so the service must allow the page's origin, POST and both headers.
 */
export function sendPairingRequest(uuid: string, code: string): Promise<Response> {
  return fetch(PAIR_URL, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      'X-Vakri-Agent': 'VakriCloudPrint/1.0',
    },
    body: new URLSearchParams([
      ['uuid', uuid],
      ['code', code],
    ]).toString(),
    credentials: 'omit',
  })
}
