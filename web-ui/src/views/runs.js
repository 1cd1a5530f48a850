// The runs view: filters over the loaded jobs, the run table, and the pages
// of older runs.
import { TEXT } from "../texts.js";
import { html } from "../shell/html.js";
import { emptyState, heading, runTable } from "../shell/components.js";
import { filterCounts, matchesFilter, RUN_FILTERS } from "../shell/format.js";
import { state } from "../shell/state.js";

// `keyed`: see runTable.
export function runsView(now = Date.now(), keyed = null) {
  const r = TEXT.runs;
  const counts = filterCounts(state.jobs);
  const filter = RUN_FILTERS.includes(state.runFilter) ? state.runFilter : "all";
  const jobs = state.jobs.filter((j) => matchesFilter(j, filter));
  const filters = RUN_FILTERS.map(
    (f) =>
      html`<button type="button" class="filter-button${f === filter ? " active" : ""}" data-run-filter="${f}" aria-pressed="${f === filter}"><span>${f}</span><span class="filter-count">${counts[f]}</span></button>`,
  );
  const table = jobs.length
    ? runTable(jobs, now, keyed)
    : emptyState(r.emptyTitle(filter), r.emptyText, TEXT.newRun, "new-run");
  let footer = "";
  if (state.jobs.length > 0) {
    footer = state.jobsHasMore
      ? html`<footer class="runs-footer"><p>${r.showing(state.jobs.length)}</p><button type="button" class="button" data-action="load-more-runs"${state.connected ? "" : " disabled"}>${r.loadMore}</button></footer>`
      : html`<footer class="runs-footer"><p>${r.loaded(state.jobs.length)}</p></footer>`;
  }
  return html`<div class="view view-runs">${heading(r.eyebrow, r.title, r.text)}
<div class="filter-row" role="group" aria-label="${r.filterLabel}">${filters}</div>
<section class="panel runs-panel">${table}</section>${footer}</div>`;
}
