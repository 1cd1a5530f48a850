// The five views on a real workspace: screenshots at four widths with no
// element sticking out of the viewport, filter counts, the library and
// compute views, the theme toggle and the lazily loaded studio modules.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  artifactPath,
  ControlPlane,
  desktopContext,
  launchBrowser,
  startPageServer,
  overflowingElements,
  PAGE_URL,
  seedWorkspace,
  watchProblems,
} from "../tests/support/harness.js";

let browser;
let pageServer;
let cp;
let seeded;
beforeAll(async () => {
  pageServer = await startPageServer();
  browser = await launchBrowser({ pagePort: pageServer.port });
  cp = new ControlPlane();
  await cp.start();
  seeded = await seedWorkspace(cp, { drafts: 4, submitted: 2 });
});
afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  await cp?.dispose();
});

async function openAt(width, height = 820) {
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, viewport: { width, height } });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  return { context, page, problems };
}

describe.each([1280, 1000, 700, 320])("at %i px", (width) => {
  test("overview and runs fit the viewport", async () => {
    const { context, page, problems } = await openAt(width);
    try {
      await page.screenshot({ path: artifactPath(`overview-${width}.png`), fullPage: true });
      expect(await overflowingElements(page)).toEqual([]);
      await page.locator('.primary-nav [data-view="runs"]').click();
      await page.locator(".view-runs").waitFor();
      await page.screenshot({ path: artifactPath(`runs-${width}.png`), fullPage: true });
      expect(await overflowingElements(page)).toEqual([]);
      expect(problems).toEqual([]);
    } finally {
      await context.close();
    }
  });
});

