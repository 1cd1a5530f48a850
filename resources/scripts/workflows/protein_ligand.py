"""Protein-ligand docking workflow script (drug.protein_ligand).

Docks one ligand into a prepared rigid PDBQT receptor with AutoDock Vina,
inside the docking box of the configuration, with a fixed seed: the Python
`vina` module where it is installed, else the `vina` executable. The ligand
is prepared as PDBQT with Meeko where it is installed, else with Open Babel
(`obabel`); a ligand given as PDBQT is docked as it stands. Its summary is
outputs/docking_results.json, beside the poses (PDBQT and SDF), the table of
the modes' scores, Vina's log and a report under outputs/docking.

The virtual screening and enzyme candidate scripts, which the same bundles
carry beside this one, dock through the functions here: a bundle holds no
other helper module, so this file is self-contained (Python 3.8 and later).
Exit statuses: 0 success, 3 an engine is missing, 5 a bad configuration or
input, 6 an engine failed.
"""

import argparse
import csv
import importlib.util
import json
import math
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

EXIT_ENGINE_UNAVAILABLE = 3
EXIT_CONFIGURATION = 5
EXIT_ENGINE_FAILED = 6

WORKFLOW_ID = "drug.protein_ligand"
ENGINE_NAME = "AutoDock Vina"
# Vina 1.2 treats the seed 0 as "draw one": a run's seed is mapped into
# 1 .. 2**31 - 1 so that every run docks with a seed it records.
VINA_SEED_LIMIT = 2147483647
MAX_BOX_VOLUME = 27000.0
MAX_DEFAULT_THREADS = 16
SCHEDULER_CPU_VARIABLES = ("QUVELA_CPUS", "SLURM_CPUS_PER_TASK", "NCPUS", "PBS_NUM_PPN", "LSB_DJOB_NUMPROC",
                           "NSLOTS")
LIGAND_SUFFIXES = (".sdf", ".mol", ".mol2", ".pdbqt")
TOOL_SECONDS = 600
LIMITATIONS = [
    "The receptor is rigid and must be supplied as an explicitly prepared PDBQT.",
    "Vina affinities are docking scores, not measured or rigorous binding free energies.",
    "The user must review protonation, tautomer, metal, cofactor, water, and binding-site choices.",
    "This CPU-only release supports one ligand and one explicit docking box.",
]


class Failure(Exception):
    """Ends the script with a one-line message and a status."""

    def __init__(self, message, status):
        Exception.__init__(self, message)
        self.status = status


def _refuse_constant(name):
    raise ValueError("non-finite number " + name)


def load_config(path):
    try:
        with open(path, "rb") as handle:
            value = json.loads(handle.read().decode("utf-8"), parse_constant=_refuse_constant)
    except (OSError, ValueError) as error:
        raise Failure("workflow configuration is not readable JSON: " + str(error), EXIT_CONFIGURATION)
    if not isinstance(value, dict):
        raise Failure("workflow configuration must be a JSON object", EXIT_CONFIGURATION)
    return value


def require_real(config, workflow_id):
    if config.get("execution_mode") != "real":
        raise Failure(workflow_id + ": workflow script runs only real executions", EXIT_CONFIGURATION)


def output_dir(config):
    output = config.get("output")
    if not isinstance(output, str) or output in ("", ".") or os.path.isabs(output) \
            or ".." in output.replace("\\", "/").split("/"):
        raise Failure("workflow configuration has no relative output folder inside the bundle", EXIT_CONFIGURATION)
    return output


def write_text_atomic(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".partial", dir=directory)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(text.encode("utf-8"))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def write_json_atomic(path, value):
    # json.dumps escapes every non-ASCII character: the file is ASCII.
    write_text_atomic(path, json.dumps(value, sort_keys=True, separators=(",", ":"), allow_nan=False))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def host_platform():
    return platform.system() + "-" + platform.machine()


def module_available(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


# --- configuration values -------------------------------------------------

def number_list(config, key, workflow_id, minimum=None, maximum=None):
    value = config.get(key)
    if not isinstance(value, list) or len(value) != 3 or any(
            isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) for v in value):
        raise Failure(workflow_id + ": workflow configuration " + key + " must hold three finite numbers",
                      EXIT_CONFIGURATION)
    for v in value:
        if (minimum is not None and v <= minimum) or (maximum is not None and v > maximum):
            raise Failure(workflow_id + ": each value of " + key + " must be above " + str(minimum)
                          + " and at most " + str(maximum), EXIT_CONFIGURATION)
    return [float(v) for v in value]


