import { useEffect } from 'react'

// A reload would throw away what the user typed and restart the page's start sequence, and the
// browser's context menu offers nothing that belongs in a desktop program.
function swallowReload(e: KeyboardEvent): void {
  const key = (e.key ?? '').toLowerCase()
  if (((e.metaKey || e.ctrlKey) && key === 'r') || e.key === 'F5') {
    e.preventDefault()
    e.stopImmediatePropagation()
  }
}

function blockMenu(e: MouseEvent): void {
  e.preventDefault()
}

/** While mounted: no context menu, and Command/Control+R (with Shift too) and F5 do nothing. */
export function useKeyGuard(): void {
  useEffect(() => {
    // Capture on window sees the key before any element, inputs with the focus included.
    window.addEventListener('keydown', swallowReload, true)
    window.addEventListener('contextmenu', blockMenu, true)
    return () => {
      window.removeEventListener('keydown', swallowReload, true)
      window.removeEventListener('contextmenu', blockMenu, true)
    }
  }, [])
}
