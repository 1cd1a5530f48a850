// `make run` without a display: tools/run-control-plane against the build
// starts the control plane and serves the built page in browser mode; a
// browser opens the printed address, sees the preview, and connects with the
// printed token.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import {
  artifactPath,
  BUILD_DIR,
  FIXED_TIME,
  freePort,
  launchBrowser,
  makeToken,
  REPO,
  tempDir,
  toastTexts,
  watchProblems,
} from "../tests/support/harness.js";
import { eventually } from "../tests/support/eventually.js";
import { TEXT } from "../src/texts.js";

let browser;
let run;
let output = "";
const dataDir = tempDir("quvela-e2e-run-");

async function printed(pattern, limitMs = 60000) {
  const found = () => {
    const match = pattern.exec(output);
    if (!match && run.exitCode !== null) throw new Error(`run-control-plane ended: ${output}`);
    return match;
  };
  return eventually(found, limitMs, { pauseMs: 100, message: () => `not printed: ${pattern} in ${output}` });
}

async function reachable(url, limitMs = 60000) {
  const answers = async () => {
    try {
      return (await fetch(url, { signal: AbortSignal.timeout(2000) })).ok;
    } catch {
      return false; // not yet
    }
  };
  await eventually(answers, limitMs, { pauseMs: 200, message: `${url} never answered` });
}

beforeAll(async () => {
  const [port, webPort] = [await freePort(), await freePort()];
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("QUVELA_")));
  Object.assign(env, { QUVELA_PORT: String(port), QUVELA_WEB_PORT: String(webPort), QUVELA_DATA_DIR: dataDir });
  run = spawn(path.join(REPO, "tools/run-control-plane"), [BUILD_DIR], {
    cwd: REPO,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  run.stdout.on("data", (chunk) => (output += chunk));
  run.stderr.on("data", (chunk) => (output += chunk));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  if (run && run.exitCode === null) {
    const exited = new Promise((resolve) => run.once("exit", resolve));
    process.kill(run.pid, "SIGTERM");
    await exited;
  }
  rmSync(dataDir, { recursive: true, force: true });
});

test("the printed page, a wrong token refused, the printed token connects", async () => {
  const [, address] = await printed(/Quvela page \(browser mode\): (http:\/\/127\.0\.0\.1:\d+\/)\n/);
  const [, token] = await printed(/Paste this launch token into Connect: ([A-Za-z0-9]{32,})\n/);
  await reachable(address);

  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC", viewport: { width: 1280, height: 820 } });
  await context.clock.install({ time: FIXED_TIME });
  const page = await context.newPage();
  const problems = watchProblems(page);
  const apiOrigins = new Set();
  page.on("request", (r) => r.url().includes("/api/v1/") && apiOrigins.add(new URL(r.url()).origin));
  await page.goto(address);

  // No token yet: the preview with its own text, and no toast.
  const banner = page.locator(".banner-preview");
  await banner.waitFor({ timeout: 60000 });
  expect(await banner.locator("strong").textContent()).toBe("Interface preview");
  expect(await banner.locator(".banner-text span").textContent()).toBe(TEXT.previewDefault);
  expect(await toastTexts(page)).toEqual([]);
  expect(await page.locator(".run-row").count()).toBe(3);
  await page.screenshot({ path: artifactPath("browser-preview-1280.png") });

  const connect = async (value) => {
    await banner.getByRole("button", { name: "Connect" }).click();
    const dialog = page.getByRole("dialog", { name: "Connect control plane" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement.id)).toBe("connect-token");
    await page.locator("#connect-token").fill(value);
    await dialog.getByRole("button", { name: "Connect" }).click();
    await dialog.waitFor({ state: "detached" });
  };

  // Too short for the field: the dialog stays and nothing is loaded.
  await banner.getByRole("button", { name: "Connect" }).click();
  await page.locator("#connect-token").fill("short");
  await page.getByRole("dialog").getByRole("button", { name: "Connect" }).click();
  expect(await page.getByRole("dialog", { name: "Connect control plane" }).count()).toBe(1);
  await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();

  await connect(makeToken());
  await expect.poll(() => toastTexts(page, "error")).toEqual([TEXT.api.unauthorized]);
  expect(await banner.locator(".banner-text span").textContent()).toBe(TEXT.api.unauthorized);

  await connect(token);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  expect(await toastTexts(page, "success")).toEqual(["Control plane connected."]);
  expect(await page.locator(".banner").count()).toBe(0);
  expect(await page.evaluate(() => sessionStorage.getItem("quvela-launch-token"))).toBe(token);
  // Everything went through the preview server's own origin.
  expect([...apiOrigins]).toEqual([new URL(address).origin]);
  await page.screenshot({ path: artifactPath("browser-connected-1280.png") });

  // The token lasts for the browser session: a reload connects at once.
  await page.reload();
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  expect(problems).toEqual([]);
  await context.close();
});
