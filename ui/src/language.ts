import { useCallback, useEffect, useState } from 'react'
import { en, tables, type TextKey } from './texts'

const STORAGE_KEY = 'language'

export function detectLanguage(): 'tr' | 'en' {
  const browser = (navigator.language ?? '').toLowerCase()
  return browser.startsWith('tr') ? 'tr' : 'en'
}

// Storage can be switched off in a web view; the page then simply re-detects on every start.
function readStored(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY)
  } catch {
    return null
  }
}

function writeStored(language: string): void {
  try {
    localStorage.setItem(STORAGE_KEY, language)
  } catch {
    // see readStored
  }
}

export function useLanguage() {
  const [language, setLanguage] = useState<string>(() => readStored() || detectLanguage())

  // Storing the first choice pins it: a later change of the system language no longer applies.
  useEffect(() => {
    writeStored(language)
  }, [language])

  const t = useCallback(
    (key: TextKey): string => (Object.hasOwn(tables, language) && tables[language][key]) || en[key],
    [language],
  )

  return { t, language, setLanguage }
}
