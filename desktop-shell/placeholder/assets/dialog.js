import { invoke } from "./bridge.js";

export function open(options = {}) {
  return invoke("dialog.open", options);
}
