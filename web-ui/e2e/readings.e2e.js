// What the page tells the user stays true against the real control plane: a
// live check is remembered across a reload and only a target that answered
// counts as connected; the launcher's default PDB identifier runs for real
// from a loopback stand-in of the Protein Data Bank's file service; an
// experimental structure is never drawn as a prediction; a file input that is
// gone is named before staging; a failed run shows the stages it reached; and
// a view opens at its top.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { freePort, PAGE_URL, REPO, artifactPath, toastTexts, watchProblems } from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";

const CIF = readFileSync(path.join(REPO, "tests/fixtures/protein/met-enkephalin.cif"));
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const suite = browserSuite();
const poll = (fn, timeout = 30000) => expect.poll(fn, { timeout, interval: 200 });

// The file service as its documentation describes it: GET (or HEAD)
// /download/<ID>.cif and /download/<ID>.pdb answer the entry's file, an
// entry or format it does not hold answers 404, any other method 405. It
// holds one entry, 6EQE, as mmCIF only (met-enkephalin stands in for it).
async function startStructureService() {
  const files = new Map([["/download/6EQE.cif", CIF]]);
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { Allow: "GET, HEAD", "Content-Type": "text/plain" });
      res.end("Method Not Allowed");
      return;
    }
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404, { "Content-Type": "text/html" });
      res.end("<html><body>404 Not Found</body></html>");
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/download`,
    asked,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

async function openPage(cp, { viewport } = {}) {
  const context = await suite.context(cp, viewport ? { viewport } : {});
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  return { page, problems };
}

const drawer = (page) => page.locator("#overlay-root .drawer");

async function waitForEnd(cp, jobId, limitMs = 300000) {
  let job;
  await poll(async () => {
    job = await cp.api("GET", `/jobs/${jobId}`);
    return job.state;
  }, limitMs).toMatch(/^(succeeded|failed|canceled)$/);
  return job;
}

// Submits a real run. The submission's own environment check probes the
// target's packages with a time limit that a loaded machine can exceed, so
// a refusal for missing software is asked again, as the launcher's "Check
// again" would.
async function submitReal(cp, jobId, profileId) {
  let last = "";
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const response = await fetch(`${cp.apiRoot}/jobs/${jobId}/submit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${cp.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ profile_id: profileId }),
    });
    last = await response.text();
    if (response.ok) return JSON.parse(last);
    if (response.status !== 409 || !last.includes("Required scientific software is missing")) break;
  }
  throw new Error(`submit ${jobId}: ${last.slice(0, 2000)}`);
}

async function openJob(page, jobId) {
  await page.locator('.primary-nav [data-view="runs"]').click();
  await page.locator(`.run-row[data-job="${jobId}"]`).click();
  await drawer(page).locator(".inspector-state-label").waitFor({ timeout: 30000 });
}

test("a failed live check still reads failed after a reload, and only targets that answered count as connected", async () => {
  const cp = suite.controlPlane();
  await cp.start();
  const local = await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
  // An SSH workstation on a loopback port where nothing listens: its live
  // check fails without leaving this machine.
  const closed = await freePort();
  const dead = await cp.api("POST", "/compute-profiles", {
    name: "Lab workstation",
    backend_type: "ssh",
    config: { host: "127.0.0.1", port: closed, remote_root: "/tmp/quvela-unreachable" },
  });
  const chips = (profile) => page.locator(`.target-row[data-profile="${profile.id}"] .chip`).allTextContents();
  const pathChip = (kind) => page.locator(`.path-${kind} .path-head .chip`).textContent();
  let page;
  let problems;
  ({ page, problems } = await openPage(cp));
  await page.locator('.primary-nav [data-view="compute"]').click();
  // Saved but never checked: neither is called connected.
  expect(await pathChip("local")).toBe("Not checked yet");
  expect(await pathChip("bring_your_own")).toBe("Not checked yet");

  // Each live check as the editor and the launcher run it, through the route.
  const check = async (profile) => {
    const response = await fetch(`${cp.apiRoot}/compute-profiles/${profile.id}/capabilities`, {
      headers: { Authorization: `Bearer ${cp.token}` },
    });
    return response.status;
  };
  expect(await check(local)).toBe(200);
  expect(await check(dead)).toBeGreaterThanOrEqual(400);
  await page.reload();
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });

  const readings = async () => {
    await page.locator('.primary-nav [data-view="compute"]').click();
    const compute = [await pathChip("local"), await pathChip("bring_your_own"), (await chips(dead)).at(-1), (await chips(local)).at(-1)];
    await page.locator('.primary-nav [data-view="overview"]').click();
    return [...compute, await page.locator(".readiness-line").textContent()];
  };
  const expected = ["1 connected", "Live check failed", "Live check failed", "Configured", "1 compute target available"];
  expect(await readings()).toEqual(expected);
  // A page loaded afresh reads the same.
  await page.reload();
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  expect(await readings()).toEqual(expected);
  const stored = await cp.api("GET", "/compute-profiles/live-checks");
  expect(stored.map((c) => [c.profile_id, c.ok]).sort()).toEqual([[local.id, true], [dead.id, false]].sort());
  expect(stored.find((c) => c.profile_id === dead.id).message).not.toBe("");
  await page.screenshot({ path: artifactPath("readings-live-checks.png"), fullPage: true });
  expect(problems).toEqual([]);
});

