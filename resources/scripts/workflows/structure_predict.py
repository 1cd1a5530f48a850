"""Structure prediction workflow script (protein.structure_prediction).

Predicts one protein structure from a one-record FASTA. With the method
esmfold_api the sequence is folded by the ESMFold API
(scripts/engines/esmfold_api.py): the returned PDB keeps its per-residue
confidence, and the pLDDT is tabulated, summarised, plotted and reported.
ColabFold (the methods colabfold and auto) has no pipeline in this version:
the script checks for it and exits 4 without a result. The summary is
outputs/workflow-result.json, written last.
"""

import os
import sys

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if BUNDLE_ROOT not in sys.path:
    sys.path.insert(0, BUNDLE_ROOT)

from execution import utils  # noqa: E402
from scripts.engines import esmfold_api  # noqa: E402

WORKFLOW_ID = "protein.structure_prediction"


def read_sequence(path, label):
    from quvela.workflows.fasta import read_single_protein_fasta

    if not isinstance(path, str) or not path:
        raise utils.WorkflowFailure("workflow configuration has no " + label, utils.EXIT_CONFIGURATION)
    try:
        return read_single_protein_fasta(os.path.join(BUNDLE_ROOT, path))
    except (OSError, ValueError) as error:
        raise utils.WorkflowFailure(label + ": " + str(error), utils.EXIT_CONFIGURATION)


def timeout_of(config):
    timeout = config.get("timeout_seconds", 300)
    if isinstance(timeout, bool) or not isinstance(timeout, int) or timeout < 1:
        raise utils.WorkflowFailure("workflow configuration timeout_seconds must be a whole number of seconds",
                                    utils.EXIT_CONFIGURATION)
    return timeout


def write_report(directory, title, data, plot):
    from quvela.report_safety import render_safe_html_report

    images = [(os.path.relpath(plot, directory).replace(os.sep, "/"), "pLDDT per residue")]
    path = os.path.join(directory, "report.html")
    utils.write_text_atomic(path, render_safe_html_report(title=title, data=data, images=images))
    return path


def predict(name, sequence, timeout, url, directory, title):
    """Folds one sequence into `directory`: the PDB as the service answered
    it, the pLDDT table and plot. Answers the per-residue rows and summary."""
    utils.say("Prediction: started for " + name + " (" + str(len(sequence)) + " residues)")
    pdb_text = esmfold_api.fold(sequence, timeout, url)
    rows, summary = esmfold_api.prediction(sequence, pdb_text)
    os.makedirs(directory, exist_ok=True)
    utils.write_text_atomic(os.path.join(directory, "predicted.pdb"), pdb_text)
    esmfold_api.write_plddt_table(os.path.join(directory, "plddt.csv"), rows)
    esmfold_api.write_plddt_plot(os.path.join(directory, "plddt.svg"), rows, title)
    utils.say("Prediction: mean pLDDT %.2f over %d residues" % (summary["mean_plddt"], summary["residues"]))
    return rows, summary


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    method = config.get("method", "auto")
    if method != "esmfold_api":
        utils.require_engines(WORKFLOW_ID, [("executable", "colabfold_batch", "ColabFold>=1.5")])
        utils.not_implemented(WORKFLOW_ID, "the ColabFold structure prediction pipeline")
    utils.require_engines(WORKFLOW_ID, esmfold_api.requirements(config))
    name, sequence = read_sequence(config.get("fasta"), "fasta")
    url = esmfold_api.endpoint()
    directory = os.path.join(output, "prediction")
    title = "Structure prediction of " + name + " (ESMFold API)"
    rows, summary = predict(name, sequence, timeout_of(config), url, directory, title)
    engine = esmfold_api.engine(url)
    data = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "sequence_name": name,
        "sequence_length": len(sequence),
        "confidence": summary,
        "engine": engine,
    }
    write_report(directory, title, data, os.path.join(directory, "plddt.svg"))
    utils.write_json_atomic(
        os.path.join(output, "workflow-result.json"),
        {
            "workflow_id": WORKFLOW_ID,
            "run_spec_id": config.get("run_spec_id"),
            "status": "succeeded",
            "method": method,
            "sequence_name": name,
            "sequence": sequence,
            "confidence": summary,
            "structure": "prediction/predicted.pdb",
            "plddt_table": "prediction/plddt.csv",
            "plddt_plot": "prediction/plddt.svg",
            "report": "prediction/report.html",
            "engine": engine,
            # Every engine and library the results were computed with.
            "software": esmfold_api.software(url),
        },
    )


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
