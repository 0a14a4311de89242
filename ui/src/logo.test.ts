import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { inflateSync } from 'node:zlib'
import { expect, test } from 'vitest'

// The page draws the logo 80 px high from a 2x image; the window shows it on a white body.
test('the logo is a 280 x 92 RGBA PNG with transparent pixels', () => {
  const png = readFileSync(resolve(__dirname, '../public/vakri-logo-2x.png'))
  expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
  expect(png.toString('latin1', 12, 16)).toBe('IHDR')
  const width = png.readUInt32BE(16)
  const height = png.readUInt32BE(20)
  expect([width, height]).toEqual([280, 92])
  expect(png[24]).toBe(8) // bits per channel
  expect(png[25]).toBe(6) // colour type: RGBA
  expect(png[28]).toBe(0) // not interlaced

  const idat: Buffer[] = []
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at)
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + length))
    at += length + 12
  }
  const rows = inflateSync(Buffer.concat(idat))
  expect(rows.length).toBe(height * (width * 4 + 1))
  // With unfiltered rows the alpha bytes can be read directly; the corner must be see-through.
  const stride = width * 4 + 1
  expect(rows[0]).toBe(0)
  expect(rows[1 + 3]).toBe(0)
  let opaque = 0
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (rows[y * stride + 1 + x * 4 + 3] === 255) opaque++
  expect(opaque).toBeGreaterThan(1000)
})
