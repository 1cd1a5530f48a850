// The page's side of the shell's file-open dialog: resolves to the chosen
// path (or paths), or null when the user cancelled.
import { invoke } from "./bridge.js";

export function open(options = {}) {
  return invoke("dialog.open", options);
}
