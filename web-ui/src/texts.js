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

// ---- Compute-profile editor and terminal identities ------------------------
// The form schema of every backend type: a note, then basic and advanced
// fields. A field: name (configuration key), label, kind (text, number,
// select, checkbox), required, initial, placeholder, min/max/step, options,
// help, full (full-row layout), globus.
const SSH_CONNECTION = [
  { name: "host", label: "Host", required: true, placeholder: "login.hpc.example.edu" },
  { name: "user", label: "SSH user", placeholder: "researcher", help: "Leave blank to use your OpenSSH default." },
  { name: "remote_root", label: "Remote workspace", required: true, full: true, placeholder: "/scratch/researcher/quvela" },
];
const GLOBUS_ROOT_PLACEHOLDER = "$HOME/Library/Application Support/com.quvela.desktop/artifacts";
const SSH_TRANSPORT = [
  { name: "port", label: "SSH port", kind: "number", min: 1, max: 65535, initial: "22" },
  { name: "known_hosts_file", label: "Known-hosts file", placeholder: "~/.ssh/known_hosts" },
  { name: "proxy_jump", label: "ProxyJump host", placeholder: "bastion.hpc.example.edu" },
  {
    name: "transfer_mode", label: "SSH file transfer", kind: "select", options: ["sftp", "rsync"], initial: "sftp",
    help: "SFTP is universally compatible. rsync requires protocol 29 or newer at both ends.",
  },
  {
    name: "artifact_fetch_mode", label: "Result delivery", kind: "select", options: ["ssh", "globus"], initial: "ssh",
    help: "Globus is optional and uses your existing Globus CLI session for large result downloads.",
  },
  { name: "globus_source_collection", label: "HPC Globus collection ID", globus: true, full: true, placeholder: "00000000-0000-0000-0000-000000000000" },
  {
    name: "globus_source_path_root", label: "HPC collection workspace root", globus: true, full: true,
    placeholder: "/scratch/researcher/quvela", help: "Collection path that maps to the SSH remote workspace above.",
  },
  { name: "globus_destination_collection", label: "Local Globus collection ID", globus: true, full: true, placeholder: "00000000-0000-0000-0000-000000000000" },
  {
    name: "globus_destination_path_root", label: "Local collection artifact root", globus: true, full: true,
    placeholder: GLOBUS_ROOT_PLACEHOLDER, help: "Collection-visible path that maps to Quvela’s local artifact directory.",
  },
  {
    name: "globus_destination_filesystem_root", label: "Quvela artifact filesystem root", globus: true, full: true,
    placeholder: GLOBUS_ROOT_PLACEHOLDER, help: "Filled from the authenticated control plane; this is a path mapping, not a credential.",
  },
];
const EXAMPLE_DIGEST = `sha256:${"0".repeat(64)}`;

