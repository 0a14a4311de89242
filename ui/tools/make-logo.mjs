// Draws the page's logo, public/vakri-logo-2x.png: 280 x 92 RGBA on a transparent background,
// the printer badge beside the word VAKRI. Run with `npm run logo` after changing the drawing; the
// PNG is committed.
import { writeFileSync } from 'node:fs'
import { badgeShapes, PURPLE } from './badge.mjs'
import { bowl, encodePng, render, stroke } from './raster.mjs'

const WIDTH = 280
const HEIGHT = 92

const shapes = badgeShapes()
const paint = (color, ...tests) => tests.forEach((test) => shapes.push({ color, test }))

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

const png = encodePng(WIDTH, HEIGHT, render(WIDTH, HEIGHT, shapes))
writeFileSync(new URL('../public/vakri-logo-2x.png', import.meta.url), png)
console.log(`public/vakri-logo-2x.png: ${WIDTH} x ${HEIGHT}, ${png.length} bytes`)
