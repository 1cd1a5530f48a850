// @vitest-environment happy-dom
// The launcher's and the profile editor's drawers in the page's own DOM,
// against a loopback server that answers as the control plane would.
import { afterEach, describe, expect, test } from "vitest";
import { features } from "../src/shell/features.js";
import { actions, state } from "../src/shell/state.js";
import { TEXT } from "../src/texts.js";
import { buildBody, fastaCheck, modeNotice, openLauncher, workflowModes } from "../src/launcher/launcher.js";
import { openProfileEditor } from "../src/profiles/editor.js";
import { DEFAULT_COST_GUARDRAIL } from "../src/profiles/schema.js";
import { identityPanel, identityState, probeIdentities } from "../src/profiles/identities.js";
import { eventually } from "./support/eventually.js";
import { usePageAgainstStub } from "./support/page-stub.js";
import { CORS, json } from "./support/stub-server.js";

const basicMd = { id: "protein.basic_md", name: "Protein molecular dynamics", readiness: "beta", entrypoint: "e.py", supported_modes: ["synthetic", "demo", "real"], checkpoint_engines: ["gromacs"] };
const docking = { id: "drug.protein_ligand", name: "Docking", readiness: "beta", entrypoint: "e.py", supported_modes: [] };
const planned = { id: "x.planned", name: "Planned", readiness: "planned", entrypoint: "e.py" };

const { server, answers } = usePageAgainstStub({
  pageState: () => ({
    loading: false,
    connected: true,
    hasLiveData: true,
    workflows: [basicMd, docking],
    profiles: [{ id: "p-local", name: "Here", backend_type: "local", enabled: true, config: {} }],
    projects: [{ id: "proj-1", name: "Peptides" }],
  }),
  initialAnswers: () => ({
    "POST /workflows/protein.basic_md/preflight": json({ can_launch: true, checks: [] }),
  }),
});
const apiRequests = () => server.requests.filter((r) => r.method !== "OPTIONS").map((r) => [r.method, r.path.replace(/^\/api\/v1/, "")]);
const toastTexts = () => [...document.querySelectorAll("#toast-root .toast")].map((t) => [t.classList[1], t.textContent]);


const form = () => document.getElementById("run-form");
const digest = "ab".repeat(32);

describe("execution modes", () => {
  test.each([
    [["synthetic", "demo", "real"], ["real", "demo", "synthetic"]],
    [[], ["real"]],
    [["bogus"], ["real"]],
  ])("%j offers %j", (supported, offered) => {
    expect(workflowModes({ supported_modes: supported })).toEqual(offered);
  });

  test.each([
    ["real", "status", "Scientific execution"],
    ["demo", "alert", "Demonstration only"],
    ["unknown", "status", "Scientific execution"],
  ])("the notice of %s", (mode, role, headline) => {
    const holder = document.createElement("div");
    holder.innerHTML = modeNotice(mode, { compact: true });
    const notice = holder.firstElementChild;
    expect(notice.getAttribute("role")).toBe(role);
    expect(notice.classList.contains("compact")).toBe(true);
    expect(notice.querySelector("strong").textContent).toBe(headline);
  });
});

