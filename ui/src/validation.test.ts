import { describe, expect, test } from 'vitest'
import { isValidBusinessCode, isValidPairingCode } from './validation'

describe('isValidBusinessCode', () => {
  test.each([
    ['a version-4 UUID', '3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0b', true],
    ['upper case between blanks', '  3F2B8C1E-9D4A-4B7E-BA21-5C6D7E8F9A0B  ', true],
    ['tabs, no-break spaces, BOM and line breaks around it', '\t\u00a0\ufeff3f2b8c1e-9d4a-4b7e-9a21-5c6d7e8f9a0b\u2028\r\n', true],
    ['the nil UUID of the placeholder', '00000000-0000-0000-0000-000000000000', false],
    ['version digit 1', '3f2b8c1e-9d4a-1b7e-8a21-5c6d7e8f9a0b', false],
    ['variant c', '3f2b8c1e-9d4a-4b7e-ca21-5c6d7e8f9a0b', false],
    ['a blank inside', '3f2b8c1e-9d4a-4b7e-8a21 -5c6d7e8f9a0b', false],
    ['braces around it', '{3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0b}', false],
    ['one digit short', '3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0', false],
    ['no hyphens', '3f2b8c1e9d4a4b7e8a215c6d7e8f9a0b', false],
    ['a letter beyond f', '3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0g', false],
    ['empty', '', false],
  ])('%s', (_case, value, expected) => {
    expect(isValidBusinessCode(value)).toBe(expected)
  })

  test.each([[null], [undefined], [42], [{}], [['3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9a0b']]])(
    'rejects the non-text %j',
    (value) => {
      expect(isValidBusinessCode(value)).toBe(false)
    },
  )
})

describe('isValidPairingCode', () => {
  test.each([
    ['four digits', '4821', true],
    ['four digits between blanks', '  4821 ', true],
    ['four digits after a no-break space and before a line break', '\u00a04821\n', true],
    ['three digits', '482', false],
    ['five digits', '48210', false],
    ['a letter among them', '48a1', false],
    ['Arabic-Indic digits', '\u0664\u0668\u0662\u0661', false],
    ['full-width digits', '\uff14\uff18\uff12\uff11', false],
    ['a blank inside', '48 21', false],
    ['a sign', '+482', false],
    ['empty', '', false],
  ])('%s', (_case, value, expected) => {
    expect(isValidPairingCode(value)).toBe(expected)
  })

  test.each([[4821], [null], [undefined]])('rejects the non-text %j', (value) => {
    expect(isValidPairingCode(value)).toBe(false)
  })
})
