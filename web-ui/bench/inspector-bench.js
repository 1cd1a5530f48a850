// Figures of the run inspector, each beside a baseline measured in the same
// run:
// - opening the drawer of a job with 10,000 events (real store, real control
//   plane, headless Chromium) until its last event row is drawn, against
//   opening the drawer of a job with no events;
// - the page's peak memory while the desktop shell (its test build, under an
//   Xvfb of the bench's own) streams a 1 GiB artifact to disk through its
//   artifact.download command, against the idle page's memory, and the peak
//   of the page reading the same artifact whole as the page's own download
//   did.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, closeSync, writeSync } from "node:fs";
import { createHash, randomBytes } from "node:crypto";
import path from "node:path";
import { BUILD_DIR, CONTROL_PLANE, ControlPlane, desktopContext, launchBrowser, PAGE_URL, sleep, startPageServer, tempDir } from "../tests/support/harness.js";

const ROUNDS = Number(process.env.QUVELA_BENCH_ROUNDS || 7);
const EVENTS = 10000;
const LARGE_BYTES = 1024 ** 3;
const BUFFERED_BUDGET_MS = Number(process.env.QUVELA_BENCH_BUFFERED_MS || 300000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(2)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// Stored events written straight into the store, as the control plane left
// it, with the control plane stopped.
function seedEvents(dataDir, jobId, count) {
  execFileSync("/usr/bin/python3", ["-c", `
import json, sqlite3, sys, uuid
db = sqlite3.connect(sys.argv[1])
job, count = sys.argv[2], int(sys.argv[3])
rows = []
for n in range(1, count + 1):
    at = "2026-12-15T09:%02d:%02d.%06d+00:00" % (n // 3600 % 60, n // 60 % 60, n % 1000000)
    payload = {"schema_version": "1.0", "id": str(uuid.uuid4()), "job_id": job, "attempt_id": None,
               "sequence": n, "kind": "provider_stdout", "state": None,
               "message": "Step %d of %d: potential energy -%d.%03d kJ/mol" % (n, count, 41000 + n, n % 1000),
               "provider_payload": {}, "created_at": at}
    rows.append((payload["id"], job, None, n, json.dumps(payload), at))
db.executemany("INSERT INTO job_events (id, job_id, attempt_id, sequence, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?)", rows)
db.commit()
`, path.join(dataDir, "quvela.db"), jobId, String(count)]);
}

async function drawerBench() {
  const cp = new ControlPlane();
  await cp.start();
  const project = await cp.api("POST", "/projects", { name: "Bench" });
  const create = async () =>
    (await cp.api("POST", "/jobs", { project_id: project.id, workflow_id: "protein.basic_md", mode: "demo", inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }] })).job;
  const empty = await create();
  const chatty = await create();
  await cp.stop();
  seedEvents(cp.dataDir, chatty.id, EVENTS);
  await cp.start();
  const pageServer = await startPageServer();
  const browser = await launchBrowser({ pagePort: pageServer.port });
  try {
    const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="runs"]').click();
    await page.locator(".view-runs").waitFor();
    const open = (jobId, events) =>
      page.evaluate(
        ({ jobId, events }) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            const done = () => {
              const list = document.querySelectorAll("#overlay-root .event");
              const drawn = document.querySelector("#overlay-root .inspector-lifecycle");
              return drawn && list.length === events;
            };
            const observer = new MutationObserver(() => {
              if (!done()) return;
              observer.disconnect();
              requestAnimationFrame(() => resolve(performance.now() - t0));
            });
            observer.observe(document.getElementById("app"), { childList: true, subtree: true });
            document.querySelector(`.run-row[data-job="${jobId}"]`).click();
          }),
        { jobId, events },
      );
    const close = () => page.keyboard.press("Escape");
    const times = { empty: [], chatty: [] };
    for (let round = 0; round < ROUNDS + 1; round += 1) {
      const a = await open(empty.id, 0);
      await close();
      const b = await open(chatty.id, EVENTS);
      await close();
      if (round === 0) continue; // the first round warms caches
      times.empty.push(a);
      times.chatty.push(b);
    }
    const base = median(times.empty);
    const big = median(times.chatty);
    console.log(`drawer of an empty job (median of ${ROUNDS}): ${ms(base)}`);
    console.log(`drawer of a job with ${EVENTS} events (median of ${ROUNDS}): ${ms(big)}`);
    console.log(`10,000-event drawer / empty drawer: ${(big / base).toFixed(2)}x`);
    await context.close();
  } finally {
    await browser.close();
    await pageServer.close();
    await cp.dispose();
  }
}

// ---- the shell's streamed download ------------------------------------------------

const DESKTOP = process.env.QUVELA_DESKTOP_TESTING || path.join(BUILD_DIR, "desktop-shell/quvela-desktop-testing");

async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let text = "";
  for await (const chunk of child.stdio[3]) {
    text += chunk.toString();
    if (text.includes("\n")) break;
  }
  return { display: `:${text.trim()}`, stop: () => child.kill("SIGTERM") };
}

function reportLines(file) {
  if (!existsSync(file)) return {};
  const found = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const at = line.indexOf(" ");
    if (at > 0) found[line.slice(0, at)] = line.slice(at + 1);
  }
  return found;
}

async function waitReport(file, key, limitMs = 600000, onTick = () => {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const lines = reportLines(file);
    if (lines.error) throw new Error(`the shell page failed: ${lines.error}`);
    if (key in lines) return JSON.parse(lines[key]);
    if (Date.now() > deadline) throw new Error(`the shell page never reported ${key}`);
    onTick();
    await sleep(20);
  }
}

