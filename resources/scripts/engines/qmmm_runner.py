"""GFN-xTB single points along an ordered XYZ scan: one xTB calculation per
frame in a scratch folder of its own, the energies relative to the first
frame, the reaction energy (last frame against the first) and, when the path
has an interior maximum, its barrier from the lowest frame before it."""

import os
import shutil
import subprocess
import tempfile

from execution import utils

WORKFLOW_ID = "chemistry.qmmm"
HARTREE_TO_KCAL_MOL = 627.509474
# Solvent names that mean "no implicit solvent".
GAS_PHASE = ("none", "gas", "vacuum")
LIMITATIONS = [
    "This is a finite QM-cluster electronic-energy scan, not full QM/MM.",
    "It does not calculate a converged activation free energy.",
    "Ordered XYZ frames must already encode a scientifically defensible reaction path.",
]


def requirements(config):
    return [("executable", config.get("xtb_executable", "xtb"), "xTB")]


def scan_barrier(energies):
    """The barrier of a scan from its frames' energies in order: (frame of
    the highest point, frame of the lowest point before it, the difference),
    all frames counted from 1; None unless the highest point lies strictly
    inside the path. A path that rises or falls to its end has no barrier
    on it, only a reaction energy."""
    if len(energies) < 3:
        return None
    top = max(range(len(energies)), key=lambda i: (energies[i], -i))
    if top == 0 or top == len(energies) - 1 or energies[top] <= energies[-1]:
        return None
    low = min(range(top), key=lambda i: (energies[i], i))
    return top + 1, low + 1, energies[top] - energies[low]


def read_frames(path):
    """Frames of a multi-frame XYZ file as (comment, [(element, x, y, z)])."""
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        lines = handle.read().splitlines()
    frames, at = [], 0
    while at < len(lines):
        if not lines[at].strip():
            at += 1
            continue
        try:
            count = int(lines[at].strip())
        except ValueError:
            raise utils.WorkflowFailure(WORKFLOW_ID + ": frame " + str(len(frames) + 1)
                                        + " of the XYZ scan does not start with an atom count", utils.EXIT_CONFIGURATION)
        if count < 1 or at + 2 + count > len(lines):
            raise utils.WorkflowFailure(WORKFLOW_ID + ": frame " + str(len(frames) + 1) + " of the XYZ scan is truncated",
                                        utils.EXIT_CONFIGURATION)
        atoms = []
        for line in lines[at + 2:at + 2 + count]:
            fields = line.split()
            try:
                atoms.append((fields[0], float(fields[1]), float(fields[2]), float(fields[3])))
            except (IndexError, ValueError):
                raise utils.WorkflowFailure(WORKFLOW_ID + ": frame " + str(len(frames) + 1)
                                            + " holds an unreadable atom line", utils.EXIT_CONFIGURATION)
        if frames and [a[0] for a in atoms] != [a[0] for a in frames[0][1]]:
            raise utils.WorkflowFailure(WORKFLOW_ID + ": frame " + str(len(frames) + 1)
                                        + " does not list the same atoms in the same order as frame 1",
                                        utils.EXIT_CONFIGURATION)
        frames.append((lines[at + 1], atoms))
        at += 2 + count
    if not frames:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": the XYZ scan holds no frames", utils.EXIT_CONFIGURATION)
    return frames


