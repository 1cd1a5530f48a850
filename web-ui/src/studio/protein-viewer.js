// The predicted-structure view of the run inspector; it holds one drawing at
// a time.
let current = null;

export function renderProteinViewer(container) {
  current = container ?? null;
}

export function clearProteinViewer() {
  current?.replaceChildren?.();
  current = null;
}
