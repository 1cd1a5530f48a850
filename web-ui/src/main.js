// The page's entry: first render, theme, the desktop bootstrap, then the
// workspace load.
import "./styles/app.css";
import { loadWorkspace, setWorkspaceHooks } from "./api/workspace.js";
import { desktopBootstrap } from "./shell/bootstrap.js";
import { loadBridge } from "./shell/lazy.js";
import { handleOverlayKeydown } from "./shell/overlay.js";
import { render } from "./shell/render.js";
import { state } from "./shell/state.js";
import { applyTheme, followPlatformTheme } from "./shell/theme.js";
import { toast } from "./shell/toast.js";
// The drawers of the compute view and the run launcher join the frame
// through its feature hooks.
import "./profiles/editor.js";
import "./profiles/identities.js";
import "./launcher/launcher.js";
import "./studio/studio.js";
import "./inspector/inspector.js";
import "./assistant/assistant.js";

export async function start() {
  setWorkspaceHooks({ render, toast });
  document.addEventListener("keydown", handleOverlayKeydown);
  render();
  applyTheme();
  followPlatformTheme();
  try {
    await desktopBootstrap({ loadBridge });
  } catch (error) {
    state.connectionError = error instanceof Error ? error.message : String(error);
    toast(state.connectionError, "error");
  }
  await loadWorkspace({ quiet: false });
}

start();