def docking_box(config, workflow_id):
    center = number_list(config, "center", workflow_id)
    size = number_list(config, "box_size", workflow_id, 0, 40)
    if size[0] * size[1] * size[2] > MAX_BOX_VOLUME:
        raise Failure(workflow_id + ": the docking box volume cannot exceed 27,000 cubic angstroms",
                      EXIT_CONFIGURATION)
    return center, size


def whole(config, key, default, low, high, workflow_id):
    value = config.get(key, default)
    if value is None:
        value = default
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise Failure(workflow_id + ": workflow configuration " + key + " must be a whole number from "
                      + str(low) + " to " + str(high), EXIT_CONFIGURATION)
    return value


def decimal(config, key, default, low, high, workflow_id):
    value = config.get(key, default)
    if value is None:
        value = default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or not low < value <= high:
        raise Failure(workflow_id + ": workflow configuration " + key + " must be a number above "
                      + str(low) + " and at most " + str(high), EXIT_CONFIGURATION)
    return float(value)


def vina_seed(config, workflow_id):
    seed = config.get("random_seed", 0)
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise Failure(workflow_id + ": workflow configuration random_seed must be a non-negative integer",
                      EXIT_CONFIGURATION)
    if 1 <= seed <= VINA_SEED_LIMIT:
        return seed
    return 1 + seed % VINA_SEED_LIMIT


def _leading_count(text):
    found = re.match(r"\s*\+?(\d+)", text or "")
    return int(found.group(1)) if found else 0


def cpu_count(config):
    """(count, source): the CPU threads Vina may use. An explicit
    OMP_NUM_THREADS wins, then the cores the backend or a scheduler granted
    the job, then the run's requested CPUs; each held to the CPUs this
    process may run on."""
    try:
        available = len(os.sched_getaffinity(0))
    except AttributeError:
        available = os.cpu_count() or 1
    available = max(1, available)
    value = os.environ.get("OMP_NUM_THREADS")
    if value is not None:
        count = _leading_count(value)
        if count <= 0:
            raise Failure("OMP_NUM_THREADS is set to " + repr(value) + ", which is not a positive number of "
                          "threads; set it to a whole number such as 1 or 4, or unset it", EXIT_CONFIGURATION)
        return count, "OMP_NUM_THREADS"
    for name in SCHEDULER_CPU_VARIABLES:
        count = _leading_count(os.environ.get(name, ""))
        if count > 0:
            return min(count, available), name
    cpus = config.get("cpus")
    if isinstance(cpus, int) and not isinstance(cpus, bool) and cpus > 0:
        return min(cpus, available), "resources.cpus"
    return min(available, MAX_DEFAULT_THREADS), "available CPUs"


def bundle_file(config, key, workflow_id, suffixes):
    path = config.get(key)
    if not isinstance(path, str) or not os.path.isfile(path):
        raise Failure(workflow_id + ": workflow input " + key + " is not a file in the bundle; supply it as a file",
                      EXIT_CONFIGURATION)
    if not path.lower().endswith(suffixes):
        raise Failure(workflow_id + ": workflow input " + key + " must be one of " + ", ".join(suffixes)
                      + " (got " + os.path.basename(path) + ")", EXIT_CONFIGURATION)
    return path


# --- engines ----------------------------------------------------------------

def _tool_output(argv):
    try:
        completed = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return completed.stdout.decode("utf-8", "replace")


def receptor_file(config, key, workflow_id):
    """A prepared receptor of the bundle: a PDBQT file with atom records."""
    path = bundle_file(config, key, workflow_id, (".pdbqt",))
    if not pdbqt_has_atoms(path):
        raise Failure(workflow_id + ": the receptor " + os.path.basename(path) + " holds no PDBQT atom records; "
                      "supply a prepared PDBQT receptor", EXIT_CONFIGURATION)
    return path


def pdbqt_has_atoms(path):
    try:
        with open(path, "rb") as handle:
            for line in handle:
                if line.startswith((b"ATOM  ", b"HETATM")) and len(line.rstrip()) >= 78:
                    return True
    except OSError:
        return False
    return False


def package_version(module, distribution):
    """An imported package's own __version__, else its installed
    distribution's (some packages state none of their own)."""
    version = getattr(module, "__version__", None)
    if version:
        return str(version)
    try:
        from importlib import metadata

        return str(metadata.version(distribution))
    except Exception:
        return "unknown"


