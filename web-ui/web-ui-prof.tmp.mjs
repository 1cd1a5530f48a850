import { readdirSync } from "node:fs";
import path from "node:path";
import { ControlPlane, desktopContext, DIST, launchBrowser, PAGE_URL, startPageServer } from "/work/wt-studio2/web-ui/tests/support/harness.js";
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


const name = readdirSync(path.join(DIST, "assets")).find((n) => n.startsWith("protein-viewer-"));
const pageServer = await startPageServer();
const browser = await launchBrowser({ pagePort: pageServer.port });
const cp = new ControlPlane();
await cp.start();
try {
  const context = await desktopContext(browser, { apiRoot: cp.apiRoot, token: cp.token, clock: false });
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await page.getByText("Systems ready").waitFor({ timeout: 60000 });
  console.log(await page.evaluate(async ({ chunk, text }) => {
    const v = await import(chunk);
    const residues = v.parsePdb(text);
    const segments = v.backboneSegments(residues);
    const size = { width: 900, height: 640 };
    const t = (f, n = 10) => { const s = performance.now(); for (let i = 0; i < n; i++) f(i); return ((performance.now() - s) / n).toFixed(2); };
    const out = {};
    out.scene = t((i) => v.proteinScene(residues, segments, { ...size, yaw: i * 0.1, pitch: 0.4, zoom: 1 }));
    const sc = v.proteinScene(residues, segments, { ...size, yaw: 0, pitch: 0.4, zoom: 1 });
    out.svgText = t(() => v.proteinSvg(sc));
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;left:0;top:0;width:900px;height:640px";
    host.innerHTML = '<svg xmlns="http://www.w3.org/2000/svg"></svg>';
    document.body.append(host);
    const svg = host.querySelector("svg");
    const markup = v.proteinSvg(sc);
    out.innerHTML = t(() => { svg.innerHTML = markup; });
    const draw = v.proteinDrawing(residues, segments);
    draw(svg, { yaw: 0, pitch: 0.4, zoom: 1 }, size);
    out.keptUpdate = t((i) => draw(svg, { yaw: 0.1 * (i + 1), pitch: 0.4, zoom: 1 }, size));
    out.keptSame = t(() => draw(svg, { yaw: 1.0, pitch: 0.4, zoom: 1 }, size));
    out.count = svg.childElementCount;
    return out;
  }, { chunk: `/assets/${name}`, text: helixPdb() }));
} finally {
  await cp.dispose(); await browser.close(); await pageServer.close();
}