describe("opening the launcher", () => {
  test("a planned workflow warns and opens nothing; an unknown id opens the first runnable", () => {
    state.workflows = [basicMd, planned];
    openLauncher({ workflowId: "x.planned" });
    expect(form()).toBeNull();
    expect(toastTexts()).toEqual([["warning", TEXT.launcher.notRunnable]]);
    openLauncher({ workflowId: "no.such" });
    expect(form().dataset.workflowId).toBe("protein.basic_md");
    expect([...form().querySelectorAll("#run-mode option")].map((o) => o.textContent)).toEqual(["Real", "Demo", "Synthetic"]);
  });

  test("no runnable workflow", () => {
    state.workflows = [planned];
    openLauncher({});
    expect(toastTexts()).toEqual([["error", TEXT.launcher.noneRunnable]]);
  });

  test("in preview both buttons stay disabled", () => {
    state.connected = false;
    state.previewing = true;
    openLauncher({});
    expect(form().querySelector("#run-save-draft").disabled).toBe(true);
    expect(form().querySelector("#run-submit").disabled).toBe(true);
  });

  test("the studio's preset: the bound digest travels while the field is unchanged", async () => {
    const uri = "file:///library/ligand%201.pdb";
    expect(features.openLauncher).toBe(openLauncher);
    actions.openLauncher({
      workflowId: "protein.basic_md",
      preset: {
        structure: uri,
        input_bound_uri__structure: uri,
        input_sha256__structure: digest,
        input_size_bytes__structure: 1234,
        input_media_type__structure: "chemical/x-pdb",
        duration_ns: "2.5",
      },
    });
    const f = form();
    expect(f.querySelector("#workflow-file-status-structure").textContent).toBe("ligand 1.pdb selected");
    expect(f.querySelector("#workflow-file-structure").hasAttribute("pattern")).toBe(false);
    expect(buildBody(f, "proj-1").inputs).toEqual([
      { logical_name: "structure", uri, sha256: digest, size_bytes: 1234, media_type: "chemical/x-pdb" },
    ]);
    expect(buildBody(f, "proj-1").parameters.duration_ns).toBe(2.5);
    const input = f.querySelector("#workflow-file-structure");
    input.value = `${uri}x`;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    expect(buildBody(f, "proj-1").inputs).toEqual([{ logical_name: "structure", uri: `${uri}x` }]);
  });

  test("an InputRef preset through `inputs`", () => {
    openLauncher({ inputs: { structure: { uri: " file:///a.pdb ", sha256: digest, size_bytes: 1.5 }, unknown: "x" } });
    expect(buildBody(form(), "proj-1").inputs).toEqual([{ logical_name: "structure", uri: "file:///a.pdb", sha256: digest }]);
  });

  test("the default body of protein.basic_md", () => {
    openLauncher({});
    const f = form();
    f.querySelector("#run-mode").value = "demo";
    expect(buildBody(f, "proj-1")).toEqual({
      project_id: "proj-1",
      workflow_id: "protein.basic_md",
      mode: "demo",
      inputs: [{ logical_name: "structure", uri: "pdb:6EQE" }],
      parameters: { engine: "gromacs", duration_ns: 1, equilibration_ns: 0.1, skip_analysis: false, skip_report: false },
      resources: { cpus: 4, memory_gib: 8, gpus: 1, walltime_minutes: 120, nodes: 1 },
      environment: { mode: "native", modules: [] },
      checkpoint_policy: { mode: "disabled", interval_minutes: null, retain_latest: 2 },
      random_seed: 20260721,
    });
    // OpenMM: the GROMACS-only field is disabled and absent; empty fields fall back.
    const engine = f.querySelector("#field-engine");
    engine.value = "openmm";
    engine.dispatchEvent(new Event("change", { bubbles: true }));
    for (const name of ["cpus", "gpus", "random_seed"]) f.querySelector(`#field-${name}`).value = "";
    const body = buildBody(f, "proj-1");
    expect(body.parameters).toEqual({ engine: "openmm", duration_ns: 1, skip_analysis: false, skip_report: false });
    expect(body.resources).toEqual({ cpus: 4, memory_gib: 8, gpus: 0, walltime_minutes: 120, nodes: 1 });
    expect(body.random_seed).toBe(20260721);
    expect(f.querySelector("#note-equilibration_ns").textContent).toBe(TEXT.launcher.basicMd.equilibrationOpenmm);
  });

  test("the periodic checkpoint needs real mode and a checkpointing engine", () => {
    openLauncher({});
    const f = form();
    const policy = f.querySelector("#field-checkpoint_mode");
    policy.value = "periodic";
    policy.dispatchEvent(new Event("change", { bubbles: true }));
    expect(f.querySelector("#field-checkpoint_interval_minutes").disabled).toBe(false);
    expect(buildBody(f, "p").checkpoint_policy).toEqual({ mode: "periodic", interval_minutes: 15, retain_latest: 2 });
    const mode = f.querySelector("#run-mode");
    mode.value = "demo";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
    expect(policy.value).toBe("disabled");
    expect(policy.querySelector('option[value="periodic"]').disabled).toBe(true);
    expect(f.querySelector("#field-checkpoint_interval_minutes").disabled).toBe(true);
  });
});

