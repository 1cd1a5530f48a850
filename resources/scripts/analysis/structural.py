"""Structural trajectory analysis of a molecular dynamics run with
MDAnalysis: backbone RMSD against the first production frame, C-alpha RMSF
per residue after alignment, and the protein's radius of gyration; each as a
CSV table and a plot."""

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


def _plot(path, x, y, xlabel, ylabel, title):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(6.4, 3.6), dpi=100)
    axes.plot(x, y, color="#075f59", linewidth=1.4)
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    axes.grid(alpha=0.3)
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
    times_ns = rmsd.results.rmsd[:, 1] / 1000.0
    rmsd_nm = rmsd.results.rmsd[:, 2] / 10.0
    radius_nm = numpy.array([protein.radius_of_gyration() / 10.0 for _ in universe.trajectory])
    align.AlignTraj(universe, universe, select="protein and backbone", in_memory=True).run()
    rmsf_nm = rms.RMSF(calpha).run().results.rmsf / 10.0
    residues = [(int(a.resid), str(a.resname)) for a in calpha]

    _table(os.path.join(directory, "rmsd.csv"), ["time_ns", "backbone_rmsd_nm"], zip(times_ns, rmsd_nm))
    _table(os.path.join(directory, "radius_of_gyration.csv"), ["time_ns", "radius_of_gyration_nm"],
           zip(times_ns, radius_nm))
    _table(os.path.join(directory, "rmsf.csv"), ["resid", "resname", "calpha_rmsf_nm"],
           [(r, n, float(v)) for (r, n), v in zip(residues, rmsf_nm)])
    plots = []
    for name, x, y, xlabel, ylabel, title in (
        ("rmsd.png", times_ns, rmsd_nm, "time (ns)", "RMSD (nm)", "Backbone RMSD"),
        ("rmsf.png", [r for r, _ in residues], rmsf_nm, "residue", "RMSF (nm)", "C-alpha RMSF"),
        ("radius_of_gyration.png", times_ns, radius_nm, "time (ns)", "Rg (nm)", "Radius of gyration"),
    ):
        _plot(os.path.join(directory, name), x, y, xlabel, ylabel, title)
        plots.append(os.path.join(directory, name))
    if "joined.xtc" in os.listdir(directory):
        os.unlink(os.path.join(directory, "joined.xtc"))
    most_mobile = residues[int(numpy.argmax(rmsf_nm))]
    context["plots"] = plots
    context["analysis"] = {
        "engine": utils.engine_record("MDAnalysis", MDAnalysis.__version__, utils.module_location(MDAnalysis), "CPU"),
        "frames": count,
        "rmsd_nm": _series(rmsd_nm),
        "radius_of_gyration_nm": _series(radius_nm),
        "rmsf_nm": {
            "mean": round(float(rmsf_nm.mean()), 6),
            "maximum": round(float(rmsf_nm.max()), 6),
            "maximum_residue": most_mobile[1] + str(most_mobile[0]),
        },
    }