TEXT.profileEditor = {
  eyebrow: "Resource connection",
  titleAdd: "Add compute",
  titleEdit: "Edit compute",
  typeLabel: "Resource type",
  typeFixed: "Adapter type is fixed. Add a new resource to use another adapter.",
  nameLabel: "Display name",
  defaultName: "This computer",
  required: "required",
  providerDefault: "Use provider default",
  advancedTitle: "Advanced connection controls",
  advancedCaption: "identity context, scheduler, and runtime defaults",
  notConfigurable: "This adapter is not configurable in this build.",
  credentialsTitle: "Credentials are referenced, never copied.",
  credentialsText:
    "SSH uses your agent and known_hosts. Cloud providers use their SDK identity chain. Quvela rejects credential-like values in profile configuration.",
  cancel: "Cancel",
  submit: (edit) => `${edit ? "Update" : "Save"} & validate`,
  checking: "Checking contract…",
  saving: "Saving & connecting…",
  previewNotEditable: "Preview resources cannot be edited.",
  unavailable: "The compute profile is no longer available.",
  unsupported: "Unsupported compute adapter.",
  savedWarning: (parts) => `Profile saved. ${parts.join(" ")}`,
  liveCheck: (text) => `Live check: ${text}`,
  connected: (hostKeyMessage) =>
    hostKeyMessage ? `Compute resource connected. ${hostKeyMessage}` : "Compute resource connected and capabilities discovered.",
  globusTitle: "Optional Globus result delivery",
  globusChecking: "Checking the existing CLI session…",
  globusOffline: "Connect the control plane to check the optional Globus CLI and login session.",
  globusAuthenticated: (message, identity) => `${message} Identity: ${identity || "authenticated user"}.`,
  globusFailed: (message) => `Globus readiness check failed: ${message}`,
  globusKeys: [
    "globus_source_collection",
    "globus_source_path_root",
    "globus_destination_collection",
    "globus_destination_path_root",
    "globus_destination_filesystem_root",
  ],
  numericKeys: ["port", "pool_cpus", "pool_memory_gib", "pool_gpus"],
  defaultCostGuardrail: {
    currency: "USD",
    confirmation_threshold: 0,
    hard_limit: null,
    allow_spot: false,
    auto_shutdown: true,
  },
  types: {
    local: {
      note: "Local CPU, GPU, engines, and available memory are discovered automatically. Pin an interpreter only when Quvela should use a specific scientific environment.",
      basic: [],
      advanced: [
        {
          name: "scientific_python", label: "Scientific Python", full: true, placeholder: "/opt/anaconda3/envs/quvela/bin/python3",
          help: "Absolute path to the Python environment containing OpenMM, PDBFixer, and analysis packages. Leave blank for safe auto-discovery.",
        },
      ],
    },
    ssh: {
      note: "Runs directly on a workstation through your OpenSSH agent.",
      basic: SSH_CONNECTION,
      advanced: [...SSH_TRANSPORT, { name: "python_command", label: "Remote Python", initial: "python3" }],
    },
    slurm: {
      note: "Uses OpenSSH for transfer and native Slurm commands for lifecycle control.",
      basic: SSH_CONNECTION,
      advanced: [
        ...SSH_TRANSPORT,
        { name: "account", label: "Account", placeholder: "research-allocation" },
        { name: "partition", label: "Partition", placeholder: "gpu" },
        { name: "qos", label: "QoS", placeholder: "normal" },
        { name: "constraint", label: "Node constraint", placeholder: "a100" },
        { name: "gpu_resource", label: "GPU resource name", initial: "gpu" },
      ],
    },
    pbs: {
      note: "Uses OpenSSH with OpenPBS or PBS Pro qsub/qstat/qdel commands.",
      basic: SSH_CONNECTION,
      advanced: [
        ...SSH_TRANSPORT,
        { name: "project", label: "Project", placeholder: "allocation-code" },
        { name: "queue", label: "Queue", placeholder: "gpuq" },
        { name: "place", label: "Placement", placeholder: "scatter" },
      ],
    },
    lsf: {
      note: "Uses OpenSSH and provider-native LSF submission and accounting.",
      basic: SSH_CONNECTION,
      advanced: [
        ...SSH_TRANSPORT,
        { name: "queue", label: "Queue", placeholder: "gpu" },
        { name: "project", label: "Project", placeholder: "research-project" },
      ],
    },
    sge: {
      note: "Supports Sun Grid Engine and Univa Grid Engine through OpenSSH.",
      basic: SSH_CONNECTION,
      advanced: [
        ...SSH_TRANSPORT,
        { name: "queue", label: "Queue", placeholder: "gpu.q" },
        { name: "project", label: "Project", placeholder: "research-project" },
        { name: "parallel_environment", label: "Parallel environment", initial: "smp" },
        { name: "gpu_resource", label: "GPU resource name", initial: "gpu" },
      ],
    },
    htcondor: {
      note: "Uses OpenSSH and a native HTCondor submit description.",
      basic: SSH_CONNECTION,
      advanced: [...SSH_TRANSPORT, { name: "accounting_group", label: "Accounting group", placeholder: "group_research" }],
    },
    custom: {
      note: "Uses reviewed quvela-site-* wrappers over OpenSSH. Profiles cannot contain shell scripts or custom arguments.",
      basic: [
        ...SSH_CONNECTION,
        {
          name: "adapter_id", label: "Site adapter ID", required: true, full: true, placeholder: "facility-scheduler-v1",
          help: "Must match the ID returned by the site capability probe.",
        },
        {
          name: "wrapper_version", label: "Reviewed wrapper version", required: true, placeholder: "1.0.0",
          help: "Quvela rejects an unexpected deployed version.",
        },
        {
          name: "wrapper_sha256", label: "Reviewed package SHA-256", required: true, full: true, placeholder: "64 hexadecimal characters",
          help: "Pin the digest supplied by your HPC administrator.",
        },
        {
          name: "wrapper_reviewed", kind: "checkbox", required: true, full: true,
          label: "I confirmed this wrapper package and remote workspace with the site administrator.",
        },
      ],
      advanced: [
        ...SSH_TRANSPORT,
        {
          name: "attestation_key_id", label: "Attestation key ID", placeholder: "hpc-security-2026",
          help: "Optional, but all four attestation fields must be supplied together.",
        },
        {
          name: "attestation_public_key_file", label: "Attestation public-key file", full: true,
          placeholder: "~/.config/quvela/site-wrapper-ed25519.pem",
          help: "A separately installed Ed25519 public key; symbolic links are rejected.",
        },
        {
          name: "attestation_public_key_sha256", label: "Public-key file SHA-256", full: true, placeholder: "64 hexadecimal characters",
          help: "Pins the exact local public-key file bytes.",
        },
        {
          name: "attestation_signature", label: "Wrapper attestation signature", full: true, placeholder: "Base64 Ed25519 signature",
          help: "Authenticates the adapter ID, wrapper version, and reviewed package digest—not the live remote installation.",
        },
        { name: "probe_command", label: "Probe wrapper", required: true, initial: "quvela-site-probe" },
        { name: "submit_command", label: "Submit wrapper", required: true, initial: "quvela-site-submit" },
        { name: "status_command", label: "Status wrapper", required: true, initial: "quvela-site-status" },
        { name: "cancel_command", label: "Cancel wrapper", required: true, initial: "quvela-site-cancel" },
      ],
    },
    kubernetes: {
      note: "Uses your kubeconfig or cloud identity. The workspace PVC must support ReadWriteMany.",
      basic: [
        { name: "context", label: "Kubeconfig context", placeholder: "research-cluster" },
        { name: "namespace", label: "Namespace", required: true, initial: "default" },
        { name: "persistent_volume_claim", label: "Workspace PVC", required: true, placeholder: "quvela-workspace" },
        { name: "default_image", label: "Runtime image digest", required: true, full: true, placeholder: `registry.example.org/research/quvela@${EXAMPLE_DIGEST}` },
      ],
      advanced: [
        { name: "service_account_name", label: "Service account", placeholder: "quvela-runner" },
        { name: "workspace_mount_path", label: "Workspace mount", initial: "/workspace" },
        { name: "gpu_resource", label: "GPU resource", initial: "nvidia.com/gpu" },
        { name: "image_pull_policy", label: "Image pull policy", kind: "select", options: ["Always", "IfNotPresent", "Never"], initial: "IfNotPresent" },
      ],
    },
    aws_batch: {
      note: "Uses the selected AWS SDK profile or the standard AWS identity chain; no access keys are stored.",
      basic: [
        { name: "region", label: "Region", required: true, placeholder: "us-east-1" },
        { name: "job_queue", label: "Job queue", required: true, placeholder: "quvela-gpu" },
        { name: "job_definition", label: "Job definition", required: true, placeholder: "quvela-runtime:1" },
        { name: "s3_bucket", label: "S3 workspace bucket", required: true, placeholder: "research-quvela-stages" },
        { name: "object_prefix", label: "Object prefix", required: true, initial: "quvela" },
      ],
      advanced: [
        { name: "sdk_profile", label: "AWS SDK profile", placeholder: "research" },
        { name: "platform_capability", label: "Platform", kind: "select", options: ["", "EC2", "FARGATE"] },
        { name: "expected_bucket_owner", label: "Expected AWS account ID", placeholder: "123456789012" },
        { name: "cloudwatch_log_group", label: "CloudWatch log group", initial: "/aws/batch/job" },
      ],
    },
    gcp_batch: {
      note: "Uses Application Default Credentials. Runtime images must be pinned to a sha256 digest.",
      basic: [
        { name: "project_id", label: "Project ID", required: true, placeholder: "research-project-123" },
        { name: "region", label: "Region", required: true, placeholder: "us-central1" },
        { name: "gcs_bucket", label: "GCS workspace bucket", required: true, placeholder: "research-quvela-stages" },
        { name: "default_image", label: "Runtime image digest", required: true, full: true, placeholder: `us-docker.pkg.dev/research-project-123/lab/runtime@${EXAMPLE_DIGEST}` },
        { name: "object_prefix", label: "Object prefix", required: true, initial: "quvela" },
        { name: "provisioning_model", label: "Provisioning", kind: "select", options: ["STANDARD", "SPOT"], initial: "STANDARD" },
      ],
      advanced: [
        { name: "service_account_email", label: "Service account", full: true, placeholder: "quvela@research-project-123.iam.gserviceaccount.com" },
        { name: "machine_type", label: "Machine type", placeholder: "g2-standard-8" },
        { name: "accelerator_type", label: "GPU accelerator", placeholder: "nvidia-l4" },
      ],
    },
    azure_batch: {
      note: "Uses DefaultAzureCredential. Declare the capacity of one node in the selected pool.",
      basic: [
        { name: "account_url", label: "Batch account URL", required: true, full: true, placeholder: "https://researchbatch.eastus.batch.azure.com" },
        { name: "blob_account_url", label: "Blob account URL", required: true, full: true, placeholder: "https://researchstages.blob.core.windows.net" },
        { name: "pool_id", label: "Pool ID", required: true, placeholder: "quvela-gpu-pool" },
        { name: "blob_container", label: "Blob container", required: true, placeholder: "quvela-stages" },
        { name: "default_image", label: "Runtime image digest", required: true, full: true, placeholder: `researchregistry.azurecr.io/lab/runtime@${EXAMPLE_DIGEST}` },
        { name: "pool_cpus", label: "CPUs per node", kind: "number", min: 1, max: 4096, required: true, initial: "8" },
        { name: "pool_memory_gib", label: "Memory per node (GiB)", kind: "number", min: 0.1, max: 65536, step: 0.1, required: true, initial: "32" },
        { name: "pool_gpus", label: "GPUs per node", kind: "number", min: 0, max: 64, required: true, initial: "1" },
      ],
      advanced: [{ name: "object_prefix", label: "Object prefix", required: true, initial: "quvela" }],
    },
  },
};

