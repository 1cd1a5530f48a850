"""Virtual screening workflow script (drug.virtual_screening).

Reads a SMILES library (a CSV with unique name and smiles columns), keeps
the compounds that RDKit parses and that pass the configured property
filters (Lipinski: at most one violation of molecular weight <= 500,
Crippen logP <= 5, H-bond donors <= 5 and acceptors <= 10; Veber: at most
10 rotatable bonds and a polar surface area of at most 140 square
angstroms), ranks them by RDKit's QED, embeds a seeded 3-D conformer of each
of the first top_n, and docks them into the prepared receptor with AutoDock
Vina through scripts/workflows/protein_ligand.py. Its summary is
outputs/workflow-result.json, beside the property table, the ranking and
each docked compound's poses and log under outputs/screening.
"""

import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import protein_ligand as docking  # noqa: E402

WORKFLOW_ID = "drug.virtual_screening"
ENGINE_NAME = "RDKit+AutoDock Vina"
MAX_LIBRARY = 10000
MAX_DOCKED = 100
DEFAULT_TOP_N = 25
DEFAULT_FILTERS = ("lipinski", "veber")
LIMITATIONS = [
    "Libraries are limited to 10,000 SMILES and 100 docked candidates per run.",
    "Drug-likeness filters are heuristics and docking scores are not binding free energies.",
]
Failure = docking.Failure


def read_library(path):
    """(name, smiles) rows of the library in file order."""
    try:
        with open(path, "r", encoding="utf-8-sig", newline="") as handle:
            reader = csv.DictReader(handle)
            fields = [(f or "").strip().lower() for f in (reader.fieldnames or [])]
            if "name" not in fields or "smiles" not in fields:
                raise Failure(WORKFLOW_ID + ": the library CSV must have name and smiles columns",
                              docking.EXIT_CONFIGURATION)
            reader.fieldnames = fields
            rows, seen = [], set()
            for number, row in enumerate(reader, start=2):
                name = (row.get("name") or "").strip()
                smiles = (row.get("smiles") or "").strip()
                if not name and not smiles:
                    continue
                if not name:
                    raise Failure(WORKFLOW_ID + ": line " + str(number) + " of the library has no name",
                                  docking.EXIT_CONFIGURATION)
                if name in seen:
                    raise Failure(WORKFLOW_ID + ": the library names " + repr(name) + " twice (line "
                                  + str(number) + "); names must be unique", docking.EXIT_CONFIGURATION)
                seen.add(name)
                rows.append((name, smiles))
                if len(rows) > MAX_LIBRARY:
                    raise Failure(WORKFLOW_ID + ": the library holds more than 10,000 SMILES",
                                  docking.EXIT_CONFIGURATION)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise Failure(WORKFLOW_ID + ": the library CSV is not readable: " + str(error), docking.EXIT_CONFIGURATION)
    if not rows:
        raise Failure(WORKFLOW_ID + ": the library holds no compounds", docking.EXIT_CONFIGURATION)
    return rows


def filters_of(config):
    filters = config.get("filters", list(DEFAULT_FILTERS))
    if not isinstance(filters, list) or any(f not in DEFAULT_FILTERS for f in filters) \
            or len(set(filters)) != len(filters):
        raise Failure(WORKFLOW_ID + ": workflow configuration filters must list distinct names among "
                      "lipinski and veber", docking.EXIT_CONFIGURATION)
    return filters


def properties(molecule):
    from rdkit.Chem import Crippen, Descriptors, Lipinski, QED, rdMolDescriptors
    return {
        "molecular_weight": round(Descriptors.MolWt(molecule), 4),
        "logp": round(Crippen.MolLogP(molecule), 4),
        "h_bond_donors": Lipinski.NumHDonors(molecule),
        "h_bond_acceptors": Lipinski.NumHAcceptors(molecule),
        "rotatable_bonds": rdMolDescriptors.CalcNumRotatableBonds(molecule),
        "tpsa": round(rdMolDescriptors.CalcTPSA(molecule), 4),
        "qed": round(QED.qed(molecule), 6),
    }


def passes(values, filters):
    failed = []
    if "lipinski" in filters:
        violations = sum([values["molecular_weight"] > 500, values["logp"] > 5, values["h_bond_donors"] > 5,
                          values["h_bond_acceptors"] > 10])
        if violations > 1:
            failed.append("lipinski")
    if "veber" in filters and (values["rotatable_bonds"] > 10 or values["tpsa"] > 140):
        failed.append("veber")
    return failed


