// Start-up in the desktop shell: the shell's desktop_config, then the wait
// until the control plane answers its liveness route.
import origins from "../../../webview-origins.json";
import { TEXT } from "../texts.js";
import { setApiRoot, state } from "./state.js";

export const WEBVIEW_ORIGINS = [origins.scheme_origin, origins.http_origin];
export const READINESS_DEADLINE_MS = 60000;
export const READINESS_INTERVAL_MS = 150;
// One liveness attempt may not use up the whole deadline: a control plane
// that accepted the connection but hangs would otherwise never be asked again.
export const READINESS_ATTEMPT_MS = 2000;

export function servedByShell(loc = globalThis.location) {
  if (!loc) return false;
  const candidates = [loc.origin, `${loc.protocol}//${loc.host}`];
  return candidates.some((origin) => WEBVIEW_ORIGINS.includes(origin));
}

// The shell's own pages are known by their origin; a host that offers the
// bridge to a page under another origin marks it with __QUVELA_BRIDGE__.
export function bridgePresent() {
  return Boolean(globalThis.window?.__QUVELA_BRIDGE__);
}

const realSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntilLive({
  apiRoot,
  token,
  fetchImpl = globalThis.fetch,
  now = Date.now,
  sleep = realSleep,
  deadlineMs = READINESS_DEADLINE_MS,
  attemptMs = READINESS_ATTEMPT_MS,
  intervalMs = READINESS_INTERVAL_MS,
}) {
  const deadline = now() + deadlineMs;
  while (now() < deadline) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), Math.max(1, Math.min(attemptMs, deadline - now())));
    try {
      const response = await fetchImpl(`${apiRoot}/health/live`, {
        headers: { Authorization: `Bearer ${token}` },
        signal: controller.signal,
      });
      if (response.status >= 200 && response.status <= 299) return true;
    } catch {
      // Not up yet: the next attempt follows.
    } finally {
      clearTimeout(timer);
    }
    await sleep(intervalMs);
  }
  return false;
}

// Resolves when the page may go on to the workspace load; rejects with the
// sentence to show when the shell's control plane cannot be used.
export async function desktopBootstrap({ loadBridge = () => import("../bridge/bridge.js"), ...waitOptions } = {}) {
  const shell = servedByShell();
  if (!shell && !bridgePresent()) return "browser";
  let config;
  try {
    const bridge = await loadBridge();
    config = await bridge.invoke("desktop_config");
    if (typeof config === "string") config = JSON.parse(config);
    if (!config || typeof config.apiRoot !== "string" || typeof config.launchToken !== "string") {
      throw new Error("desktop_config answered without apiRoot and launchToken.");
    }
  } catch (error) {
    if (!shell) return "browser";
    throw new Error(TEXT.bootstrap.ipcUnavailable(error instanceof Error ? error.message : String(error)));
  }
  setApiRoot(config.apiRoot);
  state.token = config.launchToken;
  const live = await waitUntilLive({ apiRoot: config.apiRoot, token: config.launchToken, ...waitOptions });
  if (!live) throw new Error(TEXT.bootstrap.notReady);
  return "desktop";
}
