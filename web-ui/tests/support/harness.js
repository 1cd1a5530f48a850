// The browser suites' harness: the real quvela-control-plane on a free
// loopback port with its own data directory and token, headless Chromium
// (Debian's) driven by playwright-core, and the built page served under the
// webview's http origin with the shell's header CSP and a stand-in for the
// shell's bridge that answers desktop_config.
import { spawn } from "node:child_process";
import { createHash, randomInt } from "node:crypto";
import { mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { eventually } from "./eventually.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, "../../..");
const buildDir = process.env.QUVELA_BUILD_DIR || path.join(REPO, "build/test");
export const CONTROL_PLANE =
  process.env.QUVELA_CONTROL_PLANE || path.join(buildDir, "control-plane/quvela-control-plane");
export const DIST = process.env.QUVELA_WEB_UI_DIST || path.join(buildDir, "web-ui/dist");
export const BUILD_DIR = buildDir;
export const ARTIFACTS = process.env.QUVELA_E2E_ARTIFACTS || path.join(buildDir, "web-ui/e2e-artifacts");
export const CHROMIUM = process.env.QUVELA_CHROMIUM || "/usr/bin/chromium";
export const ORIGINS = JSON.parse(readFileSync(path.join(REPO, "webview-origins.json"), "utf8"));
export const PAGE_URL = `${ORIGINS.http_origin}/index.html`;
// 09:30 UTC: the overview greets with "Good morning." on every run.
export const FIXED_TIME = "2026-12-15T09:30:00Z";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
export function makeToken(length = 64) {
  return Array.from({ length }, () => LETTERS[randomInt(LETTERS.length)]).join("");
}

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// One real control plane. start() after stop() comes back on the same port
// with the same token and data directory.
export class ControlPlane {
  // `program` and `env` (added to the control plane's environment) let a
  // suite run the test build of the program against peers of its own.
  constructor({ port, token = makeToken(), dataDir = tempDir("quvela-e2e-data-"), program = CONTROL_PLANE, env = {} } = {}) {
    this.port = port;
    this.program = program;
    this.extraEnv = env;
    this.token = token;
    this.dataDir = dataDir;
    this.child = null;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  get apiRoot() {
    return `${this.origin}/api/v1`;
  }

  async reservePort() {
    if (!this.port) this.port = await freePort();
    return this.port;
  }

  async start({ wait = true } = {}) {
    await this.reservePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("QUVELA_")));
    Object.assign(env, {
      QUVELA_LAUNCH_TOKEN: this.token,
      QUVELA_DATA_DIR: this.dataDir,
      QUVELA_SCIENTIFIC_PYTHON: "/usr/bin/python3",
      // One engine thread per run: a real run would otherwise take every
      // CPU of the machine, beside the rest of the suite.
      OMP_NUM_THREADS: "1",
      // A real run with a PDB identifier reaches the structure service a
      // suite stands up for it, never the real one: by default a loopback
      // port where nothing listens.
      QUVELA_PDB_FILES_URL: "http://127.0.0.1:9/download",
      ...this.extraEnv,
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    const log = openSync(path.join(ARTIFACTS, `control-plane-${this.port}.log`), "a");
    this.child = spawn(this.program, ["--host", "127.0.0.1", "--port", String(this.port)], {
      env,
      stdio: ["ignore", log, log],
    });
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    if (wait) await this.waitUntilLive();
  }

  async waitUntilLive(limitMs = 90000) {
    const live = async () => {
      try {
        const response = await fetch(`${this.apiRoot}/health/live`, {
          headers: { Authorization: `Bearer ${this.token}` },
          signal: AbortSignal.timeout(2000),
        });
        if (response.ok) return true;
      } catch {
        // not up yet
      }
      if (this.child?.exitCode !== null) throw new Error(`control plane exited with ${this.child.exitCode}`);
      return false;
    };
    await eventually(live, limitMs, { pauseMs: 100, message: "control plane did not answer its liveness route" });
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 15000);
    await this.exited;
    clearTimeout(timer);
  }

  async api(method, route, body) {
    const response = await fetch(`${this.apiRoot}${route}`, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async dispose() {
    await this.stop();
    // A detached job supervisor that was just canceled may still be writing
    // its last files into the data directory.
    rmSync(this.dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// The shell's header policy: the configured directives with a hash of every
// script module of the build added to script-src.
export function scriptHashes(dist = DIST) {
  const assets = path.join(dist, "assets");
  return readdirSync(assets)
    .filter((name) => name.endsWith(".js"))
    .sort()
    .map((name) => `'sha256-${createHash("sha256").update(readFileSync(path.join(assets, name))).digest("base64")}'`);
}

export function headerPolicy(dist = DIST) {
  return [
    "default-src 'none'",
    `script-src 'self' 'wasm-unsafe-eval' ${scriptHashes(dist).join(" ")}`,
    "worker-src 'self' blob:",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self'",
    "connect-src 'self' http://127.0.0.1:*",
  ].join("; ");
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

// Serves the built page as the shell does: the files of the build, HTML with
// the header policy. It listens on a free loopback port; the browser reaches
// it under the webview's http origin through a host-resolver rule, so the
// page's origin, its CORS preflights and the control plane's answers to them
// are the real ones (routing the page through Playwright would have
// Playwright answer the preflights itself).
export async function startPageServer(dist = DIST) {
  const policy = headerPolicy(dist);
  const root = path.resolve(dist);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://page");
    const relative = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(root, relative);
    let body;
    try {
      if (!file.startsWith(root + path.sep)) throw new Error("outside");
      body = readFileSync(file);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("");
      return;
    }
    const type = TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

export async function launchBrowser({ pagePort } = {}) {
  const args = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (pagePort) args.push(`--host-resolver-rules=MAP ${new URL(ORIGINS.http_origin).hostname} 127.0.0.1:${pagePort}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args });
}

// Stands in for the shell's relay: answers the page's posted commands over
// the port that came with them, as the shell does. It also marks the page as
// offering the bridge.
function bridgeStub({ apiRoot, token, failWith }) {
  window.__QUVELA_BRIDGE__ = true;
  window.__bridgeCalls = [];
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window || !data || typeof data.quvelaInvoke !== "string") return;
    const port = event.ports && event.ports[0];
    if (!port) return;
    window.__bridgeCalls.push(data.quvelaInvoke);
    if (data.quvelaInvoke === "desktop_config" && !failWith) {
      port.postMessage({ ok: true, value: JSON.stringify({ apiRoot, launchToken: token }) });
    } else {
      port.postMessage({ ok: false, error: failWith || `unknown command ${data.quvelaInvoke}` });
    }
  });
}

// A browser context as the desktop window: en-US, UTC, a fixed start time,
// the bridge stand-in. The browser must have been launched with the page
// server's port.
export async function desktopContext(
  browser,
  { apiRoot, token, bridge = true, failWith = "", viewport = { width: 1280, height: 820 }, clock = true } = {},
) {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC", viewport });
  if (clock) await context.clock.install({ time: FIXED_TIME });
  if (bridge) await context.addInitScript(bridgeStub, { apiRoot, token, failWith });
  return context;
}

// Page errors and refused loads, which every suite expects to stay empty.
export function watchProblems(page) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to/i.test(text)) problems.push(`csp: ${text}`);
  });
  return problems;
}

export async function toastTexts(page, kind) {
  return page.locator(`#toast-root .toast${kind ? `.${kind}` : ""} .toast-text`).allTextContents();
}

// Elements that stick out of the viewport sideways (the page must be usable
// down to 320 px without horizontal scrolling).
export async function overflowingElements(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > width + 1) out.push(`document ${document.documentElement.scrollWidth} > ${width}`);
    for (const el of document.querySelectorAll("body *")) {
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      if (el.closest(".skip-link")) continue;
      if (rect.right > width + 1 || rect.left < -1) {
        const name = `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${[...el.classList].join(".")}`;
        out.push(`${name} [${Math.round(rect.left)}, ${Math.round(rect.right)}] of ${width}`);
      }
    }
    return out;
  });
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// A few records to show: a local profile, a project and runs in it.
// The profile's live check passes, as the editor runs it after saving: a
// target is called connected only once it has answered.
export async function seedWorkspace(cp, { drafts = 3, submitted = 0 } = {}) {
  const profile = await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
  await cp.api("GET", `/compute-profiles/${profile.id}/capabilities`);
  const project = await cp.api("POST", "/projects", { name: "Lysozyme stability", description: "Hen egg-white lysozyme in water" });
  const jobs = [];
  for (let i = 0; i < drafts + submitted; i += 1) {
    const created = await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: i % 2 ? "dry_run" : "demo",
      inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }],
    });
    const job = created.job ?? created;
    if (i >= drafts) await cp.api("POST", `/jobs/${job.id}/submit`, { profile_id: profile.id });
    jobs.push(job);
  }
  return { profile, project, jobs };
}