describe("a structure named by its PDB identifier", () => {
  let service;
  let cp;
  let profile;

  beforeAll(async () => {
    service = await startStructureService();
    // An independent client sees the stand-in answer as the service does.
    expect((await fetch(`${service.base}/6EQE.cif`)).status).toBe(200);
    expect((await fetch(`${service.base}/6EQE.pdb`)).status).toBe(404);
    expect((await fetch(`${service.base}/6EQE.cif`, { method: "POST" })).status).toBe(405);
    service.asked.length = 0;
    cp = suite.controlPlane({ env: { QUVELA_PDB_FILES_URL: service.base } });
    // Started here and disposed after the describe's tests, not after each.
    suite.cleanups.pop();
    await cp.start();
    profile = await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
    await cp.api("POST", "/projects", { name: "Peptides" });
  });
  afterAll(async () => {
    await cp?.dispose();
    await service?.close();
  });

  test("the launcher's default identifier runs for real: its environment check says so, and the run binds the structure the file service served", async () => {
    const { page, problems } = await openPage(cp);
    await page.locator('.primary-nav [data-view="workflows"]').click();
    await page.locator('[data-workflow="protein.basic_md"]').click();
    await page.locator("#run-form").waitFor();
    expect(await page.locator("#workflow-file-structure").inputValue()).toBe("pdb:6EQE");
    expect(await page.locator("#run-profile").inputValue()).toBe(profile.id);
    const note = page.locator("#workflow-environment .env-network");
    await poll(() => note.count(), 180000).toBe(1);
    expect(await note.textContent()).toBe(
      "This run downloads PDB entry 6EQE from the Protein Data Bank when it is staged, so this computer needs network access then.",
    );
    // A local file in place of the identifier: nothing to download.
    await page.locator("#workflow-file-structure").fill(`file://${path.join(REPO, "tests/fixtures/protein/met-enkephalin.pdb")}`);
    await page.locator("#workflow-file-structure").dispatchEvent("change");
    await poll(() => note.count(), 180000).toBe(0);
    expect(problems).toEqual([]);

    // The launch as the launcher sends it, for the default identifier.
    const [project] = await cp.api("GET", "/projects");
    const created = await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: "real",
      inputs: [{ logical_name: "structure", uri: "pdb:6EQE" }],
      parameters: { engine: "openmm", duration_ns: 0.001, skip_analysis: true, skip_report: true },
      resources: { cpus: 1, memory_gib: 2, gpus: 0, walltime_minutes: 30, nodes: 1 },
    });
    await submitReal(cp, created.job.id, profile.id);
    let job;
    await poll(async () => {
      job = await cp.api("GET", `/jobs/${created.job.id}`);
      return job.state;
    }, 240000).toMatch(/^(submitted|queued|running|finalizing|succeeded|failed|canceled)$/);
    const events = await cp.api("GET", `/jobs/${job.id}/events`);
    expect(events.map((e) => e.state)).toContain("submitted");
    expect(service.asked).toEqual(["GET /download/6EQE.cif"]);
    // The bundle holds the served bytes under their digest, with their source.
    const manifest = JSON.parse(readFileSync(path.join(cp.dataDir, "bundles", created.run_spec.id, "manifest.json"), "utf8"));
    expect(manifest.inputs).toEqual([
      {
        logical_name: "structure",
        source_uri: "pdb:6EQE",
        bundle_path: "inputs/structure/6EQE.cif",
        retrieved_from: `${service.base}/6EQE.cif`,
        size_bytes: CIF.length,
        sha256: sha256(CIF),
      },
    ]);
    expect(sha256(readFileSync(path.join(cp.dataDir, "bundles", created.run_spec.id, "inputs/structure/6EQE.cif")))).toBe(sha256(CIF));
    // The run has shown what it had to: it is not left running past the suite.
    await cp.api("POST", `/jobs/${job.id}/cancel`);
  });

  test("an experimental structure is coloured by chain with its own legend, never as a confidence map", async () => {
    // A protein MD run's verified PDB (the structure it prepared) is
    // experimental, whatever its B-factor column holds.
    const [project] = await cp.api("GET", "/projects");
    const created = await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: "demo",
      inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }],
    });
    await cp.api("POST", `/jobs/${created.job.id}/submit`, { profile_id: profile.id });
    const job = await waitForEnd(cp, created.job.id);
    expect(job.state).toBe("succeeded");
    const { page, problems } = await openPage(cp);
    const pdbId = "5b1f5f7e-8f7e-4a57-9d9c-3c1d2b0a9e12";
    const pdb = readFileSync(path.join(REPO, "tests/fixtures/protein/met-enkephalin.pdb"));
    await page.route(new RegExp(`/api/v1/jobs/${job.id}/artifacts$`), async (route) => {
      const response = await route.fetch();
      const listed = await response.json();
      listed.push({ ...listed[0], id: pdbId, logical_name: "outputs/01_preparation/prepared.pdb", size_bytes: pdb.length });
      await route.fulfill({ response, json: listed });
    });
    await page.route(new RegExp(`/api/v1/jobs/${job.id}/artifacts/${pdbId}/download$`), (route) =>
      route.fulfill({ status: 200, contentType: "chemical/x-pdb", headers: { "Access-Control-Allow-Origin": "*" }, body: pdb }),
    );
    await openJob(page, job.id);
    await drawer(page).locator(`[data-artifact-row="${pdbId}"] [data-inspector="view"]`).click();
    const viewer = page.locator("#inspector-structure");
    await viewer.locator("svg").waitFor({ timeout: 30000 });
    expect(await drawer(page).locator(".eyebrow").first().textContent()).toBe("Verified structure");
    const legend = viewer.locator(".viewer-legend");
    expect(await legend.getAttribute("aria-label")).toBe("Chain colour legend");
    expect(await legend.locator("li").allTextContents()).toEqual(["Chain A"]);
    expect(await viewer.locator("svg").getAttribute("aria-label")).toBe(
      "Interactive protein backbone with 5 residues across 1 chain, coloured by chain. Drag to rotate and scroll to zoom.",
    );
    expect(await viewer.textContent()).not.toContain("Very low <50");
    // Every residue in the one chain's colour, none in a confidence band
    // (the fixture's B-factors are all 0, "very low" as a confidence).
    const fills = await viewer.locator("circle.residue").evaluateAll((dots) => [...new Set(dots.map((d) => d.getAttribute("fill")))]);
    expect(fills).toHaveLength(1);
    expect(["#2158a5", "#2b9fbd", "#d4a72c", "#c95d3a"]).not.toContain(fills[0]);
    await page.screenshot({ path: artifactPath("readings-experimental-structure.png"), fullPage: true });
    expect(problems).toEqual([]);
  });

  test("an unknown identifier fails with a sentence naming it, and the failed run shows the stages it reached", async () => {
    const [project] = await cp.api("GET", "/projects");
    const created = await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: "real",
      inputs: [{ logical_name: "structure", uri: "pdb:9ZZZ" }],
      parameters: { engine: "openmm", duration_ns: 0.001, skip_analysis: true, skip_report: true },
      resources: { cpus: 1, memory_gib: 2, gpus: 0, walltime_minutes: 30, nodes: 1 },
    });
    await submitReal(cp, created.job.id, profile.id);
    const job = await waitForEnd(cp, created.job.id);
    expect(job.state).toBe("failed");
    const events = await cp.api("GET", `/jobs/${job.id}/events`);
    expect(events.at(-1).message).toBe(
      "Launch failed: The Protein Data Bank has no entry 9ZZZ (HTTP 404 for 9ZZZ.cif and 9ZZZ.pdb). Enter another PDB identifier, or choose a local PDB/mmCIF structure.",
    );

    const { page, problems } = await openPage(cp);
    await openJob(page, job.id);
    expect(await drawer(page).locator(".event").first().textContent()).toContain("The Protein Data Bank has no entry 9ZZZ");
    const steps = await drawer(page).locator(".lifecycle-step").evaluateAll((rows) =>
      rows.map((r) => [r.querySelector(".lifecycle-label").textContent, r.querySelector(".lifecycle-caption").textContent, r.classList.contains("done")]),
    );
    expect(steps).toEqual([
      ["Validating", "Recorded by the control plane", true],
      ["Staging", "Recorded by the control plane", true],
      ["Submitted", "Not reached", false],
      ["Queued", "Not reached", false],
      ["Running", "Not reached", false],
      ["Finalizing", "Not reached", false],
      ["Succeeded", "Not reached", false],
      ["Failed", "Current terminal or reconciliation path", false],
    ]);
    expect(problems).toEqual([]);
  });
});

