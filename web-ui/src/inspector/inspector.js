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
  escapeHtml,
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
      return `<button type="button" class="button" data-action="close-overlay">${escapeHtml(label)}</button>`;
    case "new-run":
      return `<button type="button" class="button" data-action="new-run">${escapeHtml(label)}</button>`;
    case "reconnect":
      return `<button type="button" class="button primary" data-reconnect-job="true">${escapeHtml(label)}</button>`;
    case "retry":
      return `<button type="button" class="button primary" data-inspector="retry" data-recovery="${recovery}">${escapeHtml(label)}</button>`;
    case "cancel":
      return `<button type="button" class="button danger" data-inspector="cancel">${escapeHtml(label)}</button>`;
    default:
      return `<button type="button" class="button" data-inspector="${kind}">${escapeHtml(label)}</button>`;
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
    body: `<div class="inspector" data-inspector-job="${escapeHtml(job.id)}">${body}</div>`,
    actions: footer,
  });
}

function loadingMarkup() {
  return `<div class="inspector-loading" role="status"><strong>${escapeHtml(I.loadingTitle)}</strong><span>${escapeHtml(I.loadingText)}</span></div>`;
}

function failedMarkup(message) {
  return `<div class="inspector-failed" role="alert"><strong>${escapeHtml(I.unavailable)}</strong><span>${escapeHtml(message)}</span>
<button type="button" class="button" data-inspector="refresh">${escapeHtml(I.tryAgain)}</button></div>`;
}

function staleMarkup(job, guidance) {
  const when = job.updated_at ? localeDateTime(job.updated_at) : "";
  return `<div class="callout warning inspector-stale" role="status"><strong>${escapeHtml(I.staleTitle)}</strong><p>${escapeHtml(I.staleText(guidance.label.toLowerCase(), when === TEXT.dash ? "" : when))}</p></div>`;
}

function progressMarkup(job, guidance, now) {
  const st = String(job.state ?? "");
  const pct = progressPercentage(job);
  return `<section class="inspector-progress"><div class="inspector-state"><span class="state-mark state-${escapeHtml(st)}" aria-hidden="true"></span><strong class="inspector-state-label">${escapeHtml(guidance.label)}</strong><span class="muted">${escapeHtml(I.updated(relativeTime(job.updated_at, now)))}</span><span class="progress-value">${pct}%</span></div>
<span class="progress"><span class="progress-bar state-${escapeHtml(st)}" style="width: ${pct}%"></span></span></section>`;
}

function guidanceMarkup(job, guidance) {
  const role = job.state === "failed" ? "alert" : "status";
  return `<section class="inspector-guidance guidance-${escapeHtml(job.state)}" role="${role}"><p class="eyebrow">${escapeHtml(I.whatThisMeans)}</p><h3>${escapeHtml(guidance.headline)}</h3><p>${escapeHtml(guidance.explanation)}</p><p class="inspector-next"><strong>${escapeHtml(I.safeNext)}</strong> ${escapeHtml(guidance.next)}</p></section>`;
}

function detailsMarkup(job, latest) {
  const d = I.details;
  const profile = profileById(job.target_profile_id);
  const attempt = latest ? `${latest.attempt_number} · ${latest.provider_state || job.state}` : d.notStarted;
  const rows = [
    [d.mode, modeBadge(job.mode), true],
    [d.compute, profile ? profile.name : d.notAssigned],
    [d.backend, profile ? backendName(profile.backend_type) : TEXT.dash],
    [d.providerJob, latest?.provider_job_id || d.notSubmitted],
    [d.attempt, attempt],
    [d.recovery, recoveryText(latest)],
    [d.created, localeDateTime(job.created_at)],
    [d.jobId, job.id],
  ];
  return `<dl class="inspector-details" aria-label="${escapeHtml(d.label)}">${rows
    .map(([label, value, markup]) => `<div><dt>${escapeHtml(label)}</dt><dd>${markup ? value : escapeHtml(value)}</dd></div>`)
    .join("")}</dl>`;
}

function sectionHead(eyebrow, title, count) {
  const n = count === undefined ? "" : ` <span class="count">${count}</span>`;
  return `<header class="inspector-section-head"><p class="eyebrow">${escapeHtml(eyebrow)}</p><h3>${escapeHtml(title)}${n}</h3></header>`;
}