TEXT.identities = {
  eyebrow: "Existing sign-ins",
  title: "Terminal identities",
  text: "Read-only checks use fixed commands without a shell. Command output, account IDs, and tokens are discarded.",
  checked: (when) => `Checked ${when}`,
  button: "Check terminal logins",
  running: "Checking…",
  checkingText: "Checking SSH, cloud CLI, and kubeconfig identities…",
  idleText:
    "Run a bounded check to verify the default identities created by terminal tools. Provider output, account IDs, and tokens are discarded.",
  incomplete: "The terminal identity response is incomplete.",
  states: {
    ready: "Ready",
    login_required: "Sign-in needed",
    cli_missing: "CLI not found",
    timed_out: "Timed out",
    check_failed: "Check failed",
  },
  unknownState: "Unknown",
};

// ---- Run launcher -----------------------------------------------------------
TEXT.launcher = {
  eyebrow: "Guided launch",
  title: "New simulation",
  notRunnable: "This workflow is not runnable in the current build.",
  noneRunnable: "No runnable workflows are available in this build.",
  step1: "Choose a workflow",
  step1Note: "Only scientifically runnable workflows can launch.",
  project: "Project",
  createProject: "Create “My research” with this draft",
  projectNote: "Drafts remain available without a compute connection.",
  workflow: "Workflow",
  workflowOption: (name, readiness) => `${name} · ${readiness}`,
  executionMode: "Execution mode",
  modeNote: "Only modes implemented by this workflow are available.",
  step3: "Select compute or save",
  step3Note: "Assign a target now, or keep a validated offline draft.",
  computeTarget: "Compute target",
  assignLater: "Assign when launching",
  profileOption: (name, backend) => `${name} · ${backend}`,
  advanced: "Advanced run controls",
  advancedCaption: "resources, environment, reproducibility",
  envChecking: "Checking scientific environment…",
  envCheckingText: "Quvela will verify every workflow requirement on the selected target.",
  cancel: "Cancel",
  saveDraft: "Save draft",
  savingDraft: "Validating & saving…",
  launch: "Validate & launch",
  validating: "Validating…",
  approveLaunch: "Approve & launch",
  retryApproval: "Retry approval",
  structurePlaceholder: "PDB ID or choose a local file",
  filePlaceholder: "Choose a local file",
  chooseFile: "Choose file",
  changeFile: "Change file",
  chooseLabel: (label) => `Choose ${label}`,
  supportedFiles: "Supported files",
  fileHelpTail: "Choose a file, or paste a <code>file://</code> URI.",
  fileSelected: (name) => `${name} selected`,
  usingIdentifier: "Using the entered identifier or URI",
  noFile: "No file selected",
  pickerTitle: (label) => `Choose ${label || "workflow file"}`,
  pickerUnavailable: "Open this workflow in the Quvela desktop app to choose a file, or paste a file URI manually.",
  invalidPath: "The file picker returned an invalid local path.",
  fastaInvalid: "Choose one local .fa, .faa, or .fasta file.",
  fastaInspecting: "Inspecting FASTA records…",
  fastaAccepted: (name, message) => `${name} · ${message}`,
  projectGone: "The selected project is no longer available.",
  defaultProject: { name: "My research", description: "Created by the Quvela desktop app" },
  selectTarget: "Select an available compute target.",
  environmentBlocked:
    "Install the required scientific software and wait for the environment check to pass before launching.",
  draftSaved: "Draft saved. No compute target assigned.",
  accepted: "Simulation accepted for validation.",
  draftKept: "The validated draft was kept, and retry will submit that same draft. ",
  inputsChanged:
    "Inputs changed. The earlier validated draft remains saved; the next launch will create a new draft matching these values.",
  // A launch whose submission was cut off (time-out, lost connection): the
  // page reads the job back before it offers anything else.
  submitOutcome: (state) => `The submission reached the control plane; the job is now ${state}.`,
  review: {
    eyebrow: "Approval required",
    title: "Review custom HPC destination",
    text: "No files or scheduler requests have been sent. Confirm this reviewed boundary before Quvela stages the bundle.",
    sshDestination: "SSH destination",
    proxyJump: "ProxyJump",
    approvedRoot: "Approved root",
    exactPath: "Exact job path",
    runAttempt: "Run / attempt",
    bundle: "Bundle identity",
    stage: "Stage identity",
    adapter: "Adapter",
    wrapper: "Reviewed wrapper",
    allowedWrappers: "Allowed wrappers",
    transport: "Transport",
    expires: "Approval expires",
    warning: "Approving permits this run to upload beneath the approved root and invoke only the four pinned wrapper roles.",
  },
  // Resource fields and their defaults per workflow.
  cpus: "CPU cores",
  memory: "Memory (GiB)",
  walltime: "Wall time (minutes)",
  gpuNotes: { cpuOnly: "This workflow is CPU-only.", vinaCpuOnly: "This Vina workflow is CPU-only." },
  basicMd: {
    step2: "Provide the structure",
    step2Note: "Use a PDB identifier or a path available to Quvela.",
    structure: "Protein structure",
    structureHelp: "Keep the PDB identifier, enter another one, or choose a local PDB/mmCIF structure.",
    engine: "Engine",
    engines: { gromacs: "GROMACS · fastest", openmm: "OpenMM · flexible" },
    duration: "Duration",
    equilibration: "Equilibration per phase",
    equilibrationGromacs: "Applied separately to GROMACS NVT and NPT.",
    equilibrationOpenmm: "OpenMM currently uses its validated engine equilibration defaults.",
    randomSeed: "Random seed",
    skipAnalysis: "Skip trajectory analysis",
    skipReport: "Skip report generation",
    checkpointPolicy: "Checkpoint policy",
    checkpointInterval: "Interval",
    checkpointModes: { disabled: "Disabled", periodic: "Periodic" },
    ns: "ns",
    minutes: "min",
  },
  // The environment check as far as the launcher needs it to decide launching.
  environment: {
    selectTarget: "Select a compute target",
    selectTargetText: "Quvela will verify the workflow software before launch.",
    nonScientific: "Non-scientific mode",
    nonScientificText: "This mode does not require the real scientific runtime.",
    checking: "Checking scientific environment…",
    checkingText: "Inspecting executables, packages, and accelerator support on the selected target.",
    ready: "Environment ready",
    readyText: "All required scientific software was detected on this compute target. Quvela will check again immediately before launch.",
    detected: (items) => `Detected ${items.join(", ")}`,
    recheck: "Recheck environment",
    setupNeeded: "Software setup needed",
    missing: "Missing",
    checkAgain: "Check again",
    failed: "Environment could not be verified",
    failedText: (message) => `${message} Launch remains disabled.`,
    tryAgain: "Try again",
  },
};
// A numeric field's rule, as its validity message.
TEXT.launcher.numberRule = ({ min, max, step, base }) =>
  `Enter a number${min !== undefined ? ` of at least ${min}` : ""}${max !== undefined ? `${min !== undefined ? " and" : ""} at most ${max}` : ""}, in steps of ${step} from ${base ?? 0}.`;
