// The run inspector: the job drawer (state guidance, details, verified result
// summaries, events, artifacts, lifecycle and the actions the state allows)
// and the retry, structure and hand-on drawers that replace it. Every answer
// is written only into the overlay it was requested for: each completion
// compares the overlay token it started under with the one on show.
import { TEXT } from "../texts.js";
import { failureMessage, MAX_TIMEOUT_MS, request, requestBytes } from "../api/client.js";
import { loadWorkspace } from "../api/workspace.js";
import { modeNotice } from "../launcher/launcher.js";
import { saveBytes } from "../studio/studio.js";
import { bridgePresent, servedByShell } from "../shell/bootstrap.js";
import { modeBadge, profileById } from "../shell/components.js";
import {
  backendName,
  byteSize,
  executionMode,
  jobWorkflowName,
  localeDateTime,
  modeLabel,
  progressPercentage,
  relativeTime,
  shortId,
  TERMINAL_STATES,
} from "../shell/format.js";
import { features } from "../shell/features.js";
import { icon } from "../shell/icons.js";
import { loadBridge } from "../shell/lazy.js";
import { closeOverlay, currentOverlayToken, openOverlay, overlayElement, overlayMarkup, wireOverlay } from "../shell/overlay.js";
import { render } from "../shell/render.js";
import { actions, state } from "../shell/state.js";
import { toast } from "../shell/toast.js";
import { html, markup, setMarkup } from "../shell/html.js";
import { reindentJson } from "./export-format.js";
import {
  artifactFileName,
  exportFileName,
  guidanceFor,
  hasRecoverySet,
  isVerifiedLocal,
  isVerifiedPdb,
  lastSegment,
  holdsPredictions,
  lifecycleRows,
  recoveryText,
  summaryCandidate,
  summaryCards,
} from "./summaries.js";

const I = TEXT.inspector;
const CLOSE_FOCUS = '.overlay-head [data-action="close-overlay"]';
// The bridge command through which the shell streams an artifact to disk.
export const SHELL_DOWNLOAD_COMMAND = "artifact.download";

// What the drawer on show was drawn from: its overlay token, the job and the
// records read for it. Actions look their artifact up here.
let shown = null;

export function shownRecord() {
  return shown;
}

function isCurrent(token) {
  return token !== 0 && currentOverlayToken() === token;
}

const enc = encodeURIComponent;

// ---- Rules ------------------------------------------------------------------

export function retryTargets(profiles = state.profiles) {
  return profiles.filter((p) => p.enabled && !p._preview && p.backend_type !== "custom");
}

// The footer's buttons, in order, as { kind, label }.
export function footerButtons(job, { stale = state.stale, profiles = state.profiles } = {}) {
  const f = I.footer;
  const preview = Boolean(job._preview);
  const st = job.state;
  const buttons = [{ kind: "close", label: f.close }];
  if (!preview && !stale) buttons.push({ kind: "export", label: f.exportRecord(modeLabel(job.mode)) });
  if (!stale) {
    const profile = profiles.find((p) => p.id === job.target_profile_id);
    if (st === "draft") buttons.push({ kind: "new-run", label: f.startNew });
    else if ((st === "failed" || st === "canceled") && profile?.backend_type === "custom")
      buttons.push({ kind: "new-run", label: f.startReviewed });
  }
  if ((st === "failed" || st === "canceled") && !stale && retryTargets(profiles).length > 0)
    buttons.push({ kind: "retry", label: f.retry });
  buttons.push(stale ? { kind: "reconnect", label: f.reconnect } : { kind: "refresh", label: f.refresh });
  if (!stale && !preview && !TERMINAL_STATES.includes(st) && st !== "canceling")
    buttons.push({ kind: "cancel", label: f.cancel });
  return buttons;
}

function buttonMarkup({ kind, label }, { recovery = false } = {}) {
  switch (kind) {
    case "close":
      return html`<button type="button" class="button" data-action="close-overlay">${label}</button>`;
    case "new-run":
      return html`<button type="button" class="button" data-action="new-run">${label}</button>`;
    case "reconnect":
      return html`<button type="button" class="button primary" data-reconnect-job="true">${label}</button>`;
    case "retry":
      return html`<button type="button" class="button primary" data-inspector="retry" data-recovery="${recovery}">${label}</button>`;
    case "cancel":
      return html`<button type="button" class="button danger" data-inspector="cancel">${label}</button>`;
    default:
      return html`<button type="button" class="button" data-inspector="${kind}">${label}</button>`;
  }
}