def software_record(name, version, executable):
    """One engine or library a result was computed with, as the result's
    provenance lists them."""
    return {"name": name, "version": str(version), "executable": executable}


def package_record(name, module_name, distribution):
    module = __import__(module_name)
    return software_record(name, package_version(module, distribution),
                           os.path.dirname(os.path.realpath(module.__file__)))


def docking_software(vina, preparer, plotted, extra=()):
    """Vina (module or executable), the ligand preparer (Meeko with the RDKit
    it reads molecules with, or Open Babel), and Matplotlib where it drew."""
    records = [software_record("AutoDock Vina", vina["version"], vina["location"])]
    records.extend(extra)
    records.append(software_record(preparer["tool"], preparer["version"], preparer["location"]))
    if preparer["tool"] == "Meeko" and not any(r["name"] == "RDKit" for r in records):
        records.append(package_record("RDKit", "rdkit", "rdkit"))
    if plotted:
        records.append(package_record("Matplotlib", "matplotlib", "matplotlib"))
    return records


def find_vina(workflow_id):
    """The docking engine of this target: {interface, version, location}.
    The Python module wins where it is installed; else the executable."""
    if module_available("vina"):
        import vina
        return {"interface": "module", "version": package_version(vina, "vina"),
                "location": os.path.dirname(os.path.realpath(vina.__file__))}
    executable = shutil.which("vina")
    if executable is None:
        raise Failure(workflow_id + ": required engine is not available: AutoDock Vina (neither the Python module 'vina' is "
                      "importable by " + sys.executable + " nor the executable 'vina' is on PATH; install "
                      "vina==1.2.7 with pip, or Debian's autodock-vina)", EXIT_ENGINE_UNAVAILABLE)
    executable = os.path.realpath(executable)
    found = re.search(r"AutoDock Vina\s+v?(\d+(?:\.\d+)+\S*)", _tool_output([executable, "--version"]))
    if not found:
        raise Failure(workflow_id + ": " + executable + " --version reported no AutoDock Vina version",
                      EXIT_ENGINE_UNAVAILABLE)
    return {"interface": "executable", "version": found.group(1), "location": executable}


def find_preparer(workflow_id):
    """The ligand preparer of this target: {tool, version, location}: Meeko
    (with RDKit) where installed, else Open Babel's obabel."""
    if module_available("meeko") and module_available("rdkit"):
        import meeko
        return {"tool": "Meeko", "version": package_version(meeko, "meeko"),
                "location": os.path.dirname(os.path.realpath(meeko.__file__))}
    obabel = shutil.which("obabel")
    if obabel is None:
        raise Failure(workflow_id + ": required engine is not available: a ligand preparer (neither the Python module 'meeko' "
                      "with RDKit is importable by " + sys.executable + " nor Open Babel's 'obabel' is on PATH; "
                      "install meeko==0.7.1 with pip, or Debian's openbabel)", EXIT_ENGINE_UNAVAILABLE)
    obabel = os.path.realpath(obabel)
    found = re.search(r"Open Babel\s+(\d+(?:\.\d+)+)", _tool_output([obabel, "-V"]))
    return {"tool": "Open Babel", "version": found.group(1) if found else "unknown", "location": obabel}


def preparer_text(preparer):
    return preparer["tool"] + " " + preparer["version"]


def engine_record(name, vina, preparer):
    """The engine record the provenance keeps: which Vina ran (module or
    executable, and its version) and which tool prepared the ligands."""
    if vina["interface"] == "module":
        executable = "Python module vina at " + vina["location"]
    else:
        executable = vina["location"]
    return {
        "name": name,
        "version": vina["version"],
        "executable": executable,
        "platform": host_platform() + "; ligand preparation: " + preparer_text(preparer),
        "accelerator": "CPU",
        "executed": True,
    }


def _run(argv, log_path, workflow_id, what, append=False, cwd=None):
    with open(log_path, "ab" if append else "wb") as log:
        try:
            completed = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       cwd=cwd, timeout=None)
        except OSError as error:
            raise Failure(workflow_id + ": cannot start " + os.path.basename(argv[0]) + ": " + str(error),
                          EXIT_ENGINE_UNAVAILABLE)
    if completed.returncode != 0:
        how = ("was ended by signal " + str(-completed.returncode)) if completed.returncode < 0 \
            else ("exited with status " + str(completed.returncode))
        raise Failure(workflow_id + ": " + what + " " + how + " (" + os.path.basename(log_path) + "): "
                      + _tail(log_path), EXIT_ENGINE_FAILED)


