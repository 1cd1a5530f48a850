// @vitest-environment happy-dom
// The run inspector's rules: the run record's re-indenter, the state guidance
// and lifecycle, the result summary cards, the footer's conditions, file
// names and the drawer of a preview job.
import { beforeEach, describe, expect, test } from "vitest";
import { reindentJson } from "../src/inspector/export-format.js";
import { footerButtons, inspectorBody, openInspector, retryTargets } from "../src/inspector/inspector.js";
import {
  artifactFileName,
  exportFileName,
  guidanceFor,
  hasRecoverySet,
  lifecycleRows,
  recoveryText,
  summaryCandidate,
  summaryCards,
} from "../src/inspector/summaries.js";
import { render } from "../src/shell/render.js";
import { closeOverlay, isOverlayOpen } from "../src/shell/overlay.js";
import { previewWorkspace, resetState, state } from "../src/shell/state.js";
import { TEXT } from "../src/texts.js";

const I = TEXT.inspector;

describe("the run record's re-indenter", () => {
  const big = (2n ** 256n).toString();
  test.each([
    ["2^256 integer", `{"cursor":${big}}`, `{\n  "cursor": ${big}\n}`],
    ["negative and exponent", `[-12,1.5e-7,2E+300,-0.0]`, `[\n  -12,\n  1.5e-7,\n  2E+300,\n  -0.0\n]`],
    ["strings with escapes and brackets", `{"a":"x\\"]},:[{\\\\","b\\u00e9":"\\n"}`, `{\n  "a": "x\\"]},:[{\\\\",\n  "b\\u00e9": "\\n"\n}`],
    ["empty object and array", `{"o":{},"a":[ ],"n":null}`, `{\n  "o": {},\n  "a": [],\n  "n": null\n}`],
    ["nested", `{"a":[{"b":[1,{"c":true}]}],"d":false}`, `{\n  "a": [\n    {\n      "b": [\n        1,\n        {\n          "c": true\n        }\n      ]\n    }\n  ],\n  "d": false\n}`],
    ["white space between tokens", ` { "a" : [ 1 , 2 ] }\n`, `{\n  "a": [\n    1,\n    2\n  ]\n}`],
    ["a scalar", `"only"`, `"only"`],
  ])("%s", (_, input, expected) => {
    expect(reindentJson(input)).toBe(expected);
  });

  test("lays out what JSON.stringify does wherever numbers are exact", () => {
    const value = { job: { id: "x", n: [1, 2, { deep: [] }], s: "é ü \u2028", t: -3.25 }, empty: {}, list: [[], [[]]] };
    expect(reindentJson(JSON.stringify(value))).toBe(JSON.stringify(value, null, 2));
  });

  test.each([["unterminated string", `{"a":"b`], ["unbalanced", `{"a":[1}`], ["closing first", `]`]])("refuses %s", (_, input) => {
    expect(() => reindentJson(input)).toThrow(SyntaxError);
  });
});

