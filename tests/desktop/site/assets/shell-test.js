// The page of the shell's Xvfb tests: exercises the bridge, the control
// plane it reaches and the content security policy, and reports every
// result through the test build's report command.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One bridge call, answered with the relay's raw {ok, value | error}.
function raw(command, args) {
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = ({ data }) => {
      port1.close();
      resolve(data);
    };
    window.postMessage({ quvelaInvoke: command, args }, "*", [port2]);
  });
}

const report = (line) => raw("test.report", { line });

function frameProbe() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ timeout: true }), 15000);
    window.addEventListener("message", (event) => {
      if (event.data && event.data.probe) {
        clearTimeout(timer);
        resolve({ origin: event.origin, ...event.data.probe });
      }
    });
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = '<script src="/assets/frame-probe.js"></script>';
    document.body.append(frame);
  });
}

async function main() {
  const results = {};
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) =>
    violations.push({ blocked: event.blockedURI, directive: event.violatedDirective }));

  results.config = await raw("desktop_config");
  results.configAgain = await raw("desktop_config", { ignored: true, list: [1, 2] });
  const config = JSON.parse(results.config.value);
  const headers = { Authorization: `Bearer ${config.launchToken}` };

  let live = null;
  const deadline = Date.now() + 120000;
  for (;;) {
    try {
      const answer = await fetch(`${config.apiRoot}/health/live`, { headers });
      live = { status: answer.status, body: await answer.text() };
      if (answer.ok) break;
    } catch (error) {
      live = { error: String(error) };
    }
    if (Date.now() > deadline) break;
    await sleep(50);
  }
  await report(`live ${JSON.stringify(live)}`);
  results.live = live;

  const version = await fetch(`${config.apiRoot}/version`, { headers });
  results.version = { status: version.status, body: await version.text() };
  const wrong = await fetch(`${config.apiRoot}/version`, { headers: { Authorization: `Bearer ${"x".repeat(64)}` } });
  results.wrongToken = wrong.status;

  results.refused = {};
  for (const name of ["Desktop_config", "desktop_config ", "desktop_configs", "dialog.confirm", "dialog.message",
                      "dialog.save", "dialog.ask", ""]) {
    results.refused[name] = await raw(name);
  }
  results.mainWorldHandler = typeof (window.webkit && window.webkit.messageHandlers &&
                                     window.webkit.messageHandlers.quvela);

  // Another host of this machine, where the control plane also listens.
  const elsewhere = config.apiRoot.replace("127.0.0.1", "localhost");
  try {
    await fetch(`${elsewhere}/health/live`, { headers });
    results.otherHost = "reached";
  } catch (error) {
    results.otherHost = "failed";
  }
  results.frame = await frameProbe();
  // A download the page makes, under a name that tries to leave the folder.
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob(['{"saved":true}'], { type: "application/json" }));
  link.download = "../../escape.json";
  document.body.append(link);
  link.click();
  results.confirm = window.confirm("shown?");
  window.alert("shown?");
  await sleep(100);
  results.violations = violations;
  document.getElementById("out").textContent = JSON.stringify(results, null, 2);
  await report(`done ${JSON.stringify(results)}`);

  // Streamed artifact downloads, when the store holds a succeeded job: each
  // of its artifacts through the shell's command, and the refusals.
  const jobs = await (await fetch(`${config.apiRoot}/jobs`, { headers })).json();
  const finished = Array.isArray(jobs) ? jobs.find((job) => job.state === "succeeded") : null;
  if (finished) {
    const artifacts = await (await fetch(`${config.apiRoot}/jobs/${finished.id}/artifacts`, { headers })).json();
    await report(`streaming ${JSON.stringify({ job: finished.id })}`);
    await sleep(1500);  // the bench reads the idle page's memory meanwhile
    const streamed = [];
    for (const artifact of artifacts) {
      const fileName = artifact.logical_name.split("/").pop();
      const began = performance.now();
      const reply = await raw("artifact.download", { jobId: finished.id, artifactId: artifact.id, fileName, sha256: artifact.sha256 });
      streamed.push({ id: artifact.id, fileName, sha256: artifact.sha256, size_bytes: artifact.size_bytes, reply, ms: performance.now() - began });
    }
    const first = artifacts.reduce((a, b) => (b.size_bytes < a.size_bytes ? b : a));
    const refused = {
      wrongDigest: await raw("artifact.download", { jobId: finished.id, artifactId: first.id, fileName: "wrong.bin", sha256: "0".repeat(64) }),
      unknown: await raw("artifact.download", { jobId: finished.id, artifactId: "00000000-0000-4000-8000-000000000000", fileName: "x.bin" }),
      badId: await raw("artifact.download", { jobId: "../../health", artifactId: first.id, fileName: "x.bin" }),
    };
    await report(`streamed ${JSON.stringify({ job: finished.id, streamed, refused })}`);
    // The page's own download of a large artifact, as the bench's baseline:
    // the whole body read into the page, then saved through a blob link.
    const large = artifacts.find((artifact) => artifact.size_bytes >= 256 * 1024 * 1024);
    if (large) {
      await sleep(1500);
      const began = performance.now();
      const bytes = await (await fetch(`${config.apiRoot}/jobs/${finished.id}/artifacts/${large.id}/download`, { headers })).arrayBuffer();
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([bytes]));
      link.download = "buffered.bin";
      document.body.append(link);
      link.click();
      await report(`buffered ${JSON.stringify({ size_bytes: bytes.byteLength, ms: performance.now() - began })}`);
    }
  }

  // Last, the file dialog: the test closes it.
  const picked = await raw("dialog.open", { title: "Pick a structure", multiple: true,
                                            filters: [{ name: "Structures", extensions: ["pdb", "sdf"] }] });
  await report(`dialog ${JSON.stringify(picked)}`);
}

main().catch((error) => report(`error ${String(error && error.stack || error)}`));
