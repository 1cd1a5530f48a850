// The workflow library: runnable workflows grouped by category.
import { TEXT } from "../texts.js";
import { html, markup } from "../shell/html.js";
import { workflowCard } from "../shell/components.js";
import { capitalise, categoryOf, isRunnable } from "../shell/format.js";
import { categoryIcon, icon } from "../shell/icons.js";
import { state } from "../shell/state.js";

// The icons are the page's own SVG.
const svg = (name, cls) => markup(icon(name, cls));

export function workflowsView() {
  const w = TEXT.workflows;
  const groups = new Map();
  for (const workflow of state.workflows) {
    const category = categoryOf(workflow);
    if (!groups.has(category)) groups.set(category, []);
    groups.get(category).push(workflow);
  }
  const runnable = state.workflows.filter(isRunnable).length;
  const sections = [...groups]
    .map(
      ([category, list]) => html`<section class="workflow-group"><header class="group-head">${svg(categoryIcon(category), "group-icon")}<h2>${capitalise(category)}</h2><span class="group-count">${w.count(list.length)}</span></header>
<div class="workflow-list">${list.map((x) => workflowCard(x))}</div></section>`,
    )
    ;
  return html`<div class="view view-workflows"><header class="view-heading"><div class="view-heading-text"><h1>${w.title}</h1></div>
<div class="count-box"><span class="count-value">${runnable}</span><span class="count-label">${w.available}</span></div></header>${sections}</div>`;
}