describe("state guidance and lifecycle", () => {
  test.each([
    ["draft", "Draft", "Saved locally, not submitted"],
    ["validating", "Validating", "Checking the run contract"],
    ["staging", "Staging", "Preparing a verified workspace"],
    ["submitted", "Submitted", "Accepted by the compute provider"],
    ["queued", "Queued", "Waiting for provider capacity"],
    ["running", "Running", "Scientific work is executing"],
    ["finalizing", "Finalizing", "Verifying and retrieving results"],
    ["canceling", "Canceling", "Cancellation is awaiting confirmation"],
    ["succeeded", "Succeeded", "Results passed verification"],
    ["failed", "Failed", "The run ended without verified success"],
    ["canceled", "Canceled", "Cancellation was confirmed"],
    ["paused", "Unknown state", "Provider state needs reconciliation"],
    ["constructor", "Unknown state", "Provider state needs reconciliation"],
  ])("%s", (jobState, label, headline) => {
    const g = guidanceFor(jobState);
    expect([g.label, g.headline]).toEqual([label, headline]);
    expect(g.explanation.length).toBeGreaterThan(20);
    expect(g.next.length).toBeGreaterThan(20);
  });

  const marks = (jobState) => lifecycleRows(jobState).map((r) => `${r.step}:${r.done ? "d" : ""}${r.current ? "c" : ""}`);
  test.each([
    ["running", ["validating:d", "staging:d", "submitted:d", "queued:d", "running:c", "finalizing:", "succeeded:"]],
    ["succeeded", ["validating:d", "staging:d", "submitted:d", "queued:d", "running:d", "finalizing:d", "succeeded:dc"]],
    ["draft", ["validating:", "staging:", "submitted:", "queued:", "running:", "finalizing:", "succeeded:"]],
    ["mystery", ["validating:", "staging:", "submitted:", "queued:", "running:", "finalizing:", "succeeded:"]],
    ["failed", ["validating:", "staging:", "submitted:", "queued:", "running:", "finalizing:", "succeeded:", "failed:c"]],
  ])("lifecycle of %s", (jobState, expected) => {
    expect(marks(jobState)).toEqual(expected);
  });

  test("captions and the interrupted row", () => {
    const rows = lifecycleRows("queued");
    expect(rows.map((r) => r.caption).slice(0, 5)).toEqual([
      "Recorded by the control plane", "Recorded by the control plane", "Recorded by the control plane", "Current state", "Pending",
    ]);
    const canceling = lifecycleRows("canceling").at(-1);
    expect([canceling.label, canceling.caption, canceling.interrupted]).toEqual(["Canceling", "Current terminal or reconciliation path", true]);
  });

  // A job that left the step list got as far as its events say, and no
  // further step is still to come.
  test.each([
    ["failed at staging", "failed", ["validating", "staging", "failed"], ["validating:d", "staging:d", "submitted:", "queued:", "running:", "finalizing:", "succeeded:", "failed:c"]],
    ["canceled while running, queue skipped", "canceled", ["validating", "staging", "submitted", "running", "canceling", "canceled"],
      ["validating:d", "staging:d", "submitted:d", "queued:", "running:d", "finalizing:", "succeeded:", "canceled:c"]],
    ["failed without events", "failed", [], ["validating:", "staging:", "submitted:", "queued:", "running:", "finalizing:", "succeeded:", "failed:c"]],
  ])("an interrupted run's reached stages: %s", (_name, jobState, states, expected) => {
    const events = [{ kind: "note" }, ...states.map((s) => ({ kind: "state", state: s }))];
    const rows = lifecycleRows(jobState, events);
    expect(rows.map((r) => `${r.step}:${r.done ? "d" : ""}${r.current ? "c" : ""}`)).toEqual(expected);
    for (const row of rows.slice(0, -1)) expect(row.caption).toBe(row.done ? "Recorded by the control plane" : "Not reached");
  });

  test("a running job's later steps are still pending, whatever its events hold", () => {
    const rows = lifecycleRows("running", [{ state: "finalizing" }]);
    expect(rows.map((r) => r.caption).slice(4)).toEqual(["Current state", "Pending", "Pending"]);
  });

  test.each([
    [null, "First attempt"],
    [{ parent_attempt_id: null }, "First attempt"],
    [{ parent_attempt_id: "p", checkpoint_sha256: "ab".repeat(32) }, `Bound recovery sha256:${"ab".repeat(8)}…`],
    [{ parent_attempt_id: "p" }, "Restarted from the beginning"],
  ])("recovery text %#", (attempt, text) => {
    expect(recoveryText(attempt)).toBe(text);
  });
});

const fragment = (markup) => {
  const host = document.createElement("div");
  host.innerHTML = markup;
  return host;
};
const pairs = (host, selector) =>
  [...host.querySelectorAll(`${selector} > div`)].map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]);

