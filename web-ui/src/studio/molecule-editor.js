// Mounts the structure editor into the Molecule Studio. The editor component
// itself arrives with the studio; until then nothing is mounted.
let mounted = null;

export function mountMoleculeEditor(container) {
  mounted = container ?? null;
  return mounted;
}

export function unmountMoleculeEditor() {
  mounted = null;
}
