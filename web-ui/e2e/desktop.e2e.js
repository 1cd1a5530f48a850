// The page as the desktop window shows it, against the real control plane:
// start-up, a refused token, a lost and regained connection, projects and
// the overlay's keyboard and focus rules.
import { describe, expect, test } from "vitest";
import {
  makeToken,
  PAGE_URL,
  sleep,
  toastTexts,
  watchProblems,
} from "../tests/support/harness.js";
import { browserSuite } from "../tests/support/browser-suite.js";
import { TEXT } from "../src/texts.js";

const suite = browserSuite();

async function controlPlane(options) {
  return suite.controlPlane(options);
}

async function openDesktop(cp, options = {}) {
  const context = await suite.context(cp, options);
  const page = await context.newPage();
  const problems = watchProblems(page);
  return { context, page, problems };
}

test("start-up waits for a control plane that answers only after about 2 s", async () => {
  const cp = await controlPlane();
  await cp.reservePort();
  const { page, problems } = await openDesktop(cp);
  const liveness = [];
  page.on("request", (request) => {
    if (request.url() === `${cp.apiRoot}/health/live`) liveness.push(request.headers().authorization);
  });
  await page.goto(PAGE_URL);
  await page.getByText(TEXT.loading).waitFor();
  await sleep(2000);
  await cp.start({ wait: false });
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });

  expect(await page.evaluate(() => window.__bridgeCalls)).toEqual(["desktop_config"]);
  expect(liveness.length).toBeGreaterThan(3);
  expect(new Set(liveness)).toEqual(new Set([`Bearer ${cp.token}`]));
  expect(await page.locator(".readiness-line").textContent()).toBe("0 compute targets available");
  expect(await page.locator(".recent-panel .empty-state h3").textContent()).toBe("No runs yet");
  expect(await page.locator(".resources-panel .inline-empty").textContent()).toBe(
    "No compute profiles yet. Add a compute target",
  );
  expect(await page.locator(".identity-line").textContent()).toBe("Control plane connected");
  expect(await page.locator(".banner").count()).toBe(0);
  expect(await page.locator(".view-overview h1").textContent()).toBe("Good morning.");
  expect(await toastTexts(page)).toEqual([]);
  expect(problems).toEqual([]);
});

test("a wrong token: not ready at the deadline, then the 401 sentence in preview and error toasts", async () => {
  const cp = await controlPlane();
  await cp.start();
  const { page, problems } = await openDesktop(cp, { token: makeToken() });
  let refused = 0;
  page.on("response", (response) => {
    if (response.url().endsWith("/health/live") && response.status() === 401) refused += 1;
  });
  await page.goto(PAGE_URL);
  await expect.poll(() => refused, { timeout: 30000 }).toBeGreaterThan(2);
  // Past the 60 s deadline on the page's clock.
  await page.clock.fastForward(61000);
  await page.locator(".banner-preview").waitFor({ timeout: 30000 });

  expect(await toastTexts(page, "error")).toEqual([TEXT.bootstrap.notReady, TEXT.api.unauthorized]);
  expect(await page.locator(".banner-preview .banner-text span").textContent()).toBe(TEXT.api.unauthorized);
  expect(await page.locator(".readiness-title").textContent()).toBe("Preview mode");
  expect(await page.locator(".identity-line").textContent()).toBe("Local preview");
  expect(problems).toEqual([]);
});

test("a stopped control plane: Refresh shows the interrupted banner; restarted on its port, Retry connects", async () => {
  const cp = await controlPlane();
  await cp.start();
  await cp.api("POST", "/projects", { name: "Kept while offline" });
  const { page, problems } = await openDesktop(cp);
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });

  await cp.stop();
  await page.locator('[data-action="refresh"][title="Refresh"]').click();
  const banner = page.locator(".banner-stale");
  await banner.waitFor();
  expect(await banner.getAttribute("aria-label")).toBe("Connection status");
  expect(await banner.locator("strong").textContent()).toBe("Connection interrupted");
  expect(await banner.locator(".banner-text span").textContent()).toBe(
    `${TEXT.api.network} Last confirmed workspace from just now is shown; launching and edits are disabled.`,
  );
  expect(await page.locator(".readiness-title").textContent()).toBe("Connection interrupted");
  expect(await page.locator(".readiness-line").textContent()).toBe("0 compute targets in last confirmed state");
  expect(await toastTexts(page, "error")).toEqual([TEXT.api.network]);
  await page.locator('[data-view="projects"]').first().click();
  expect(await page.locator(".project-card h2").allTextContents()).toEqual(["Kept while offline"]);

  await cp.start();
  await banner.getByRole("button", { name: "Retry" }).click();
  await page.locator(".identity-line", { hasText: "Control plane connected" }).waitFor();
  expect(await page.locator(".banner").count()).toBe(0);
  expect(await page.locator(".project-card h2").allTextContents()).toEqual(["Kept while offline"]);
  expect(problems).toEqual([]);
});

