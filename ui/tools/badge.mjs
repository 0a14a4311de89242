// The printer badge of the logo and the icons: a purple rounded square with a white printer, paper
// going in and a printed sheet coming out. Drawn in the logo's coordinates; the badge spans
// BADGE_FROM..BADGE_TO on both axes.
import { roundRect } from './raster.mjs'

export const PURPLE = [0x58, 0x40, 0xff]
export const WHITE = [0xff, 0xff, 0xff]
export const BADGE_FROM = 6
export const BADGE_TO = 86

export const badgeShapes = () => [
  { color: PURPLE, test: roundRect(6, 6, 86, 86, 18) },
  { color: WHITE, test: roundRect(29, 18, 63, 36, 2) },
  { color: WHITE, test: roundRect(17, 32, 75, 62, 7) },
  { color: PURPLE, test: roundRect(27, 50, 65, 56, 2) },
  { color: WHITE, test: roundRect(31, 53, 61, 74, 2) },
  { color: PURPLE, test: roundRect(36, 60, 56, 62, 1) },
  { color: PURPLE, test: roundRect(36, 66, 50, 68, 1) },
  { color: PURPLE, test: roundRect(63, 38, 68, 43, 2.5) },
]