// ---- Markup -----------------------------------------------------------------

function headerTitle(job) {
  return jobWorkflowName(job, state.workflows);
}

function drawerMarkup(job, body, footer) {
  return overlayMarkup({
    kind: "drawer",
    eyebrow: I.eyebrow(shortId(job.id)),
    title: headerTitle(job),
    titleId: "inspector-title",
    body: html`<div class="inspector" data-inspector-job="${job.id}">${body}</div>`,
    actions: footer,
  });
}

function loadingMarkup() {
  return html`<div class="inspector-loading" role="status"><strong>${I.loadingTitle}</strong><span>${I.loadingText}</span></div>`;
}

function failedMarkup(message) {
  return html`<div class="inspector-failed" role="alert"><strong>${I.unavailable}</strong><span>${message}</span>
<button type="button" class="button" data-inspector="refresh">${I.tryAgain}</button></div>`;
}

function staleMarkup(job, guidance) {
  const when = job.updated_at ? localeDateTime(job.updated_at) : "";
  return html`<div class="callout warning inspector-stale" role="status"><strong>${I.staleTitle}</strong><p>${I.staleText(guidance.label.toLowerCase(), when === TEXT.dash ? "" : when)}</p></div>`;
}

function progressMarkup(job, guidance, now) {
  const st = String(job.state ?? "");
  const pct = progressPercentage(job);
  return html`<section class="inspector-progress"><div class="inspector-state"><span class="state-mark state-${st}" aria-hidden="true"></span><strong class="inspector-state-label">${guidance.label}</strong><span class="muted">${I.updated(relativeTime(job.updated_at, now))}</span><span class="progress-value">${pct}%</span></div>
<span class="progress"><span class="progress-bar state-${st}" style="width: ${pct}%"></span></span></section>`;
}

function guidanceMarkup(job, guidance) {
  const role = job.state === "failed" ? "alert" : "status";
  return html`<section class="inspector-guidance guidance-${job.state}" role="${role}"><p class="eyebrow">${I.whatThisMeans}</p><h3>${guidance.headline}</h3><p>${guidance.explanation}</p><p class="inspector-next"><strong>${I.safeNext}</strong> ${guidance.next}</p></section>`;
}

function detailsMarkup(job, latest) {
  const d = I.details;
  const profile = profileById(job.target_profile_id);
  const attempt = latest ? `${latest.attempt_number} · ${latest.provider_state || job.state}` : d.notStarted;
  const rows = [
    [d.mode, modeBadge(job.mode)],
    [d.compute, profile ? profile.name : d.notAssigned],
    [d.backend, profile ? backendName(profile.backend_type) : TEXT.dash],
    [d.providerJob, latest?.provider_job_id || d.notSubmitted],
    [d.attempt, attempt],
    [d.recovery, recoveryText(latest)],
    [d.created, localeDateTime(job.created_at)],
    [d.jobId, job.id],
  ];
  return html`<dl class="inspector-details" aria-label="${d.label}">${rows.map(([label, value]) => html`<div><dt>${label}</dt><dd>${value}</dd></div>`)}</dl>`;
}

function sectionHead(eyebrow, title, count) {
  const n = count === undefined ? "" : html` <span class="count">${count}</span>`;
  return html`<header class="inspector-section-head"><p class="eyebrow">${eyebrow}</p><h3>${title}${n}</h3></header>`;
}

export function eventsMarkup(events) {
  const e = I.events;
  if (!events.length) return html`<section class="inspector-events">${sectionHead(e.eyebrow, e.title, 0)}<p class="inline-empty">${e.empty}</p></section>`;
  const items = [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    const kind = String(event.kind ?? "");
    const stateChip = event.state ? html`<span class="chip tone-none">${event.state}</span>` : "";
    items.push(html`<li class="event" data-sequence="${event.sequence}"><span class="event-sequence">${event.sequence}</span><div class="event-text"><p class="event-message">${event.message || kind}</p><p class="event-meta">${kind} · ${localeDateTime(event.created_at)}</p></div>${stateChip}</li>`);
  }
  return html`<section class="inspector-events">${sectionHead(e.eyebrow, e.title, events.length)}<ol class="event-list">${items}</ol></section>`;
}