describe("FASTA check", () => {
  function fastaForm(value) {
    document.body.insertAdjacentHTML(
      "beforeend",
      `<form id="fasta-form"><input name="fasta" value="${value}"><span id="workflow-file-status-fasta"></span></form>`,
    );
    return document.getElementById("fasta-form");
  }
  afterEach(() => {
    delete window.__QUVELA_FASTA_INSPECTOR__;
  });

  test.each([
    ["file:///seq/a.FASTA", { accepted: true, message: "1 record, 120 residues.", filename: "a.FASTA" }, true, "a.FASTA · 1 record, 120 residues."],
    ["file:///seq/a.fa", { accepted: false, message: "Two records; one is needed.", filename: "a.fa" }, false, "Two records; one is needed."],
    ["file:///seq/a.txt", null, false, TEXT.launcher.fastaInvalid],
    ["pdb:1AKI", null, false, TEXT.launcher.fastaInvalid],
  ])("%s", async (value, answer, accepted, status) => {
    const calls = [];
    window.__QUVELA_FASTA_INSPECTOR__ = (uri) => {
      calls.push(uri);
      return Promise.resolve(answer);
    };
    const f = fastaForm(value);
    expect(await fastaCheck(f)).toBe(accepted);
    expect(f.querySelector("#workflow-file-status-fasta").textContent).toBe(status);
    expect(f.elements.namedItem("fasta").validationMessage).toBe(accepted ? "" : status);
    expect(calls).toEqual(answer ? [value] : []);
    f.remove();
  });
});

describe("launching", () => {
  test("the file picker's relative path is refused", async () => {
    window.__QUVELA_FILE_PICKER__ = () => "data/a.pdb";
    openLauncher({});
    form().querySelector('[data-file-picker="structure"]').click();
    await eventually(() => toastTexts().length > 0);
    expect(toastTexts()).toEqual([["error", TEXT.launcher.invalidPath]]);
    expect(form().querySelector("#workflow-file-structure").value).toBe("pdb:6EQE");
    expect(form().querySelector('[data-file-picker="structure"]').disabled).toBe(false);
    delete window.__QUVELA_FILE_PICKER__;
  });

  test("without the bridge or the hook the picker says how to give a file", async () => {
    openLauncher({});
    form().querySelector('[data-file-picker="structure"]').click();
    await eventually(() => toastTexts().length > 0);
    expect(toastTexts()).toEqual([["error", TEXT.launcher.pickerUnavailable]]);
  });

  test("a custom site: review, discard on edit, an expired approval", async () => {
    state.profiles = [{ id: "p-site", name: "Site", backend_type: "custom", enabled: true, config: {} }];
    let reviews = 0;
    answers["POST /workflows/protein.basic_md/preflight"] = json({ can_launch: true, checks: [] });
    answers["POST /submission-reviews/custom"] = () => {
      reviews += 1;
      return json({
        review_id: `r-${reviews}`, ssh_target: "me@login", port: 22, proxy_jump: null, remote_root: "/scratch", remote_path: "/scratch/run",
        run_spec_id: "rs", attempt_id: "at", manifest_sha256: "m", staging_fingerprint: "s", adapter_id: "site-1", wrapper_version: "1.0.0",
        wrapper_sha256: "w", wrapper_commands: ["quvela-site-probe", "quvela-site-submit"], transport: "OpenSSH + checksum-verified SFTP",
        expires_at: "2026-12-15T10:00:00+00:00",
      }, 201);
    };
    answers["DELETE /submission-reviews/r-1"] = { status: 204, headers: CORS };
    answers["POST /submission-reviews/r-2/approve"] = json({ detail: "The submission review has expired." }, 409);
    answers["DELETE /submission-reviews/r-2"] = { status: 204, headers: CORS };
    openLauncher({});
    const f = form();
    f.querySelector("#run-mode").value = "real";
    await eventually(() => !f.querySelector("#run-submit").disabled);
    // happy-dom checks steps with float modulo (1 % 0.001 is not 0); Chromium's
    // decimal check passes these defaults (the browser suite launches them).
    for (const input of f.querySelectorAll('input[step="0.001"]')) input.step = "any";
    f.requestSubmit();
    await eventually(() => !f.querySelector("#custom-submission-review").hidden);
    const panel = f.querySelector("#custom-submission-review");
    const terms = [...panel.querySelectorAll("dt")].map((d) => d.textContent);
    expect(terms).toEqual(["SSH destination", "Approved root", "Exact job path", "Run / attempt", "Bundle identity", "Stage identity", "Adapter", "Reviewed wrapper", "Allowed wrappers", "Transport", "Approval expires"]);
    expect(panel.querySelector("dd code").textContent).toBe("me@login:22");
    expect(f.querySelector("#run-submit").textContent).toBe("Approve & launch");
    expect(apiRequests().filter(([m, p]) => m !== "GET" && !p.endsWith("/preflight"))).toEqual([["POST", "/submission-reviews/custom"]]);

    const duration = f.querySelector("#field-duration_ns");
    duration.value = "2";
    duration.dispatchEvent(new Event("input", { bubbles: true }));
    expect(panel.hidden).toBe(true);
    expect(f.querySelector("#run-submit").textContent).toBe("Validate & launch");
    await eventually(() => apiRequests().some(([m, p]) => m === "DELETE" && p === "/submission-reviews/r-1"));

    f.requestSubmit();
    await eventually(() => !panel.hidden);
    f.requestSubmit();
    await eventually(() => f.querySelector(".form-error"));
    expect(f.querySelector(".form-error").textContent).toBe("The submission review has expired.");
    expect(panel.hidden).toBe(true);
    expect(f.querySelector("#run-submit").textContent).toBe("Validate & launch");
    expect(apiRequests().some(([m, p]) => m === "POST" && p === "/jobs")).toBe(false);
  });
});

