// Figures of the Molecule Studio in headless Chromium against the real
// control plane, each beside a baseline measured in the same run:
// - opening the Molecules view until "Editor ready", cold (a fresh page that
//   fetches the editor's chunk) and warm (the modules already loaded),
//   against opening the Overview;
// - the frame time of the protein viewer rotating a 2,500-residue, five-chain
//   PDB (beside the same picture written anew as markup every frame, as the
//   viewer first drew it) and of the molecule viewer with 200 atoms, while pointer moves arrive
//   several times per frame (redraws coalesced to animation frames), against
//   the frame time of the same page with nothing to draw;
// - the editor chunk's size, raw, gzip and Brotli, against the entry chunk.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync, gzipSync } from "node:zlib";
import { ControlPlane, desktopContext, DIST, launchBrowser, PAGE_URL, startPageServer } from "../tests/support/harness.js";

const COLD_ROUNDS = Number(process.env.QUVELA_BENCH_COLD_ROUNDS || 3);
const WARM_ROUNDS = Number(process.env.QUVELA_BENCH_ROUNDS || 7);
const FRAMES = 120;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(2)} ms`;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

function asset(prefix) {
  const name = readdirSync(path.join(DIST, "assets")).find((n) => n.startsWith(prefix) && n.endsWith(".js"));
  if (!name) throw new Error(`no ${prefix} chunk in ${DIST}`);
  return `/assets/${name}`;
}

// 2,500 C-alpha atoms in five chains, each a helix of 500 residues.
export function helixPdb(chains = 5, perChain = 500) {
  const lines = [];
  let serial = 1;
  for (let c = 0; c < chains; c += 1) {
    const chain = String.fromCharCode(65 + c);
    for (let i = 0; i < perChain; i += 1) {
      const angle = i * 1.745;
      const x = 2.3 * Math.cos(angle) + c * 20;
      const y = 2.3 * Math.sin(angle);
      const z = i * 1.5 - perChain * 0.75;
      const b = (i * 7) % 100;
      lines.push(
        `ATOM  ${String(serial).padStart(5)}  CA  ALA ${chain}${String(i + 1).padStart(4)}    ${x.toFixed(3).padStart(8)}${y.toFixed(3).padStart(8)}${z.toFixed(3).padStart(8)}  1.00${b.toFixed(2).padStart(6)}           C`,
      );
      serial += 1;
    }
  }
  return `${lines.join("\n")}\nEND\n`;
}

// A 200-atom chain folded into a ball, as a V2000 block.
export function molBlock(atoms = 200) {
  const rows = [];
  const bonds = [];
  const elements = ["C", "C", "C", "N", "O", "H", "H", "S"];
  for (let i = 0; i < atoms; i += 1) {
    const t = i * 0.61;
    const r = 6 + 2 * Math.sin(i * 0.13);
    const x = r * Math.cos(t) * Math.sin(i * 0.05);
    const y = r * Math.sin(t) * Math.sin(i * 0.05);
    const z = r * Math.cos(i * 0.05);
    rows.push(`${x.toFixed(4).padStart(10)}${y.toFixed(4).padStart(10)}${z.toFixed(4).padStart(10)} ${elements[i % elements.length].padEnd(3)} 0  0  0  0  0  0  0  0  0  0  0  0`);
    if (i > 0) bonds.push(`${String(i).padStart(3)}${String(i + 1).padStart(3)}${String((i % 3) + 1).padStart(3)}  0`);
  }
  return ["bench", "  bench", "", `${String(atoms).padStart(3)}${String(bonds.length).padStart(3)}  0  0  0  0  0  0  0  0999 V2000`, ...rows, ...bonds, "M  END", ""].join("\n");
}

// Clicks a navigation button and resolves with the time until `done` holds.
async function openView(page, view, doneScript) {
  return page.evaluate(
    ({ view, doneScript }) =>
      new Promise((resolve) => {
        const done = new Function(`return (${doneScript})`)();
        const t0 = performance.now();
        const check = () => {
          if (!done()) return false;
          observer.disconnect();
          resolve(performance.now() - t0);
          return true;
        };
        const observer = new MutationObserver(check);
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
        document.querySelector(`.primary-nav [data-view="${view}"]`).click();
        check();
      }),
    { view, doneScript },
  );
}

const EDITOR_READY = `() => document.getElementById("editor-status")?.textContent === "Editor ready"`;
const OVERVIEW_SHOWN = `() => Boolean(document.querySelector(".view-overview"))`;

async function benchEditorReady(browser, cp) {
  const cold = [];
  const warm = [];
  const overview = [];
  for (let round = 0; round < COLD_ROUNDS; round += 1) {
    const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await page.getByText("Systems ready").waitFor({ timeout: 60000 });
    cold.push(await openView(page, "molecules", EDITOR_READY));
    for (let i = 0; i < Math.ceil(WARM_ROUNDS / COLD_ROUNDS); i += 1) {
      overview.push(await openView(page, "overview", OVERVIEW_SHOWN));
      warm.push(await openView(page, "molecules", EDITOR_READY));
    }
    await context.close();
  }
  console.log(`Molecules view to "Editor ready", cold: ${ms(median(cold))} (median of ${cold.length})`);
  console.log(`  warm: ${ms(median(warm))} (median of ${warm.length}); ratio cold/warm ${(median(cold) / median(warm)).toFixed(2)}x`);
  console.log(`  baseline, opening the Overview: ${ms(median(overview))}; ratio warm/baseline ${(median(warm) / median(overview)).toFixed(2)}x`);
}

// Frame intervals while `step` runs once per frame; the viewer's redraws
// land in animation frames, so several pointer moves per frame cost one draw.
async function frameTimes(page, { chunk, render, text, frames }) {
  return page.evaluate(
    async ({ chunk, render, text, frames }) => {
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:640px;z-index:10;background:#fff";
      document.body.append(host);
      let handle = null;
      if (chunk) {
        const viewer = await import(chunk);
        handle = viewer[render](host, text);
      }
      const svg = host.querySelector("svg");
      const intervals = [];
      let moves = 0;
      await new Promise((resolve) => {
        let last = 0;
        let x = 100;
        const tick = (time) => {
          if (last) intervals.push(time - last);
          last = time;
          if (svg) {
            if (moves === 0) svg.dispatchEvent(new PointerEvent("pointerdown", { pointerId: 1, clientX: x, clientY: 100, bubbles: true }));
            for (let i = 0; i < 4; i += 1) {
              x += 2;
              svg.dispatchEvent(new PointerEvent("pointermove", { pointerId: 1, clientX: x, clientY: 100 + (i % 2), bubbles: true }));
              moves += 1;
            }
          }
          if (intervals.length >= frames) resolve();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      const draws = handle ? handle.draws : 0;
      const drawMs = handle ? handle.drawMs / Math.max(1, handle.draws) : 0;
      handle?.clear();
      host.remove();
      const sorted = [...intervals].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], draws, moves, drawMs };
    },
    { chunk, render, text, frames },
  );
}

// The protein picture drawn the way the viewer first did: one element per
// segment and residue, the whole SVG markup written anew in every animation frame, turned as the same pointer
// moves would turn it (4 moves of 2 px a frame, 0.012 radian a pixel).
async function markupFrameTimes(page, { chunk, text, frames }) {
  return page.evaluate(
    async ({ chunk, text, frames }) => {
      const viewer = await import(chunk);
      const residues = viewer.parsePdb(text);
      const segments = viewer.backboneSegments(residues);
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:640px;z-index:10;background:#fff";
      host.innerHTML = '<svg class="viewer-svg" role="img" preserveAspectRatio="xMidYMid meet" xmlns="http://www.w3.org/2000/svg"></svg>';
      document.body.append(host);
      const svg = host.querySelector("svg");
      // One line per backbone segment and one circle per residue.
      const num = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(2));
      const markup = (scene) =>
        scene.lines
          .map((l) => `<line class="backbone" x1="${num(l.x1)}" y1="${num(l.y1)}" x2="${num(l.x2)}" y2="${num(l.y2)}" stroke="${l.colour}" stroke-width="${num(l.width)}" stroke-linecap="round"/>`)
          .concat(scene.dots.map((d) => `<circle class="residue" data-residue="${d.tag}" cx="${num(d.x)}" cy="${num(d.y)}" r="${num(d.r)}" fill="${d.colour}" stroke="#f3f5ef" stroke-width="0.75"/>`))
          .join("");
      const view = { yaw: -0.7, pitch: 0.4, zoom: 1 };
      const size = { width: host.clientWidth, height: host.clientHeight };
      svg.setAttribute("viewBox", `0 0 ${size.width} ${size.height}`);
      const intervals = [];
      let draws = 0;
      let drawMs = 0;
      await new Promise((resolve) => {
        let last = 0;
        const tick = (time) => {
          if (last) intervals.push(time - last);
          last = time;
          view.yaw += 4 * 2 * 0.012;
          const started = performance.now();
          const scene = viewer.proteinScene(residues, segments, { ...size, ...view });
          svg.innerHTML = markup(scene);
          drawMs += performance.now() - started;
          draws += 1;
          if (intervals.length >= frames) resolve();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      host.remove();
      const sorted = [...intervals].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], draws, moves: draws * 4, drawMs: drawMs / draws };
    },
    { chunk, text, frames },
  );
}

async function benchViewers(browser, cp) {
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  const empty = await frameTimes(page, { chunk: null, frames: FRAMES });
  const protein = await frameTimes(page, { chunk: asset("protein-viewer-"), render: "renderProteinViewer", text: helixPdb(), frames: FRAMES });
  const proteinMarkup = await markupFrameTimes(page, { chunk: asset("protein-viewer-"), text: helixPdb(), frames: FRAMES });
  const molecule = await frameTimes(page, { chunk: asset("molecule-viewer-"), render: "renderMoleculeViewer", text: molBlock(), frames: FRAMES });
  await context.close();
  const line = (label, r) =>
    `${label}: frame ${ms(r.median)} median, ${ms(r.p95)} p95; ${r.draws} draws for ${r.moves} pointer moves (markup ${ms(r.drawMs)} a draw); ratio ${(r.median / empty.median).toFixed(2)}x the empty frame`;
  console.log(line("protein viewer, 2,500 residues in 5 chains, rotating", protein));
  console.log(line("  baseline, one element per segment and residue written anew as markup every frame", proteinMarkup));
  console.log(`  ratio now / baseline: frame median ${(protein.median / proteinMarkup.median).toFixed(3)}x, p95 ${(protein.p95 / proteinMarkup.p95).toFixed(3)}x, script ${(protein.drawMs / proteinMarkup.drawMs).toFixed(3)}x`);
  console.log(line("molecule viewer, 200 atoms, rotating", molecule));
  console.log(`  baseline, the same page drawing nothing: frame ${ms(empty.median)} median, ${ms(empty.p95)} p95`);
}

function benchChunkSize() {
  const assets = path.join(DIST, "assets");
  const names = readdirSync(assets);
  const size = (files) => {
    const bytes = Buffer.concat(files.map((n) => readFileSync(path.join(assets, n))));
    return { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length, brotli: brotliCompressSync(bytes).length };
  };
  const editor = size(names.filter((n) => /^(molecule-editor-|index\.modern)/.test(n) && n.endsWith(".js")));
  const editorCss = size(names.filter((n) => n.startsWith("molecule-editor-") && n.endsWith(".css")));
  const entry = size(names.filter((n) => /^index-[\w-]+\.js$/.test(n)));
  console.log(`editor chunk (script and its split parts): ${kb(editor.raw)} raw, ${kb(editor.gzip)} gzip, ${kb(editor.brotli)} Brotli; its CSS ${kb(editorCss.raw)} raw, ${kb(editorCss.gzip)} gzip`);
  console.log(`  baseline, the entry chunk: ${kb(entry.raw)} raw, ${kb(entry.gzip)} gzip; ratio ${(editor.gzip / entry.gzip).toFixed(1)}x gzip`);
}

benchChunkSize();
const pageServer = await startPageServer();
const browser = await launchBrowser({ pagePort: pageServer.port });
const cp = new ControlPlane();
await cp.start();
try {
  await benchViewers(browser, cp);
  await benchEditorReady(browser, cp);
} finally {
  await cp.dispose();
  await browser.close();
  await pageServer.close();
}
