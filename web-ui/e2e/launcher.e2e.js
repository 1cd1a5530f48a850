// The compute-profile editor, the terminal identity panel and the run
// launcher against the real control plane, in the page as the desktop
// window shows it.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { describe, expect, test } from "vitest";
import {
  artifactPath,
  PAGE_URL,
  REPO,
  sleep,
  toastTexts,
  watchProblems,
} from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";
import { TEXT } from "../src/texts.js";

const FIXTURE = path.join(REPO, "tests/fixtures/protein/met-enkephalin.pdb");

const suite = browserSuite();

async function controlPlane() {
  const cp = suite.controlPlane();
  await cp.start();
  return cp;
}

// The page with the file-picker hook answering `picked`, and the page's
// requests to the control plane logged.
async function openPage(cp, { picked = FIXTURE, config = null } = {}) {
  const context = await suite.context(cp);
  await context.addInitScript(
    ({ picked, config }) => {
      window.__pickerCalls = [];
      window.__QUVELA_FILE_PICKER__ = (options) => {
        window.__pickerCalls.push(options);
        return Promise.resolve(picked);
      };
      if (config) window.__QUVELA_CONFIG__ = config;
    },
    { picked, config },
  );
  const page = await context.newPage();
  const problems = watchProblems(page);
  const requests = [];
  page.on("request", (r) => {
    if (r.url().startsWith(cp.apiRoot) && r.method() !== "OPTIONS") {
      requests.push({ method: r.method(), path: r.url().slice(cp.apiRoot.length), body: r.postData() });
    }
  });
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  return { page, problems, requests };
}

// Answers come from a real control plane on a possibly busy machine.
const poll = (fn) => expect.poll(fn, { timeout: 30000, interval: 100 });
const errorLine = (page) => page.locator("#overlay-root .form-error");