def _tail(path, lines=6):
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return ""
    kept = [line.strip() for line in text.splitlines() if line.strip()]
    return " | ".join(kept[-lines:])[:1200]


# Meeko's own steps, run in a child interpreter so that its output lands in
# the preparation log and a crash in a native library ends only the child.
MEEKO_PREPARE = r"""
import sys
from rdkit import Chem
from meeko import MoleculePreparation, PDBQTWriterLegacy
source, destination = sys.argv[1], sys.argv[2]
lower = source.lower()
if lower.endswith(".mol2"):
    molecules = [Chem.MolFromMol2File(source, removeHs=False)]
elif lower.endswith(".mol"):
    molecules = [Chem.MolFromMolFile(source, removeHs=False)]
else:
    molecules = [m for m in Chem.SDMolSupplier(source, removeHs=False)]
if len(molecules) != 1 or molecules[0] is None:
    sys.stderr.write("the ligand file must hold exactly one molecule that RDKit reads\n")
    sys.exit(2)
molecule = Chem.AddHs(molecules[0], addCoords=True)
setups = MoleculePreparation().prepare(molecule)
text, ok, error = PDBQTWriterLegacy.write_string(setups[0])
if not ok:
    sys.stderr.write("Meeko could not write the ligand: " + str(error) + "\n")
    sys.exit(3)
with open(destination, "w") as handle:
    handle.write(text)
"""

MEEKO_POSES = r"""
import sys
from rdkit import Chem
from meeko import PDBQTMolecule, RDKitMolCreate
with open(sys.argv[1]) as handle:
    poses = PDBQTMolecule(handle.read(), is_dlg=False, skip_typing=True)
text, failures = RDKitMolCreate.write_sd_string(poses)
if failures:
    sys.stderr.write("Meeko could not rebuild %d pose(s)\n" % len(failures))
    sys.exit(3)
with open(sys.argv[2], "w") as handle:
    handle.write(text)
"""

VINA_MODULE_DOCK = r"""
import json
import sys
from vina import Vina
job = json.loads(sys.argv[1])
engine = Vina(sf_name="vina", cpu=job["cpu"], seed=job["seed"], verbosity=1)
engine.set_receptor(job["receptor"])
engine.set_ligand_from_file(job["ligand"])
engine.compute_vina_maps(center=job["center"], box_size=job["size"])
engine.dock(exhaustiveness=job["exhaustiveness"], n_poses=job["num_modes"])
engine.write_poses(job["out"], n_poses=job["num_modes"], energy_range=job["energy_range"], overwrite=True)
"""


def _molecules_in_pdbqt(path):
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    return text.count("TORSDOF"), text


def prepare_ligand(source, destination, preparer, log_path, workflow_id):
    """Writes the ligand as PDBQT at destination; answers how it was
    prepared. A PDBQT ligand is taken as given."""
    if source.lower().endswith(".pdbqt"):
        shutil.copyfile(source, destination)
        method = "supplied PDBQT (docked as given)"
    elif preparer["tool"] == "Meeko":
        _run([sys.executable, "-c", MEEKO_PREPARE, source, destination], log_path, workflow_id,
             "Meeko ligand preparation")
        method = preparer_text(preparer)
    else:
        # Hydrogens and Gasteiger charges, as AutoDock ligands need them.
        _run([preparer["location"], source, "-O", destination, "-h", "--partialcharge", "gasteiger"], log_path,
             workflow_id, "Open Babel ligand preparation")
        method = preparer_text(preparer) + " (obabel -h --partialcharge gasteiger)"
    if not os.path.isfile(destination):
        raise Failure(workflow_id + ": ligand preparation wrote no PDBQT (" + os.path.basename(log_path) + "): "
                      + _tail(log_path), EXIT_ENGINE_FAILED)
    count, text = _molecules_in_pdbqt(destination)
    if count != 1 or "ATOM" not in text and "HETATM" not in text:
        raise Failure(workflow_id + ": the ligand must be exactly one molecule; its file gave "
                      + str(count) + " prepared molecules", EXIT_CONFIGURATION)
    return method


def read_modes(path):
    """The modes Vina wrote, from the REMARK VINA RESULT line of each."""
    modes = []
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if line.startswith("REMARK VINA RESULT:"):
                fields = line.split()
                modes.append({
                    "pose": len(modes) + 1,
                    "affinity_kcal_mol": float(fields[3]),
                    "rmsd_lower_bound_A": float(fields[4]),
                    "rmsd_upper_bound_A": float(fields[5]),
                })
    return modes


