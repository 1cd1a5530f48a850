// Hooks through which the drawers and views of the launcher, inspector,
// profile editor, studio and assistant join the frame. The frame calls a hook
// only when its module has set it.
export const features = {
  openLauncher: null, // (preset) => void: the run launcher, optionally for a workflow id
  openInspector: null, // (jobId) => void
  openProfileEditor: null, // (profileId | null) => void
  probeIdentities: null, // () => void
  identityPanel: null, // () => markup of the terminal identity panel
  openAiSettings: null, // (providerId) => void
  loadAiProviders: null, // () => void
  moleculesView: null, // () => markup of the molecule studio
  assistantView: null, // () => markup of the assistant view
  mountMoleculeStudio: null, // () => void, after a render of the molecule view
  unmountMoleculeEditor: null,
  clearMoleculeViewer: null,
  clearProteinViewer: null,
  loadProteinViewer: null, // () => Promise of the protein-viewer module
  loadDialog: null, // () => Promise of the file-dialog module
  beforeOverlayClose: null, // (overlayElement) => void
  wirePage: [], // (root) => void, extra page wiring
  wireOverlay: [], // (overlayElement) => void, extra overlay wiring
};
