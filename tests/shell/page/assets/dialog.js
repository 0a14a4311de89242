// Loaded on demand, as the page's message-box script is.
export function describe(version) {
  return `Vakri Printer ${version}`;
}
