// Every text the page shows, in one place. Sentences that take values are
// functions, so the views never glue words together themselves.

export const TEXT = {
  product: "Quvela",
  skipLink: "Skip to workspace",
  loading: "Reading your research workspace…",

  nav: {
    overview: "Overview",
    molecules: "Molecules",
    assistant: "Assistant",
    runs: "Runs",
    workflows: "Workflows",
    compute: "Compute",
    projects: "Projects",
  },
  navLabel: "Primary",
  settings: "Settings",
  identityName: "Research workspace",
  connectionLine: {
    connected: "Control plane connected",
    stale: "Workspace connection interrupted",
    preview: "Local preview",
  },

  viewTitles: {
    overview: "Overview",
    molecules: "Molecule Studio",
    assistant: "Research assistant",
    runs: "Runs",
    workflows: "Workflow library",
    compute: "Compute resources",
    projects: "Projects",
  },
  crumbRoot: "Research workspace",
  modeSwitch: "Interface mode",
  modes: { basic: "Basic", advanced: "Advanced" },
  refresh: "Refresh",
  newRun: "New run",

  connectionStatus: "Connection status",
  staleTitle: "Connection interrupted",
  staleText: (error, syncedAgo) =>
    `${error} Last confirmed workspace${syncedAgo ? ` from ${syncedAgo}` : ""} is shown; launching and edits are disabled.`,
  retry: "Retry",
  previewTitle: "Interface preview",
  previewDefault: "The local control plane is not connected. Sample data is shown and launching is disabled.",
  connect: "Connect",

  // Formatting
  justNow: "just now",
  minutesAgo: (n) => `${n}m ago`,
  hoursAgo: (n) => `${n}h ago`,
  daysAgo: (n) => `${n}d ago`,
  dash: "—",
  defaultWorkflowName: "Protein molecular dynamics",

  // Overview
  overview: {
    eyebrow: "Research operations",
    greeting: (part) => `Good ${part}.`,
    morning: "morning",
    afternoon: "afternoon",
    evening: "evening",
    text: "Launch simulations, watch compute, and bring every result home.",
    ready: "Systems ready",
    interrupted: "Connection interrupted",
    previewMode: "Preview mode",
    targets: (n, stale) =>
      `${n} compute target${n === 1 ? "" : "s"} ${stale ? "in last confirmed state" : "available"}`,
    summary: "Workspace summary",
    runningNow: "Running now",
    runningCaption: "Active simulations",
    inQueue: "In queue",
    queueCaption: "Across all targets",
    completed: "Completed",
    completedCaption: "All-time workspace",
    compute: "Compute",
    computeCaption: (n) => `${n} connected types`,
    liveActivity: "Live activity",
    recentRuns: "Recent runs",
    viewAll: "View all",
    guidedStart: "Guided start",
    launchTitle: "What do you want to simulate?",
    launchText: "Choose a workflow. Quvela will check the inputs and find an eligible compute target.",
    browseWorkflows: "Browse all workflows",
    computeFabric: "Compute fabric",
    yourResources: "Your resources",
    manageCompute: "Manage compute",
    noProfiles: "No compute profiles yet.",
    addTarget: "Add a compute target",
  },

  // Run table
  runTable: {
    emptyTitle: "No runs yet",
    emptyText: "Start a simulation and its state will appear here.",
    label: "Recent runs",
    run: "Run",
    compute: "Compute",
    progress: "Progress",
    updated: "Updated",
    notAssigned: "Not assigned",
    rowLabel: (name, mode, state, pct) => `Open ${name}, ${mode} execution, ${state}, ${pct}% complete`,
  },

  // Runs view
  runs: {
    eyebrow: "Execution history",
    title: "Runs",
    text: "Every simulation, from validation through verified artifacts.",
    filterLabel: "Filter runs",
    emptyTitle: (filter) => `No ${filter} runs`,
    emptyText: "Choose another filter or start a new simulation.",
    showing: (n) => `Showing ${n} most recent runs. Filter counts reflect loaded records.`,
    loadMore: "Load 100 older runs",
    loadingMore: "Loading older runs…",
    loaded: (n) => `${n} run${n === 1 ? "" : "s"} loaded.`,
  },

  // Workflow library
  workflows: {
    title: "Workflow library",
    available: "available now",
    count: (n) => `${n} workflow${n === 1 ? "" : "s"}`,
  },

  // Compute view
  compute: {
    title: "Compute resources",
    addResource: "Add resource",
    pathsLabel: "Compute execution paths",
    connected: (n) => `${n} connected`,
    notConfigured: "Not configured",
    manage: "Manage resources",
    connectResource: "Connect resource",
    configuredProfiles: "Configured profiles",
    availableTargets: "Available targets",
    noRawCredentials: "No raw credentials stored",
    autoDiscover: "Auto-discover",
    customerManaged: "Customer managed",
    contractInvalid: "Contract invalid",
    contractValid: "Contract valid",
    emptyTitle: "No compute resources",
    emptyText: "Add this machine or connect your own SSH, HPC, Kubernetes, or cloud resource.",
    supportEyebrow: "Bring your own compute",
    supportTitle: "Built for mixed infrastructure",
    supportText: "Provider credentials remain in your operating system, SSH agent, or cloud SDK identity chain.",
  },

  accessPaths: {
    local: {
      label: "Local",
      title: "Run on this computer",
      description: "Free local execution using the CPU, GPU, and scientific environments installed on this machine.",
    },
    bring_your_own: {
      label: "Your compute",
      title: "Bring your own compute",
      description:
        "Connect an SSH workstation, institutional scheduler, Kubernetes cluster, or your own cloud account.",
    },
  },

  profileStatus: {
    preview: "Preview",
    setupNeeded: "Setup needed",
    needsAttention: "Needs attention",
    reviewAdvised: "Review advised",
    configured: "Configured",
    disabled: "Disabled",
  },

  backendNames: {
    local: "This computer",
    ssh: "SSH workstation",
    slurm: "Slurm cluster",
    pbs: "PBS cluster",
    lsf: "LSF cluster",
    sge: "Grid Engine",
    htcondor: "HTCondor pool",
    custom: "Custom adapter",
    kubernetes: "Kubernetes",
    aws_batch: "Your AWS Batch",
    gcp_batch: "Your Google Cloud Batch",
    azure_batch: "Your Azure Batch",
  },

  executionModes: {
    real: {
      label: "Real",
      headline: "Scientific execution",
      description: "Runs the selected workflow on assigned compute. Verified outputs may be used as scientific evidence.",
    },
    demo: {
      label: "Demo",
      headline: "Demonstration only",
      description: "Illustrative behavior for learning the workflow. Outputs are not scientific evidence.",
    },
    dry_run: {
      label: "Dry run",
      headline: "Validation only",
      description: "Checks and plans the run without claiming a completed scientific simulation.",
    },
    synthetic: {
      label: "Synthetic",
      headline: "Generated test data",
      description: "Exercises the pipeline with generated data. Outputs are not scientific evidence.",
    },
  },

  // Projects
  projects: {
    eyebrow: "Organize evidence",
    title: "Projects",
    text: "Keep runs, inputs, and verified artifacts together.",
    newProject: "New project",
    cardEyebrow: "Project",
    noDescription: "No description",
    open: "Open project",
    openLabel: (name) => `Open project ${name}`,
    emptyTitle: "No projects yet",
    emptyText: "Create a project to group a scientific question, its runs, and outputs.",
    unavailable: "This project is no longer available.",
    drawerEyebrow: "Research project",
    noDrawerDescription: "No project description has been recorded.",
    totalRuns: "Total runs",
    active: "Active",
    succeeded: "Succeeded",
    historyEyebrow: "Execution history",
    projectRuns: "Project runs",
    noRuns: "No runs belong to this project yet.",
    close: "Close",
    promptTitle: "Project name",
    promptEyebrow: "New project",
    promptLabel: "Name",
    promptCancel: "Cancel",
    promptSubmit: "Create project",
    created: "Project created.",
  },

  // Overlay and Connect
  close: "Close",
  connectDialog: {
    eyebrow: "Desktop session",
    title: "Connect control plane",
    tokenLabel: "Launch token",
    tokenPlaceholder: "32+ character session token",
    cancel: "Cancel",
    submit: "Connect",
    connected: "Control plane connected.",
  },

  // Theme
  theme: {
    names: { system: "System", light: "Light", dark: "Dark" },
    label: (preference, resolved, next) =>
      `Theme: ${preference} (${resolved} active). Activate for ${next}.`,
  },

  // Other views' headings (their bodies belong to the studio and assistant)
  molecules: {
    eyebrow: "Draw · validate · simulate",
    title: "Molecule Studio",
    text: "Create a chemically validated structure, inspect its geometry, then carry that exact revision into a workflow.",
  },
  // The Molecule Studio's own texts.
  studio: {
    chemistryReady: "Chemistry runtime ready",
    chemistryUnavailable: "Chemistry runtime unavailable",
    rdkitVersion: (version) => `RDKit ${version}`,
    regionLabel: "Molecule creation workspace",
    libraryEyebrow: "Local library",
    libraryTitle: "Structures",
    newMolecule: "New molecule",
    libraryEntryMeta: (revision, atoms) => `Revision ${revision} · ${atoms} atoms`,
    noMoleculesTitle: "No saved molecules",
    noMoleculesText: "Draw a structure or paste a SMILES string to create the first revision.",
    nameLabel: "Molecule name",
    namePlaceholder: "Untitled molecule",
    projectLabel: "Project",
    createProjectOption: "Create Molecule Studio project",
    saveRevision: "Save revision",
    saveMolecule: "Save molecule",
    saving: "Validating & saving…",
    editorReady: "Editor ready",
    editorLoading: "Loading editor",
    importFile: "Import MOL/SDF",
    editorAreaLabel: "Two-dimensional molecular structure editor",
    editorPreparing: "Preparing the offline structure editor…",
    editorUnavailable: "The offline structure editor could not be loaded.",
    smilesLabel: "SMILES",
    smilesPlaceholder: "CC(=O)Oc1ccccc1C(=O)O",
    loadSmiles: "Load into editor",
    validate: "Validate & build 3D",
    validating: "Validating…",
    inspectorEyebrow: "Validated structure",
    awaitingStructure: "Awaiting structure",
    revisionStamp: (revision) => `r${revision}`,
    draftStamp: "Draft",
    conformerMissing: "Validate the drawing to generate a seeded 3D conformer.",
    conformerFailed: "The 3D conformer was generated, but its preview could not be rendered.",
    descriptors: {
      molecularWeight: "Molecular weight",
      logp: "LogP",
      donors: "H-bond donors",
      acceptors: "H-bond acceptors",
      rotatable: "Rotatable bonds",
      polarSurface: "Polar surface",
      qed: "QED",
      formalCharge: "Formal charge",
    },
    weightUnit: "g/mol",
    areaUnit: "Å²",
    noValue: "—",
    noDescriptors:
      "Properties appear here only after RDKit accepts the structure. No unvalidated drawing is treated as scientific input.",
    warningsTitle: "Review advised",
    identityTitle: "Structure identity",
    canonicalSmiles: "Canonical SMILES",
    inchikey: "InChIKey",
    sha256: "SHA-256",
    conformerSeed: "Conformer seed",
    exportSdf: "Export SDF",
    dock: "Dock to protein",
    projectName: "Molecule Studio",
    projectDescription: "Structures created in the Quvela desktop app",
    // Toasts and failures.
    editorLoadFailed: (message) => `The structure editor could not load this molecule: ${message}`,
    editorStartFailed: (message) => `The structure editor could not start: ${message}`,
    previewFailed: (message) => `The 3D conformer preview could not be rendered: ${message}`,
    editorStillLoading: "The molecule editor is still loading.",
    drawFirst: "Draw or load a molecule first.",
    validated: "Structure validated and a reproducible 3D conformer was generated.",
    enterSmiles: "Enter a SMILES string first.",
    smilesLoaded: "SMILES loaded into the editor. Validate it before saving.",
    importTooLarge: "MOL and SDF imports are limited to 5 MB.",
    imported: (name) => `${name} loaded. Validate the structure before saving.`,
    projectGone: "The selected project is no longer available.",
    revisionSaved: (revision) => `Revision ${revision} saved.`,
    moleculeSaved: "Molecule saved to the local library.",
    exportFailed: (status) => `Export failed (${status})`,
    exported: (format) => `${format.toUpperCase()} exported with revision identity.`,
    ligandAttached: (revision) => `Ligand revision ${revision} attached by checksum. Add the receptor and docking box.`,
    // Developer console lines.
    viewerInitFailed: "Molecule viewer initialization failed",
    editorInitFailed: "Molecule editor initialization failed",
    editorLabels: { copyFormat: "Copy format options", clipboard: "Clipboard transfer area of the structure editor" },
    viewer: {
      noVersion: "The 3D MOL block version could not be identified.",
      noAtoms: "The 3D MOL block contains no atoms.",
      badV3000: "The V3000 atom table is invalid.",
      badCoordinates: "The 3D coordinates are invalid.",
      moleculeLabel: (atoms) =>
        `Interactive three-dimensional ball-and-stick model with ${atoms} atoms. Drag to rotate and scroll to zoom.`,
      moleculeHint: "Drag to rotate · scroll to zoom",
      noResidues: "The verified PDB contains no readable protein Cα coordinates.",
      proteinLabel: (residues, chains) =>
        `Interactive predicted protein backbone with ${residues} residues across ${chains} chain${chains === 1 ? "" : "s"}. Drag to rotate and scroll to zoom.`,
      legendLabel: "Prediction confidence legend",
      legend: ["Very high ≥90", "Confident 70–89", "Low 50–69", "Very low <50"],
      proteinHint: "Drag to rotate · scroll or use +/− to zoom",
    },
  },
  assistant: {
    eyebrow: "Local orchestration · your model account",
    title: "Research assistant",
    text: "Reason over selected Quvela context and prepare reviewable workflow drafts.",
    boundary: "Execution boundary active",
    boundaryText: "Models propose. Quvela validates. You approve.",
  },

  // Start-up
  bootstrap: {
    ipcUnavailable: (message) => `Native desktop IPC is unavailable: ${message}`,
    notReady:
      "The embedded control plane did not become ready. Restart Quvela; if this persists, reinstall the application.",
  },

  // Request failures
  api: {
    unauthorized: "This desktop session is no longer authorized. Reconnect and try again; your entries were kept.",
    forbidden: "This session is not allowed to perform that action. Check access and try again; your entries were kept.",
    tooMany: (retryAfter) =>
      "The control plane is receiving too many requests." +
      (retryAfter ? ` Wait ${retryAfter} seconds before retrying.` : " Wait briefly before retrying.") +
      " Your entries were kept.",
    serverError: (detail) =>
      (detail ? `${detail} ` : "") +
      "The control plane could not complete the request. Your entries were kept; retry when the service is available.",
    otherStatus: (detail, status) => detail || `Request failed (${status}). Your entries were kept.`,
    timeout: (seconds) =>
      `The request timed out after ${seconds} seconds. Your entries were kept; check the connection and try again.`,
    network: "The control plane could not be reached. Your entries were kept; check the connection and try again.",
  },

  // The sample workspace shown while no live data was ever read.
  preview: {
    workflows: [
      ["protein.basic_md", "Protein molecular dynamics", "Prepare a protein, run GPU-accelerated MD, analyze the trajectory, and report.", ["gromacs|openmm"], []],
      ["analysis.trajectory", "Trajectory analysis", "Align an existing trajectory and calculate RMSD, residue RMSF, and radius of gyration.", ["MDAnalysis>=2.10"], ["CPU-only. Periodic trajectories are not automatically unwrapped."]],
      ["drug.protein_ligand", "Protein–ligand docking", "Dock one prepared ligand into an explicit rigid-receptor binding site with AutoDock Vina.", ["AutoDock Vina>=1.2.7", "Meeko>=0.7.1", "RDKit"], ["CPU-only. Vina affinities are docking scores, not binding free energies."]],
      ["drug.virtual_screening", "Virtual screening", "Filter a reviewed SMILES library and dock a bounded top-ranked subset with AutoDock Vina.", ["AutoDock Vina>=1.2.7", "Meeko>=0.7.1", "RDKit"], ["CPU-only. Docking ranks are not binding affinities."]],
      ["protein.structure_prediction", "Structure prediction", "Predict a single protein structure with ColabFold or the ESMFold API.", [], ["Predictions require independent validation."]],
      ["sampling.enhanced", "Enhanced sampling", "Run well-tempered metadynamics from an equilibrated GROMACS TPR.", [], ["Free-energy convergence requires independent review."]],
      ["protein.mutation_scan", "Mutation scan", "Predict point-mutant structures and optionally validate each with GPU MD.", [], ["pLDDT is confidence, not thermodynamic stability."]],
      ["materials.discovery", "Metal equation of state", "Fit a zero-temperature EOS for a supported ASE/EMT elemental metal.", [], ["EMT is qualitative."]],
      ["materials.wc_co", "WC-Co property model", "Run a MACE-MP-0 WC-Co interface model.", [], ["Model applicability requires review."]],
      ["protein.membrane", "Membrane simulation", "Embed an oriented protein in a lipid bilayer and run GPU OpenMM MD.", [], ["The input must already be oriented."]],
      ["protein.coarse_grained", "Coarse-grained simulation", "Run a reviewed portable Martini system with GPU GROMACS.", [], ["The prepared topology must be reviewed."]],
      ["protein.design", "Protein design", "Generate backbones with RFdiffusion and sequences with ProteinMPNN.", [], ["Requires CUDA and external model installs."]],
      ["enzyme.discovery", "Enzyme candidate screen", "Rank prepared enzyme candidates by substrate docking.", [], ["Docking scores are not catalytic rates."]],
      ["nucleic.aptamer", "Aptamer candidate generation", "Triage DNA/RNA libraries using ViennaRNA secondary structures.", [], ["Target binding is not predicted."]],
      ["chemistry.qmmm", "Finite QM-cluster scan", "Evaluate an XYZ cluster with GFN-xTB.", [], ["This is not full QM/MM."]],
    ],
    profiles: [
      ["preview-local", "M2 workstation", "local", true],
      ["preview-slurm", "Atlas GPU cluster", "slurm", true],
      ["preview-cloud", "Cloud burst pool", "aws_batch", false],
    ],
    projectName: "Membrane stability study",
    projectDescription: "Interface preview data",
    chemistryMessage: "Connect the local control plane to inspect the scientific runtime.",
  },
};