def embed(molecule, seed, destination):
    """A seeded, force-field relaxed 3-D conformer as SDF; False when RDKit
    cannot embed the compound."""
    from rdkit import Chem
    from rdkit.Chem import AllChem
    with_h = Chem.AddHs(molecule)
    parameters = AllChem.ETKDGv3()
    parameters.randomSeed = seed
    if AllChem.EmbedMolecule(with_h, parameters) != 0:
        return False
    if AllChem.MMFFHasAllMoleculeParams(with_h):
        AllChem.MMFFOptimizeMolecule(with_h, maxIters=2000)
    else:
        AllChem.UFFOptimizeMolecule(with_h, maxIters=2000)
    writer = Chem.SDWriter(destination)
    writer.write(with_h)
    writer.close()
    return True


def main(config):
    docking.require_real(config, WORKFLOW_ID)
    output = docking.output_dir(config)
    receptor = docking.receptor_file(config, "receptor", WORKFLOW_ID)
    library = docking.bundle_file(config, "library", WORKFLOW_ID, (".csv",))
    center, size = docking.docking_box(config, WORKFLOW_ID)
    filters = filters_of(config)
    top_n = docking.whole(config, "top_n", DEFAULT_TOP_N, 1, MAX_DOCKED, WORKFLOW_ID)
    exhaustiveness = docking.whole(config, "exhaustiveness", 8, 1, 128, WORKFLOW_ID)
    num_modes = docking.whole(config, "num_modes", 9, 1, 20, WORKFLOW_ID)
    energy_range = 3.0
    seed = docking.vina_seed(config, WORKFLOW_ID)
    cpu, cpu_source = docking.cpu_count(config)
    if not docking.module_available("rdkit"):
        raise Failure("required engine is not available: RDKit (Python module 'rdkit' not importable by "
                      + sys.executable + ")", docking.EXIT_ENGINE_UNAVAILABLE)
    from rdkit import Chem, RDLogger
    import rdkit
    RDLogger.DisableLog("rdApp.*")
    vina = docking.find_vina(WORKFLOW_ID)
    preparer = docking.find_preparer(WORKFLOW_ID)

    rows = read_library(library)
    docking.say("Filtering: started (" + str(len(rows)) + " compounds, filters "
                + (", ".join(filters) or "none") + ")")
    table, kept = [], []
    for index, (name, smiles) in enumerate(rows, start=1):
        molecule = Chem.MolFromSmiles(smiles) if smiles else None
        entry = {"index": index, "name": name, "smiles": smiles}
        if molecule is None:
            entry.update({"status": "unparsable SMILES"})
        else:
            entry["canonical_smiles"] = Chem.MolToSmiles(molecule)
            entry.update(properties(molecule))
            failed = passes(entry, filters)
            entry["status"] = ("failed " + " and ".join(failed)) if failed else "passed"
            if not failed:
                kept.append((entry, molecule))
        table.append(entry)
    # Prioritised by drug-likeness (QED), ties in library order.
    kept.sort(key=lambda item: (-item[0]["qed"], item[0]["index"]))
    chosen = kept[:top_n]
    docking.say("Filtering: done, " + str(len(kept)) + " of " + str(len(rows)) + " passed; docking "
                + str(len(chosen)))

    directory = os.path.join(output, "screening")
    os.makedirs(directory, exist_ok=True)
    results = []
    for rank, (entry, molecule) in enumerate(chosen, start=1):
        stem = "compound-%03d" % entry["index"]
        folder = os.path.join(directory, stem)
        os.makedirs(folder, exist_ok=True)
        conformer = os.path.join(folder, "conformer.sdf")
        result = {"name": entry["name"], "smiles": entry["smiles"], "index": entry["index"], "priority": rank,
                  "qed": entry["qed"], "files": stem}
        if not embed(molecule, seed, conformer):
            entry["status"] = "passed; no 3-D conformer"
            result.update({"status": "no 3-D conformer", "best_affinity_kcal_mol": None})
            results.append(result)
            continue
        docking.say("Docking: " + str(rank) + " of " + str(len(chosen)) + " (" + stem + ")")
        prepared = os.path.join(folder, "ligand_prepared.pdbqt")
        docking.prepare_ligand(conformer, prepared, preparer, os.path.join(folder, "ligand_preparation.log"),
                               WORKFLOW_ID)
        poses = os.path.join(folder, "poses.pdbqt")
        modes = docking.dock(vina, receptor, prepared, center, size, seed, exhaustiveness, num_modes,
                             energy_range, cpu, poses, os.path.join(folder, "vina.log"), WORKFLOW_ID)
        docking.poses_to_sdf(poses, os.path.join(folder, "poses.sdf"), preparer,
                             os.path.join(folder, "ligand_preparation.log"), WORKFLOW_ID)
        docking.write_scores(os.path.join(folder, "scores.csv"), modes)
        entry["status"] = "docked"
        result.update({"status": "docked", "best_affinity_kcal_mol": modes[0]["affinity_kcal_mol"],
                       "returned_modes": len(modes), "poses": modes})
        results.append(result)

    docked = [r for r in results if r["status"] == "docked"]
    ranking = sorted(docked, key=lambda r: (r["best_affinity_kcal_mol"], r["priority"]))
    for place, item in enumerate(ranking, start=1):
        item["rank"] = place
    columns = ["index", "name", "smiles", "status", "molecular_weight", "logp", "h_bond_donors",
               "h_bond_acceptors", "rotatable_bonds", "tpsa", "qed"]
    docking.write_csv(os.path.join(directory, "properties.csv"), columns,
                      [[e.get(c, "") for c in columns] for e in table])
    docking.write_csv(os.path.join(directory, "ranking.csv"),
                      ["rank", "name", "smiles", "best_affinity_kcal_mol", "qed", "files"],
                      [[r["rank"], r["name"], r["smiles"], "%.3f" % r["best_affinity_kcal_mol"], r["qed"], r["files"]]
                       for r in ranking])
    plotted = False
    if ranking:
        plotted = docking.plot_scores(os.path.join(directory, "ranking.png"), [r["files"] for r in ranking],
                            [r["best_affinity_kcal_mol"] for r in ranking], "Best pose of each docked compound",
                            "Compound")
    if not docked:
        raise Failure(WORKFLOW_ID + ": no compound of the library could be docked ("
                      + str(len(kept)) + " passed the filters)", docking.EXIT_ENGINE_FAILED)
    lines = ["# Virtual screening", "",
             str(len(rows)) + " compounds read, " + str(len(kept)) + " passed the filters ("
             + (", ".join(filters) or "none") + "), " + str(len(docked)) + " docked with AutoDock Vina "
             + vina["version"] + " (" + vina["interface"] + "); ligands prepared with "
             + docking.preparer_text(preparer) + ".", "",
             "- Docking box: " + docking.box_text(center, size),
             "- Exhaustiveness " + str(exhaustiveness) + ", seed " + str(seed) + ", " + str(cpu) + " CPU thread(s)",
             "", "| Rank | Compound | Best Vina affinity (kcal/mol) | QED |", "|---:|---|---:|---:|"]
    lines += ["| %d | %s | %.3f | %.3f |" % (r["rank"], r["name"].replace("|", "/"), r["best_affinity_kcal_mol"],
                                             r["qed"]) for r in ranking]
    lines += ["", "## Limitations", ""] + ["- " + text for text in LIMITATIONS]
    docking.write_text_atomic(os.path.join(directory, "report.md"), "\n".join(lines) + "\n")
    record = docking.engine_record(ENGINE_NAME, vina, preparer)
    record["platform"] += "; RDKit " + str(getattr(rdkit, "__version__", "unknown"))
    docking.write_json_atomic(os.path.join(output, "workflow-result.json"), {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "status": "succeeded",
        "engine": record,
        "vina_interface": vina["interface"],
        "ligand_preparation": {"tool": preparer["tool"], "version": preparer["version"]},
        "rdkit_version": str(getattr(rdkit, "__version__", "unknown")),
        # Every engine and library the results were computed with: RDKit
        # filtered and embedded the compounds.
        "software": docking.docking_software(vina, preparer, plotted,
                                             [docking.package_record("RDKit", "rdkit", "rdkit")]),
        "filters": filters,
        "library_size": len(rows),
        "passed_filters": len(kept),
        "top_n": top_n,
        "docked": len(docked),
        "center_A": center,
        "box_size_A": size,
        "exhaustiveness": exhaustiveness,
        "num_modes": num_modes,
        "random_seed": seed,
        "configured_random_seed": config.get("random_seed"),
        "cpu": cpu,
        "cpu_source": cpu_source,
        "compounds": results,
        "ranking": [{"rank": r["rank"], "name": r["name"], "best_affinity_kcal_mol": r["best_affinity_kcal_mol"]}
                    for r in ranking],
        "limitations": LIMITATIONS,
    })
    docking.say("Screening: done, best " + ranking[0]["name"] + " at " + "%.3f" % ranking[0]["best_affinity_kcal_mol"]
                + " kcal/mol")


if __name__ == "__main__":
    sys.exit(docking.run_main(main, __doc__.splitlines()[0]))