describe("compute-profile editor", () => {
  test("add this computer, edit it, and a credential-like value", async () => {
    const cp = await controlPlane();
    const { page, problems, requests } = await openPage(cp);
    await page.locator('.primary-nav [data-view="compute"]').click();
    await page.getByRole("button", { name: "Add resource" }).first().click();
    const drawer = page.locator("#overlay-root .drawer");
    expect(await drawer.locator("h2").textContent()).toBe("Add compute");
    expect(await drawer.locator(".eyebrow").first().textContent()).toBe("Resource connection");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("compute-type");
    expect(await drawer.locator("#compute-type option").allTextContents()).toEqual(Object.values(TEXT.backendNames));
    expect(await drawer.locator("#compute-name").inputValue()).toBe("This computer");
    expect(await drawer.locator("#compute-submit").textContent()).toBe("Save & validate");
    await page.screenshot({ path: artifactPath("profile-add-local.png") });
    await drawer.locator("#compute-submit").click();
    await page.locator("#overlay-root .drawer").waitFor({ state: "detached" });
    await poll(() => toastTexts(page)).toContainEqual(expect.stringMatching(/^(Compute resource connected and capabilities discovered\.|Profile saved\. Live check: .+)$/));
    const row = page.locator(".target-row");
    await poll(() => row.count()).toBe(1);
    expect(await row.locator(".chip").allTextContents()).toEqual(["Auto-discover", "Contract valid", "Configured"]);
    const posted = requests.filter((r) => r.path === "/compute-profiles" && r.method === "POST");
    expect(posted.map((r) => JSON.parse(r.body))).toEqual([{ name: "This computer", backend_type: "local", config: {} }]);

    // Edit: the type is fixed and the submit reads "Update & validate".
    await row.click();
    expect(await drawer.locator("h2").textContent()).toBe("Edit compute");
    expect(await drawer.locator("#compute-type").isDisabled()).toBe(true);
    expect(await drawer.getByText("Adapter type is fixed. Add a new resource to use another adapter.").count()).toBe(1);
    expect(await drawer.locator("#compute-submit").textContent()).toBe("Update & validate");
    await drawer.locator("#compute-name").fill("token: abc123secret");
    await drawer.locator("#compute-submit").click();
    await errorLine(page).waitFor();
    expect(await errorLine(page).textContent()).toBe("name: compute profile name must not contain credential material");
    expect(await drawer.locator("#compute-submit").textContent()).toBe("Update & validate");
    expect(await drawer.locator("#compute-name").inputValue()).toBe("token: abc123secret");

    // An interpreter the control plane cannot use: its field and message.
    await drawer.locator("#compute-name").fill("Workstation");
    await drawer.locator("summary").click();
    await drawer.locator("#compute-field-scientific_python").fill("relative/python3");
    await drawer.locator("#compute-submit").click();
    await poll(() => errorLine(page).textContent()).toBe("config.scientific_python: scientific_python must be an absolute path");

    await drawer.locator("#compute-field-scientific_python").fill("/usr/bin/python3");
    await drawer.locator("#compute-submit").click();
    await page.locator("#overlay-root .drawer").waitFor({ state: "detached" });
    const put = requests.filter((r) => r.method === "PUT").map((r) => JSON.parse(r.body));
    expect(put).toHaveLength(1);
    expect(Object.keys(put[0])).toEqual(["schema_version", "id", "credential_refs", "cost_guardrail", "enabled", "name", "backend_type", "config"]);
    expect(put[0]).toMatchObject({ name: "Workstation", backend_type: "local", config: { scientific_python: "/usr/bin/python3" } });
    await poll(() => page.locator(".target-row .target-name").textContent()).toBe("Workstation");
    expect(problems).toEqual([]);
  });

  test("the Globus callout without a Globus CLI", async () => {
    const cp = await controlPlane();
    const { page, problems, requests } = await openPage(cp);
    await page.locator('.primary-nav [data-view="compute"]').click();
    await page.getByRole("button", { name: "Add resource" }).first().click();
    const drawer = page.locator("#overlay-root .drawer");
    await drawer.locator("#compute-name").fill("typed name");
    await drawer.locator("#compute-type").selectOption("sge");
    expect(await drawer.locator("#compute-name").inputValue()).toBe("Grid Engine");
    const callout = drawer.locator("#globus-readiness");
    expect(await callout.isHidden()).toBe(true);
    expect(await drawer.locator("#compute-field-globus_source_collection").isDisabled()).toBe(true);
    await drawer.locator("summary").click();
    await drawer.locator("#compute-field-artifact_fetch_mode").selectOption("globus");
    expect(await callout.isVisible()).toBe(true);
    expect(await callout.locator("strong").textContent()).toBe("Optional Globus result delivery");
    await poll(() => callout.locator(".globus-text").textContent()).toBe("Install the optional Globus CLI to enable this transport.");
    expect(await callout.getAttribute("class")).toContain("warning");
    expect(await drawer.locator("#compute-field-globus_destination_filesystem_root").inputValue()).toBe(path.join(cp.dataDir, "artifacts"));
    expect(await drawer.locator("#compute-field-globus_source_collection").isDisabled()).toBe(false);
    await page.screenshot({ path: artifactPath("profile-globus.png"), fullPage: true });
    // Back in SSH delivery the Globus fields hide again and nothing of them is sent.
    await drawer.locator("#compute-field-globus_source_collection").fill("abc");
    await drawer.locator("#compute-field-artifact_fetch_mode").selectOption("ssh");
    expect(await callout.isHidden()).toBe(true);
    await drawer.locator("#compute-field-host").fill("login.example.org");
    await drawer.locator("#compute-field-remote_root").fill("/scratch/q");
    // The check's answer is the test's own, whichever types have a backend
    // in this build: a profile that passed would be saved and its live
    // check would try to reach login.example.org.
    await page.route(/\/api\/v1\/compute-profiles\/validate$/, (route) =>
      route.request().method() !== "POST"
        ? route.fallback()
        : route.fulfill({
            status: 200,
            contentType: "application/json",
            headers: { "Access-Control-Allow-Origin": "*" },
            body: JSON.stringify({ issues: [{ severity: "error", code: "test.stop", message: "Stopped before saving.", field: "config.host" }] }),
          }),
    );
    await drawer.locator("#compute-submit").click();
    await errorLine(page).waitFor();
    expect(await errorLine(page).textContent()).toBe("config.host: Stopped before saving.");
    expect(requests.filter((r) => r.method === "POST" && r.path === "/compute-profiles")).toEqual([]);
    const validated = requests.filter((r) => r.path === "/compute-profiles/validate").map((r) => JSON.parse(r.body));
    expect(validated.at(-1).config).toEqual({
      host: "login.example.org",
      remote_root: "/scratch/q",
      port: 22,
      transfer_mode: "sftp",
      artifact_fetch_mode: "ssh",
      parallel_environment: "smp",
      gpu_resource: "gpu",
    });
    expect(problems).toEqual([]);
  });

  test("the terminal identity panel shows this machine's checks", async () => {
    const cp = await controlPlane();
    const { page, problems } = await openPage(cp);
    await page.locator('.primary-nav [data-view="compute"]').click();
    const panel = page.locator(".identity-panel");
    expect(await panel.locator("h2").textContent()).toBe("Terminal identities");
    expect(await panel.locator(".identity-status").textContent()).toBe(TEXT.identities.idleText);
    await panel.getByRole("button", { name: "Check terminal logins" }).click();
    await panel.locator(".identity-row").first().waitFor({ timeout: 30000 });
    const rows = await panel.locator(".identity-row").evaluateAll((items) =>
      items.map((r) => [r.querySelector(".identity-label").textContent, r.querySelector(".chip").textContent]),
    );
    const answer = await cp.api("POST", "/terminal-identities/probe");
    expect(rows.map((r) => r[0])).toEqual(answer.results.map((r) => r.label));
    const onPath = (cli) => {
      try {
        execFileSync("sh", ["-c", `command -v ${cli}`], { stdio: "ignore" });
        return true;
      } catch {
        return false;
      }
    };
    // An installed CLI answers by its own state, which a loaded machine may
    // turn into a time-out in one of the two probes: only a missing CLI has
    // one answer both times.
    for (const [i, result] of answer.results.entries()) {
      if (!onPath(result.cli)) {
        expect(rows[i][1]).toBe("CLI not found");
        expect(TEXT.identities.states[result.state]).toBe("CLI not found");
      } else {
        expect(Object.values(TEXT.identities.states)).toContain(rows[i][1]);
      }
    }
    expect(await panel.locator(".identity-checked").textContent()).toMatch(/^Checked \d+\/\d+\/\d{4}, /);
    await page.screenshot({ path: artifactPath("identities.png"), fullPage: true });
    expect(problems).toEqual([]);
  });
});

