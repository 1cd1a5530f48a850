// The run inspector in headless Chromium against the real control plane: a
// demo run followed to Succeeded with its events, digests, downloads and
// exported record; a failed run retried as attempt 2; a long real GROMACS job
// canceled; late answers of one job kept out of another's drawer; and a store
// seeded with a 2^256 provider cursor exported digit for digit.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeAll, afterAll, expect, test } from "vitest";
import { reindentJson } from "../src/inspector/export-format.js";
import {
  artifactPath,
  ControlPlane,
  desktopContext,
  launchBrowser,
  PAGE_URL,
  REPO,
  sleep,
  startPageServer,
  toastTexts,
  watchProblems,
} from "../tests/support/harness.js";
import { eventually } from "../tests/support/eventually.js";

const FIXTURES = path.join(REPO, "tests/fixtures");
const fileUri = (p) => `file://${p}`;

let browser;
let pageServer;
let cp;
let profile;
let jobs;

async function waitForState(jobId, states, limitMs = 240000) {
  let job;
  const reached = async () => {
    job = await cp.api("GET", `/jobs/${jobId}`);
    return states.includes(job.state);
  };
  await eventually(reached, limitMs, { pauseMs: 500, message: () => `job ${jobId} stayed ${job.state}` });
  return job;
}

beforeAll(async () => {
  pageServer = await startPageServer();
  browser = await launchBrowser({ pagePort: pageServer.port });
  cp = new ControlPlane();
  await cp.start();
  profile = await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
  const project = await cp.api("POST", "/projects", { name: "Inspector study" });
  const create = async (body) => (await cp.api("POST", "/jobs", { project_id: project.id, ...body })).job;
  jobs = {
    demo: await create({ workflow_id: "protein.basic_md", mode: "demo", inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }] }),
    // A topology and a "trajectory" whose atom counts differ: the analysis fails.
    failing: await create({
      workflow_id: "analysis.trajectory",
      mode: "real",
      inputs: [
        { logical_name: "topology", uri: fileUri(path.join(FIXTURES, "trajectory/met-enkephalin.pdb")) },
        { logical_name: "trajectory", uri: fileUri(path.join(FIXTURES, "protein/met-enkephalin.pdb")) },
      ],
      parameters: { stride: 1 },
    }),
    draftA: await create({ workflow_id: "protein.basic_md", mode: "dry_run", inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }] }),
    draftB: await create({ workflow_id: "protein.basic_md", mode: "synthetic", inputs: [{ logical_name: "structure", uri: "pdb:2LZM" }] }),
  };
  for (const job of [jobs.demo, jobs.failing]) await cp.api("POST", `/jobs/${job.id}/submit`, { profile_id: profile.id });
});
afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await cp?.dispose();
});

async function openPage() {
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  await page.locator('.primary-nav [data-view="runs"]').click();
  await page.locator(".view-runs").waitFor();
  return { context, page, problems };
}

const drawer = (page) => page.locator("#overlay-root .drawer");
const stateLabel = (page) => drawer(page).locator(".inspector-state-label");
const footerLabels = (page) => drawer(page).locator(".drawer-actions button").allTextContents();

async function openJob(page, jobId) {
  await page.locator(`.run-row[data-job="${jobId}"]`).click();
  await drawer(page).locator(".inspector-state-label, .inspector-failed").first().waitFor({ timeout: 30000 });
}

// Presses the drawer's Refresh until the state label reads `label`.
async function refreshUntil(page, label, limitMs = 240000) {
  const reads = async () => {
    await drawer(page).locator(".inspector-state-label").waitFor({ timeout: 30000 });
    if ((await stateLabel(page).textContent()) === label) return true;
    await drawer(page).locator('.drawer-actions [data-inspector="refresh"]').click();
    return false;
  };
  await eventually(reads, limitMs, { pauseMs: 1000, message: `the drawer never read ${label}` });
}

async function detail(page, name) {
  return drawer(page).locator(".inspector-details > div", { has: page.locator(`dt:text-is("${name}")`) }).locator("dd").textContent();
}

async function download(page, click) {
  const [event] = await Promise.all([page.waitForEvent("download"), click()]);
  const file = artifactPath(`inspector-${event.suggestedFilename()}`);
  await event.saveAs(file);
  return { name: event.suggestedFilename(), bytes: readFileSync(file) };
}

