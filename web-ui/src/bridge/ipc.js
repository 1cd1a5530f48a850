// The page's side of the desktop shell's command bridge. The shell marks the
// page with `window.__QUVELA_BRIDGE__` and listens, in a script world of its
// own, for requests posted to this window; it answers each with a reply of
// the same id posted back to the window:
//   page → shell  {quvela: "ipc-request", id, cmd, args}
//   shell → page  {quvela: "ipc-reply", id, ok: true, value} | {…, ok: false, error}
let nextId = 1;
const pending = new Map();

function onMessage(event) {
  if (event.source !== window) return;
  const data = event.data;
  if (!data || data.quvela !== "ipc-reply" || !pending.has(data.id)) return;
  const { resolve, reject } = pending.get(data.id);
  pending.delete(data.id);
  if (data.ok) resolve(data.value);
  else reject(new Error(typeof data.error === "string" ? data.error : "The desktop command failed."));
}

export function invoke(cmd, args = {}) {
  if (pending.size === 0) window.addEventListener("message", onMessage);
  const id = `${Date.now().toString(36)}-${nextId++}`;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.postMessage({ quvela: "ipc-request", id, cmd, args }, "/");
  }).finally(() => {
    if (pending.size === 0) window.removeEventListener("message", onMessage);
  });
}