def _version(xtb):
    completed = subprocess.run([xtb, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    for line in completed.stdout.decode("utf-8", "replace").splitlines():
        if "xtb version" in line:
            return line.split("xtb version", 1)[1].split()[0]
    raise utils.WorkflowFailure(WORKFLOW_ID + ": " + xtb + " --version reported no xTB version",
                                utils.EXIT_ENGINE_UNAVAILABLE)


def run(config, output):
    import json

    xtb = utils.find_executable(config.get("xtb_executable", "xtb"))
    if xtb is None:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": xTB executable not found", utils.EXIT_ENGINE_UNAVAILABLE)
    xtb = os.path.realpath(xtb)
    source = config.get("frames")
    if not isinstance(source, str) or not os.path.isfile(source):
        raise utils.WorkflowFailure(WORKFLOW_ID + ": workflow input frames is not a file in the bundle",
                                    utils.EXIT_CONFIGURATION)
    frames = read_frames(source)
    gfn = str(config.get("gfn", "2"))
    charge = int(config.get("charge", 0))
    uhf = int(config.get("uhf", 0))
    solvent = str(config.get("solvent", "water"))
    version = _version(xtb)
    directory = os.path.join(output, "qm_scan")
    os.makedirs(directory, exist_ok=True)
    environment = {"OMP_STACKSIZE": os.environ.get("OMP_STACKSIZE", "512M")}
    # xTB runs on OpenMP: an inherited OMP_NUM_THREADS stands as it is, and a
    # scheduler's CPU count becomes one.
    threads, setting = utils.thread_settings()
    if setting != "OMP_NUM_THREADS":
        environment["OMP_NUM_THREADS"] = str(threads)
    results = []
    for number, (comment, atoms) in enumerate(frames, start=1):
        stem = "frame-%03d" % number
        scratch = tempfile.mkdtemp(prefix="quvela-xtb-")
        try:
            with open(os.path.join(scratch, "frame.xyz"), "w", encoding="ascii", errors="replace") as handle:
                handle.write("%d\n%s\n" % (len(atoms), " ".join(comment.split())))
                for element, x, y, z in atoms:
                    handle.write("%s %.8f %.8f %.8f\n" % (element, x, y, z))
            argv = [xtb, "frame.xyz", "--gfn", gfn, "--chrg", str(charge), "--uhf", str(uhf), "--sp", "--json"]
            if solvent.lower() not in GAS_PHASE:
                argv += ["--alpb", solvent]
            try:
                utils.run_engine(WORKFLOW_ID, argv, scratch, "xtb.log", environment=environment)
            finally:
                if os.path.isfile(os.path.join(scratch, "xtb.log")):
                    shutil.copyfile(os.path.join(scratch, "xtb.log"), os.path.join(directory, stem + ".log"))
            with open(os.path.join(scratch, "xtbout.json"), "rb") as handle:
                values = json.loads(handle.read().decode("utf-8"))
        except (OSError, ValueError) as error:
            raise utils.WorkflowFailure(WORKFLOW_ID + ": xTB left no readable result for frame " + str(number)
                                        + " (" + str(error) + ")", utils.EXIT_ENGINE_FAILED)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        energy = utils.finite_number(values.get("total energy"), "total energy of frame " + str(number))
        results.append({
            "frame": number,
            "comment": comment.strip(),
            "atoms": len(atoms),
            "total_energy_hartree": energy,
            "homo_lumo_gap_eV": values.get("HOMO-LUMO gap/eV"),
        })
    first = results[0]["total_energy_hartree"]
    for item in results:
        item["relative_energy_kcal_mol"] = round((item["total_energy_hartree"] - first) * HARTREE_TO_KCAL_MOL, 6)
    highest = max(results, key=lambda item: item["total_energy_hartree"])
    with open(os.path.join(directory, "energies.csv"), "w", encoding="utf-8") as handle:
        handle.write("frame,total_energy_hartree,relative_energy_kcal_mol\n")
        for item in results:
            handle.write("%d,%.10f,%.6f\n" % (item["frame"], item["total_energy_hartree"],
                                              item["relative_energy_kcal_mol"]))
    barrier = scan_barrier([item["total_energy_hartree"] for item in results])
    return {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "status": "succeeded",
        "label": config.get("label", "QM cluster scan"),
        "engine": utils.engine_record("xTB", version, xtb, "CPU", utils.host_platform()),
        # Every engine and library the results were computed with.
        "software": [utils.software_record("xTB", version, xtb)],
        "method": "GFN" + gfn + "-xTB",
        "charge": charge,
        "unpaired_electrons": uhf,
        "solvent": None if solvent.lower() in GAS_PHASE else solvent,
        "solvation_model": None if solvent.lower() in GAS_PHASE else "ALPB",
        "frames": results,
        "frame_count": len(results),
        "highest_frame": highest["frame"],
        # An electronic-energy difference along the given path, not an
        # activation free energy (see the limitations).
        "barrier_kcal_mol": round(barrier[2] * HARTREE_TO_KCAL_MOL, 6) if barrier else None,
        "barrier_frame": barrier[0] if barrier else None,
        "barrier_reference_frame": barrier[1] if barrier else None,
        "reaction_energy_kcal_mol": results[-1]["relative_energy_kcal_mol"],
        "limitations": LIMITATIONS,
    }
