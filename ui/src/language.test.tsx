import { act, renderHook } from '@testing-library/react'
import { describe, expect, test, vi } from 'vitest'
import { detectLanguage, useLanguage } from './language'

function browserLanguage(tag: string) {
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag)
}

describe('detectLanguage', () => {
  test.each([
    ['tr-TR', 'tr'],
    ['TR', 'tr'],
    ['tr', 'tr'],
    ['en-US', 'en'],
    ['de', 'en'],
    ['', 'en'],
  ])('browser language %j gives %j', (tag, expected) => {
    browserLanguage(tag)
    expect(detectLanguage()).toBe(expected)
  })
})

describe('useLanguage', () => {
  test.each([
    ['tr-TR', 'tr', 'İşletme Kodu'],
    ['TR', 'tr', 'İşletme Kodu'],
    ['en-US', 'en', 'Business Code'],
    ['de', 'en', 'Business Code'],
  ])('without a stored choice, browser %j picks and stores %j', (tag, language, text) => {
    browserLanguage(tag)
    const { result } = renderHook(() => useLanguage())
    expect(result.current.language).toBe(language)
    expect(result.current.t('businessCode')).toBe(text)
    expect(localStorage.getItem('language')).toBe(language)
  })

  test('a stored "tr" stays Turkish whatever the browser says', () => {
    localStorage.setItem('language', 'tr')
    browserLanguage('en-US')
    const { result } = renderHook(() => useLanguage())
    expect(result.current.language).toBe('tr')
    expect(result.current.t('disconnect')).toBe('Bağlantıyı kes')
    expect(localStorage.getItem('language')).toBe('tr')
  })

  test.each([['de'], ['constructor']])('a stored third language %j shows English and stays stored', (stored) => {
    localStorage.setItem('language', stored)
    browserLanguage('tr-TR')
    const { result } = renderHook(() => useLanguage())
    expect(result.current.language).toBe(stored)
    expect(result.current.t('pairingFailed')).toBe('Pairing failed!')
    expect(localStorage.getItem('language')).toBe(stored)
  })

  test('an empty stored entry is replaced by the detected language', () => {
    localStorage.setItem('language', '')
    browserLanguage('tr')
    const { result } = renderHook(() => useLanguage())
    expect(result.current.language).toBe('tr')
    expect(localStorage.getItem('language')).toBe('tr')
  })

  test('a change of language is stored', () => {
    browserLanguage('en-US')
    const { result } = renderHook(() => useLanguage())
    act(() => result.current.setLanguage('tr'))
    expect(result.current.t('warning')).toBe('Uyarı')
    expect(localStorage.getItem('language')).toBe('tr')
  })
})
