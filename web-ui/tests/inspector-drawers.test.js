// @vitest-environment happy-dom
// The inspector's drawers in the page's own DOM against a loopback server
// that answers as the control plane would: a prediction run's summary card,
// the structure drawer with the protein viewer and its failure, the hand-on
// drawer's launcher request, Try again, and a summary that is never fetched.
import { describe, expect, test } from "vitest";
import { openInspector } from "../src/inspector/inspector.js";
import "../src/studio/studio.js";
import { features } from "../src/shell/features.js";
import { isOverlayOpen } from "../src/shell/overlay.js";
import { state } from "../src/shell/state.js";
import { eventually } from "./support/eventually.js";
import { usePageAgainstStub } from "./support/page-stub.js";
import { CORS, json } from "./support/stub-server.js";

const JOB = "11111111-2222-4333-8444-555555555555";
const PDB = "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00 90.00           C\nATOM      2  CA  ALA A   2       3.800   0.000   0.000  1.00 60.00           C\nEND\n";
const digest = "cd".repeat(32);
const artifacts = [
  { id: "a-pdb", attempt_id: "t1", logical_name: "predictions/model_1.pdb", artifact_type: "structure", media_type: "", size_bytes: PDB.length, sha256: digest, local_uri: "file:///data/model_1.pdb", sync_state: "verified" },
  { id: "a-sum", attempt_id: "t1", logical_name: "predictions/pipeline_summary.json", artifact_type: "summary", media_type: "application/json", size_bytes: 10, sha256: digest, local_uri: "file:///data/s.json", sync_state: "verified" },
];
const summary = { workflow_id: "protein.structure_prediction", sequence_name: "Ubiquitin", models: [{ mean_plddt: 88.04, fraction_confident_70: 0.8123, residue_count: 76 }] };

let launched;
const { server, answers } = usePageAgainstStub({
  before: () => {
    launched = [];
    features.openLauncher = (options) => launched.push(options);
  },
  pageState: () => ({
    loading: false,
    connected: true,
    token: "t".repeat(64),
    profiles: [{ id: "p-local", name: "Here", backend_type: "local", enabled: true }],
    jobs: [{ id: JOB, project_id: "proj-1", workflow_id: "protein.structure_prediction", mode: "real", state: "running", target_profile_id: "p-local" }],
  }),
  initialAnswers: () => ({
    [`GET /jobs/${JOB}`]: json({ id: JOB, project_id: "proj-1", workflow_id: "protein.structure_prediction", mode: "real", state: "succeeded", target_profile_id: "p-local", created_at: "2026-12-15T09:00:00+00:00", updated_at: "2026-12-15T09:20:00+00:00" }),
    [`GET /jobs/${JOB}/attempts`]: json([{ id: "t1", attempt_number: 1, provider_job_id: "local-1", provider_state: "SUCCEEDED", parent_attempt_id: null }]),
    [`GET /jobs/${JOB}/artifacts`]: json(artifacts),
    [`GET /jobs/${JOB}/events`]: json([]),
    [`GET /jobs/${JOB}/artifacts/a-sum/download`]: json(summary),
    [`GET /jobs/${JOB}/artifacts/a-pdb/download`]: { status: 200, raw: PDB, headers: { ...CORS, "Content-Type": "chemical/x-pdb" } },
  }),
});
const apiRequests = () => server.requests.filter((r) => r.method !== "OPTIONS").map((r) => `${r.method} ${r.path.replace(/^\/api\/v1/, "")}`);
const drawer = () => document.querySelector("#overlay-root .drawer");
const click = (selector) => drawer().querySelector(selector).click();


