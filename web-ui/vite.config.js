// Builds the page into dist/ (CMake passes its own --outDir). `vite preview`
// serves a built page in browser mode and forwards /api to the control plane
// named by QUVELA_API_ORIGIN.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { evalFree } from "./vite/eval-free.js";

const repoRoot = fileURLToPath(new URL("..", import.meta.url));
const apiOrigin = process.env.QUVELA_API_ORIGIN || "http://127.0.0.1:8765";

// The structure editor's ES build still loads its drawing library with a bare
// `require("raphael")` (its own bundler used to rewrite it); the page has no
// `require`, so the call becomes an import here.
function editorRequires() {
  return {
    name: "quvela-editor-requires",
    transform(code, id) {
      if (!/ketcher-core[\\/]dist[\\/]index\.modern\.js$/.test(id) || !code.includes("require('raphael')")) return null;
      return { code: `import __quvelaRaphael from "raphael";\n${code.replace("require('raphael')", "__quvelaRaphael")}`, map: null };
    },
  };
}

export default defineConfig({
  plugins: [editorRequires(), evalFree()],
  // The editor's code keeps its shared state on `global`, which its own
  // bundler mapped to the window.
  define: { global: "globalThis" },
  base: "/",
  build: {
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 8000,
    rollupOptions: {
      onwarn(warning, warn) {
        // The editor's UI library marks React server-component boundaries
        // with "use client"; a page bundled for the browser has none, and
        // dropping the marker is what a client bundle should do.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" && warning.message.includes('"use client"')) return;
        warn(warning);
      },
    },
  },
  // The structure editor draws with paper.js; its full build carries
  // PaperScript, whose embedded parser compiles code with `new Function` as
  // soon as it loads, which the page's CSP (no 'unsafe-eval') refuses. The
  // editor never runs PaperScript: the core build is the same library without it.
  // The editor's forms validate with Ajv, which compiles schemas into code:
  // its import gets an interpreting validator of the same surface.
  resolve: {
    alias: [
      { find: /^paper$/, replacement: "paper/dist/paper-core.js" },
      { find: /^ajv$/, replacement: fileURLToPath(new URL("./src/studio/editor-ajv.js", import.meta.url)) },
    ],
  },
  server: { fs: { allow: [repoRoot] } },
  preview: {
    host: "127.0.0.1",
    strictPort: true,
    proxy: { "/api": { target: apiOrigin, changeOrigin: false } },
  },
  test: {
    include: ["tests/**/*.test.js"],
    environment: "node",
    pool: "threads",
    // Loopback round trips under a loaded machine (the bootstrap's 400
    // liveness attempts) take longer than vitest's 5 s default.
    testTimeout: 30000,
  },
});