// The resident memory (KiB) of the shell's web process: the page.
function webProcessRss(shellPid) {
  let total = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = readFileSync(`/proc/${entry}/status`, "utf8");
      const ppid = Number(/PPid:\s+(\d+)/.exec(status)?.[1]);
      if (ppid !== shellPid || !readlinkSync(`/proc/${entry}/exe`).endsWith("WebKitWebProcess")) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    } catch {
      // the process ended meanwhile
    }
  }
  return total;
}

function startShell(display, home, report) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("QUVELA_")));
  Object.assign(env, {
    DISPLAY: display,
    HOME: path.join(home, "home"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    QUVELA_DESKTOP_TEST_REPORT: report,
    QUVELA_CONTROL_PLANE_BIN: CONTROL_PLANE,
    QUVELA_SCIENTIFIC_PYTHON: "/usr/bin/python3",
    ASAN_OPTIONS: "detect_leaks=0",
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
  });
  mkdirSync(env.HOME, { recursive: true });
  rmSync(report, { force: true });
  const child = spawn(DESKTOP, [], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return { child, stop: async () => { child.kill("SIGTERM"); await exited; } };
}

async function api(config, method, route, body) {
  const response = await fetch(`${config.apiRoot}${route}`, {
    method,
    headers: { Authorization: `Bearer ${config.launchToken}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Replaces one verified artifact's file by `bytes` random bytes and its
// stored record's size and digest to match (the control plane stopped).
function enlargeArtifact(database, artifact, bytes) {
  const file = new URL(artifact.local_uri).pathname;
  const fd = openSync(file, "w");
  const hash = createHash("sha256");
  const block = randomBytes(16 << 20);
  for (let written = 0; written < bytes; written += block.length) {
    const piece = block.subarray(0, Math.min(block.length, bytes - written));
    writeSync(fd, piece);
    hash.update(piece);
  }
  closeSync(fd);
  execFileSync("/usr/bin/python3", ["-c", `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(payload,) = db.execute("SELECT payload_json FROM artifacts WHERE id = ?", (sys.argv[2],)).fetchone()
record = json.loads(payload)
record["size_bytes"] = int(sys.argv[3])
record["sha256"] = sys.argv[4]
db.execute("UPDATE artifacts SET payload_json = ? WHERE id = ?", (json.dumps(record), sys.argv[2]))
db.commit()
`, database, artifact.id, String(bytes), hash.digest("hex")]);
}

async function shellDownloadBench() {
  if (!existsSync(DESKTOP)) {
    console.log(`shell download: ${DESKTOP} is not built; not measured`);
    return;
  }
  const x = await startXvfb();
  const home = tempDir("quvela-bench-shell-");
  const report = path.join(home, "report.txt");
  try {
    let shell = startShell(x.display, home, report);
    const done = await waitReport(report, "done");
    const config = JSON.parse(done.config.value);
    const project = await api(config, "POST", "/projects", { name: "Bench" });
    const profile = await api(config, "POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    const created = await api(config, "POST", "/jobs", { project_id: project.id, workflow_id: "protein.basic_md", mode: "demo", inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }] });
    await api(config, "POST", `/jobs/${created.job.id}/submit`, { profile_id: profile.id });
    for (let i = 0; (await api(config, "GET", `/jobs/${created.job.id}`)).state !== "succeeded"; i += 1) {
      if (i > 1200) throw new Error("the demo job did not succeed");
      await sleep(250);
    }
    const artifacts = await api(config, "GET", `/jobs/${created.job.id}/artifacts`);
    await shell.stop();
    const target = artifacts.find((a) => a.logical_name.endsWith("demo-result.json")) ?? artifacts[0];
    enlargeArtifact(path.join(home, "config/com.quvela.desktop/quvela.db"), target, LARGE_BYTES);

    shell = startShell(x.display, home, report);
    let idle = 0;
    await waitReport(report, "streaming");
    const idleUntil = Date.now() + 1200;
    while (Date.now() < idleUntil) {
      idle = Math.max(idle, webProcessRss(shell.child.pid));
      await sleep(20);
    }
    let streamedPeak = 0;
    const streamed = await waitReport(report, "streamed", 600000, () => {
      streamedPeak = Math.max(streamedPeak, webProcessRss(shell.child.pid));
    });
    const large = streamed.streamed.find((s) => s.id === target.id);
    if (!large?.reply?.ok) throw new Error(`the streamed download failed: ${JSON.stringify(large?.reply)}`);
    console.log(`idle page (web process RSS): ${mib(idle)}`);
    console.log(`page peak while the shell streams 1 GiB to disk: ${mib(streamedPeak)} (${(streamedPeak / idle).toFixed(2)}x idle), ${(large.ms / 1000).toFixed(1)} s`);
    // The page reading the same bytes whole, within a time budget (a debug
    // control plane serves 1 GiB slowly); the peak so far is printed either way.
    let bufferedPeak = 0;
    let buffered = null;
    try {
      buffered = await waitReport(report, "buffered", BUFFERED_BUDGET_MS, () => {
        bufferedPeak = Math.max(bufferedPeak, webProcessRss(shell.child.pid));
      });
    } catch {
      buffered = null;
    }
    await shell.stop();
    const took = buffered ? `${(buffered.ms / 1000).toFixed(1)} s` : `not finished within ${BUFFERED_BUDGET_MS / 1000} s`;
    console.log(`page peak reading the same 1 GiB whole in the page: ${mib(bufferedPeak)} (${(bufferedPeak / idle).toFixed(2)}x idle), ${took}`);
  } finally {
    x.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const only = process.argv[2];
if (!only || only === "drawer") await drawerBench();
if (!only || only === "shell") await shellDownloadBench();
