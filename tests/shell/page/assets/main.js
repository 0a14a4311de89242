import { invoke, listen } from '/assets/bridge.js';

window.vakriTest = { invoke, listen, events: [], ready: false };

async function start() {
  await listen('auth-error', (payload) => window.vakriTest.events.push(['auth-error', payload]));
  const settings = await invoke('get_settings');
  document.getElementById('settings').textContent = JSON.stringify(settings);
  await invoke('plugin:autostart|enable');
  const { describe } = await import('/assets/dialog.js');
  document.getElementById('status').textContent = describe(await invoke('plugin:app|version'));
  window.vakriTest.ready = true;
}

start().catch((error) => {
  document.getElementById('status').textContent = `failed: ${error}`;
  window.vakriTest.failure = String(error);
});
