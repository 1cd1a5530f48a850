"""Structural trajectory analysis of a molecular dynamics run with
MDAnalysis: backbone RMSD against the first production frame, C-alpha RMSF
per residue after alignment, and the protein's radius of gyration; each as a
CSV table and a plot, residues as the input numbered them and times from the
start of production. The engine's own energy, temperature and pressure or
density series are plotted beside them."""

import csv
import os

from execution import utils

WORKFLOW_ID = "protein.basic_md"


def requirements(config):
    return [
        ("module", "MDAnalysis", "MDAnalysis"),
        ("module", "numpy", "NumPy"),
        ("module", "matplotlib", "Matplotlib"),
    ]


def _gromacs_inputs(trajectory, directory):
    """A whole-molecule, protein-centred copy of the production trajectory."""
    parts = trajectory["parts"]
    if not parts:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": the production run wrote no trajectory", utils.EXIT_ENGINE_FAILED)
    gmx = trajectory["gmx"]
    source = parts[0]
    if len(parts) > 1:
        utils.run_engine(WORKFLOW_ID, [gmx, "trjcat", "-f"] + parts + ["-o", "joined.xtc"], directory,
                         "trjcat.log", environment={"GMX_MAXBACKUP": "-1"})
        source = os.path.join(directory, "joined.xtc")
    # Group choices on standard input: centre on Protein, write System.
    utils.run_engine(WORKFLOW_ID, [gmx, "trjconv", "-s", trajectory["run_input"], "-f", source, "-o", "centered.xtc",
                                   "-pbc", "mol", "-center"], directory, "trjconv.log",
                     stdin_text="Protein\nSystem\n", environment={"GMX_MAXBACKUP": "-1"})
    if len(parts) > 1:
        os.unlink(os.path.join(directory, "joined.xtc"))
    return trajectory["run_input"], [os.path.join(directory, "centered.xtc")]


