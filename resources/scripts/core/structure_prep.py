"""Structure preparation for protein molecular dynamics: keeps the selected
chains, drops waters and other hetero groups, and rebuilds missing heavy
atoms and terminal groups with PDBFixer, so that the engine can build its
topology. Hydrogens are left to the engine (pdb2gmx or OpenMM's Modeller),
which places them for its own force field."""

import os

from execution import utils

WORKFLOW_ID = "protein.basic_md"
PREPARED_NAME = "prepared.pdb"


def requirements(config):
    return [("module", "pdbfixer", "PDBFixer"), ("module", "openmm", "OpenMM (PDBFixer's structure model)")]


def _input_path(config):
    value = config.get("input")
    if not isinstance(value, str) or not value:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": workflow configuration has no structure input",
                                    utils.EXIT_CONFIGURATION)
    if not os.path.isfile(value):
        # A pdb identifier or a remote URI: the target would need to fetch it,
        # and a run must not depend on what a network serves at run time.
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": structure input " + repr(value)
            + " is not a file in the bundle; supply the structure as a file",
            utils.EXIT_CONFIGURATION,
        )
    return value


def _chains(config):
    text = config.get("select_chains", "")
    if not isinstance(text, str):
        raise utils.WorkflowFailure(WORKFLOW_ID + ": select_chains must be text", utils.EXIT_CONFIGURATION)
    return [part.strip() for part in text.replace(";", ",").split(",") if part.strip()]


def run(config, context):
    from openmm.app import PDBFile
    from pdbfixer import PDBFixer

    source = _input_path(config)
    directory = os.path.join(context["output"], "01_preparation")
    os.makedirs(directory, exist_ok=True)
    lower = source.lower()
    try:
        if lower.endswith(".cif") or lower.endswith(".mmcif"):
            with open(source, "r", encoding="utf-8", errors="replace") as handle:
                fixer = PDBFixer(pdbxfile=handle)
        else:
            fixer = PDBFixer(filename=source)
    except Exception as error:  # PDBFixer raises plain exceptions for unreadable files
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": structure input could not be read (" + type(error).__name__ + ": " + str(error) + ")",
            utils.EXIT_CONFIGURATION,
        )

    chains_before = [chain.id for chain in fixer.topology.chains()]
    wanted = _chains(config)
    if wanted:
        unknown = [c for c in wanted if c not in chains_before]
        if unknown:
            raise utils.WorkflowFailure(
                WORKFLOW_ID + ": select_chains names chains the structure lacks: " + ", ".join(unknown),
                utils.EXIT_CONFIGURATION,
            )
        fixer.removeChains(chainIds=[c for c in chains_before if c not in wanted])

    waters_removed = sum(1 for r in fixer.topology.residues() if r.name in ("HOH", "WAT", "H2O", "TIP3", "SOL"))
    # Ligands, ions and crystallisation agents have no parameters in a protein
    # force field; waters go too unless the user keeps them.
    fixer.removeHeterogens(keepWater=not config.get("remove_water", True))
    fixer.findMissingResidues()
    # Gaps inside a chain are reported, not modelled: closing a loop would
    # invent structure.
    fixer.missingResidues = {}
    fixer.findNonstandardResidues()
    nonstandard = [r.name + str(r.id) + "->" + n for r, n in fixer.nonstandardResidues]
    fixer.replaceNonstandardResidues()
    fixer.findMissingAtoms()
    missing_heavy = sum(len(atoms) for atoms in fixer.missingAtoms.values())
    missing_terminal = sum(len(atoms) for atoms in fixer.missingTerminals.values())
    fixer.addMissingAtoms()

    residues = list(fixer.topology.residues())
    if not residues:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": no protein residues remain after preparation",
                                    utils.EXIT_CONFIGURATION)
    prepared = os.path.join(directory, PREPARED_NAME)
    with open(prepared, "w", encoding="utf-8") as handle:
        PDBFile.writeFile(fixer.topology, fixer.positions, handle, keepIds=True)
    import openmm
    import pdbfixer

    context["prepared_structure"] = prepared
    context.setdefault("software", []).extend([
        utils.package_record("PDBFixer", pdbfixer, "pdbfixer"),
        utils.package_record("OpenMM (PDBFixer's structure model)", openmm, "openmm"),
    ])
    context["preparation"] = {
        "method": "PDBFixer",
        "pdbfixer_version": utils.package_version(pdbfixer, "pdbfixer"),
        "source": source,
        "prepared_structure": prepared.replace(os.sep, "/"),
        "chains": [chain.id for chain in fixer.topology.chains()],
        "residues": len(residues),
        "heavy_atoms": sum(1 for a in fixer.topology.atoms() if a.element is None or a.element.symbol != "H"),
        "waters_removed": waters_removed if config.get("remove_water", True) else 0,
        "nonstandard_residues_replaced": nonstandard,
        "missing_heavy_atoms_added": missing_heavy,
        "missing_terminal_atoms_added": missing_terminal,
    }
