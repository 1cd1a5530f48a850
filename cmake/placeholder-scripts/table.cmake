# The workflows whose engines a target may offer while this version ships no
# scientific pipeline for them: one row per script of
# resources/scripts/workflows, rendered from template.py.in by
# cmake/render-placeholder-scripts.cmake. A bundle carries only its own
# script, so each row becomes a whole file rather than an import.
#
# placeholder_script(FILE TITLE WORKFLOW_ID SUMMARY PIPELINE REQUIREMENTS
#                    [PREAMBLE text] [EXTRA_KINDS text])
# SUMMARY is the docstring's description; REQUIREMENTS the body of
# requirements(config); PREAMBLE follows the imports; EXTRA_KINDS adds
# kinds of requirement to the check of what is missing.

placeholder_script(aptamer_discovery.py
  TITLE "Aptamer candidate generation"
  WORKFLOW_ID nucleic.aptamer
  PIPELINE "the aptamer candidate pipeline"
  SUMMARY [==[
Evolves and triages DNA/RNA libraries by ViennaRNA secondary structures;
its summary is outputs/workflow-result.json.]==]
  REQUIREMENTS [==[
    return (("executable", config.get("rnafold_executable", "RNAfold"), "ViennaRNA RNAfold"),)]==])

placeholder_script(coarse_grained.py
  TITLE "Coarse-grained simulation"
  WORKFLOW_ID protein.coarse_grained
  PIPELINE "the coarse-grained simulation pipeline"
  SUMMARY [==[
Runs a reviewed Martini system archive with GPU GROMACS;
its summary is outputs/workflow-result.json.]==]
  REQUIREMENTS [==[
    return (("executable", "gmx", "GROMACS"),)]==])

placeholder_script(membrane_sim.py
  TITLE "Membrane simulation"
  WORKFLOW_ID protein.membrane
  PIPELINE "the membrane simulation pipeline"
  SUMMARY [==[
Embeds an oriented protein in a lipid bilayer and runs GPU OpenMM molecular dynamics;
its summary is outputs/workflow-result.json.]==]
  REQUIREMENTS [==[
    return (
        ("module", "openmm", "OpenMM>=8.5"),
        ("module", "pdbfixer", "PDBFixer"),
    )]==])

placeholder_script(protein_design.py
  TITLE "Protein design"
  WORKFLOW_ID protein.design
  PIPELINE "the protein design pipeline"
  SUMMARY [==[
Generates backbones with RFdiffusion and sequences with ProteinMPNN on a CUDA GPU;
its summary is outputs/workflow-result.json.]==]
  REQUIREMENTS [==[
    return (
        ("path", config.get("rfdiffusion_script"), "RFdiffusion (rfdiffusion_script)"),
        ("path", config.get("rfdiffusion_model_directory"), "RFdiffusion models (rfdiffusion_model_directory)"),
        ("path", config.get("protein_mpnn_script"), "ProteinMPNN (protein_mpnn_script)"),
        ("module", "torch", "PyTorch with CUDA"),
    )]==]
  EXTRA_KINDS [==[
        elif kind == "path" and not (isinstance(name, str) and os.path.exists(name)):
            missing.append(label + " (" + repr(name) + " does not exist)")
]==])


placeholder_script(wc_co.py
  TITLE "WC-Co property model"
  WORKFLOW_ID materials.wc_co
  PIPELINE "the WC-Co property model"
  SUMMARY [==[
Simulates a WC-Co interface with MACE-MP-0 (scripts/engines/mace_wc_co_simulator.py);
its summary is outputs/workflow-result.json.]==]
  REQUIREMENTS [==[
    return (
        ("module", "mace", "MACE-MP-0 (mace-torch)"),
        ("module", "torch", "PyTorch"),
        ("module", "ase", "ASE"),
    )]==])
