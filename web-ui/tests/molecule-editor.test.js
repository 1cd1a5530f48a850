// @vitest-environment happy-dom
// The editor adapter around the structure editor component (a stand-in that
// reports its instance twice, as the component can): the structure service
// address and header, one structure load and one ready call per mount, and
// the accessible names it keeps on the editor's controls.
import { afterEach, expect, test, vi } from "vitest";

const seen = vi.hoisted(() => ({ props: [], services: [], fetches: [] }));
vi.mock("ketcher-core", () => ({
  RemoteStructService: class {
    constructor(apiPath, options, customHeaders) {
      this.apiPath = apiPath;
      this.customHeaders = customHeaders;
      seen.services.push(this);
    }
  },
}));
vi.mock("ketcher-react", async () => {
  const { createElement, useEffect } = await import("react");
  return {
    Editor: (props) => {
      seen.props.push(props);
      useEffect(() => {
        const instance = seen.makeInstance();
        props.onInit(instance);
        props.onInit(instance);
      }, []);
      return createElement("div", { className: "fake-editor" }, createElement("textarea", { className: "cliparea" }), createElement("select", { "data-testid": "file-format-list" }));
    },
  };
});

const editor = await import("../src/studio/molecule-editor.js");

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

afterEach(() => {
  editor.unmountMoleculeEditor();
  seen.props.length = 0;
  seen.services.length = 0;
  window.history.replaceState(null, "", "/");
});

test("the structure service keeps the control plane's address whatever the query string says", async () => {
  window.history.replaceState(null, "", "/index.html?api_path=https://elsewhere.example/");
  const calls = [];
  seen.makeInstance = () => ({ setMolecule: async (t) => calls.push(t), getMolfile: async () => "" });
  const host = document.createElement("div");
  document.body.append(host);
  editor.mountMoleculeEditor(host, { apiRoot: "http://127.0.0.1:4000/api/v1", token: "secret-token" });
  await settle();
  const provider = seen.props[0].structServiceProvider;
  expect(provider.mode).toBe("remote");
  const service = provider.createStructService({});
  expect(service.apiPath).toBe("http://127.0.0.1:4000/api/v1/chemistry/ketcher/");
  expect(service.customHeaders).toEqual({ Authorization: "Bearer secret-token" });
  expect(seen.props[0]).toMatchObject({ staticResourcesUrl: "/", disableMacromoleculesEditor: true });
  expect(editor.structServiceProvider("/api/v1", "").customHeaders).toEqual({});
});

test("the info request carries the token, so the control plane can answer that the service is off", async () => {
  const service = editor.structServiceProvider("http://127.0.0.1:9/api/v1", "tok").createStructService({});
  const fetched = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    fetched.push([url, init.headers.Authorization]);
    return new Response(JSON.stringify({ detail: "off" }), { status: 501 });
  };
  try {
    expect(await service.info()).toEqual({ indigoVersion: "", imagoVersions: [], isAvailable: false });
  } finally {
    globalThis.fetch = realFetch;
  }
  expect(fetched).toEqual([["http://127.0.0.1:9/api/v1/chemistry/ketcher/info", "Bearer tok"]]);
});

test("repeated ready reports load the structure and call onReady once per mount", async () => {
  const loads = [];
  seen.makeInstance = () => ({ setMolecule: async (t) => loads.push(t), getMolfile: async () => "" });
  const ready = vi.fn();
  const host = document.createElement("div");
  document.body.append(host);
  editor.mountMoleculeEditor(host, { initialStructure: "MOL", onReady: ready });
  await vi.waitFor(() => expect(ready).toHaveBeenCalled());
  await settle();
  expect(loads).toEqual(["MOL"]);
  expect(ready).toHaveBeenCalledTimes(1);
  expect(editor.moleculeEditor()).not.toBeNull();
  // The labels the watcher keeps on the editor's controls.
  expect(host.querySelector("textarea.cliparea").getAttribute("aria-label")).toBe("Clipboard transfer area of the structure editor");
  expect(host.querySelector("select").getAttribute("aria-label")).toBe("Copy format options");

  editor.mountMoleculeEditor(host, { initialStructure: "", onReady: ready });
  await vi.waitFor(() => expect(ready).toHaveBeenCalledTimes(2));
  await settle();
  expect(loads).toEqual(["MOL"]);
  expect(ready).toHaveBeenCalledTimes(2);
  editor.unmountMoleculeEditor();
  expect(editor.moleculeEditor()).toBeNull();
  expect(host.childElementCount).toBe(0);
});

test("a structure the editor cannot load calls onError, not onReady", async () => {
  seen.makeInstance = () => ({ setMolecule: async () => { throw new Error("Unsupported format"); }, getMolfile: async () => "" });
  const ready = vi.fn();
  const failed = vi.fn();
  const host = document.createElement("div");
  editor.mountMoleculeEditor(host, { initialStructure: "junk", onReady: ready, onError: failed });
  await vi.waitFor(() => expect(failed).toHaveBeenCalled());
  await settle();
  expect(ready).not.toHaveBeenCalled();
  expect(failed).toHaveBeenCalledTimes(1);
  expect(failed.mock.calls[0][0].message).toBe("Unsupported format");
});
