// Draws the page's logo, public/vakri-logo-2x.png: 280 x 92 RGBA on a transparent background,
// a printer badge beside the word VAKRI. Shapes are tested at 4 x 4 points per pixel for smooth
// edges. Run with `npm run logo` after changing the drawing; the PNG is committed.
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const WIDTH = 280
const HEIGHT = 92
const PURPLE = [0x58, 0x40, 0xff]
const WHITE = [0xff, 0xff, 0xff]

const roundRect = (x0, y0, x1, y1, r) => (x, y) => {
  const dx = Math.max(x0 + r - x, 0, x - (x1 - r))
  const dy = Math.max(y0 + r - y, 0, y - (y1 - r))
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= r * r
}

// A line of the given half width with round ends.
const stroke = (ax, ay, bx, by, w) => (x, y) => {
  const vx = bx - ax
  const vy = by - ay
  const k = Math.max(0, Math.min(1, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
  const dx = x - (ax + k * vx)
  const dy = y - (ay + k * vy)
  return dx * dx + dy * dy <= w * w
}

// The right half of a ring: the bowl of the R.
const bowl = (cx, cy, r, w) => (x, y) => x >= cx && Math.abs(Math.hypot(x - cx, y - cy) - r) <= w

const shapes = []
const paint = (color, ...tests) => tests.forEach((test) => shapes.push({ color, test }))

// Badge with a printer: paper going in, the body, the slot and a printed sheet coming out.
paint(PURPLE, roundRect(6, 6, 86, 86, 18))
paint(WHITE, roundRect(29, 18, 63, 36, 2))
paint(WHITE, roundRect(17, 32, 75, 62, 7))
paint(PURPLE, roundRect(27, 50, 65, 56, 2))
paint(WHITE, roundRect(31, 53, 61, 74, 2))
paint(PURPLE, roundRect(36, 60, 56, 62, 1), roundRect(36, 66, 50, 68, 1))
paint(PURPLE, roundRect(63, 38, 68, 43, 2.5))

// VAKRI, 44 px high, drawn with round strokes.
const top = 24
const bottom = 68
const w = 4.5
let x = 104
paint(PURPLE, stroke(x, top, x + 15, bottom, w), stroke(x + 15, bottom, x + 30, top, w))
x += 40
paint(PURPLE, stroke(x, bottom, x + 15, top, w), stroke(x + 15, top, x + 30, bottom, w), stroke(x + 6, 53, x + 24, 53, w * 0.85))
x += 40
paint(PURPLE, stroke(x, top, x, bottom, w), stroke(x + 24, top, x + 2, 48, w), stroke(x + 9, 40, x + 25, bottom, w))
x += 34
const mid = 46
const r = (mid - top) / 2
paint(
  PURPLE,
  stroke(x, top, x, bottom, w),
  stroke(x, top, x + 12, top, w),
  stroke(x, mid, x + 12, mid, w),
  bowl(x + 12, top + r, r, w),
  stroke(x + 10, mid, x + 24, bottom, w),
)
x += 36
paint(PURPLE, stroke(x, top, x, bottom, w))

const SAMPLES = 4
const rgba = Buffer.alloc(WIDTH * HEIGHT * 4)
for (let py = 0; py < HEIGHT; py++) {
  for (let px = 0; px < WIDTH; px++) {
    let r = 0
    let g = 0
    let b = 0
    let a = 0
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const x = px + (sx + 0.5) / SAMPLES
        const y = py + (sy + 0.5) / SAMPLES
        for (let i = shapes.length - 1; i >= 0; i--) {
          if (shapes[i].test(x, y)) {
            ;[r, g, b] = [r + shapes[i].color[0], g + shapes[i].color[1], b + shapes[i].color[2]]
            a += 1
            break
          }
        }
      }
    }
    const o = (py * WIDTH + px) * 4
    if (a > 0) {
      rgba[o] = Math.round(r / a)
      rgba[o + 1] = Math.round(g / a)
      rgba[o + 2] = Math.round(b / a)
      rgba[o + 3] = Math.round((255 * a) / (SAMPLES * SAMPLES))
    }
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
const crc32 = (buf) => {
  let c = 0xffffffff
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
  const out = Buffer.alloc(body.length + 8)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), body.length + 4)
  return out
}

const ihdr = Buffer.alloc(13)
ihdr.writeUInt32BE(WIDTH, 0)
ihdr.writeUInt32BE(HEIGHT, 4)
ihdr[8] = 8 // bits per channel
ihdr[9] = 6 // RGBA
const rows = Buffer.alloc(HEIGHT * (WIDTH * 4 + 1))
for (let y = 0; y < HEIGHT; y++) {
  rows[y * (WIDTH * 4 + 1)] = 0 // no filter
  rgba.copy(rows, y * (WIDTH * 4 + 1) + 1, y * WIDTH * 4, (y + 1) * WIDTH * 4)
}
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(rows, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])
writeFileSync(new URL('../public/vakri-logo-2x.png', import.meta.url), png)
console.log(`public/vakri-logo-2x.png: ${WIDTH} x ${HEIGHT}, ${png.length} bytes`)
