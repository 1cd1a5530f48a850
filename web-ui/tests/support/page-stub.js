// The one set-up of the tests that render the page against a stand-in of the
// control plane's API: the stand-in starts once per file; before each test
// the state is fresh, the page's root elements are new, the workspace hooks
// are the page's own, the request log is empty and the answers are the
// file's initial table; after each the overlay is closed and the body empty.
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { setWorkspaceHooks } from "../../src/api/workspace.js";
import { closeOverlay } from "../../src/shell/overlay.js";
import { render } from "../../src/shell/render.js";
import { resetState, setApiRoot, state } from "../../src/shell/state.js";
import { toast } from "../../src/shell/toast.js";
import { startApiStub } from "./stub-server.js";

// `server` is filled in before the first test (origin, requests, close);
// `answers` is the table the stand-in reads at each request ("METHOD /route"
// below /api/v1), refilled from `initialAnswers()` before each test and
// changed by the tests as they go. `before()` runs after the reset and
// before the state is set and the page rendered.
export function usePageAgainstStub({ body = '<div id="app"></div>', pageState, initialAnswers = () => ({}), before } = {}) {
  const server = {};
  const answers = {};
  beforeAll(async () => {
    Object.assign(server, await startApiStub(() => answers));
  });
  afterAll(() => server.close());
  beforeEach(() => {
    resetState();
    setApiRoot(`${server.origin}/api/v1`);
    document.body.innerHTML = body;
    setWorkspaceHooks({ render, toast });
    server.requests.length = 0;
    for (const key of Object.keys(answers)) delete answers[key];
    Object.assign(answers, initialAnswers());
    before?.();
    Object.assign(state, pageState());
    render();
  });
  afterEach(() => {
    closeOverlay();
    document.body.replaceChildren();
  });
  return { server, answers };
}
