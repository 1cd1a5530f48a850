"""Mutation scan workflow script (protein.mutation_scan).

Predicts the structure of the base sequence and of each single substitution
of the mutation CSV (at most 50) with the ESMFold API
(scripts/engines/esmfold_api.py, the prediction method esmfold_api) and
tabulates how each substitution changes the predicted confidence, over the
whole chain and at the substituted residue. ColabFold (the methods
colabfold and auto) and MD validation of the mutants (validation_ns above 0)
have no pipeline in this version: the script checks for their engines and
exits 4 without a result. The summary is outputs/workflow-result.json,
written last.

The CSV holds one substitution a row, written as the wild-type residue, its
position in the base sequence counted from 1 and the new residue (A23G), in
the column "mutation" of a header row, else in the first column of a file
without one.
"""

import csv
import io
import os
import re
import sys

BUNDLE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if BUNDLE_ROOT not in sys.path:
    sys.path.insert(0, BUNDLE_ROOT)

from execution import utils  # noqa: E402
from scripts.engines import esmfold_api, gromacs_runner, openmm_runner  # noqa: E402
from scripts.workflows import structure_predict  # noqa: E402

WORKFLOW_ID = "protein.mutation_scan"
ENGINE_NAME = "ColabFold/ESMFold"
MAX_MUTATIONS = 50
SUBSTITUTION = re.compile(r"([ACDEFGHIKLMNPQRSTVWY])([1-9][0-9]*)([ACDEFGHIKLMNPQRSTVWY])")


def requirements(config):
    needs = [("module", "quvela.workflows.fasta", "the bundle's FASTA inspector")]
    if config.get("prediction_method", "auto") in ("auto", "colabfold"):
        needs.append(("executable", "colabfold_batch", "ColabFold"))
    else:
        needs.extend(esmfold_api.requirements(config))
    validation_ns = config.get("validation_ns", 0.0)
    if isinstance(validation_ns, (int, float)) and not isinstance(validation_ns, bool) and validation_ns > 0:
        runner = openmm_runner if config.get("md_engine") == "openmm" else gromacs_runner
        needs.extend(runner.requirements(config))
    return needs


def _refuse(message):
    raise utils.WorkflowFailure("mutation CSV: " + message, utils.EXIT_CONFIGURATION)


def read_mutations(path, sequence):
    """The substitutions of the CSV in its order, each checked against the
    base sequence: (text, position, wild type, new residue)."""
    if not isinstance(path, str) or not path:
        raise utils.WorkflowFailure("workflow configuration has no mutations", utils.EXIT_CONFIGURATION)
    try:
        with open(os.path.join(BUNDLE_ROOT, path), "rb") as handle:
            text = handle.read(1024 * 1024 + 1).decode("utf-8-sig")
    except (OSError, UnicodeDecodeError) as error:
        _refuse("not readable as UTF-8 text: " + str(error))
    rows = [row for row in csv.reader(io.StringIO(text)) if any(cell.strip() for cell in row)]
    if not rows:
        _refuse("holds no substitution")
    column = 0
    header = [cell.strip().lower() for cell in rows[0]]
    if "mutation" in header:
        column = header.index("mutation")
        rows = rows[1:]
    if len(rows) > MAX_MUTATIONS:
        _refuse("holds %d substitutions; a run scans at most %d" % (len(rows), MAX_MUTATIONS))
    found = []
    seen = set()
    for number, row in enumerate(rows, 1):
        cell = row[column].strip().upper() if column < len(row) else ""
        match = SUBSTITUTION.fullmatch(cell)
        if not match:
            _refuse("row %d: %r is not a single substitution such as A23G" % (number, cell))
        wild, position, new = match.group(1), int(match.group(2)), match.group(3)
        if position > len(sequence):
            _refuse("row %d: %s is past the end of the %d-residue sequence" % (number, cell, len(sequence)))
        if sequence[position - 1] != wild:
            _refuse("row %d: %s names %s at %d, but the sequence has %s there"
                    % (number, cell, wild, position, sequence[position - 1]))
        if wild == new:
            _refuse("row %d: %s changes nothing" % (number, cell))
        if cell in seen:
            _refuse("row %d: %s is listed twice" % (number, cell))
        seen.add(cell)
        found.append((cell, position, wild, new))
    if not found:
        _refuse("holds no substitution")
    return found