describe("profile editor", () => {
  test("a save blocked by the host key keeps the drawer, and the next Save replaces the saved record", async () => {
    const saved = { schema_version: "1.0", id: "p-new", name: "SSH workstation", backend_type: "ssh", config: { host: "h", remote_root: "/r" }, credential_refs: [], cost_guardrail: null, enabled: true };
    answers["POST /compute-profiles/validate"] = json({ issues: [] });
    answers["POST /compute-profiles"] = json(saved, 201);
    answers["PUT /compute-profiles/p-new"] = json(saved);
    answers["GET /compute-profiles/p-new/capabilities"] = json(
      { detail: { message: "The SSH host key of h changed.", host_key_audit: { outcome: "mismatch", blocking: true } } },
      409,
    );
    openProfileEditor(null);
    const f = document.getElementById("compute-form");
    f.querySelector("#compute-type").value = "ssh";
    f.querySelector("#compute-type").dispatchEvent(new Event("change", { bubbles: true }));
    expect(f.querySelector("#compute-name").value).toBe("SSH workstation");
    f.querySelector("#compute-field-host").value = "h";
    f.querySelector("#compute-field-remote_root").value = "/r";
    f.requestSubmit();
    await eventually(() => f.querySelector(".form-error"));
    expect(f.querySelector(".form-error").textContent).toBe("The SSH host key of h changed.");
    expect(f.querySelector("#compute-type").disabled).toBe(true);
    expect(f.querySelector("#compute-submit").textContent).toBe("Update & validate");
    expect(document.getElementById("compute-title").textContent).toBe("Edit compute");
    server.requests.length = 0;
    f.requestSubmit();
    await eventually(() => apiRequests().some(([, p]) => p.endsWith("/capabilities")));
    await eventually(() => f.querySelector("#compute-submit").getAttribute("aria-busy") !== "true");
    const calls = apiRequests();
    expect(calls.filter(([m, p]) => m === "POST" && p === "/compute-profiles")).toEqual([]);
    const put = server.requests.find((r) => r.method === "PUT");
    expect(JSON.parse(put.body)).toMatchObject({ id: "p-new", backend_type: "ssh", cost_guardrail: DEFAULT_COST_GUARDRAIL });
  });

  test("validation errors: at most four, each with its field", async () => {
    answers["POST /compute-profiles/validate"] = json({
      issues: [
        { severity: "warning", field: null, message: "w" },
        ...[1, 2, 3, 4, 5].map((i) => ({ severity: "error", field: i === 2 ? null : `config.f${i}`, message: `m${i}` })),
      ],
    });
    openProfileEditor(null);
    const f = document.getElementById("compute-form");
    f.requestSubmit();
    await eventually(() => f.querySelector(".form-error"));
    expect(f.querySelector(".form-error").textContent).toBe("config.f1: m1 · m2 · config.f3: m3 · config.f4: m4");
    expect(f.querySelector("#compute-submit").textContent).toBe("Save & validate");
  });

  test("a warning saves and ends in the warning toast; an edit keeps the Slurm reservation", async () => {
    state.profiles = [{ id: "p-s", name: "Atlas", backend_type: "slurm", enabled: true, config: { host: "h", remote_root: "/r", port: 2200, reservation: "maint" } }];
    const stored = { ...state.profiles[0], schema_version: "1.0", credential_refs: [], cost_guardrail: null };
    answers["POST /compute-profiles/validate"] = json({ issues: [{ severity: "warning", field: null, message: "Queue is unset." }] });
    answers["PUT /compute-profiles/p-s"] = json(stored);
    answers["GET /compute-profiles/p-s/capabilities"] = json({ warnings: ["GPU count unknown.", "No rsync."], host_key_audit: { outcome: "verified", message: "ok" } });
    answers["GET /workflows"] = json([basicMd]);
    answers["GET /compute-profiles"] = json(state.profiles);
    answers["GET /jobs"] = json([]);
    answers["GET /projects"] = json([]);
    openProfileEditor("p-s");
    const f = document.getElementById("compute-form");
    expect(f.querySelector("#compute-field-port").value).toBe("2200");
    f.requestSubmit();
    await eventually(() => toastTexts().length > 0);
    expect(toastTexts()).toEqual([["warning", "Profile saved. Queue is unset. Live check: GPU count unknown. No rsync."]]);
    const put = JSON.parse(server.requests.find((r) => r.method === "PUT").body);
    expect(put.config).toEqual({ host: "h", remote_root: "/r", port: 2200, transfer_mode: "sftp", artifact_fetch_mode: "ssh", gpu_resource: "gpu", reservation: "maint" });
  });

  test("a preview profile is not editable", () => {
    state.profiles = [{ id: "preview-local", name: "M2", backend_type: "local", enabled: true, _preview: true }];
    openProfileEditor("preview-local");
    expect(document.getElementById("compute-form")).toBeNull();
    expect(toastTexts()).toEqual([["warning", "Preview resources cannot be edited."]]);
  });

  test("the Globus readiness of an authenticated session fills an empty root and keeps a typed one", async () => {
    answers["GET /artifact-transports/globus/readiness"] = json({ authenticated: true, message: "Globus CLI session found.", identity: null, artifact_filesystem_root: "/data/artifacts" });
    state.profiles = [{ id: "p-g", name: "G", backend_type: "ssh", enabled: true, config: { host: "h", remote_root: "/r", artifact_fetch_mode: "globus", globus_source_path_root: "/typed" } }];
    openProfileEditor("p-g");
    const f = document.getElementById("compute-form");
    await eventually(() => f.querySelector(".globus-text").textContent !== TEXT.profileEditor.globusChecking);
    expect(f.querySelector(".globus-text").textContent).toBe("Globus CLI session found. Identity: authenticated user.");
    expect(f.querySelector("#compute-field-globus_destination_filesystem_root").value).toBe("/data/artifacts");
    expect(f.querySelector("#compute-field-globus_source_path_root").value).toBe("/typed");
  });
});