function artifactsMarkup(artifacts) {
  const a = I.artifacts;
  if (!artifacts.length) return html`<section class="inspector-artifacts">${sectionHead(a.eyebrow, a.title, 0)}<p class="inline-empty">${a.empty}</p></section>`;
  const rows = artifacts.map((artifact) => {
    const pdb = isVerifiedPdb(artifact);
    const digest = String(artifact.sha256 ?? "");
    const id = artifact.id;
    const buttons = [];
    if (isVerifiedLocal(artifact)) {
      if (pdb) {
        buttons.push(html`<button type="button" class="button small" data-inspector="view" data-artifact="${id}">${a.view}</button>`);
        buttons.push(html`<button type="button" class="button small" data-inspector="use" data-artifact="${id}">${a.use}</button>`);
      }
      buttons.push(html`<button type="button" class="button small" data-inspector="download" data-artifact="${id}">${a.export}</button>`);
    }
    const meta = [artifact.artifact_type ?? "", byteSize(artifact.size_bytes), artifact.sync_state ?? ""].join(" · ");
    return html`<li class="artifact" data-artifact-row="${id}">${markup(icon(pdb ? "molecule" : "folder", "artifact-glyph"))}<div class="artifact-text"><p class="artifact-name">${artifact.logical_name}</p><p class="artifact-meta">${meta}</p><p class="artifact-digest" title="${a.tooltip(digest)}">sha256:${digest.slice(0, 16)}…</p></div>${buttons.length ? html`<div class="artifact-actions">${buttons}</div>` : ""}</li>`;
  });
  return html`<section class="inspector-artifacts">${sectionHead(a.eyebrow, a.title, artifacts.length)}<ul class="artifact-list">${rows}</ul></section>`;
}

function lifecycleMarkup(job, events) {
  const l = I.lifecycle;
  const rows = lifecycleRows(job.state, events).map((row) => {
    const cls = ["lifecycle-step", row.done ? "done" : "", row.current ? "current" : "", row.interrupted ? "interrupted" : ""].filter(Boolean).join(" ");
    return html`<li class="${cls}"${row.current ? html` aria-current="step"` : ""}><span class="lifecycle-mark" aria-hidden="true">${row.done ? markup(icon("check")) : ""}</span><span class="lifecycle-label">${row.label}</span><span class="lifecycle-caption">${row.caption}</span></li>`;
  });
  return html`<section class="inspector-lifecycle">${sectionHead(l.eyebrow, l.title)}<ol class="lifecycle">${rows}</ol></section>`;
}

export function inspectorBody(job, { attempts = [], artifacts = [], events = [], summary = null } = {}, now = Date.now()) {
  const guidance = guidanceFor(job.state);
  const latest = attempts.length ? attempts[attempts.length - 1] : null;
  return html`${[
    modeNotice(job.mode, { compact: true }),
    state.stale ? staleMarkup(job, guidance) : "",
    progressMarkup(job, guidance, now),
    guidanceMarkup(job, guidance),
    detailsMarkup(job, latest),
    summaryCards(summary, artifacts),
    eventsMarkup(events),
    artifactsMarkup(artifacts),
    lifecycleMarkup(job, events),
  ]}`;
}

function footerMarkup(job, record) {
  const latest = record.attempts.length ? record.attempts[record.attempts.length - 1] : null;
  const recovery = hasRecoverySet(record.artifacts, latest);
  return html`${footerButtons(job).map((b) => buttonMarkup(b, { recovery }))}`;
}

// ---- Opening ----------------------------------------------------------------

function findJob(jobId) {
  return state.jobs.find((j) => j.id === jobId) ?? null;
}

function drawLoaded(token, job, record) {
  const overlay = overlayElement();
  if (!isCurrent(token) || !overlay) return;
  shown = { token, jobId: job.id, job, ...record };
  const body = overlay.querySelector(".inspector");
  if (body) setMarkup(body, inspectorBody(job, record));
  const title = overlay.querySelector("#inspector-title");
  if (title) title.textContent = headerTitle(job);
  const footer = overlay.querySelector(".drawer-actions");
  if (footer) setMarkup(footer, footerMarkup(job, record));
  wireOverlay();
}

function drawFailed(token, message) {
  const overlay = overlayElement();
  if (!isCurrent(token) || !overlay) return;
  const body = overlay.querySelector(".inspector");
  if (body) setMarkup(body, failedMarkup(message));
  wireOverlay();
}

async function readSummary(jobId, artifacts) {
  const candidate = summaryCandidate(artifacts);
  if (!candidate) return null;
  try {
    return await request(`/jobs/${enc(jobId)}/artifacts/${enc(candidate.id)}/download`);
  } catch {
    return null;
  }
}

