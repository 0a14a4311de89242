// String.prototype.trim removes exactly the white space a pasted code may carry: the Unicode space
// separators, tab, vertical tab, form feed, U+FEFF and the line terminators (LF, CR, U+2028, U+2029).

const BUSINESS_CODE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i
// Without the u flag, \d is the ASCII digits only; digits of other scripts do not count.
const PAIRING_CODE = /^\d{4}$/

/** A version-4 UUID, letter case ignored, surrounding white space allowed. */
export function isValidBusinessCode(value: unknown): boolean {
  return typeof value === 'string' && BUSINESS_CODE.test(value.trim())
}

/** Four ASCII digits, surrounding white space allowed. */
export function isValidPairingCode(value: unknown): boolean {
  return typeof value === 'string' && PAIRING_CODE.test(value.trim())
}