describe("projects and the overlay", () => {
  test("a blank name sends nothing; a new project, its drawer counts, and every way to close it", async () => {
    const cp = await controlPlane();
    await cp.start();
    const { page, problems } = await openDesktop(cp);
    const posts = [];
    page.on("request", (request) => {
      if (request.method() === "POST" && request.url() === `${cp.apiRoot}/projects`) posts.push(request.postData());
    });
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="projects"]').click();
    expect(await page.locator(".empty-state h3").textContent()).toBe("No projects yet");

    // A name of spaces only: the prompt closes and nothing is sent.
    await page.locator('.view-heading [data-action="add-project"]').click();
    const prompt = page.getByRole("dialog", { name: "Project name" });
    await prompt.waitFor();
    await page.locator("#prompt-value").fill("    ");
    await page.locator("#prompt-value").press("Enter");
    await prompt.waitFor({ state: "detached" });
    await sleep(300);
    expect(posts).toEqual([]);

    await page.locator('.view-heading [data-action="add-project"]').click();
    await page.locator("#prompt-value").fill("  Lysozyme folding  ");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.locator(".project-card h2", { hasText: "Lysozyme folding" }).waitFor();
    expect(posts).toEqual([JSON.stringify({ name: "Lysozyme folding" })]);
    expect(await toastTexts(page, "success")).toEqual(["Project created."]);

    // Two runs in it (drafts, so both active) and one elsewhere.
    const [project] = await cp.api("GET", "/projects");
    const other = await cp.api("POST", "/projects", { name: "Elsewhere" });
    for (const projectId of [project.id, project.id, other.id]) {
      await cp.api("POST", "/jobs", {
        project_id: projectId,
        workflow_id: "protein.basic_md",
        mode: "demo",
        inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }],
      });
    }
    await page.locator('[data-action="refresh"][title="Refresh"]').click();
    const open = page.getByRole("button", { name: "Open project Lysozyme folding" });
    await open.waitFor();

    const drawer = page.getByRole("dialog", { name: "Lysozyme folding" });
    const summary = async () =>
      Object.fromEntries(
        await drawer.locator(".summary-item").evaluateAll((items) =>
          items.map((i) => [i.querySelector("dt").textContent, i.querySelector("dd").textContent]),
        ),
      );
    const closers = {
      Escape: () => page.keyboard.press("Escape"),
      backdrop: () => page.mouse.click(5, 400),
      "footer Close": () => drawer.locator(".drawer-actions").getByRole("button", { name: "Close" }).click(),
      "head close": () => drawer.locator(".overlay-head [data-action='close-overlay']").click(),
    };
    for (const [how, close] of Object.entries(closers)) {
      await open.focus();
      await open.press("Enter");
      await drawer.waitFor();
      expect(await page.evaluate(() => document.activeElement.closest(".overlay-head") !== null)).toBe(true);
      expect(await page.locator(".sidebar").getAttribute("inert")).not.toBeNull();
      expect(await page.locator(".main-column").getAttribute("inert")).not.toBeNull();
      expect(await summary()).toEqual({ "Total runs": "2", Active: "2", Succeeded: "0" });
      expect(await drawer.locator("[data-job]").count()).toBe(2);
      expect(await drawer.locator(".drawer-section .group-count").textContent()).toBe("2");
      await close();
      await drawer.waitFor({ state: "detached" });
      expect(await page.locator(".sidebar").getAttribute("inert"), how).toBeNull();
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), how).toBe(
        "Open project Lysozyme folding",
      );
    }
    expect(problems).toEqual([]);
  });

  test("Tab and Shift+Tab stay inside the open overlay", async () => {
    const cp = await controlPlane();
    await cp.start();
    await cp.api("POST", "/projects", { name: "Trap" });
    const { page } = await openDesktop(cp);
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    await page.locator('.primary-nav [data-view="projects"]').click();
    await page.getByRole("button", { name: "Open project Trap" }).click();
    const dialog = page.getByRole("dialog", { name: "Trap" });
    await dialog.waitFor();
    const focused = () => page.evaluate(() => document.activeElement.textContent.trim() || document.activeElement.getAttribute("aria-label"));
    expect(await focused()).toBe("Close");
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("New run");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Close");
    const inside = [];
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press("Tab");
      inside.push(await page.evaluate(() => Boolean(document.activeElement.closest("[role=dialog]"))));
    }
    expect(inside.every(Boolean)).toBe(true);
  });
});

test("a failing bridge in the shell: the IPC sentence as an error toast, then the preview", async () => {
  const cp = await controlPlane();
  await cp.start();
  const { page, problems } = await openDesktop(cp, { failWith: "bridge closed" });
  const liveness = [];
  page.on("request", (request) => request.url().includes("/health/live") && liveness.push(request.url()));
  await page.goto(PAGE_URL);
  // A toast lasts seconds and the preview may take longer than that to come
  // on a busy machine: read the toast while it shows, then wait for the preview.
  await page.locator("#toast-root .toast.error .toast-text").first().waitFor({ timeout: 60000 });
  const errors = await toastTexts(page, "error");
  await page.locator(".banner-preview").waitFor({ timeout: 60000 });
  expect(errors).toEqual([TEXT.bootstrap.ipcUnavailable("bridge closed")]);
  // Without a token the failed load leaves the banner's own text.
  expect(await page.locator(".banner-preview .banner-text span").textContent()).toBe(TEXT.previewDefault);
  expect(liveness).toEqual([]);
  expect(problems).toEqual([]);
});