test("a file input that is gone is named before the run is staged", async () => {
  const cp = suite.controlPlane();
  await cp.start();
  await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
  const gone = path.join(cp.dataDir, "moved-away", "topology.pdb");
  const { page, problems } = await openPage(cp);
  await page.locator('.primary-nav [data-view="workflows"]').click();
  await page.locator('[data-workflow="protein.basic_md"]').click();
  await page.locator("#run-form").waitFor();
  await page.locator("#workflow-file-structure").fill(`file://${gone}`);
  await page.locator("#run-mode").selectOption("demo");
  await poll(() => page.locator("#run-submit").isEnabled()).toBe(true);
  await page.locator("#run-submit").click();
  const sentence = `Input "structure" names a file that does not exist: ${gone}. Choose the file again.`;
  await poll(() => page.locator("#overlay-root .form-error").textContent()).toContain(sentence);
  // Nothing was staged: the run stays a draft.
  const jobs = await cp.api("GET", "/jobs?limit=10");
  expect(jobs.map((j) => j.state)).toEqual(["draft"]);
  expect(await cp.api("GET", `/jobs/${jobs[0].id}/events`)).not.toContainEqual(expect.objectContaining({ state: "staging" }));
  expect(problems).toEqual([]);
});

test("a view opens at its top, not at the depth the previous view was scrolled to", async () => {
  const cp = suite.controlPlane();
  await cp.start();
  await cp.api("POST", "/compute-profiles", { name: "This computer", backend_type: "local" });
  const project = await cp.api("POST", "/projects", { name: "Many runs" });
  for (let i = 0; i < 30; i += 1) {
    await cp.api("POST", "/jobs", {
      project_id: project.id,
      workflow_id: "protein.basic_md",
      mode: "demo",
      inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }],
    });
  }
  const { page, problems } = await openPage(cp, { viewport: { width: 1280, height: 480 } });
  await page.locator('.primary-nav [data-view="runs"]').click();
  await poll(() => page.locator(".run-row").count()).toBe(30);
  await page.evaluate(() => window.scrollTo(0, 400));
  await poll(() => page.evaluate(() => window.scrollY)).toBe(400);
  const tallEnough = async () => page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
  for (const view of ["compute", "workflows", "runs"]) {
    // Clicked where it is: Playwright's own click would first scroll the
    // navigation into view.
    await page.evaluate((v) => document.querySelector(`.primary-nav [data-view="${v}"]`).click(), view);
    await page.locator(`.view-${view}`).waitFor();
    // Each view could be scrolled that far: a top position is the page's doing.
    expect(await tallEnough()).toBeGreaterThan(400);
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await page.evaluate(() => window.scrollTo(0, 400));
  }
  expect(problems).toEqual([]);
});