test("a demo run: Refresh until Succeeded, events newest first, verified downloads and the exported record", async () => {
  const { context, page, problems } = await openPage();
  try {
    await openJob(page, jobs.demo.id);
    expect(await drawer(page).locator(".eyebrow").first().textContent()).toBe(`Run #${jobs.demo.id.slice(0, 8)}`);
    await refreshUntil(page, "Succeeded");
    expect(await drawer(page).locator(".inspector-guidance h3").textContent()).toBe("Results passed verification");
    await page.screenshot({ path: artifactPath("inspector-succeeded.png"), fullPage: true });

    const events = await cp.api("GET", `/jobs/${jobs.demo.id}/events`);
    const shown = await drawer(page).locator(".event .event-sequence").allTextContents();
    expect(shown).toEqual(events.map((e) => String(e.sequence)).reverse());
    expect(await drawer(page).locator(".inspector-events h3").textContent()).toBe(`Execution events ${events.length}`);
    expect(await detail(page, "Attempt")).toBe("1 · SUCCEEDED");
    expect(await detail(page, "Compute")).toBe("This computer");

    const artifacts = await cp.api("GET", `/jobs/${jobs.demo.id}/artifacts`);
    expect(artifacts.length).toBeGreaterThan(0);
    const digests = await drawer(page).locator(".artifact-digest").allTextContents();
    expect(digests).toEqual(artifacts.map((a) => `sha256:${a.sha256.slice(0, 16)}…`));
    for (const artifact of artifacts) {
      const row = drawer(page).locator(`[data-artifact-row="${artifact.id}"]`);
      expect(await row.locator(".artifact-digest").getAttribute("title")).toBe(`SHA-256 ${artifact.sha256}`);
      const got = await download(page, () => row.locator('[data-inspector="download"]').click());
      expect(got.name).toBe(artifact.logical_name.split("/").pop());
      expect(createHash("sha256").update(got.bytes).digest("hex")).toBe(artifact.sha256);
      expect(got.bytes.length).toBe(artifact.size_bytes);
    }
    await page.getByText("Verified artifact downloaded.").first().waitFor();

    const routeText = await (await fetch(`${cp.apiRoot}/jobs/${jobs.demo.id}/export`, { headers: { Authorization: `Bearer ${cp.token}` } })).text();
    const exportButton = drawer(page).getByRole("button", { name: "Export Demo record" });
    const record = await download(page, () => exportButton.click());
    expect(record.name).toBe(`quvela-${jobs.demo.id}-demo.json`);
    const text = record.bytes.toString("utf8");
    expect(text.endsWith("}\n")).toBe(true);
    expect(JSON.parse(text)).toEqual(JSON.parse(routeText));
    // Number tokens stay as the route wrote them ("4.0" is not cut to "4").
    expect(text).toBe(`${reindentJson(routeText)}\n`);
    expect(text.split("\n").slice(0, 2)).toEqual(["{", '  "schema_version": "1.0",']);
    await page.getByText("Demo record exported with its execution label.").waitFor();
    expect(await exportButton.isEnabled()).toBe(true);
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});

test("a failed run shows its guidance and is retried as attempt 2", async () => {
  await waitForState(jobs.failing.id, ["failed"]);
  const { context, page, problems } = await openPage();
  try {
    await openJob(page, jobs.failing.id);
    expect(await stateLabel(page).textContent()).toBe("Failed");
    const guidance = drawer(page).locator(".inspector-guidance");
    expect(await guidance.getAttribute("role")).toBe("alert");
    expect(await guidance.locator("h3").textContent()).toBe("The run ended without verified success");
    expect(await guidance.locator(".inspector-next").textContent()).toBe(
      "Safe next action: Read the latest provider event, correct the cause, then retry as a new attempt.",
    );
    expect(await footerLabels(page)).toEqual(["Close", "Export Real record", "Retry run", "Refresh"]);
    expect(await drawer(page).locator(".lifecycle-step.interrupted .lifecycle-caption").textContent()).toBe(
      "Current terminal or reconciliation path",
    );
    await drawer(page).getByRole("button", { name: "Retry run" }).click();
    await drawer(page).locator("#retry-title").waitFor();
    expect(await drawer(page).locator("#retry-title").textContent()).toBe("Choose retry compute");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("retry-target");
    expect(await drawer(page).locator("#retry-target option").allTextContents()).toEqual(["This computer · This computer"]);
    expect(await drawer(page).locator(".retry-recovery strong").textContent()).toBe("No verified recovery set is currently bound");
    await drawer(page).getByRole("button", { name: "Start new attempt" }).click();
    await page.getByText("Retry accepted as a new attempt.").waitFor();
    await drawer(page).locator(".inspector-state-label").waitFor();
    // The new attempt is recorded when the worker takes the job up again.
    const secondAttempt = async () => {
      if ((await detail(page, "Attempt")).startsWith("2 · ")) return true;
      await drawer(page).locator('.drawer-actions [data-inspector="refresh"]').click();
      await drawer(page).locator(".inspector-state-label").waitFor();
      return false;
    };
    await eventually(secondAttempt, 120000, {
      pauseMs: 1000,
      message: async () => `no attempt 2: ${await detail(page, "Attempt")}`,
    });
    await page.screenshot({ path: artifactPath("inspector-retried.png"), fullPage: true });
    expect(await detail(page, "Recovery")).toBe("Restarted from the beginning");
    const attempts = await cp.api("GET", `/jobs/${jobs.failing.id}/attempts`);
    expect(attempts.map((a) => a.attempt_number)).toEqual([1, 2]);
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});

test("a long real local job is canceled; a canceling job offers no Cancel", async () => {
  const created = await cp.api("POST", "/jobs", {
    project_id: jobs.demo.project_id,
    workflow_id: "protein.basic_md",
    mode: "real",
    inputs: [{ logical_name: "structure", uri: fileUri(path.join(FIXTURES, "protein/met-enkephalin.pdb")) }],
    parameters: { duration_ns: 2, equilibration_ns: 0.0002, engine: "gromacs" },
  });
  const long = created.job;
  await cp.api("POST", `/jobs/${long.id}/submit`, { profile_id: profile.id });
  await waitForState(long.id, ["running"]);
  const { context, page, problems } = await openPage();
  try {
    await openJob(page, long.id);
    await refreshUntil(page, "Running");
    expect(await footerLabels(page)).toEqual(["Close", "Export Real record", "Refresh", "Cancel run"]);
    // The canceling state as the drawer reads it: the page's answer for the
    // job is rewritten, so that the state is seen however quickly the
    // local supervisor confirms.
    await page.route(`**/api/v1/jobs/${long.id}`, async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: { ...body, state: "canceling" } });
    });
    await drawer(page).locator('[data-inspector="refresh"]').click();
    await page.waitForFunction(() => document.querySelector(".inspector-state-label")?.textContent === "Canceling");
    expect(await footerLabels(page)).toEqual(["Close", "Export Real record", "Refresh"]);
    await page.unroute(`**/api/v1/jobs/${long.id}`);
    await drawer(page).locator('[data-inspector="refresh"]').click();
    await page.waitForFunction(() => document.querySelector(".inspector-state-label")?.textContent === "Running");

    await drawer(page).getByRole("button", { name: "Cancel run" }).click();
    await page.getByText("Cancellation requested.").waitFor();
    expect(await drawer(page).count()).toBe(0);
    await openJob(page, long.id);
    await refreshUntil(page, "Canceled", 60000);
    expect(await footerLabels(page)).toEqual(["Close", "Export Real record", "Retry run", "Refresh"]);
    expect((await cp.api("GET", `/jobs/${long.id}`)).state).toBe("canceled");
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});