def dock(vina, receptor, ligand, center, size, seed, exhaustiveness, num_modes, energy_range, cpu, out_path,
         log_path, workflow_id):
    """One Vina docking; answers the modes it wrote to out_path."""
    if vina["interface"] == "executable":
        argv = [vina["location"], "--receptor", receptor, "--ligand", ligand,
                "--center_x", repr(center[0]), "--center_y", repr(center[1]), "--center_z", repr(center[2]),
                "--size_x", repr(size[0]), "--size_y", repr(size[1]), "--size_z", repr(size[2]),
                "--exhaustiveness", str(exhaustiveness), "--num_modes", str(num_modes),
                "--energy_range", repr(energy_range), "--seed", str(seed), "--cpu", str(cpu),
                "--verbosity", "1", "--out", out_path]
    else:
        job = {"receptor": receptor, "ligand": ligand, "center": center, "size": size, "seed": seed,
               "exhaustiveness": exhaustiveness, "num_modes": num_modes, "energy_range": energy_range,
               "cpu": cpu, "out": out_path}
        argv = [sys.executable, "-c", VINA_MODULE_DOCK, json.dumps(job)]
    _run(argv, log_path, workflow_id, "AutoDock Vina")
    if not os.path.isfile(out_path):
        raise Failure(workflow_id + ": AutoDock Vina wrote no poses (" + os.path.basename(log_path) + "): "
                      + _tail(log_path), EXIT_ENGINE_FAILED)
    modes = read_modes(out_path)
    if not modes:
        raise Failure(workflow_id + ": AutoDock Vina found no pose inside the docking box", EXIT_ENGINE_FAILED)
    return modes


def poses_to_sdf(poses, destination, preparer, log_path, workflow_id):
    if preparer["tool"] == "Meeko":
        _run([sys.executable, "-c", MEEKO_POSES, poses, destination], log_path, workflow_id,
             "Meeko pose export", append=True)
    else:
        _run([preparer["location"], "-ipdbqt", poses, "-osdf", "-O", destination], log_path, workflow_id,
             "Open Babel pose export", append=True)
    if not os.path.isfile(destination):
        raise Failure(workflow_id + ": the poses could not be written as SDF", EXIT_ENGINE_FAILED)


def write_csv(path, header, rows):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".partial", dir=directory)
    try:
        with os.fdopen(handle, "w", newline="", encoding="utf-8") as stream:
            writer = csv.writer(stream, lineterminator="\n")
            writer.writerow(header)
            for row in rows:
                writer.writerow(row)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def write_scores(path, modes):
    write_csv(path, ["pose", "affinity_kcal_mol", "rmsd_lower_bound_A", "rmsd_upper_bound_A"],
              [[m["pose"], "%.3f" % m["affinity_kcal_mol"], "%.3f" % m["rmsd_lower_bound_A"],
                "%.3f" % m["rmsd_upper_bound_A"]] for m in modes])


def plot_scores(path, labels, values, title, xlabel):
    """A bar chart of scores where matplotlib is installed; answers whether
    one was written."""
    if not module_available("matplotlib"):
        return False
    os.environ.setdefault("MPLBACKEND", "Agg")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    axes.bar([str(label) for label in labels], values, color="#3f6fb5")
    axes.set_xlabel(xlabel)
    axes.set_ylabel("Vina affinity (kcal/mol)")
    axes.set_title(title)
    axes.invert_yaxis()  # the best (most negative) score stands tallest
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return True


def box_text(center, size):
    return ("centre (" + ", ".join("%.3f" % v for v in center) + ") Å, size "
            + " × ".join("%g" % v for v in size) + " Å")


# --- the docking workflow ---------------------------------------------------

