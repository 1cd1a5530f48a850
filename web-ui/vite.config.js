// Builds the page into dist/ (CMake passes its own --outDir). `vite preview`
// serves a built page in browser mode and forwards /api to the control plane
// named by QUVELA_API_ORIGIN.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const repoRoot = fileURLToPath(new URL("..", import.meta.url));
const apiOrigin = process.env.QUVELA_API_ORIGIN || "http://127.0.0.1:8765";

export default defineConfig({
  base: "/",
  build: {
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 8000,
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
  },
});
