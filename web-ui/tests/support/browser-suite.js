// One browser and the page server for a suite file, and the clean-ups its
// tests register (control planes, browser contexts), run after each test,
// newest first.
import { afterAll, afterEach, beforeAll } from "vitest";

import { ControlPlane, desktopContext, launchBrowser, startPageServer } from "./harness.js";

export function browserSuite() {
  const suite = {
    browser: null,
    pageServer: null,
    cleanups: [],
    // A control plane of the test's own, not started yet.
    controlPlane(options) {
      const cp = new ControlPlane(options);
      suite.cleanups.push(() => cp.dispose());
      return cp;
    },
    // A context shaped like the desktop shell's window, on `cp`.
    async context(cp, options = {}) {
      const context = await desktopContext(suite.browser, { apiRoot: cp.apiRoot, token: cp.token, ...options });
      suite.cleanups.push(() => context.close());
      return context;
    },
  };
  beforeAll(async () => {
    suite.pageServer = await startPageServer();
    suite.browser = await launchBrowser({ pagePort: suite.pageServer.port });
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.pageServer?.close();
  });
  afterEach(async () => {
    while (suite.cleanups.length) await suite.cleanups.pop()();
  });
  return suite;
}