describe("terminal identities", () => {
  test.each([
    ["ready", "Ready"],
    ["login_required", "Sign-in needed"],
    ["cli_missing", "CLI not found"],
    ["timed_out", "Timed out"],
    ["check_failed", "Check failed"],
    ["weird", "Unknown"],
  ])("%s shows %s", (value, label) => {
    expect(identityState(value).label).toBe(label);
  });

  test("an answer without checked_at is incomplete", async () => {
    answers["POST /terminal-identities/probe"] = json({ results: [] });
    await probeIdentities();
    expect(state.identityProbeError).toBe(TEXT.identities.incomplete);
    expect(String(identityPanel())).toContain(TEXT.identities.incomplete);
    expect(toastTexts()).toEqual([["error", TEXT.identities.incomplete]]);
  });

  test("results replace the idle text; an unknown state reads Unknown", async () => {
    answers["POST /terminal-identities/probe"] = json({ checked_at: "2026-12-15T10:00:00+00:00", results: [{ label: "A", source: "s", detail: "d", login_command: "a login", state: "odd" }] });
    await probeIdentities();
    const holder = document.createElement("div");
    holder.innerHTML = identityPanel();
    expect(holder.querySelector(".identity-row .chip").textContent).toBe("Unknown");
    expect(holder.querySelector(".identity-login").textContent).toBe("a login");
    expect(holder.querySelector("button").disabled).toBe(false);
  });
});