describe("result summaries", () => {
  const pdb = (id, name, sync = "verified") => ({ id, logical_name: name, sync_state: sync, local_uri: `file:///r/${name}`, sha256: "a".repeat(64), size_bytes: 10 });

  test("structure prediction: Residues ≥70 of 0.8123 reads 81.2%", () => {
    const summary = {
      workflow_id: "protein.structure_prediction",
      sequence_name: "Ubiquitin",
      method: "ESMFold API",
      models: [{ mean_plddt: 87.456, fraction_confident_70: 0.8123, residue_count: 76 }],
    };
    const host = fragment(summaryCards(summary, [pdb("p1", "models/model_1.PDB"), pdb("p2", "models/model_2.pdb", "pending")]));
    expect(host.querySelector("h3").textContent).toBe("Ubiquitin");
    expect(host.querySelector(".summary-engine").textContent).toBe("ESMFold API");
    expect(pairs(host, ".summary-metrics")).toEqual([
      ["Sequence length", "76 aa"],
      ["Mean pLDDT", "87.5"],
      ["Residues ≥70", "81.2%"],
      ["Verified models", "1"],
    ]);
    expect([...host.querySelectorAll(".summary-actions button")].map((b) => [b.textContent, b.dataset.artifact])).toEqual([
      ["View in 3D", "p1"], ["Use in another workflow", "p1"], ["Export PDB", "p1"],
    ]);
    expect(host.querySelector(".summary-caveat").textContent).toBe("pLDDT reports model confidence, not experimental accuracy or stability.");
    const bare = fragment(summaryCards({ workflow_id: "protein.structure_prediction" }, []));
    expect(bare.querySelector("h3").textContent).toBe("Predicted protein structure");
    expect(bare.querySelector(".summary-engine").textContent).toBe("prediction");
    expect(pairs(bare, ".summary-metrics")).toEqual([["Sequence length", "0 aa"], ["Verified models", "0"]]);
    expect(bare.querySelector(".summary-pending").textContent).toBe("A verified PDB will appear here after result retrieval.");
  });

  test("trajectory: metrics in the locale, absent ones left out, limitations", () => {
    const summary = {
      workflow_id: "analysis.trajectory",
      analyzed_frames: 1300,
      rmsd_A: { mean: 1.234567, maximum: 2.5 },
      rmsf_A: { maximum: 3, maximum_residue: "TYR 1" },
      selection: "protein",
      limitations: ["Periodic trajectories are not unwrapped."],
    };
    const host = fragment(summaryCards(summary));
    expect(host.querySelector(".summary-engine").textContent).toBe("MDAnalysis");
    expect(pairs(host, ".summary-metrics")).toEqual([
      ["Frames analyzed", "1,300"],
      ["Mean RMSD", "1.2346 Å"],
      ["Maximum RMSD", "2.5 Å"],
      ["Maximum residue RMSF", "3 Å"],
    ]);
    expect(pairs(host, ".summary-context")).toEqual([["Selection", "protein"], ["Alignment", "—"], ["Most mobile residue", "TYR 1"]]);
    expect(host.querySelector(".summary-limitations summary").textContent).toBe("Scientific limitations");
    expect(host.querySelectorAll(".summary-limitations li").length).toBe(1);
  });

  test("docking: box, poses (first five) and the caveat", () => {
    const summary = {
      workflow_id: "drug.protein_ligand",
      engine: { name: "AutoDock Vina 1.2.3" },
      best_affinity_kcal_mol: -7.123456,
      returned_modes: 9,
      center_A: [1.23456, -2, 3.5],
      box_size_A: [20, 22.5, 18],
      ligand_preparation: { method: "openbabel" },
      poses: Array.from({ length: 7 }, (_, i) => ({ pose: i + 1, affinity_kcal_mol: -7 + i / 10 })),
    };
    const host = fragment(summaryCards(summary));
    expect(host.querySelector(".summary-engine").textContent).toBe("AutoDock Vina 1.2.3");
    expect(pairs(host, ".summary-metrics")).toEqual([["Best Vina affinity", "-7.1235 kcal/mol"], ["Poses returned", "9"]]);
    expect(pairs(host, ".summary-context")).toEqual([
      ["Binding-box center", "1.235, -2, 3.5 Å"],
      ["Binding-box size", "20 × 22.5 × 18 Å"],
      ["Ligand preparation", "openbabel"],
      ["Random seed", "—"],
    ]);
    expect(host.querySelector("caption").textContent).toBe("Top-scoring poses");
    expect([...host.querySelectorAll("tbody tr")].map((r) => r.textContent)).toEqual([
      "1-7 kcal/mol", "2-6.9 kcal/mol", "3-6.8 kcal/mol", "4-6.7 kcal/mol", "5-6.6 kcal/mol",
    ]);
    expect(host.querySelector(".summary-caveat").textContent).toBe(TEXT.inspector.summaries.docking.caveat);
    expect(host.querySelector(".summary-limitations")).toBeNull();
  });

  test("checkpoint recovery beside another card", () => {
    const summary = {
      workflow_id: "protein.basic_md",
      simulation: { resumed: true, resume_candidate_label: "state_prev.cpt", resume_checkpoint_sha256: "0123456789abcdef".repeat(4), rejected_resume_candidates: ["state.cpt"] },
    };
    const host = fragment(summaryCards(summary));
    expect(host.querySelector("h3").textContent).toBe("Checkpoint recovery");
    expect(host.querySelector(".summary-engine").textContent).toBe("GROMACS");
    expect(pairs(host, ".summary-context")).toEqual([
      ["Selected candidate", "state_prev.cpt"],
      ["Checkpoint digest", "sha256:0123456789abcdef…"],
      ["Rejected newer candidates", "state.cpt"],
    ]);
    expect(String(summaryCards({ simulation: { resumed: false, resume_candidate_label: "x" } }))).toBe("");
    expect(String(summaryCards(null))).toBe("");
  });

  test("the summary candidate: verified with a location, first in order", () => {
    const a = (id, name, sync = "verified", uri = "file:///x") => ({ id, logical_name: name, sync_state: sync, local_uri: uri });
    expect(summaryCandidate([a("1", "out/trajectory_analysis.json", "pending"), a("2", "out/docking_results.json", "verified", null)])).toBeNull();
    expect(summaryCandidate([a("1", "a/pipeline_summary.json"), a("2", "b/workflow-result.json")]).id).toBe("1");
    expect(summaryCandidate([a("1", "report.html"), a("2", "b/workflow-result.json")]).id).toBe("2");
  });
});

