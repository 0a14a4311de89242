import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'

export default defineConfig(({ command }) => {
  // The service address is baked into the page; a build without it would post pairings nowhere.
  if (command === 'build' && !process.env.VITE_SERVICE_URL) {
    throw new Error('VITE_SERVICE_URL must hold the cloud print service address for a build')
  }
  return {
    plugins: [react()],
    // Development builds of the agent load the page from here instead of the embedded assets.
    server: { port: 3000, strictPort: true },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      // The entry has no static imports to preload; the polyfill would only add code.
      modulePreload: { polyfill: false },
    },
    test: {
      environment: 'jsdom',
      globals: true,
      include: ['src/**/*.test.{ts,tsx}'],
      setupFiles: ['./src/test/setup.ts'],
      env: { VITE_SERVICE_URL: 'https://service.test' },
      mockReset: true,
      restoreMocks: true,
      unstubGlobals: true,
    },
  }
})