def input_residues(prepared):
    """The protein residues of the prepared structure in file order, as the
    input numbered them: (chain, number with insertion code, name). The
    engines renumber residues as they build their topologies; the prepared
    structure keeps the input's identifiers and the residue order that every
    engine keeps."""
    found, seen = [], set()
    with open(prepared, "r", encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if not line.startswith(("ATOM  ", "HETATM")) or line[12:16].strip() != "CA" or len(line) < 27:
                continue
            key = (line[21].strip(), line[22:27].strip())
            if key in seen:
                continue
            seen.add(key)
            found.append((key[0], key[1], line[17:20].strip()))
    return found


def residue_label(residue):
    return residue[2] + residue[1]


def _series(values):
    return {
        "mean": round(float(values.mean()), 6),
        "minimum": round(float(values.min()), 6),
        "maximum": round(float(values.max()), 6),
        "final": round(float(values[-1]), 6),
    }


def _table(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        for row in rows:
            writer.writerow(["%.6f" % v if isinstance(v, float) else v for v in row])


def _plot(path, x, y, xlabel, ylabel, title, ticks=None):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(6.4, 3.6), dpi=100)
    axes.plot(x, y, color="#075f59", linewidth=1.4)
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    axes.grid(alpha=0.3)
    if ticks:
        axes.set_xticks([position for position, _ in ticks])
        axes.set_xticklabels([label for _, label in ticks], rotation=90, fontsize=6)
    figure.tight_layout()
    # No timestamps or software names in the file, so a rerun gives the same bytes.
    figure.savefig(path, format="png", metadata={"Software": None})
    pyplot.close(figure)


def run(config, context):
    import warnings

    import numpy
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import MDAnalysis
        from MDAnalysis.analysis import align, rms

    trajectory = context["trajectory"]
    directory = os.path.join(context["output"], "03_analysis")
    os.makedirs(directory, exist_ok=True)
    if trajectory["engine"] == "gromacs":
        topology, frames = _gromacs_inputs(trajectory, directory)
    else:
        topology, frames = trajectory["topology"], trajectory["parts"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = MDAnalysis.Universe(topology, *frames)
    backbone = universe.select_atoms("protein and backbone")
    calpha = universe.select_atoms("protein and name CA")
    protein = universe.select_atoms("protein")
    if len(backbone) == 0 or len(calpha) == 0:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": the trajectory holds no protein backbone", utils.EXIT_ENGINE_FAILED)
    count = len(universe.trajectory)
    if count < 2:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": the trajectory holds fewer than two frames to analyse",
                                    utils.EXIT_ENGINE_FAILED)

    rmsd = rms.RMSD(backbone, backbone, ref_frame=0).run()
    # Time since production began, whatever time the engine's clock shows.
    times_ns = (rmsd.results.rmsd[:, 1] - trajectory.get("start_time_ps", 0.0)) / 1000.0
    rmsd_nm = rmsd.results.rmsd[:, 2] / 10.0
    radius_nm = numpy.array([protein.radius_of_gyration() / 10.0 for _ in universe.trajectory])
    align.AlignTraj(universe, universe, select="protein and backbone", in_memory=True).run()
    rmsf_nm = rms.RMSF(calpha).run().results.rmsf / 10.0
    prepared = context.get("prepared_structure")
    residues = input_residues(prepared) if prepared else []
    numbering = "input"
    if len(residues) != len(calpha):
        # A resumed run has no prepared structure beside it: the engine's
        # numbering is all there is, and the summary says so.
        residues = [("", str(int(a.resid)), str(a.resname)) for a in calpha]
        numbering = "engine"

    _table(os.path.join(directory, "rmsd.csv"), ["time_ns", "backbone_rmsd_nm"], zip(times_ns, rmsd_nm))
    _table(os.path.join(directory, "radius_of_gyration.csv"), ["time_ns", "radius_of_gyration_nm"],
           zip(times_ns, radius_nm))
    _table(os.path.join(directory, "rmsf.csv"), ["chain", "resid", "resname", "calpha_rmsf_nm"],
           [(c, r, n, float(v)) for (c, r, n), v in zip(residues, rmsf_nm)])
    # One chain numbered in whole numbers plots against its numbers; several
    # chains, or insertion codes, against their order, labelled.
    chains = set(c for c, _, _ in residues)
    if len(chains) == 1 and all(r.lstrip("-").isdigit() for _, r, _ in residues):
        positions, ticks, xlabel = [int(r) for _, r, _ in residues], None, "residue"
    else:
        positions = list(range(1, len(residues) + 1))
        step = max(1, len(residues) // 40)
        ticks = [(i + 1, (c + ":" if c else "") + r) for i, (c, r, _) in enumerate(residues) if i % step == 0]
        xlabel = "residue (chain:number)"
    plots = []
    for name, x, y, x_label, ylabel, title, x_ticks in (
        ("rmsd.png", times_ns, rmsd_nm, "production time (ns)", "RMSD (nm)", "Backbone RMSD", None),
        ("rmsf.png", positions, rmsf_nm, xlabel, "RMSF (nm)", "C-alpha RMSF", ticks),
        ("radius_of_gyration.png", times_ns, radius_nm, "production time (ns)", "Rg (nm)", "Radius of gyration",
         None),
    ):
        _plot(os.path.join(directory, name), x, y, x_label, ylabel, title, x_ticks)
        plots.append(os.path.join(directory, name))
    for name, series in (context.get("engine_series") or {}).items():
        # The engine's own energy, temperature and pressure or density.
        path = os.path.join(directory, name + ".png")
        _plot(path, series["time_ns"], series["values"], "production time (ns)", series["label"], series["title"])
        plots.append(path)
    if "joined.xtc" in os.listdir(directory):
        os.unlink(os.path.join(directory, "joined.xtc"))
    most_mobile = residues[int(numpy.argmax(rmsf_nm))]
    context["plots"] = plots
    context.setdefault("software", []).extend([
        utils.package_record("MDAnalysis", MDAnalysis, "MDAnalysis"),
        utils.package_record("NumPy", numpy, "numpy"),
        _matplotlib_record(),
    ])
    context["analysis"] = {
        "engine": utils.engine_record("MDAnalysis", MDAnalysis.__version__, utils.module_location(MDAnalysis), "CPU"),
        "frames": count,
        "rmsd_nm": _series(rmsd_nm),
        "radius_of_gyration_nm": _series(radius_nm),
        "rmsf_nm": {
            "mean": round(float(rmsf_nm.mean()), 6),
            "maximum": round(float(rmsf_nm.max()), 6),
            "maximum_residue": residue_label(most_mobile),
            "maximum_residue_chain": most_mobile[0] or None,
        },
        "residue_numbering": numbering,
        "time_origin": "production start",
    }


def _matplotlib_record():
    import matplotlib

    return utils.package_record("Matplotlib", matplotlib, "matplotlib")