describe("names and footers", () => {
  test.each([
    [{ id: "a1", logical_name: "results/nested/model.pdb" }, "model.pdb"],
    [{ id: "a1", logical_name: "results/" }, "artifact-a1"],
    [{ id: "a2", logical_name: "" }, "artifact-a2"],
  ])("artifact file name %#", (artifact, name) => {
    expect(artifactFileName(artifact)).toBe(name);
  });

  test.each([["synthetic", "quvela-j1-synthetic.json"], ["dry_run", "quvela-j1-dry_run.json"], ["quantum", "quvela-j1-real.json"]])(
    "export file of mode %s",
    (mode, name) => {
      expect(exportFileName("j1", mode)).toBe(name);
    },
  );

  const local = { id: "local", name: "This computer", backend_type: "local", enabled: true };
  const custom = { id: "site", name: "Site", backend_type: "custom", enabled: true };
  const off = { id: "off", name: "Off", backend_type: "slurm", enabled: false };
  const labels = (job, options) => footerButtons({ mode: "demo", ...job }, options).map((b) => b.label);
  test.each([
    ["draft", { state: "draft" }, { profiles: [local] }, ["Close", "Export Demo record", "Start new run", "Refresh", "Cancel run"]],
    ["running", { state: "running" }, { profiles: [local] }, ["Close", "Export Demo record", "Refresh", "Cancel run"]],
    ["canceling", { state: "canceling" }, { profiles: [local] }, ["Close", "Export Demo record", "Refresh"]],
    ["succeeded", { state: "succeeded" }, { profiles: [local] }, ["Close", "Export Demo record", "Refresh"]],
    ["failed on a custom site", { state: "failed", target_profile_id: "site" }, { profiles: [custom, local] }, ["Close", "Export Demo record", "Start reviewed run", "Retry run", "Refresh"]],
    ["failed with only custom sites", { state: "failed", target_profile_id: "site" }, { profiles: [custom, off] }, ["Close", "Export Demo record", "Start reviewed run", "Refresh"]],
    ["canceled", { state: "canceled", target_profile_id: "local" }, { profiles: [local] }, ["Close", "Export Demo record", "Retry run", "Refresh"]],
    ["stale", { state: "failed" }, { profiles: [local], stale: true }, ["Close", "Reconnect & refresh"]],
    ["preview", { state: "running", _preview: true }, { profiles: [local] }, ["Close", "Refresh"]],
  ])("%s", (_, job, options, expected) => {
    expect(labels(job, { stale: false, ...options })).toEqual(expected);
  });

  test("retry targets and the recovery set", () => {
    expect(retryTargets([local, custom, off, { ...local, id: "p", _preview: true }]).map((p) => p.id)).toEqual(["local"]);
    const latest = { id: "att2" };
    const set = (attempt, sync) => [{ attempt_id: attempt, artifact_type: "gromacs_checkpoint_set", sync_state: sync }];
    expect(hasRecoverySet(set("att2", "verified"), latest)).toBe(true);
    expect(hasRecoverySet(set("att1", "verified"), latest)).toBe(false);
    expect(hasRecoverySet(set("att2", "pending"), latest)).toBe(false);
  });
});