// Opens (or, for Refresh, reopens) the drawer of a job in the job list.
export async function openInspector(jobId) {
  const job = findJob(jobId);
  if (!job) return;
  shown = null;
  features.clearProteinViewer?.();
  openOverlay(drawerMarkup(job, loadingMarkup(), buttonMarkup({ kind: "close", label: I.footer.close })), CLOSE_FOCUS);
  const token = currentOverlayToken();
  // Until the answers arrive, the drawer knows its job (Try again needs it).
  shown = { token, jobId: job.id, job, attempts: [], artifacts: [], events: [], summary: null };
  if (job._preview || state.stale) {
    drawLoaded(token, job, { attempts: [], artifacts: [], events: [], summary: null });
    return;
  }
  const id = enc(job.id);
  let view, attempts, artifacts, events;
  try {
    [view, attempts, artifacts, events] = await Promise.all([
      request(`/jobs/${id}`),
      request(`/jobs/${id}/attempts`),
      request(`/jobs/${id}/artifacts`),
      request(`/jobs/${id}/events`),
    ]);
  } catch (error) {
    drawFailed(token, failureMessage(error));
    return;
  }
  if (!isCurrent(token)) return;
  // The list entry may have been replaced by a reload meanwhile.
  const entry = findJob(jobId) ?? job;
  if (view && typeof view === "object") Object.assign(entry, view);
  const list = (v) => (Array.isArray(v) ? v : []);
  const record = { attempts: list(attempts), artifacts: list(artifacts), events: list(events), summary: null };
  record.summary = await readSummary(entry.id, record.artifacts);
  drawLoaded(token, entry, record);
}

// ---- Actions ----------------------------------------------------------------

function busy(button, on) {
  if (!button) return;
  button.disabled = on;
  if (on) button.setAttribute("aria-busy", "true");
  else button.removeAttribute("aria-busy");
}

async function cancelRun(button) {
  const record = shown;
  if (!record) return;
  button.disabled = true;
  try {
    await request(`/jobs/${enc(record.jobId)}/cancel`, { method: "POST" });
  } catch (error) {
    toast(failureMessage(error), "error");
    return;
  }
  if (isCurrent(record.token)) closeOverlay();
  await loadWorkspace({ quiet: true });
  toast(I.cancelRequested, "success");
}

async function exportRecord(button) {
  const record = shown;
  if (!record) return;
  busy(button, true);
  try {
    const text = await request(`/jobs/${enc(record.jobId)}/export`, { text: true });
    let mode = record.job.mode;
    try {
      mode = JSON.parse(text)?.execution_mode ?? mode;
    } catch {
      // The saved text is the route's own either way.
    }
    const m = executionMode(mode);
    saveBytes(exportFileName(record.jobId, m), new Blob([`${reindentJson(text)}\n`], { type: "application/json" }));
    toast(I.exported(modeLabel(m)), "success");
  } catch (error) {
    toast(failureMessage(error), "error");
  } finally {
    busy(button, false);
  }
}

// The server's own sentence when it gave one, else the page's.
function refusal(detail, fallback) {
  return typeof detail === "string" && detail ? detail : fallback;
}

function artifactPath(jobId, artifactId) {
  return `/jobs/${enc(jobId)}/artifacts/${enc(artifactId)}/download`;
}

const UNKNOWN_COMMAND = /^(command \S+ not found|unknown command\b)/;

// In the desktop shell the artifact is streamed to the download folder by the
// shell itself, so its bytes never sit in the page; a shell without the
// command (or a browser) gets the page's own download.
async function shellDownload(jobId, artifact) {
  if (!(servedByShell() || bridgePresent())) return false;
  try {
    const bridge = await loadBridge();
    await bridge.invoke(SHELL_DOWNLOAD_COMMAND, {
      jobId,
      artifactId: artifact.id,
      fileName: artifactFileName(artifact),
      sha256: artifact.sha256 ?? "",
    });
    return true;
  } catch (error) {
    if (UNKNOWN_COMMAND.test(failureMessage(error))) return false;
    throw error;
  }
}