export function eventsMarkup(events) {
  const e = I.events;
  if (!events.length) return `<section class="inspector-events">${sectionHead(e.eyebrow, e.title, 0)}<p class="inline-empty">${escapeHtml(e.empty)}</p></section>`;
  const items = [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    const kind = String(event.kind ?? "");
    const stateChip = event.state ? `<span class="chip tone-none">${escapeHtml(event.state)}</span>` : "";
    items.push(`<li class="event" data-sequence="${escapeHtml(event.sequence)}"><span class="event-sequence">${escapeHtml(event.sequence)}</span><div class="event-text"><p class="event-message">${escapeHtml(event.message || kind)}</p><p class="event-meta">${escapeHtml(kind)} · ${escapeHtml(localeDateTime(event.created_at))}</p></div>${stateChip}</li>`);
  }
  return `<section class="inspector-events">${sectionHead(e.eyebrow, e.title, events.length)}<ol class="event-list">${items.join("")}</ol></section>`;
}

function artifactsMarkup(artifacts) {
  const a = I.artifacts;
  if (!artifacts.length) return `<section class="inspector-artifacts">${sectionHead(a.eyebrow, a.title, 0)}<p class="inline-empty">${escapeHtml(a.empty)}</p></section>`;
  const rows = artifacts.map((artifact) => {
    const pdb = isVerifiedPdb(artifact);
    const digest = String(artifact.sha256 ?? "");
    const id = escapeHtml(artifact.id);
    let buttons = "";
    if (isVerifiedLocal(artifact)) {
      if (pdb) {
        buttons += `<button type="button" class="button small" data-inspector="view" data-artifact="${id}">${escapeHtml(a.view)}</button>`;
        buttons += `<button type="button" class="button small" data-inspector="use" data-artifact="${id}">${escapeHtml(a.use)}</button>`;
      }
      buttons += `<button type="button" class="button small" data-inspector="download" data-artifact="${id}">${escapeHtml(a.export)}</button>`;
    }
    const meta = [artifact.artifact_type ?? "", byteSize(artifact.size_bytes), artifact.sync_state ?? ""].join(" · ");
    return `<li class="artifact" data-artifact-row="${id}">${icon(pdb ? "molecule" : "folder", "artifact-glyph")}<div class="artifact-text"><p class="artifact-name">${escapeHtml(artifact.logical_name)}</p><p class="artifact-meta">${escapeHtml(meta)}</p><p class="artifact-digest" title="${escapeHtml(a.tooltip(digest))}">sha256:${escapeHtml(digest.slice(0, 16))}…</p></div>${buttons ? `<div class="artifact-actions">${buttons}</div>` : ""}</li>`;
  });
  return `<section class="inspector-artifacts">${sectionHead(a.eyebrow, a.title, artifacts.length)}<ul class="artifact-list">${rows.join("")}</ul></section>`;
}

function lifecycleMarkup(job) {
  const l = I.lifecycle;
  const rows = lifecycleRows(job.state)
    .map((row) => {
      const cls = ["lifecycle-step", row.done ? "done" : "", row.current ? "current" : "", row.interrupted ? "interrupted" : ""].filter(Boolean).join(" ");
      return `<li class="${cls}"${row.current ? ' aria-current="step"' : ""}><span class="lifecycle-mark" aria-hidden="true">${row.done ? icon("check") : ""}</span><span class="lifecycle-label">${escapeHtml(row.label)}</span><span class="lifecycle-caption">${escapeHtml(row.caption)}</span></li>`;
    })
    .join("");
  return `<section class="inspector-lifecycle">${sectionHead(l.eyebrow, l.title)}<ol class="lifecycle">${rows}</ol></section>`;
}

export function inspectorBody(job, { attempts = [], artifacts = [], events = [], summary = null } = {}, now = Date.now()) {
  const guidance = guidanceFor(job.state);
  const latest = attempts.length ? attempts[attempts.length - 1] : null;
  return [
    modeNotice(job.mode, { compact: true }),
    state.stale ? staleMarkup(job, guidance) : "",
    progressMarkup(job, guidance, now),
    guidanceMarkup(job, guidance),
    detailsMarkup(job, latest),
    summaryCards(summary, artifacts),
    eventsMarkup(events),
    artifactsMarkup(artifacts),
    lifecycleMarkup(job),
  ].join("");
}

