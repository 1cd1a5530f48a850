// Stands in for the web UI until its build is embedded: reaches the control
// plane the shell started and says so.
import { invoke } from "./bridge.js";

const status = document.getElementById("status");

async function start() {
  const config = await invoke("desktop_config");
  const headers = { Authorization: `Bearer ${config.launchToken}` };
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      const live = await fetch(`${config.apiRoot}/health/live`, { headers });
      if (live.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      status.textContent = "The control plane did not start.";
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const version = await (await fetch(`${config.apiRoot}/version`, { headers })).json();
  status.textContent = `Control plane ${version.application} is running.`;
}

start().catch((error) => {
  status.textContent = `The desktop shell could not start: ${error.message}`;
});
