"""Analyses one molecular structure with RDKit for the control plane.

The control plane runs this program with ``-c`` in a scientific Python
interpreter, once per analysis. The request arrives on standard input as one
JSON object; the answer is one JSON line on standard output with sorted keys.
A structure that RDKit refuses is answered ``{"error": ..., "ok": false}``
with exit status 2. RDKit itself is never loaded into the control plane.
"""

import json
import sys

DEFAULT_SEED = 61453
CONFORMER_ATOM_LIMIT = 512
V3000_ATOM_THRESHOLD = 999
FORCE_FIELD_ITERATIONS = 500


class Refusal(Exception):
    pass


def _molblock(chem, molecule):
    return chem.MolToMolBlock(
        molecule, includeStereo=True, forceV3000=molecule.GetNumAtoms() > V3000_ATOM_THRESHOLD
    )


def _parse(chem, input_format, structure):
    if input_format == "smiles":
        return chem.MolFromSmiles(structure)
    if input_format == "sdf":
        structure = structure.split("$$$$", 1)[0]
    return chem.MolFromMolBlock(structure, sanitize=True, removeHs=False)


def _identifiers(chem, molecule, warnings):
    inchi = None
    inchikey = None
    try:
        inchi = chem.MolToInchi(molecule) or None
        if inchi is None:
            raise ValueError("empty InChI")
        inchikey = chem.InchiToInchiKey(inchi) or None
        if inchikey is None:
            raise ValueError("empty InChIKey")
    except Exception:
        # Builds of RDKit without the InChI library lack these functions.
        warnings.append("InChI identifiers are unavailable in the selected RDKit runtime.")
    return inchi, inchikey


def _conformer(chem, all_chem, molecule, seed, warnings):
    if molecule.GetNumAtoms() > CONFORMER_ATOM_LIMIT:
        raise Refusal("3D conformer generation is limited to 512 explicit atoms in Molecule Studio.")
    with_hydrogens = chem.AddHs(molecule)
    parameters = all_chem.ETKDGv3()
    parameters.randomSeed = seed
    if all_chem.EmbedMolecule(with_hydrogens, parameters) < 0:
        raise Refusal("RDKit could not generate a 3D conformer for this structure.")
    try:
        if all_chem.MMFFHasAllMoleculeParams(with_hydrogens):
            if all_chem.MMFFOptimizeMolecule(with_hydrogens, maxIters=FORCE_FIELD_ITERATIONS) != 0:
                warnings.append("The MMFF geometry optimization did not fully converge.")
        elif all_chem.UFFHasAllMoleculeParams(with_hydrogens):
            if all_chem.UFFOptimizeMolecule(with_hydrogens, maxIters=FORCE_FIELD_ITERATIONS) != 0:
                warnings.append("The UFF geometry optimization did not fully converge.")
        else:
            warnings.append("No complete MMFF or UFF parameters were available; the embedded geometry was retained.")
    except Exception:
        warnings.append("Geometry optimization failed; the embedded geometry was retained.")
    return _molblock(chem, with_hydrogens)


def analyse(request):
    import rdkit
    from rdkit import Chem, RDLogger
    from rdkit.Chem import AllChem, Crippen, Descriptors, Lipinski, QED, rdMolDescriptors

    RDLogger.DisableLog("rdApp.*")
    molecule = _parse(Chem, request.get("input_format"), request.get("structure") or "")
    if molecule is None:
        raise Refusal(
            "The structure could not be parsed. Check atom valence, bond order, charge, and stereochemistry."
        )
    try:
        Chem.SanitizeMol(molecule)
    except Exception as error:
        raise Refusal("The structure is chemically invalid: " + str(error))
    molecule = Chem.RemoveHs(molecule)
    if molecule.GetNumAtoms() == 0:
        raise Refusal("The structure does not contain any atoms.")

    warnings = []
    answer = {
        "canonical_smiles": Chem.MolToSmiles(molecule, isomericSmiles=False),
        "isomeric_smiles": Chem.MolToSmiles(molecule, isomericSmiles=True),
        "molblock": _molblock(Chem, molecule),
    }
    answer["inchi"], answer["inchikey"] = _identifiers(Chem, molecule, warnings)

    conformer_molblock = None
    conformer_seed = None
    if request.get("generate_conformer", True):
        seed = request.get("random_seed")
        seed = DEFAULT_SEED if seed is None else int(seed)
        conformer_molblock = _conformer(Chem, AllChem, molecule, seed, warnings)
        conformer_seed = seed
    answer.update(
        {
            "ok": True,
            "rdkit_version": rdkit.__version__,
            "conformer_molblock": conformer_molblock,
            "conformer_seed": conformer_seed,
            "formal_charge": Chem.GetFormalCharge(molecule),
            "atom_count": molecule.GetNumAtoms(),
            "heavy_atom_count": molecule.GetNumHeavyAtoms(),
            "descriptors": {
                "formula": rdMolDescriptors.CalcMolFormula(molecule),
                "molecular_weight": Descriptors.MolWt(molecule),
                "exact_mass": Descriptors.ExactMolWt(molecule),
                "logp": Crippen.MolLogP(molecule),
                "h_bond_donors": Lipinski.NumHDonors(molecule),
                "h_bond_acceptors": Lipinski.NumHAcceptors(molecule),
                "rotatable_bonds": rdMolDescriptors.CalcNumRotatableBonds(molecule),
                "tpsa": rdMolDescriptors.CalcTPSA(molecule),
                "qed": QED.qed(molecule),
            },
            "warnings": warnings,
        }
    )
    return answer


def main():
    request = json.loads(sys.stdin.read())
    try:
        answer = analyse(request)
    except Refusal as refusal:
        sys.stdout.write(json.dumps({"error": str(refusal), "ok": False}, sort_keys=True) + "\n")
        sys.stdout.flush()
        return 2
    sys.stdout.write(json.dumps(answer, sort_keys=True) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