describe("the drawer in the page", () => {
  beforeEach(() => {
    closeOverlay();
    resetState();
    document.body.innerHTML = '<div id="app"></div>';
    Object.assign(state, previewWorkspace(), { loading: false, previewing: true });
    render();
  });

  test("an id that is not in the job list opens nothing", async () => {
    await openInspector("no-such-job");
    expect(isOverlayOpen()).toBe(false);
  });

  test("a preview job renders at once, with no record actions", async () => {
    await openInspector("preview-job-1");
    const drawer = document.querySelector("#overlay-root .drawer");
    expect(drawer.querySelector(".eyebrow").textContent).toBe("Run #preview-");
    expect(drawer.querySelector("#inspector-title").textContent).toBe("Protein molecular dynamics");
    expect(drawer.querySelector(".inspector-events .inline-empty").textContent).toBe(I.events.empty);
    expect(drawer.querySelector(".inspector-artifacts .inline-empty").textContent).toBe(I.artifacts.empty);
    expect([...drawer.querySelectorAll(".drawer-actions button")].map((b) => b.textContent)).toEqual(["Close", "Refresh"]);
    expect(document.activeElement?.getAttribute("data-action")).toBe("close-overlay");
  });

  test("a stale workspace: the last confirmed observation and Reconnect & refresh", async () => {
    state.stale = true;
    await openInspector("preview-job-3");
    const drawer = document.querySelector("#overlay-root .drawer");
    expect(drawer.querySelector(".inspector-stale strong").textContent).toBe("Last confirmed observation");
    expect(drawer.querySelector(".inspector-stale p").textContent).toMatch(/^This run was succeeded when Quvela last synchronized at .+\. Its current remote state is unknown until the control plane reconnects\.$/);
    expect([...drawer.querySelectorAll(".drawer-actions button")].map((b) => b.textContent)).toEqual(["Close", "Reconnect & refresh"]);
  });

  test("events newest first, artifact digests and their actions", () => {
    const job = { id: "j1", state: "succeeded", mode: "demo", created_at: "2026-12-15T09:00:00+00:00", updated_at: "2026-12-15T09:10:00+00:00" };
    const events = [1, 2, 3].map((n) => ({ sequence: n, kind: n === 2 ? "progress" : "state", message: n === 2 ? "" : `m${n}`, state: n === 3 ? "succeeded" : null, created_at: "2026-12-15T09:00:00+00:00" }));
    const digest = "f".repeat(64);
    const artifacts = [
      { id: "a1", logical_name: "out/model.pdb", artifact_type: "structure", size_bytes: 2048, sync_state: "verified", local_uri: "file:///x", sha256: digest },
      { id: "a2", logical_name: "out/log.txt", artifact_type: "log", size_bytes: 5, sync_state: "verified", local_uri: null, sha256: digest },
      { id: "a3", logical_name: "out/r.json", artifact_type: "report", size_bytes: 5, sync_state: "pending", local_uri: "file:///y", sha256: digest },
    ];
    const host = fragment(inspectorBody(job, { events, artifacts, attempts: [] }));
    expect([...host.querySelectorAll(".event .event-sequence")].map((e) => e.textContent)).toEqual(["3", "2", "1"]);
    expect([...host.querySelectorAll(".event .event-message")].map((e) => e.textContent)).toEqual(["m3", "progress", "m1"]);
    expect(host.querySelector(".inspector-events h3").textContent).toBe("Execution events 3");
    const rows = [...host.querySelectorAll(".artifact")];
    expect(rows.map((r) => [...r.querySelectorAll("button")].map((b) => b.textContent))).toEqual([["View", "Use", "Export"], [], []]);
    expect(rows[0].querySelector(".artifact-meta").textContent).toBe("structure · 2.00 KiB · verified");
    expect(rows[0].querySelector(".artifact-digest").textContent).toBe(`sha256:${"f".repeat(16)}…`);
    expect(rows[0].querySelector(".artifact-digest").getAttribute("title")).toBe(`SHA-256 ${digest}`);
    expect(host.querySelector(".inspector-guidance").getAttribute("role")).toBe("status");
    const details = pairs(host, ".inspector-details");
    expect(details.filter(([k]) => ["Compute", "Backend", "Provider job", "Attempt", "Recovery", "Job ID"].includes(k))).toEqual([
      ["Compute", "Not assigned"], ["Backend", "—"], ["Provider job", "Not submitted"], ["Attempt", "Not started"], ["Recovery", "First attempt"], ["Job ID", "j1"],
    ]);
  });
});