export async function downloadArtifact(jobId, artifact, button) {
  busy(button, true);
  try {
    if (!(await shellDownload(jobId, artifact))) {
      // An artifact may be large: its download has the longest limit the
      // page allows rather than the limit of a JSON answer.
      const bytes = await requestBytes(artifactPath(jobId, artifact.id), {
        timeoutMs: MAX_TIMEOUT_MS,
        refused: (status, detail) => refusal(detail, I.downloadFailed(status)),
      });
      // As plain bytes: a browser would otherwise add an extension of the
      // media type to a name that has none.
      saveBytes(artifactFileName(artifact), new Blob([bytes], { type: "application/octet-stream" }));
    }
    toast(I.downloaded, "success");
  } catch (error) {
    toast(failureMessage(error), "error");
  } finally {
    busy(button, false);
  }
}

// ---- Retry ------------------------------------------------------------------

function retryMarkup(job, targets, preselected, recovery) {
  const r = I.retry;
  const previous = profileById(job.target_profile_id);
  const previousText = previous ? `${previous.name} · ${backendName(previous.backend_type)}` : r.previousGone;
  const options = targets.map(
    (p) => html`<option value="${p.id}"${p.id === preselected ? html` selected` : ""}>${`${p.name} · ${backendName(p.backend_type)}`}</option>`,
  );
  const callout = recovery
    ? html`<div class="callout retry-recovery" role="status"><strong>${r.recoveryTitle}</strong><p>${r.recoveryText}</p></div>`
    : html`<div class="callout warning retry-recovery" role="status"><strong>${r.noRecoveryTitle}</strong><p>${r.noRecoveryText}</p></div>`;
  return html`<form id="retry-form" class="overlay-form" data-job-id="${job.id}">
<section class="form-step"><h3><span class="step-number">1</span>${r.step1}</h3><p>${r.step1Text}</p>
<div class="callout"><strong>${r.previous}</strong><p>${previousText}</p></div></section>
<section class="form-step"><h3><span class="step-number">2</span>${r.step2}</h3><p>${r.step2Text}</p>
<label class="field"><span class="field-label">${r.target}</span><select id="retry-target" name="profile_id" required>${options}</select><span class="field-help">${r.customNote}</span></label>
${callout}</section>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${r.cancel}</button><button type="submit" class="button primary" id="retry-submit">${r.submit}</button></footer></form>`;
}

export function openRetry(jobId, recovery) {
  const job = findJob(jobId);
  if (!job) return;
  const targets = retryTargets();
  if (!targets.length) {
    toast(I.retry.noTargets, "error");
    return;
  }
  const preselected = targets.some((p) => p.id === job.target_profile_id) ? job.target_profile_id : targets[0].id;
  openOverlay(
    overlayMarkup({ kind: "drawer", eyebrow: I.retry.eyebrow, title: I.retry.title, titleId: "retry-title", body: retryMarkup(job, targets, preselected, recovery) }),
    "#retry-target",
  );
}

async function submitRetry(form) {
  const token = currentOverlayToken();
  const jobId = form.dataset.jobId;
  const button = form.querySelector("#retry-submit");
  const profileId = String(form.elements.namedItem("profile_id")?.value ?? "");
  if (button) {
    button.disabled = true;
    button.textContent = I.retry.submitting;
  }
  let job;
  try {
    job = await request(`/jobs/${enc(jobId)}/retry`, { method: "POST", body: JSON.stringify({ profile_id: profileId }) });
  } catch (error) {
    if (isCurrent(token) && button) {
      button.disabled = false;
      button.textContent = I.retry.submit;
    }
    toast(failureMessage(error), "error");
    return;
  }
  const entry = findJob(jobId);
  if (entry && job && typeof job === "object") Object.assign(entry, job);
  if (isCurrent(token)) {
    render();
    openInspector(jobId);
  }
  toast(I.retry.accepted, "success");
}

// ---- Structure and hand-on drawers ------------------------------------------

function structureMarkup(artifact, predicted) {
  const s = I.structure;
  const body = html`<div class="structure-viewer" id="inspector-structure" aria-busy="true"><p class="viewer-loading" role="status">${s.loading}</p></div>`;
  const footer = html`<button type="button" class="button" data-inspector="back">${s.back}</button><button type="button" class="button" data-inspector="use" data-artifact="${artifact.id}">${s.use}</button><button type="button" class="button primary" data-inspector="download" data-artifact="${artifact.id}">${s.exportPdb}</button>`;
  return overlayMarkup({ kind: "drawer", eyebrow: predicted ? s.eyebrow : s.experimentalEyebrow, title: lastSegment(artifact.logical_name), titleId: "structure-title", body, actions: footer });
}

