// A tiny loopback HTTP server whose answers a test scripts per path: status,
// headers and body, or no answer at all. It records every request it saw.
import http from "node:http";

export async function startStubServer(routes = {}) {
  const requests = [];
  const hanging = new Set();
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      requests.push({ method: req.method, path: url.pathname + url.search, headers: req.headers, body });
      const route = routes[url.pathname + url.search] ?? routes[url.pathname] ?? routes["*"];
      const answer = typeof route === "function" ? route(req, requests.length) : route;
      if (!answer || answer.hang) {
        hanging.add(res);
        return;
      }
      const headers = { ...(answer.headers ?? {}) };
      let payload = "";
      if (answer.raw !== undefined) payload = answer.raw;
      else if (answer.json !== undefined) {
        payload = JSON.stringify(answer.json);
        headers["Content-Type"] ??= "application/json";
      }
      const send = () => {
        res.writeHead(answer.status ?? 200, headers);
        res.end(payload);
      };
      if (answer.delayMs) setTimeout(send, answer.delayMs);
      else send();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    routes,
    async close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A stand-in for the control plane's API: the answer to each request comes
// from the table `answers()` returns at that moment, keyed "METHOD /route"
// below /api/v1 (a value or a function of the request); preflight requests
// are allowed and an unknown route is a 404.
export const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
export const json = (value, status = 200) => ({ status, json: value, headers: CORS });

export function startApiStub(answers) {
  return startStubServer({
    "*": (req) => {
      if (req.method === "OPTIONS") return { status: 204, headers: CORS };
      const route = new URL(req.url, "http://x").pathname.replace(/^\/api\/v1/, "");
      const answer = answers()[`${req.method} ${route}`];
      return (typeof answer === "function" ? answer(req) : answer) ?? json({ detail: "Not Found" }, 404);
    },
  });
}
