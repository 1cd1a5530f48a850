"""Enzyme candidate screen workflow script (enzyme.discovery).

Reads a ZIP archive holding candidates.csv (columns name and receptor, the
receptor being the path of a prepared PDBQT file inside the archive,
relative to the CSV) and the prepared receptors, docks the substrate ligand
into each candidate with AutoDock Vina inside the shared docking box and with
the same seed, through scripts/workflows/protein_ligand.py, and ranks the
candidates by their best Vina affinity. Its summary is
outputs/workflow-result.json, beside the ranking and each candidate's poses
and log under outputs/enzyme_screen.
"""

import csv
import io
import os
import posixpath
import shutil
import stat
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import protein_ligand as docking  # noqa: E402

WORKFLOW_ID = "enzyme.discovery"
ENGINE_NAME = "AutoDock Vina candidate screen"
MAX_CANDIDATES = 100
MAX_MEMBER_BYTES = 256 * 1024 * 1024
LIMITATIONS = [
    "Docking scores are not catalytic rates or binding free energies.",
    "The ZIP must contain candidates.csv plus prepared PDBQT receptors.",
]
Failure = docking.Failure


def _refuse(text):
    raise Failure(WORKFLOW_ID + ": " + text, docking.EXIT_CONFIGURATION)


def _member_name(name):
    """The member's normalised path inside the archive, or None for one that
    would leave it."""
    if not name or name.startswith("/") or "\\" in name or "\x00" in name:
        return None
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        return None
    return "/".join(parts)


def read_archive(path):
    """(archive, members by normalised name, folder of candidates.csv, rows)."""
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as error:
        _refuse("the candidate archive is not a readable ZIP file: " + str(error))
    members = {}
    for info in archive.infolist():
        if info.is_dir():
            continue
        name = _member_name(info.filename)
        if name is None:
            _refuse("the candidate archive holds a path that leaves it: " + repr(info.filename))
        if stat.S_ISLNK(info.external_attr >> 16):
            _refuse("the candidate archive holds a symbolic link: " + name)
        if name in members:
            _refuse("the candidate archive holds " + name + " twice")
        members[name] = info
    tables = [n for n in members if posixpath.basename(n) == "candidates.csv"]
    if len(tables) != 1:
        _refuse("the candidate archive must hold exactly one candidates.csv (found " + str(len(tables)) + ")")
    folder = posixpath.dirname(tables[0])
    text = _read_member(archive, members[tables[0]]).decode("utf-8-sig", "replace")
    reader = csv.DictReader(io.StringIO(text, newline=""))
    fields = [(f or "").strip().lower() for f in (reader.fieldnames or [])]
    if "name" not in fields or "receptor" not in fields:
        _refuse("candidates.csv must have name and receptor columns")
    reader.fieldnames = fields
    rows, seen = [], set()
    for number, row in enumerate(reader, start=2):
        name = (row.get("name") or "").strip()
        receptor = (row.get("receptor") or "").strip()
        if not name and not receptor:
            continue
        if not name or not receptor:
            _refuse("line " + str(number) + " of candidates.csv needs both a name and a receptor")
        if name in seen:
            _refuse("candidates.csv names " + repr(name) + " twice; names must be unique")
        seen.add(name)
        member = _member_name(posixpath.join(folder, receptor) if folder else receptor)
        if member is None or member not in members:
            _refuse("the receptor " + repr(receptor) + " of candidate " + repr(name) + " is not in the archive")
        if not member.lower().endswith(".pdbqt"):
            _refuse("the receptor of candidate " + repr(name) + " must be a prepared PDBQT file")
        rows.append((name, member))
        if len(rows) > MAX_CANDIDATES:
            _refuse("candidates.csv lists more than " + str(MAX_CANDIDATES) + " candidates")
    if not rows:
        _refuse("candidates.csv lists no candidates")
    return archive, members, rows


def _read_member(archive, info):
    if info.file_size > MAX_MEMBER_BYTES:
        _refuse(info.filename + " is larger than 256 MiB")
    with archive.open(info) as handle:
        data = handle.read(MAX_MEMBER_BYTES + 1)
    if len(data) > MAX_MEMBER_BYTES:
        _refuse(info.filename + " is larger than 256 MiB")
    return data


