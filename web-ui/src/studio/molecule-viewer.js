// The conformer view of the Molecule Studio; it holds one drawing at a time.
let current = null;

export function renderMoleculeViewer(container) {
  current = container ?? null;
}

export function clearMoleculeViewer() {
  current?.replaceChildren?.();
  current = null;
}