test("views on the seeded workspace", async () => {
  const { context, page, problems } = await openAt(1280);
  try {
    const metrics = await page.locator(".metric-card").evaluateAll((cards) =>
      cards.map((c) => [c.querySelector(".metric-label").textContent, c.querySelector(".metric-caption").textContent]),
    );
    expect(metrics).toEqual([
      ["Running now", "Active simulations"],
      ["In queue", "Across all targets"],
      ["Completed", "All-time workspace"],
      ["Compute", "1 connected types"],
    ]);
    expect(await page.locator(".readiness-line").textContent()).toBe("1 compute target available");
    expect(await page.locator(".recent-panel [data-job]").count()).toBe(5);
    expect(await page.locator(".launch-panel .workflow-card").count()).toBe(4);
    expect(await page.locator(".resources-panel .resource-card .chip").textContent()).toBe("Configured");

    await page.locator('.primary-nav [data-view="runs"]').click();
    const counts = await page.locator("[data-run-filter]").evaluateAll((buttons) =>
      buttons.map((b) => [b.dataset.runFilter, b.querySelector(".filter-count").textContent, b.getAttribute("aria-pressed")]),
    );
    const loaded = await cp.api("GET", "/jobs?limit=100");
    const count = (states) => String(loaded.filter((j) => states.includes(j.state)).length);
    expect(counts).toEqual([
      ["all", String(loaded.length), "true"],
      ["running", count(["running"]), "false"],
      ["queued", count(["validating", "staging", "submitted", "queued"]), "false"],
      ["succeeded", count(["succeeded"]), "false"],
      ["failed", count(["failed"]), "false"],
    ]);
    expect(await page.locator(".runs-footer").textContent()).toBe("6 runs loaded.");
    const first = page.locator(".runs-panel [data-job]").first();
    expect(await first.getAttribute("aria-label")).toMatch(
      /^Open Protein molecular dynamics, (Demo|Dry run) execution, [a-z_]+, \d+% complete$/,
    );
    await page.locator('[data-run-filter="failed"]').click();
    if (count(["failed"]) === "0") {
      expect(await page.locator(".runs-panel .empty-state h3").textContent()).toBe("No failed runs");
    }

    await page.locator('.primary-nav [data-view="workflows"]').click();
    const workflows = await cp.api("GET", "/workflows?include_planned=false");
    const runnable = workflows.filter((w) => w.entrypoint && w.readiness !== "planned");
    expect(await page.locator(".count-box .count-value").textContent()).toBe(String(runnable.length));
    const categories = [...new Set(runnable.map((w) => w.id.split(".")[0]))];
    expect(await page.locator(".workflow-group h2").allTextContents()).toEqual(
      categories.map((c) => c[0].toUpperCase() + c.slice(1)),
    );
    await page.screenshot({ path: artifactPath("workflows-1280.png"), fullPage: true });

    await page.locator('.primary-nav [data-view="compute"]').click();
    const paths = await page.locator(".path-card").evaluateAll((cards) =>
      cards.map((c) => [c.querySelector(".path-label").textContent, c.querySelector(".chip").textContent, c.querySelector("button").textContent]),
    );
    expect(paths).toEqual([
      ["Local", "1 connected", "Manage resources"],
      ["Your compute", "Not configured", "Connect resource"],
    ]);
    expect(await page.locator(".target-row .target-type").textContent()).toBe("This computer · Local");
    expect(await page.locator(".target-row .chip").allTextContents()).toEqual(["Auto-discover", "Contract valid", "Configured"]);
    expect(await page.locator(".backend-item").count()).toBe(12);
    await page.screenshot({ path: artifactPath("compute-1280.png"), fullPage: true });

    await page.locator('.primary-nav [data-view="projects"]').click();
    expect(await page.locator(".project-card .project-count").textContent()).toBe("6");
    await page.screenshot({ path: artifactPath("projects-1280.png"), fullPage: true });

    // The studio's modules arrive on the first visit, under the page's CSP.
    const scripts = [];
    page.on("request", (r) => r.resourceType() === "script" && scripts.push(new URL(r.url()).pathname));
    await page.locator('.primary-nav [data-view="molecules"]').click();
    const names = () => scripts.map((s) => s.replace(/-[\w-]{8}\.js$/, ".js"));
    await expect.poll(() => ["/assets/molecule-editor.js", "/assets/molecule-viewer.js"].every((n) => names().includes(n)), { timeout: 60000 }).toBe(true);
    // The viewers' shared geometry comes along; the protein viewer does not.
    expect(names().filter((n) => !n.startsWith("/assets/index.modern")).sort()).toEqual([
      "/assets/molecule-editor.js",
      "/assets/molecule-viewer.js",
      "/assets/scene.js",
    ]);
    expect(await page.locator(".crumb-view").textContent()).toBe("Molecule Studio");
    expect(problems).toEqual([]);
  } finally {
    await context.close();
  }
});

test("the theme toggle cycles system, light, dark and survives a reload", async () => {
  const { context, page } = await openAt(1280);
  try {
    const toggle = page.locator('[data-action="cycle-theme"]');
    const read = () =>
      page.evaluate(() => [
        document.documentElement.dataset.themePreference,
        document.documentElement.dataset.theme,
        document.querySelector('meta[name="theme-color"]').content,
      ]);
    expect(await read()).toEqual(["system", "light", "#101a1d"]);
    expect(await toggle.getAttribute("aria-label")).toBe("Theme: System (light active). Activate for Light.");
    await toggle.click();
    expect(await read()).toEqual(["light", "light", "#101a1d"]);
    await toggle.click();
    expect(await read()).toEqual(["dark", "dark", "#081012"]);
    expect(await toggle.getAttribute("title")).toBe("Theme: Dark (dark active). Activate for System.");
    await page.screenshot({ path: artifactPath("overview-dark-1280.png") });
    await page.reload();
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    expect(await read()).toEqual(["dark", "dark", "#081012"]);
  } finally {
    await context.close();
  }
});

test("the interface mode switch", async () => {
  const { context, page } = await openAt(1280);
  try {
    const pressed = () => page.locator(".mode-switch button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-pressed")));
    expect(await pressed()).toEqual(["true", "false"]);
    await page.getByRole("button", { name: "Advanced" }).click();
    expect(await pressed()).toEqual(["false", "true"]);
    expect(seeded.jobs).toHaveLength(6);
  } finally {
    await context.close();
  }
});
