// The browser suites: headless Chromium against the real control plane, one
// file at a time. A case waits up to a minute or more for each of several
// steps (the page ready, the editor loaded, a job ended), so its own limit
// is five minutes: on a machine running the rest of the suite beside it,
// two minutes ran out while every step was still within its wait.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.js"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 300000,
    hookTimeout: 300000,
  },
});