export async function viewStructure(record, artifact) {
  shown = { ...record, token: 0 };
  const predicted = holdsPredictions(record.job);
  openOverlay(structureMarkup(artifact, predicted), '[data-inspector="back"]');
  const token = currentOverlayToken();
  shown.token = token;
  const failed = (message) => {
    const host = isCurrent(token) ? document.getElementById("inspector-structure") : null;
    if (!host) return;
    host.removeAttribute("aria-busy");
    setMarkup(host, html`<div class="callout error" role="alert"><strong>${I.structure.failed}</strong><p>${message}</p></div>`);
  };
  try {
    const text = await requestBytes(artifactPath(record.jobId, artifact.id), {
      text: true,
      refused: (status, detail) => refusal(detail, I.retrieveFailed(status)),
    });
    if (!isCurrent(token)) return;
    const viewer = await features.loadProteinViewer();
    const host = isCurrent(token) ? document.getElementById("inspector-structure") : null;
    if (!host) return;
    host.removeAttribute("aria-busy");
    host.replaceChildren();
    viewer.renderProteinViewer(host, text, { predicted });
  } catch (error) {
    failed(failureMessage(error));
  }
}

function handOnMarkup(artifact) {
  const h = I.handOn;
  const choice = (kind, title, text) =>
    html`<button type="button" class="choice-card" data-inspector="handon" data-workflow-choice="${kind}" data-artifact="${artifact.id}"><strong>${title}</strong><span>${text}</span></button>`;
  const body = html`<p>${h.text}</p><div class="choice-list">${choice("protein.basic_md", h.md, h.mdText)}${choice("protein.design", h.design, h.designText)}</div>
<div class="callout warning" role="note"><strong>${h.dockingTitle}</strong><p>${h.dockingText}</p></div>`;
  const footer = html`<button type="button" class="button" data-inspector="back">${h.back}</button>`;
  return overlayMarkup({ kind: "drawer", eyebrow: h.eyebrow, title: h.title, titleId: "handon-title", body, actions: footer });
}

export function openHandOn(record, artifact) {
  features.clearProteinViewer?.();
  openOverlay(handOnMarkup(artifact), '[data-inspector="handon"]');
  shown = { ...record, token: currentOverlayToken() };
}

// The launcher's input for the chosen workflow: the verified PDB by its local
// URI with its digest, size and media type.
export function handOnRequest(workflowId, job, artifact) {
  const name = workflowId === "protein.design" ? "target" : "structure";
  return {
    workflowId,
    projectId: job.project_id ?? "",
    inputs: {
      [name]: {
        uri: artifact.local_uri,
        sha256: artifact.sha256,
        size_bytes: artifact.size_bytes,
        media_type: artifact.media_type || "chemical/x-pdb",
      },
    },
    preset: { project_id: job.project_id ?? "" },
  };
}

// ---- Wiring -----------------------------------------------------------------

function artifactOf(control) {
  return shown?.artifacts?.find((a) => a.id === control.dataset.artifact) ?? null;
}

function onInspectorControl(event) {
  const control = event.currentTarget;
  if (control.disabled) return;
  event.preventDefault();
  const record = shown;
  const kind = control.dataset.inspector;
  if (kind === "refresh" || kind === "back") {
    if (record) openInspector(record.jobId);
    return;
  }
  if (!record || !isCurrent(record.token)) return;
  const artifact = artifactOf(control);
  switch (kind) {
    case "cancel":
      cancelRun(control);
      break;
    case "export":
      exportRecord(control);
      break;
    case "retry":
      openRetry(record.jobId, control.dataset.recovery === "true");
      break;
    case "download":
      if (artifact) downloadArtifact(record.jobId, artifact, control);
      break;
    case "view":
      if (artifact) viewStructure(record, artifact);
      break;
    case "use":
      if (artifact) openHandOn(record, artifact);
      break;
    case "handon":
      if (artifact) {
        closeOverlay();
        actions.openLauncher(handOnRequest(control.dataset.workflowChoice, record.job, artifact));
      }
      break;
    default:
      break;
  }
}

function wireInspector(overlay) {
  for (const control of overlay.querySelectorAll("[data-inspector]")) {
    if (control.dataset.wired) continue;
    control.dataset.wired = "true";
    control.addEventListener("click", onInspectorControl);
  }
  const form = overlay.querySelector("#retry-form");
  if (form && !form.dataset.wired) {
    form.dataset.wired = "true";
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      submitRetry(form);
    });
  }
}

features.openInspector = openInspector;
features.wireOverlay.push(wireInspector);
