// Draws the application icons into config/icons/: the logo's printer badge alone, as PNGs of
// 32 x 32, 128 x 128 and 256 x 256 (128x128@2x), a macOS icns of PNGs and a Windows ico.
// The first PNG is also the window's icon, compiled into the program. Run with `npm run icons`
// after changing the drawing; the files are committed.
import { mkdirSync, writeFileSync } from 'node:fs'
import { BADGE_FROM, BADGE_TO, badgeShapes } from './badge.mjs'
import { encodePng, render } from './raster.mjs'

const OUT = new URL('../../config/icons/', import.meta.url)
const shapes = badgeShapes()

// The badge fills the square but for a margin of 1/32 of its side on each edge.
const pixels = new Map()
const rgba = (size) => {
  if (!pixels.has(size)) {
    const margin = size / 32
    const scale = (BADGE_TO - BADGE_FROM) / (size - 2 * margin)
    const toBadge = (x, y) => [BADGE_FROM + (x - margin) * scale, BADGE_FROM + (y - margin) * scale]
    pixels.set(size, render(size, size, shapes, toBadge))
  }
  return pixels.get(size)
}
const icon = (size) => encodePng(size, size, rgba(size))

// icns: "icns", the file length, then entries of a four-letter type, the entry length and a PNG.
const icns = (entries) => {
  const parts = entries.map(([type, size]) => {
    const head = Buffer.alloc(8)
    head.write(type, 0, 'latin1')
    head.writeUInt32BE(8 + icon(size).length, 4)
    return Buffer.concat([head, icon(size)])
  })
  const head = Buffer.alloc(8)
  head.write('icns', 0, 'latin1')
  head.writeUInt32BE(8 + parts.reduce((sum, part) => sum + part.length, 0), 4)
  return Buffer.concat([head, ...parts])
}

// A device-independent bitmap as an ico holds it: the info header with the height doubled, BGRA
// rows bottom to top, then the 1-bit mask (unused beside the alpha channel, all zero), rows padded
// to 4 bytes.
const dib = (size) => {
  const header = Buffer.alloc(40)
  header.writeUInt32LE(40, 0)
  header.writeInt32LE(size, 4)
  header.writeInt32LE(size * 2, 8)
  header.writeUInt16LE(1, 12) // colour planes
  header.writeUInt16LE(32, 14) // bits per pixel
  const colours = Buffer.alloc(size * size * 4)
  const source = rgba(size)
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4
      const to = ((size - 1 - y) * size + x) * 4
      colours[to] = source[from + 2]
      colours[to + 1] = source[from + 1]
      colours[to + 2] = source[from]
      colours[to + 3] = source[from + 3]
    }
  }
  const mask = Buffer.alloc(Math.ceil(size / 32) * 4 * size)
  return Buffer.concat([header, colours, mask])
}

// ico: a header, a 16-byte directory entry per image (0 stands for 256 pixels), then the images:
// bitmaps up to 128 pixels, which every reader takes, and a PNG for 256, as is usual.
const ico = (sizes) => {
  const images = sizes.map((size) => (size >= 256 ? icon(size) : dib(size)))
  const head = Buffer.alloc(6)
  head.writeUInt16LE(1, 2) // an icon
  head.writeUInt16LE(sizes.length, 4)
  let offset = 6 + 16 * sizes.length
  const directory = sizes.map((size, index) => {
    const entry = Buffer.alloc(16)
    entry[0] = size % 256
    entry[1] = size % 256
    entry.writeUInt16LE(1, 4) // colour planes
    entry.writeUInt16LE(32, 6) // bits per pixel
    entry.writeUInt32LE(images[index].length, 8)
    entry.writeUInt32LE(offset, 12)
    offset += images[index].length
    return entry
  })
  return Buffer.concat([head, ...directory, ...images])
}

const files = {
  '32x32.png': icon(32),
  '128x128.png': icon(128),
  '128x128@2x.png': icon(256),
  'icon.icns': icns([
    ['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256], ['ic09', 512], ['ic10', 1024],
    ['ic11', 32], ['ic12', 64], ['ic13', 256], ['ic14', 512],
  ]),
  'icon.ico': ico([16, 24, 32, 48, 64, 128, 256]),
}
mkdirSync(OUT, { recursive: true })
for (const [name, bytes] of Object.entries(files)) {
  writeFileSync(new URL(name, OUT), bytes)
  console.log(`config/icons/${name}: ${bytes.length} bytes`)
}