def main(config):
    docking.require_real(config, WORKFLOW_ID)
    output = docking.output_dir(config)
    if config.get("gpu") not in (False, None):
        _refuse("AutoDock Vina candidate screening is CPU-only")
    archive_path = docking.bundle_file(config, "candidate_archive", WORKFLOW_ID, (".zip",))
    ligand = docking.bundle_file(config, "ligand", WORKFLOW_ID, docking.LIGAND_SUFFIXES)
    center, size = docking.docking_box(config, WORKFLOW_ID)
    exhaustiveness = docking.whole(config, "exhaustiveness", 8, 1, 128, WORKFLOW_ID)
    num_modes = docking.whole(config, "num_modes", 9, 1, 20, WORKFLOW_ID)
    energy_range = 3.0
    seed = docking.vina_seed(config, WORKFLOW_ID)
    cpu, cpu_source = docking.cpu_count(config)
    vina = docking.find_vina(WORKFLOW_ID)
    preparer = docking.find_preparer(WORKFLOW_ID)
    archive, members, rows = read_archive(archive_path)

    directory = os.path.join(output, "enzyme_screen")
    os.makedirs(directory, exist_ok=True)
    docking.say("Ligand preparation: started (" + docking.preparer_text(preparer) + ")")
    prepared = os.path.join(directory, "ligand_prepared.pdbqt")
    method = docking.prepare_ligand(ligand, prepared, preparer, os.path.join(directory, "ligand_preparation.log"),
                                    WORKFLOW_ID)
    scratch = tempfile.mkdtemp(prefix="quvela-enzyme-")
    results = []
    try:
        for index, (name, member) in enumerate(rows, start=1):
            stem = "candidate-%03d" % index
            folder = os.path.join(directory, stem)
            os.makedirs(folder, exist_ok=True)
            receptor = os.path.join(scratch, stem + ".pdbqt")
            with open(receptor, "wb") as handle:
                handle.write(_read_member(archive, members[member]))
            if not docking.pdbqt_has_atoms(receptor):
                _refuse("the receptor " + member + " of candidate " + repr(name) + " holds no PDBQT atom records")
            # The receptor that was docked is delivered with its results.
            shutil.copyfile(receptor, os.path.join(folder, "receptor.pdbqt"))
            docking.say("Docking: " + str(index) + " of " + str(len(rows)) + " (" + stem + ")")
            poses = os.path.join(folder, "poses.pdbqt")
            modes = docking.dock(vina, receptor, prepared, center, size, seed, exhaustiveness, num_modes,
                                 energy_range, cpu, poses, os.path.join(folder, "vina.log"), WORKFLOW_ID)
            docking.poses_to_sdf(poses, os.path.join(folder, "poses.sdf"), preparer,
                                 os.path.join(folder, "pose_export.log"), WORKFLOW_ID)
            docking.write_scores(os.path.join(folder, "scores.csv"), modes)
            results.append({"index": index, "name": name, "receptor": member, "files": stem,
                            "best_affinity_kcal_mol": modes[0]["affinity_kcal_mol"], "returned_modes": len(modes),
                            "poses": modes})
    finally:
        archive.close()
        shutil.rmtree(scratch, ignore_errors=True)
    ranking = sorted(results, key=lambda r: (r["best_affinity_kcal_mol"], r["index"]))
    for place, item in enumerate(ranking, start=1):
        item["rank"] = place
    docking.write_csv(os.path.join(directory, "ranking.csv"),
                      ["rank", "name", "receptor", "best_affinity_kcal_mol", "files"],
                      [[r["rank"], r["name"], r["receptor"], "%.3f" % r["best_affinity_kcal_mol"], r["files"]]
                       for r in ranking])
    plotted = docking.plot_scores(os.path.join(directory, "ranking.png"), [r["files"] for r in ranking],
                        [r["best_affinity_kcal_mol"] for r in ranking], "Best pose in each candidate", "Candidate")
    lines = ["# Enzyme candidate screen", "",
             "The substrate " + os.path.basename(ligand) + " was docked into " + str(len(results))
             + " candidate receptors with AutoDock Vina " + vina["version"] + " (" + vina["interface"]
             + "); ligand preparation: " + method + ".", "",
             "- Shared docking box: " + docking.box_text(center, size),
             "- Exhaustiveness " + str(exhaustiveness) + ", seed " + str(seed) + ", " + str(cpu) + " CPU thread(s)",
             "", "| Rank | Candidate | Best Vina affinity (kcal/mol) |", "|---:|---|---:|"]
    lines += ["| %d | %s | %.3f |" % (r["rank"], r["name"].replace("|", "/"), r["best_affinity_kcal_mol"])
              for r in ranking]
    lines += ["", "## Limitations", ""] + ["- " + text for text in LIMITATIONS]
    docking.write_text_atomic(os.path.join(directory, "report.md"), "\n".join(lines) + "\n")
    docking.write_json_atomic(os.path.join(output, "workflow-result.json"), {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "status": "succeeded",
        "engine": docking.engine_record(ENGINE_NAME, vina, preparer),
        "vina_interface": vina["interface"],
        "ligand_preparation": {"method": method, "tool": preparer["tool"], "version": preparer["version"]},
        # Every engine and library the results were computed with.
        "software": docking.docking_software(vina, preparer, plotted),
        "candidates": results,
        "ranking": [{"rank": r["rank"], "name": r["name"], "best_affinity_kcal_mol": r["best_affinity_kcal_mol"]}
                    for r in ranking],
        "center_A": center,
        "box_size_A": size,
        "exhaustiveness": exhaustiveness,
        "num_modes": num_modes,
        "random_seed": seed,
        "configured_random_seed": config.get("random_seed"),
        "cpu": cpu,
        "cpu_source": cpu_source,
        "limitations": LIMITATIONS,
    })
    docking.say("Screen: done, best " + ranking[0]["name"] + " at " + "%.3f" % ranking[0]["best_affinity_kcal_mol"]
                + " kcal/mol")


if __name__ == "__main__":
    sys.exit(docking.run_main(main, __doc__.splitlines()[0]))