test("late answers for job A never reach the drawer of job B", async () => {
  const { context, page, problems } = await openPage();
  try {
    const a = jobs.draftA.id;
    const b = jobs.draftB.id;
    let delayed = 0;
    await page.route(new RegExp(`/api/v1/jobs/${a}(/.*)?$`), async (route) => {
      delayed += 1;
      await sleep(1500);
      await route.continue();
    });
    await page.locator(`.run-row[data-job="${a}"]`).click();
    await drawer(page).locator(".inspector-loading").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(`.run-row[data-job="${b}"]`).click();
    await drawer(page).locator(".inspector-state-label").waitFor();
    expect(await detail(page, "Job ID")).toBe(b);
    // A's four answers arrive well after B's drawer was drawn.
    await page.waitForTimeout(2500);
    expect(delayed).toBe(4);
    expect(await detail(page, "Job ID")).toBe(b);
    expect(await drawer(page).locator(".eyebrow").first().textContent()).toBe(`Run #${b.slice(0, 8)}`);
    expect(await drawer(page).locator(".execution-mode-badge").textContent()).toBe("Synthetic");
    expect(await footerLabels(page)).toEqual(["Close", "Export Synthetic record", "Start new run", "Refresh", "Cancel run"]);
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});

const CURSOR = (2n ** 256n).toString();

test("a stored 2^256 provider cursor is exported digit for digit", async () => {
  await waitForState(jobs.demo.id, ["succeeded"]);
  await cp.stop();
  // The store as the control plane left it, with the demo attempt's cursor
  // raised to 2^256 in its stored record.
  const database = path.join(cp.dataDir, "quvela.db");
  execFileSync("/usr/bin/python3", ["-c", `
import re, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(payload,) = db.execute("SELECT payload_json FROM job_attempts WHERE job_id = ?", (sys.argv[2],)).fetchone()
changed, n = re.subn(r'("provider_event_cursor":\\s*)\\d+', lambda m: m.group(1) + sys.argv[3], payload)
assert n == 1, payload
db.execute("UPDATE job_attempts SET payload_json = ? WHERE job_id = ?", (changed, sys.argv[2]))
db.commit()
db.close()
`, database, jobs.demo.id, CURSOR]);
  await cp.start();
  const { context, page, problems } = await openPage();
  try {
    await openJob(page, jobs.demo.id);
    expect(await stateLabel(page).textContent()).toBe("Succeeded");
    const routeText = await (await fetch(`${cp.apiRoot}/jobs/${jobs.demo.id}/export`, { headers: { Authorization: `Bearer ${cp.token}` } })).text();
    expect(routeText).toContain(`"provider_event_cursor":${CURSOR}`);
    const record = await download(page, () => drawer(page).getByRole("button", { name: "Export Demo record" }).click());
    const text = record.bytes.toString("utf8");
    expect(text).toContain(`"provider_event_cursor": ${CURSOR}`);
    expect(text).toBe(`${reindentJson(routeText)}\n`);
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});
