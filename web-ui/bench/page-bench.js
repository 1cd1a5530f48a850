// Figures of the page in headless Chromium against the real control plane,
// each printed beside a baseline measured in the same run:
// - the runs view's render with 1,000 loaded jobs, against the same render
//   with one page of 100 and against parsing the same markup alone;
// - a state change on the runs view (the interface mode switched, which every
//   render shows in the top bar and no row) at 1,000 loaded jobs, against the
//   same change at 100, per loaded row and in all;
// - the workspace load with 20 compute profiles with the browser's CORS
//   preflight cache, against the same load with the cache bypassed.
import { ControlPlane, desktopContext, launchBrowser, PAGE_URL, startPageServer } from "../tests/support/harness.js";

const ROUNDS = Number(process.env.QUVELA_BENCH_ROUNDS || 15);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const ms = (value) => `${value.toFixed(2)} ms`;

async function createMany(cp, count, make) {
  for (let i = 0; i < count; i += 8) {
    await Promise.all(Array.from({ length: Math.min(8, count - i) }, (_, k) => make(i + k)));
  }
}

// One render of the runs view (markup, replacement, wiring, then style and
// layout forced), and one parse of the same markup into a detached element.
async function renderRounds(page) {
  const renders = [];
  const parses = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const [render, parse] = await page.evaluate(() => {
      document.querySelector('.primary-nav [data-view="overview"]').click();
      const t0 = performance.now();
      document.querySelector('.primary-nav [data-view="runs"]').click();
      void document.body.offsetHeight;
      const t1 = performance.now();
      const markup = document.getElementById("app").innerHTML;
      const holder = document.createElement("div");
      holder.style.cssText = "position:absolute;left:0;top:0;width:100%;";
      const t2 = performance.now();
      holder.innerHTML = markup;
      document.body.append(holder);
      void document.body.offsetHeight;
      const t3 = performance.now();
      holder.remove();
      return [t1 - t0, t3 - t2];
    });
    renders.push(render);
    parses.push(parse);
  }
  return { render: median(renders), parse: median(parses) };
}

// One state change on the runs view: a mode button clicked (the click
// handler renders), then style and layout forced.
async function stateChangeRounds(page) {
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    times.push(
      await page.evaluate((round) => {
        const mode = round % 2 ? "basic" : "advanced";
        const t0 = performance.now();
        document.querySelector(`.mode-switch [data-mode="${mode}"]`).click();
        void document.body.offsetHeight;
        return performance.now() - t0;
      }, i),
    );
  }
  return median(times);
}

async function benchRunsView(browser) {
  const cp = new ControlPlane();
  await cp.start();
  try {
    const project = await cp.api("POST", "/projects", { name: "Bench" });
    await createMany(cp, 1000, () =>
      cp.api("POST", "/jobs", {
        project_id: project.id,
        workflow_id: "protein.basic_md",
        mode: "demo",
        inputs: [{ logical_name: "structure", uri: "pdb:1AKI" }],
      }),
    );
    const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    const hundred = await renderRounds(page);
    const hundredRows = await page.locator(".runs-panel [data-job]").count();
    const hundredChange = await stateChangeRounds(page);
    for (let loaded = 100; loaded < 1000; loaded += 100) {
      await page.locator('[data-action="load-more-runs"]').click();
      await page.locator(".runs-footer p", { hasText: `Showing ${loaded + 100} ` }).or(page.getByText(`${loaded + 100} runs loaded.`)).waitFor();
    }
    const rows = await page.locator(".runs-panel [data-job]").count();
    const thousand = await renderRounds(page);
    const thousandChange = await stateChangeRounds(page);
    await context.close();
    console.log(`runs view render, ${rows} jobs: ${ms(thousand.render)} (median of ${ROUNDS})`);
    console.log(`  baseline, 100 jobs: ${ms(hundred.render)}; ratio ${(thousand.render / hundred.render).toFixed(2)}x for 10x the rows`);
    console.log(`  baseline, parsing the same markup alone: ${ms(thousand.parse)}; ratio ${(thousand.render / thousand.parse).toFixed(2)}x`);
    const perRow = (time, count) => time / count;
    console.log(`runs view state change, ${rows} jobs: ${ms(thousandChange)} (median of ${ROUNDS})`);
    console.log(
      `  baseline, ${hundredRows} jobs: ${ms(hundredChange)}; ratio ${(thousandChange / hundredChange).toFixed(2)}x in all, ` +
        `${(perRow(thousandChange, rows) / perRow(hundredChange, hundredRows)).toFixed(2)}x per row`,
    );
  } finally {
    await cp.dispose();
  }
}

async function oneLoad(page, preflights) {
  preflights.count = 0;
  const elapsed = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('[data-action="refresh"][title="Refresh"]').click();
        const check = () => {
          if (document.querySelector(".loading-screen")) requestAnimationFrame(check);
          else resolve(performance.now() - t0);
        };
        requestAnimationFrame(check);
      }),
  );
  return { elapsed, preflights: preflights.count };
}

// Loads with and without the cache alternate, so that a control plane that
// speeds up or slows down over the run weighs on both alike.
async function loadRounds(page, cdp, preflights) {
  const cached = [];
  const bypassed = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: false });
    cached.push(await oneLoad(page, preflights));
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    bypassed.push(await oneLoad(page, preflights));
  }
  const summary = (list) => ({
    time: median(list.map((l) => l.elapsed)),
    preflights: median(list.map((l) => l.preflights)),
  });
  return { cached: summary(cached), uncached: summary(bypassed) };
}

async function benchWorkspaceLoad(browser) {
  const cp = new ControlPlane();
  await cp.start();
  try {
    await createMany(cp, 20, (i) => cp.api("POST", "/compute-profiles", { name: `Local ${i + 1}`, backend_type: "local" }));
    const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const preflights = { count: 0 };
    cdp.on("Network.requestWillBeSent", (event) => {
      if (event.type === "Preflight" || event.request?.method === "OPTIONS") preflights.count += 1;
    });
    await cdp.send("Network.enable");
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });

    // One load first, so that the cache holds every preflight answer.
    await oneLoad(page, preflights);
    const { cached, uncached } = await loadRounds(page, cdp, preflights);
    await context.close();
    const requests = 6 + 20;
    console.log(`workspace load, 20 profiles (${requests} requests): ${ms(cached.time)} with the preflight cache, ${cached.preflights} preflights`);
    console.log(`  baseline, cache bypassed: ${ms(uncached.time)}, ${uncached.preflights} preflights; ratio ${(uncached.time / cached.time).toFixed(2)}x`);
  } finally {
    await cp.dispose();
  }
}

const pageServer = await startPageServer();
const browser = await launchBrowser({ pagePort: pageServer.port });
try {
  await benchRunsView(browser);
  await benchWorkspaceLoad(browser);
} finally {
  await browser.close();
  await pageServer.close();
}
