// The page's side of the bridge, as the test page uses it.
const handler = () => window.webkit.messageHandlers.vakri;

export async function invoke(cmd, args = {}) {
  const text = await handler().postMessage(JSON.stringify({ cmd, args }));
  return JSON.parse(text);
}

const listeners = new Map();
window.__vakriEvent = (event, payload) => {
  for (const callback of listeners.get(event) ?? []) callback(JSON.parse(payload));
};

export async function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(callback);
  await invoke('plugin:event|listen', { event });
  return async () => {
    listeners.get(event).delete(callback);
    await invoke('plugin:event|unlisten', { event });
  };
}
