// Desktop start-up: which pages ask the shell, what a failing bridge means,
// and the readiness wait with its limit per attempt.
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import origins from "../../webview-origins.json";
import { desktopBootstrap, servedByShell, waitUntilLive, WEBVIEW_ORIGINS } from "../src/shell/bootstrap.js";
import { getApiRoot, resetState, state } from "../src/shell/state.js";
import { TEXT } from "../src/texts.js";
import { startStubServer } from "./support/stub-server.js";

const TOKEN = "k".repeat(64);
let server;
let liveAnswers;
beforeAll(async () => {
  server = await startStubServer({ "/api/v1/health/live": (_req, n) => liveAnswers(n) });
});
afterAll(() => server.close());
afterEach(() => {
  resetState();
  delete globalThis.window;
  delete globalThis.location;
  server.requests.length = 0;
});

function page(href, { bridge = false } = {}) {
  const url = new URL(href);
  globalThis.location = { origin: url.origin, protocol: url.protocol, host: url.host };
  globalThis.window = bridge ? { __QUVELA_BRIDGE__: true } : {};
}

test("the shell's origins come from the shared definition", () => {
  expect(WEBVIEW_ORIGINS).toEqual([origins.scheme_origin, origins.http_origin]);
  expect(servedByShell({ origin: "null", protocol: "quvela:", host: "localhost" })).toBe(true);
  expect(servedByShell({ origin: "http://quvela.localhost", protocol: "http:", host: "quvela.localhost" })).toBe(true);
  expect(servedByShell({ origin: "http://127.0.0.1:5173", protocol: "http:", host: "127.0.0.1:5173" })).toBe(false);
});

describe("desktop bootstrap", () => {
  test("a page outside the shell without the bridge asks nothing", async () => {
    page("http://127.0.0.1:5173/");
    const loadBridge = vi.fn();
    expect(await desktopBootstrap({ loadBridge })).toBe("browser");
    expect(loadBridge).not.toHaveBeenCalled();
    expect(server.requests).toEqual([]);
  });

  test("the bridge on a page outside the shell failing is silent", async () => {
    page("http://127.0.0.1:5173/", { bridge: true });
    const invoke = vi.fn().mockRejectedValue(new Error("no such command"));
    expect(await desktopBootstrap({ loadBridge: async () => ({ invoke }) })).toBe("browser");
    expect(invoke).toHaveBeenCalledWith("desktop_config");
    expect(state.token).toBe("");
  });

  test.each([
    ["a rejected call", async () => { throw new Error("bridge closed"); }, "bridge closed"],
    ["an answer without the two keys", async () => ({ apiRoot: "/x" }), "desktop_config answered without apiRoot and launchToken."],
  ])("in the shell, %s is the IPC sentence", async (_name, invoke, detail) => {
    page("http://quvela.localhost/index.html");
    await expect(desktopBootstrap({ loadBridge: async () => ({ invoke }) })).rejects.toThrow(
      TEXT.bootstrap.ipcUnavailable(detail),
    );
  });

  test("in the shell: the API root and token from desktop_config, then liveness with the bearer", async () => {
    page("http://quvela.localhost/index.html");
    liveAnswers = (n) => (n < 3 ? { status: 503, json: {} } : { status: 200, json: { status: "ok" } });
    const apiRoot = `${server.origin}/api/v1`;
    const reply = JSON.stringify({ apiRoot, launchToken: TOKEN });
    const mode = await desktopBootstrap({ loadBridge: async () => ({ invoke: async () => reply }), intervalMs: 10 });
    expect(mode).toBe("desktop");
    expect(getApiRoot()).toBe(apiRoot);
    expect(state.token).toBe(TOKEN);
    expect(server.requests.map((r) => [r.path, r.headers.authorization])).toEqual(
      Array(3).fill(["/api/v1/health/live", `Bearer ${TOKEN}`]),
    );
  });

  test("no 2xx before the deadline is the not-ready sentence", async () => {
    page("quvela://localhost/index.html");
    liveAnswers = () => ({ status: 401, json: {} });
    const invoke = async () => ({ apiRoot: `${server.origin}/api/v1`, launchToken: TOKEN });
    await expect(
      desktopBootstrap({ loadBridge: async () => ({ invoke }), deadlineMs: 400, intervalMs: 20 }),
    ).rejects.toThrow(TEXT.bootstrap.notReady);
    expect(server.requests.length).toBeGreaterThan(1);
  });
});

describe("readiness wait", () => {
  test("an attempt that hangs is abandoned and the next one is made", async () => {
    liveAnswers = (n) => (n === 1 ? { hang: true } : { status: 204 });
    const started = Date.now();
    const live = await waitUntilLive({ apiRoot: `${server.origin}/api/v1`, token: TOKEN, attemptMs: 300, intervalMs: 10, deadlineMs: 20000 });
    expect(live).toBe(true);
    expect(server.requests).toHaveLength(2);
    expect(Date.now() - started).toBeLessThan(15000);
  });

  test("a hanging control plane ends the wait at the deadline, not later", async () => {
    liveAnswers = () => ({ hang: true });
    const started = Date.now();
    const live = await waitUntilLive({ apiRoot: `${server.origin}/api/v1`, token: TOKEN, attemptMs: 5000, intervalMs: 10, deadlineMs: 500 });
    expect(live).toBe(false);
    expect(Date.now() - started).toBeLessThan(4000);
  });

  test("the deadline is counted on the injected clock", async () => {
    liveAnswers = () => ({ status: 503, json: {} });
    let clock = 0;
    const live = await waitUntilLive({
      apiRoot: `${server.origin}/api/v1`,
      token: TOKEN,
      now: () => clock,
      sleep: async (ms) => { clock += ms; },
      deadlineMs: 60000,
      intervalMs: 150,
    });
    expect(live).toBe(false);
    expect(server.requests).toHaveLength(400);
    // 400 real loopback requests: seconds on a busy machine, and the clock
    // under test is the injected one, not this limit.
  }, 120000);
});
