export const en = {
  businessCode: 'Business Code',
  businessCodePlaceholder: '00000000-0000-0000-0000-000000000000',
  pairingCode: 'Pairing Code',
  connectToPrinter: 'Connect to Vakri Printer',
  connectedSuccessfully: 'Successfully connected to cloud.',
  disconnect: 'Disconnect',
  pairingFailed: 'Pairing failed!',
  warning: 'Warning',
  deviceUnpaired: 'Device has been unpaired.',
  information: 'Information',
}

export type TextKey = keyof typeof en

export const tr: Record<TextKey, string> = {
  businessCode: 'İşletme Kodu',
  businessCodePlaceholder: '00000000-0000-0000-0000-000000000000',
  pairingCode: 'Eşleşme Kodu',
  connectToPrinter: 'Vakri Yazıcıya Bağlan',
  connectedSuccessfully: 'Buluta başarıyla bağlandınız.',
  disconnect: 'Bağlantıyı kes',
  pairingFailed: 'Eşleşme başarısız!',
  warning: 'Uyarı',
  deviceUnpaired: 'Cihaz eşleşmesi kaldırıldı.',
  information: 'Bilgilendirme',
}

export const tables: Record<string, Partial<Record<TextKey, string>>> = { en, tr }