def write_change_plot(path, changes):
    """Bars of each substitution's change of pLDDT at its site, as SVG."""
    width, height, left, top, bottom = max(360, 60 + 28 * len(changes)), 300, 60, 30, 70
    inner_w, inner_h = width - left - 20, height - top - bottom
    span = max([abs(c["delta_site_plddt"]) for c in changes] + [1.0])
    zero = top + inner_h / 2.0
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
             % (width, height, width, height), '<rect width="100%" height="100%" fill="#ffffff"/>',
             '<text x="%d" y="18" font-size="13" font-family="sans-serif">Change of pLDDT at the substituted residue</text>' % left]
    step = inner_w / float(len(changes))
    for i, change in enumerate(changes):
        delta = change["delta_site_plddt"]
        bar = (inner_h / 2.0) * abs(delta) / span
        y = zero - bar if delta >= 0 else zero
        colour = "#2f7d32" if delta >= 0 else "#b3261e"
        x = left + i * step + step * 0.15
        parts.append('<rect x="%.2f" y="%.2f" width="%.2f" height="%.2f" fill="%s"/>' % (x, y, step * 0.7, bar, colour))
        parts.append('<text x="%.2f" y="%d" font-size="10" font-family="sans-serif" transform="rotate(60 %.2f %d)">%s</text>'
                     % (x, top + inner_h + 12, x, top + inner_h + 12, change["mutation"]))
    parts.append('<line x1="%d" y1="%.2f" x2="%d" y2="%.2f" stroke="#333333"/>' % (left, zero, left + inner_w, zero))
    parts.append('<text x="%d" y="%.2f" font-size="11" text-anchor="end" font-family="sans-serif">+%.1f</text>' % (left - 6, top + 4, span))
    parts.append('<text x="%d" y="%.2f" font-size="11" text-anchor="end" font-family="sans-serif">0</text>' % (left - 6, zero + 4))
    parts.append('<text x="%d" y="%.2f" font-size="11" text-anchor="end" font-family="sans-serif">-%.1f</text>' % (left - 6, top + inner_h + 4, span))
    parts.append("</svg>")
    utils.write_text_atomic(path, "\n".join(parts) + "\n")


def write_change_table(path, changes):
    columns = ["mutation", "position", "wild_type", "mutant", "mean_plddt", "delta_mean_plddt",
               "site_plddt", "delta_site_plddt"]
    lines = [",".join(columns)]
    for change in changes:
        lines.append(",".join(str(change[c]) if not isinstance(change[c], float) else repr(change[c]) for c in columns))
    utils.write_text_atomic(path, "\n".join(lines) + "\n")


def main(config):
    utils.require_real_mode(config)
    output = utils.output_dir(config)
    utils.require_engines(WORKFLOW_ID, requirements(config))
    method = config.get("prediction_method", "auto")
    if method != "esmfold_api":
        utils.not_implemented(WORKFLOW_ID, "the ColabFold mutation scan pipeline")
    validation_ns = config.get("validation_ns", 0.0)
    if isinstance(validation_ns, (int, float)) and not isinstance(validation_ns, bool) and validation_ns > 0:
        utils.not_implemented(WORKFLOW_ID, "MD validation of the mutants")
    name, sequence = structure_predict.read_sequence(config.get("base_fasta"), "base_fasta")
    mutations = read_mutations(config.get("mutations"), sequence)
    timeout = structure_predict.timeout_of(config)
    url = esmfold_api.endpoint()
    scan = os.path.join(output, "mutation_scan")
    utils.phase_started("Mutation scan")
    base_rows, base_summary = structure_predict.predict(
        name, sequence, timeout, url, os.path.join(scan, "wild_type"), name + " (wild type)")
    changes = []
    for cell, position, wild, new in mutations:
        mutant = sequence[:position - 1] + new + sequence[position:]
        rows, summary = structure_predict.predict(
            name + " " + cell, mutant, timeout, url, os.path.join(scan, cell), name + " " + cell)
        changes.append({
            "mutation": cell,
            "position": position,
            "wild_type": wild,
            "mutant": new,
            "mean_plddt": summary["mean_plddt"],
            "delta_mean_plddt": round(summary["mean_plddt"] - base_summary["mean_plddt"], 4),
            "site_plddt": rows[position - 1]["plddt"],
            "delta_site_plddt": round(rows[position - 1]["plddt"] - base_rows[position - 1]["plddt"], 4),
        })
    write_change_table(os.path.join(scan, "mutations.csv"), changes)
    write_change_plot(os.path.join(scan, "delta_site_plddt.svg"), changes)
    engine = esmfold_api.engine(url, ENGINE_NAME)
    data = {
        "workflow_id": WORKFLOW_ID,
        "run_spec_id": config.get("run_spec_id"),
        "sequence_name": name,
        "wild_type": base_summary,
        "changes": changes,
        "engine": engine,
    }
    structure_predict.write_report(scan, "Mutation scan of " + name + " (ESMFold API)", data,
                                   os.path.join(scan, "delta_site_plddt.svg"))
    utils.write_json_atomic(
        os.path.join(output, "workflow-result.json"),
        {
            "workflow_id": WORKFLOW_ID,
            "run_spec_id": config.get("run_spec_id"),
            "status": "succeeded",
            "prediction_method": method,
            "sequence_name": name,
            "sequence": sequence,
            "wild_type": base_summary,
            "changes": changes,
            "table": "mutation_scan/mutations.csv",
            "report": "mutation_scan/report.html",
            "engine": engine,
            # Every engine and library the results were computed with.
            "software": esmfold_api.software(url),
        },
    )


if __name__ == "__main__":
    sys.exit(utils.run_main(main))