describe("a prediction run", () => {
  test("merges the job, reads the summary and offers the structure's actions", async () => {
    await openInspector(JOB);
    expect(drawer().querySelector(".inspector-state-label").textContent).toBe("Succeeded");
    expect(state.jobs[0].state).toBe("succeeded");
    const card = drawer().querySelector('[data-summary="prediction"]');
    expect(card.querySelector("h3").textContent).toBe("Ubiquitin");
    expect(card.textContent).toContain("81.2%");
    expect([...card.querySelectorAll(".summary-actions button")].map((b) => b.textContent)).toEqual(["View in 3D", "Use in another workflow", "Export PDB"]);
    expect(apiRequests()).toEqual(expect.arrayContaining([`GET /jobs/${JOB}/artifacts/a-sum/download`]));
  });

  test("View in 3D draws the verified PDB; Back to run reads everything again", async () => {
    await openInspector(JOB);
    click('[data-summary="prediction"] [data-inspector="view"]');
    expect(drawer().querySelector("#structure-title").textContent).toBe("model_1.pdb");
    expect(drawer().querySelector(".viewer-loading").textContent).toBe("Reading verified PDB…");
    expect(document.activeElement?.dataset.inspector).toBe("back");
    await eventually(() => drawer().querySelector("#inspector-structure svg"));
    const fetched = server.requests.find((r) => r.method === "GET" && r.path.endsWith("/a-pdb/download"));
    expect(fetched.headers.authorization).toBe(`Bearer ${"t".repeat(64)}`);
    server.requests.length = 0;
    click('[data-inspector="back"]');
    await eventually(() => drawer()?.querySelector(".inspector-state-label"));
    expect(apiRequests().filter((r) => !r.includes("download")).length).toBe(4);
  });

  test("a refused structure shows the route's detail in the viewer area", async () => {
    answers[`GET /jobs/${JOB}/artifacts/a-pdb/download`] = json({ detail: "Artifact file is no longer available." }, 410);
    await openInspector(JOB);
    click('.artifact [data-inspector="view"]');
    await eventually(() => drawer().querySelector("#inspector-structure [role=alert]"));
    expect(drawer().querySelector("#inspector-structure strong").textContent).toBe("The structure could not be displayed.");
    expect(drawer().querySelector("#inspector-structure p").textContent).toBe("Artifact file is no longer available.");
  });

  test("the hand-on drawer opens the launcher with the verified PDB bound", async () => {
    await openInspector(JOB);
    click('.artifact [data-inspector="use"]');
    expect(drawer().querySelector("#handon-title").textContent).toBe("Use this verified structure");
    expect(document.activeElement?.dataset.workflowChoice).toBe("protein.basic_md");
    expect(drawer().querySelector(".callout strong").textContent).toBe("Docking needs one preparation step");
    click('[data-workflow-choice="protein.design"]');
    expect(isOverlayOpen()).toBe(false);
    expect(launched).toEqual([
      {
        workflowId: "protein.design",
        projectId: "proj-1",
        inputs: { target: { uri: "file:///data/model_1.pdb", sha256: digest, size_bytes: PDB.length, media_type: "chemical/x-pdb" } },
        preset: { project_id: "proj-1" },
      },
    ]);
  });
});

test("a failed reading offers Try again, which reads again", async () => {
  answers[`GET /jobs/${JOB}/events`] = json({ detail: "Job store is busy." }, 503);
  await openInspector(JOB);
  const alert = drawer().querySelector(".inspector-failed");
  expect(alert.querySelector("strong").textContent).toBe("Run details are unavailable.");
  expect(alert.querySelector("span").textContent).toMatch(/^Job store is busy\. The control plane could not complete the request\./);
  answers[`GET /jobs/${JOB}/events`] = json([]);
  alert.querySelector("button").click();
  await eventually(() => drawer()?.querySelector(".inspector-state-label"));
});

test("a summary that is not verified is never fetched", async () => {
  answers[`GET /jobs/${JOB}/artifacts`] = json([{ ...artifacts[1], sync_state: "pending" }]);
  await openInspector(JOB);
  expect(drawer().querySelector(".result-summary")).toBeNull();
  expect(apiRequests().some((r) => r.includes("/download"))).toBe(false);
  expect(drawer().querySelector(".artifact-actions")).toBeNull();
});