def main(config):
    require_real(config, WORKFLOW_ID)
    output = output_dir(config)
    if config.get("gpu") not in (False, None):
        raise Failure(WORKFLOW_ID + ": AutoDock Vina docking is CPU-only", EXIT_CONFIGURATION)
    receptor = receptor_file(config, "receptor", WORKFLOW_ID)
    ligand = bundle_file(config, "ligand", WORKFLOW_ID, LIGAND_SUFFIXES)
    center, size = docking_box(config, WORKFLOW_ID)
    exhaustiveness = whole(config, "exhaustiveness", 8, 1, 128, WORKFLOW_ID)
    num_modes = whole(config, "num_modes", 9, 1, 20, WORKFLOW_ID)
    energy_range = decimal(config, "energy_range", 3.0, 0, 20, WORKFLOW_ID)
    seed = vina_seed(config, WORKFLOW_ID)
    cpu, cpu_source = cpu_count(config)
    vina = find_vina(WORKFLOW_ID)
    preparer = find_preparer(WORKFLOW_ID)

    directory = os.path.join(output, "docking")
    os.makedirs(directory, exist_ok=True)
    say("Ligand preparation: started (" + preparer_text(preparer) + ")")
    prepared = os.path.join(directory, "ligand_prepared.pdbqt")
    method = prepare_ligand(ligand, prepared, preparer, os.path.join(directory, "ligand_preparation.log"),
                            WORKFLOW_ID)
    say("Docking: started (AutoDock Vina " + vina["version"] + ", " + vina["interface"] + ", exhaustiveness "
        + str(exhaustiveness) + ", seed " + str(seed) + ", " + str(cpu) + " CPU)")
    poses = os.path.join(directory, "poses.pdbqt")
    log_path = os.path.join(directory, "vina.log")
    modes = dock(vina, receptor, prepared, center, size, seed, exhaustiveness, num_modes, energy_range, cpu,
                 poses, log_path, WORKFLOW_ID)
    poses_to_sdf(poses, os.path.join(directory, "poses.sdf"), preparer,
                 os.path.join(directory, "ligand_preparation.log"), WORKFLOW_ID)
    write_scores(os.path.join(directory, "scores.csv"), modes)
    plotted = plot_scores(os.path.join(directory, "scores.png"), [m["pose"] for m in modes],
                          [m["affinity_kcal_mol"] for m in modes], "Docked modes", "Pose")
    label = config.get("label") or "Protein–ligand docking"
    best = modes[0]["affinity_kcal_mol"]
    lines = [
        "# " + label,
        "",
        "AutoDock Vina " + vina["version"] + " (" + ("Python module" if vina["interface"] == "module"
                                                      else "executable " + vina["location"]) + ")"
        + " docked the ligand " + os.path.basename(ligand) + " into the rigid receptor "
        + os.path.basename(receptor) + ".",
        "",
        "- Docking box: " + box_text(center, size),
        "- Exhaustiveness " + str(exhaustiveness) + ", at most " + str(num_modes) + " modes within "
        + "%g" % energy_range + " kcal/mol of the best",
        "- Seed " + str(seed) + "; " + str(cpu) + " CPU thread(s) (" + cpu_source + ")",
        "- Ligand preparation: " + method,
        "",
        "| Pose | Vina affinity (kcal/mol) | RMSD l.b. (Å) | RMSD u.b. (Å) |",
        "|---:|---:|---:|---:|",
    ]
    lines += ["| %d | %.3f | %.3f | %.3f |" % (m["pose"], m["affinity_kcal_mol"], m["rmsd_lower_bound_A"],
                                               m["rmsd_upper_bound_A"]) for m in modes]
    lines += ["", "## Limitations", ""] + ["- " + text for text in LIMITATIONS]
    write_text_atomic(os.path.join(directory, "report.md"), "\n".join(lines) + "\n")
    write_json_atomic(os.path.join(output, "docking_results.json"), {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "status": "succeeded",
        "label": label,
        "engine": engine_record(ENGINE_NAME, vina, preparer),
        "vina_interface": vina["interface"],
        "ligand_preparation": {"method": method, "tool": preparer["tool"], "version": preparer["version"]},
        # Every engine and library the results were computed with.
        "software": docking_software(vina, preparer, plotted),
        "receptor": os.path.basename(receptor),
        "ligand": os.path.basename(ligand),
        "center_A": center,
        "box_size_A": size,
        "exhaustiveness": exhaustiveness,
        "num_modes": num_modes,
        "energy_range_kcal_mol": energy_range,
        "random_seed": seed,
        "configured_random_seed": config.get("random_seed"),
        "cpu": cpu,
        "cpu_source": cpu_source,
        "returned_modes": len(modes),
        "best_affinity_kcal_mol": best,
        "poses": modes,
        "scores_plot": plotted,
        "limitations": LIMITATIONS,
    })
    say("Docking: done, " + str(len(modes)) + " modes, best " + "%.3f" % best + " kcal/mol")


def run_main(entry, description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--config", required=True, help="path of workflow/config.json")
    arguments = parser.parse_args()
    try:
        entry(load_config(arguments.config))
    except Failure as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.stderr.flush()
        return failure.status
    return 0


if __name__ == "__main__":
    sys.exit(run_main(main, __doc__.splitlines()[0]))