function footerMarkup(job, record) {
  const latest = record.attempts.length ? record.attempts[record.attempts.length - 1] : null;
  const recovery = hasRecoverySet(record.artifacts, latest);
  return footerButtons(job).map((b) => buttonMarkup(b, { recovery })).join("");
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
  if (body) setMarkup(body, markup(inspectorBody(job, record)));
  const title = overlay.querySelector("#inspector-title");
  if (title) title.textContent = headerTitle(job);
  const footer = overlay.querySelector(".drawer-actions");
  if (footer) setMarkup(footer, markup(footerMarkup(job, record)));
  wireOverlay();
}

function drawFailed(token, message) {
  const overlay = overlayElement();
  if (!isCurrent(token) || !overlay) return;
  const body = overlay.querySelector(".inspector");
  if (body) setMarkup(body, markup(failedMarkup(message)));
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
  const options = targets
    .map((p) => `<option value="${escapeHtml(p.id)}"${p.id === preselected ? " selected" : ""}>${escapeHtml(`${p.name} · ${backendName(p.backend_type)}`)}</option>`)
    .join("");
  const callout = recovery
    ? `<div class="callout retry-recovery" role="status"><strong>${escapeHtml(r.recoveryTitle)}</strong><p>${escapeHtml(r.recoveryText)}</p></div>`
    : `<div class="callout warning retry-recovery" role="status"><strong>${escapeHtml(r.noRecoveryTitle)}</strong><p>${escapeHtml(r.noRecoveryText)}</p></div>`;
  return `<form id="retry-form" class="overlay-form" data-job-id="${escapeHtml(job.id)}">
<section class="form-step"><h3><span class="step-number">1</span>${escapeHtml(r.step1)}</h3><p>${escapeHtml(r.step1Text)}</p>
<div class="callout"><strong>${escapeHtml(r.previous)}</strong><p>${escapeHtml(previousText)}</p></div></section>
<section class="form-step"><h3><span class="step-number">2</span>${escapeHtml(r.step2)}</h3><p>${escapeHtml(r.step2Text)}</p>
<label class="field"><span class="field-label">${escapeHtml(r.target)}</span><select id="retry-target" name="profile_id" required>${options}</select><span class="field-help">${escapeHtml(r.customNote)}</span></label>
${callout}</section>
<footer class="drawer-actions"><button type="button" class="button" data-action="close-overlay">${escapeHtml(r.cancel)}</button><button type="submit" class="button primary" id="retry-submit">${escapeHtml(r.submit)}</button></footer></form>`;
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

function structureMarkup(artifact) {
  const s = I.structure;
  const body = `<div class="structure-viewer" id="inspector-structure" aria-busy="true"><p class="viewer-loading" role="status">${escapeHtml(s.loading)}</p></div>`;
  const footer = `<button type="button" class="button" data-inspector="back">${escapeHtml(s.back)}</button><button type="button" class="button" data-inspector="use" data-artifact="${escapeHtml(artifact.id)}">${escapeHtml(s.use)}</button><button type="button" class="button primary" data-inspector="download" data-artifact="${escapeHtml(artifact.id)}">${escapeHtml(s.exportPdb)}</button>`;
  return overlayMarkup({ kind: "drawer", eyebrow: s.eyebrow, title: lastSegment(artifact.logical_name), titleId: "structure-title", body, actions: footer });
}

export async function viewStructure(record, artifact) {
  shown = { ...record, token: 0 };
  openOverlay(structureMarkup(artifact), '[data-inspector="back"]');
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
    viewer.renderProteinViewer(host, text);
  } catch (error) {
    failed(failureMessage(error));
  }
}

function handOnMarkup(artifact) {
  const h = I.handOn;
  const choice = (kind, title, text) =>
    `<button type="button" class="choice-card" data-inspector="handon" data-workflow-choice="${kind}" data-artifact="${escapeHtml(artifact.id)}"><strong>${escapeHtml(title)}</strong><span>${escapeHtml(text)}</span></button>`;
  const body = `<p>${escapeHtml(h.text)}</p><div class="choice-list">${choice("protein.basic_md", h.md, h.mdText)}${choice("protein.design", h.design, h.designText)}</div>
<div class="callout warning" role="note"><strong>${escapeHtml(h.dockingTitle)}</strong><p>${escapeHtml(h.dockingText)}</p></div>`;
  const footer = `<button type="button" class="button" data-inspector="back">${escapeHtml(h.back)}</button>`;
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