async function localProfile(cp) {
  return cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
}

async function openBasicMd(page) {
  await page.locator('.primary-nav [data-view="workflows"]').click();
  await page.locator('[data-workflow="protein.basic_md"]').click();
  await page.locator("#run-form").waitFor();
}

async function pickFixture(page) {
  await page.locator('[data-file-picker="structure"]').click();
  await poll(() => page.locator("#workflow-file-status-structure").textContent()).toBe("met-enkephalin.pdb selected");
}

async function launchReady(page) {
  await page.locator("#run-mode").selectOption("demo");
  await poll(() => page.locator("#workflow-environment h3").textContent()).toBe("Non-scientific mode");
  await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
}

describe("run launcher", () => {
  test("a demo protein MD run from a workflow card, with a picked file", async () => {
    const cp = await controlPlane();
    const profile = await localProfile(cp);
    await cp.api("POST", "/projects", { name: "Peptides" });
    const { page, problems, requests } = await openPage(cp);
    await openBasicMd(page);
    const drawer = page.locator("#overlay-root .drawer");
    expect(await drawer.locator("h2").textContent()).toBe("New simulation");
    expect(await page.evaluate(() => document.activeElement?.dataset.filePicker)).toBe("structure");
    expect(await page.locator("#run-mode option").allTextContents()).toEqual(["Real", "Demo", "Dry run", "Synthetic"]);
    expect(await page.locator("#run-profile").inputValue()).toBe(profile.id);
    expect(await page.locator("#workflow-file-status-structure").textContent()).toBe("Using the entered identifier or URI");
    await pickFixture(page);
    expect(await page.evaluate(() => window.__pickerCalls)).toEqual([
      { title: "Choose Protein structure", multiple: false, directory: false, filters: [{ name: "PDB, CIF, MMCIF", extensions: ["pdb", "cif", "mmcif"] }] },
    ]);
    expect(await page.locator('[data-file-picker="structure"]').textContent()).toBe("Change file");
    await launchReady(page);
    expect(await page.locator("#execution-mode-notice .execution-mode-notice").getAttribute("role")).toBe("alert");
    await page.screenshot({ path: artifactPath("launcher-basic-md.png"), fullPage: true });
    await page.locator("#run-submit").click();
    await poll(() => toastTexts(page, "success")).toContain("Simulation accepted for validation.");
    expect(await page.locator(".crumb-view").textContent()).toBe("Runs");
    const created = requests.filter((r) => r.method === "POST" && r.path === "/jobs").map((r) => JSON.parse(r.body));
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({
      workflow_id: "protein.basic_md",
      mode: "demo",
      inputs: [{ logical_name: "structure", uri: `file://${FIXTURE}` }],
      parameters: { engine: "gromacs", duration_ns: 1, equilibration_ns: 0.1, skip_analysis: false, skip_report: false },
      resources: { cpus: 4, memory_gib: 8, gpus: 1, walltime_minutes: 120, nodes: 1 },
      environment: { mode: "native", modules: [] },
      checkpoint_policy: { mode: "disabled", interval_minutes: null, retain_latest: 2 },
      random_seed: 20260721,
    });
    const jobs = await cp.api("GET", "/jobs?limit=100");
    expect(jobs).toHaveLength(1);
    expect(jobs[0].state).not.toBe("draft");
    expect(problems).toEqual([]);
  });

  test("Save draft without a project creates “My research” once", async () => {
    const cp = await controlPlane();
    const { page, problems } = await openPage(cp);
    for (let i = 0; i < 2; i += 1) {
      await openBasicMd(page);
      const expected = i === 0 ? ["Create “My research” with this draft"] : ["My research"];
      expect(await page.locator("#run-project option").allTextContents()).toEqual(expected);
      expect(await page.locator("#run-profile").inputValue()).toBe("");
      await poll(() => page.locator("#workflow-environment h3").textContent()).toBe("Select a compute target");
      expect(await page.locator("#run-submit").isDisabled()).toBe(true);
      await page.locator("#run-save-draft").click();
      await poll(() => toastTexts(page, "success")).toContain("Draft saved. No compute target assigned.");
      await page.locator("#run-form").waitFor({ state: "detached" });
      await poll(async () => (await cp.api("GET", "/jobs?limit=100")).length).toBe(i + 1);
      await page.locator(".runs-panel [data-job]").nth(i).waitFor();
    }
    const projects = await cp.api("GET", "/projects");
    expect(projects.map((p) => [p.name, p.description])).toEqual([["My research", "Created by the Quvela desktop app"]]);
    const jobs = await cp.api("GET", "/jobs?limit=100");
    expect(new Set(jobs.map((j) => j.project_id))).toEqual(new Set([projects[0].id]));
    expect(problems).toEqual([]);
  });

  test("a failed submission keeps its draft; a change makes a new one", async () => {
    const cp = await controlPlane();
    await localProfile(cp);
    const { page, requests } = await openPage(cp);
    let aborts = 1;
    await page.route(/\/api\/v1\/jobs\/[^/]+\/submit$/, (route) => {
      if (route.request().method() === "POST" && aborts > 0) {
        aborts -= 1;
        return route.abort("connectionreset");
      }
      return route.fallback();
    });
    await openBasicMd(page);
    await launchReady(page);
    await page.locator("#run-submit").click();
    await errorLine(page).waitFor();
    expect(await errorLine(page).textContent()).toBe(`The validated draft was kept, and retry will submit that same draft. ${TEXT.api.network}`);
    const pending = await page.locator("#run-form").getAttribute("data-pending-job-id");
    expect(pending).toMatch(/^[0-9a-f-]{36}$/);
    expect(await page.locator("#run-submit").textContent()).toBe("Validate & launch");
    await page.locator("#run-submit").click();
    await poll(() => toastTexts(page, "success")).toContain("Simulation accepted for validation.");
    const submits = requests.filter((r) => r.path.endsWith("/submit")).map((r) => r.path);
    expect(submits).toEqual([`/jobs/${pending}/submit`, `/jobs/${pending}/submit`]);
    expect(requests.filter((r) => r.method === "POST" && r.path === "/jobs")).toHaveLength(1);

    // Abort again, then change a field: the next launch makes a new draft.
    aborts = 1;
    await openBasicMd(page);
    await launchReady(page);
    await page.locator("#run-submit").click();
    await errorLine(page).waitFor();
    const second = await page.locator("#run-form").getAttribute("data-pending-job-id");
    await page.locator("#field-duration_ns").fill("2");
    expect(await errorLine(page).textContent()).toBe(TEXT.launcher.inputsChanged);
    expect(await page.locator("#run-form").getAttribute("data-pending-job-id")).toBeNull();
    await page.locator("#run-submit").click();
    await page.locator("#run-form").waitFor({ state: "detached" });
    await poll(() => toastTexts(page, "success")).toContain("Simulation accepted for validation.");
    const creates = requests.filter((r) => r.method === "POST" && r.path === "/jobs");
    expect(creates).toHaveLength(3);
    expect(JSON.parse(creates[2].body).parameters.duration_ns).toBe(2);
    const jobs = await cp.api("GET", "/jobs?limit=100");
    expect(jobs.find((j) => j.id === second).state).toBe("draft");
    expect(jobs.filter((j) => j.state !== "draft")).toHaveLength(2);
  });

  test("a submission that times out at the page but succeeds at the server", async () => {
    const cp = await controlPlane();
    await localProfile(cp);
    const { page, requests } = await openPage(cp, { config: { requestTimeoutMs: 8000 } });
    await page.route(/\/api\/v1\/jobs\/[^/]+\/submit$/, async (route) => {
      if (route.request().method() !== "POST") return route.fallback();
      const response = await route.fetch();
      await sleep(12000);
      await route.fulfill({ response }).catch(() => {});
    });
    await openBasicMd(page);
    await launchReady(page);
    await page.locator("#run-submit").click();
    await poll(() => toastTexts(page, "success")).toEqual([
      expect.stringMatching(/^The submission reached the control plane; the job is now (validating|staging|submitted|queued|running|finalizing|succeeded)\.$/),
    ]);
    const jobs = await cp.api("GET", "/jobs?limit=100");
    expect(jobs).toHaveLength(1);
    expect(jobs[0].state).not.toBe("draft");
    expect(requests.filter((r) => r.path.endsWith("/submit"))).toHaveLength(1);
    expect(requests.filter((r) => r.method === "GET" && r.path === `/jobs/${jobs[0].id}`)).toHaveLength(1);
  });
});
