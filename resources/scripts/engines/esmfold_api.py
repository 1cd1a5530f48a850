"""Structure prediction through the ESMFold API (the ESM Atlas folding service).

The service folds one protein sequence per request: the sequence is POSTed
as the request body and the answer is the predicted structure as PDB text,
with each residue's pLDDT in the B-factor column of its atoms. The endpoint
is the setting QUVELA_ESMFOLD_API_URL of the target's environment, by
default the public one. Only the Python standard library is used, so any
Python 3.8 or later on the target can run it; the run needs network access
to the service.
"""

import math
import os
import socket
import urllib.error
import urllib.parse
import urllib.request

from execution import utils

ENGINE_NAME = "ESMFold API"
URL_SETTING = "QUVELA_ESMFOLD_API_URL"
DEFAULT_URL = "https://api.esmatlas.com/foldSequence/v1/pdb/"
# An answer larger than this is no structure of one sequence the service folds.
MAX_ANSWER_BYTES = 64 * 1024 * 1024

THREE_TO_ONE = {
    "ALA": "A", "ARG": "R", "ASN": "N", "ASP": "D", "CYS": "C", "GLN": "Q", "GLU": "E", "GLY": "G",
    "HIS": "H", "ILE": "I", "LEU": "L", "LYS": "K", "MET": "M", "PHE": "F", "PRO": "P", "SER": "S",
    "THR": "T", "TRP": "W", "TYR": "Y", "VAL": "V",
}


def endpoint():
    url = os.environ.get(URL_SETTING, "").strip() or DEFAULT_URL
    if not (url.startswith("https://") or url.startswith("http://")):
        raise utils.WorkflowFailure(
            URL_SETTING + " must be an http or https URL of the ESMFold API", utils.EXIT_CONFIGURATION
        )
    return url


def requirements(config):
    return [("module", "urllib.request", "Python's urllib for the ESMFold API")]


def _service_text(body):
    text = body.decode("utf-8", "replace").strip().replace("\r", " ").replace("\n", " ")
    return text[:200]


def fold(sequence, timeout_seconds, url=None):
    """The service's PDB text for one sequence; a failure names the HTTP
    status the service answered, or why no answer came."""
    url = url or endpoint()
    request = urllib.request.Request(
        url,
        data=sequence.encode("ascii"),
        method="POST",
        headers={"Content-Type": "text/plain", "Accept": "text/plain"},
    )
    try:
        with urllib.request.urlopen(request, timeout=timeout_seconds) as answer:
            status = answer.getcode()
            body = answer.read(MAX_ANSWER_BYTES + 1)
    except urllib.error.HTTPError as error:
        detail = ""
        try:
            detail = _service_text(error.read(2000))
        except Exception:
            pass
        raise utils.WorkflowFailure(
            "the ESMFold API answered HTTP " + str(error.code) + (" (" + detail + ")" if detail else "")
            + " for a sequence of " + str(len(sequence)) + " residues",
            utils.EXIT_ENGINE_FAILED,
        )
    except (urllib.error.URLError, socket.timeout, OSError) as error:
        reason = getattr(error, "reason", error)
        raise utils.WorkflowFailure(
            "the ESMFold API could not be reached (" + str(reason) + "); this method needs network access",
            utils.EXIT_ENGINE_FAILED,
        )
    if status != 200:
        raise utils.WorkflowFailure("the ESMFold API answered HTTP " + str(status), utils.EXIT_ENGINE_FAILED)
    if len(body) > MAX_ANSWER_BYTES:
        raise utils.WorkflowFailure("the ESMFold API answer is too large", utils.EXIT_ENGINE_FAILED)
    try:
        return body.decode("ascii")
    except UnicodeDecodeError:
        raise utils.WorkflowFailure("the ESMFold API answered something that is not PDB text",
                                    utils.EXIT_ENGINE_FAILED)


def residues(pdb_text):
    """Per residue, in file order: (chain, number, insertion code, residue
    name, pLDDT as written). The pLDDT of a residue is its CA atom's
    B-factor, else its first atom's."""
    found = []
    index = {}
    for line in pdb_text.splitlines():
        if not line.startswith("ATOM  ") or len(line) < 66:
            continue
        atom = line[12:16].strip()
        key = (line[21], line[22:26].strip(), line[26].strip())
        try:
            b_factor = float(line[60:66])
        except ValueError:
            raise utils.WorkflowFailure("the ESMFold API answer has an unreadable B-factor",
                                        utils.EXIT_ENGINE_FAILED)
        if not math.isfinite(b_factor):
            raise utils.WorkflowFailure("the ESMFold API answer has a non-finite B-factor",
                                        utils.EXIT_ENGINE_FAILED)
        if key not in index:
            index[key] = len(found)
            found.append([key[0], key[1], key[2], line[17:20].strip(), b_factor])
        elif atom == "CA":
            found[index[key]][4] = b_factor
    return [tuple(r) for r in found]


def plddt_scale(values):
    """The factor that brings the written confidences to the 0-100 pLDDT
    scale: the service writes them as fractions of 1, other writers as
    percentages."""
    return 100.0 if values and max(values) <= 1.0 else 1.0


def prediction(sequence, pdb_text):
    """The residues of an answer checked against the sequence that was
    sent, with their pLDDT on the 0-100 scale, and its summary."""
    found = residues(pdb_text)
    if not found:
        raise utils.WorkflowFailure("the ESMFold API answer holds no atoms", utils.EXIT_ENGINE_FAILED)
    folded = "".join(THREE_TO_ONE.get(r[3], "X") for r in found)
    if folded != sequence:
        raise utils.WorkflowFailure(
            "the ESMFold API answer is the structure of another sequence (" + str(len(found))
            + " residues for " + str(len(sequence)) + " sent)",
            utils.EXIT_ENGINE_FAILED,
        )
    scale = plddt_scale([r[4] for r in found])
    rows = [
        {"chain": r[0], "residue_number": r[1] + r[2], "residue_name": r[3], "plddt": round(r[4] * scale, 4)}
        for r in found
    ]
    values = [row["plddt"] for row in rows]
    summary = {
        "residues": len(values),
        "mean_plddt": round(sum(values) / len(values), 4),
        "minimum_plddt": min(values),
        "maximum_plddt": max(values),
        "residues_plddt_70_or_more": sum(1 for v in values if v >= 70.0),
        "residues_plddt_below_50": sum(1 for v in values if v < 50.0),
        "plddt_as_written": "fraction of 1" if scale == 100.0 else "0-100",
    }
    return rows, summary


def write_plddt_table(path, rows):
    lines = ["chain,residue_number,residue_name,plddt"]
    for row in rows:
        lines.append(",".join([row["chain"], row["residue_number"], row["residue_name"], repr(row["plddt"])]))
    utils.write_text_atomic(path, "\n".join(lines) + "\n")


def write_plddt_plot(path, rows, title):
    """A line plot of pLDDT per residue as SVG, drawn without a plotting
    library, with the usual confidence bands."""
    width, height, left, right, top, bottom = 720, 300, 60, 20, 30, 45
    inner_w, inner_h = width - left - right, height - top - bottom
    count = len(rows)

    def x(i):
        return left + (inner_w * i / (count - 1) if count > 1 else inner_w / 2)

    def y(value):
        return top + inner_h * (1.0 - max(0.0, min(100.0, value)) / 100.0)

    def escape(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")

    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="#ffffff"/>',
    ]
    for low, high, colour in ((90, 100, "#d8e8ff"), (70, 90, "#e8f2ff"), (50, 70, "#fff4d6"), (0, 50, "#ffe4d6")):
        parts.append('<rect x="%d" y="%.2f" width="%d" height="%.2f" fill="%s"/>'
                     % (left, y(high), inner_w, y(low) - y(high), colour))
    for tick in (0, 50, 70, 90, 100):
        parts.append('<text x="%d" y="%.2f" font-size="11" text-anchor="end" font-family="sans-serif">%d</text>'
                     % (left - 6, y(tick) + 4, tick))
    points = " ".join("%.2f,%.2f" % (x(i), y(row["plddt"])) for i, row in enumerate(rows))
    parts.append('<polyline fill="none" stroke="#075f59" stroke-width="1.5" points="%s"/>' % points)
    parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#333333"/>'
                 % (left, top, inner_w, inner_h))
    parts.append('<text x="%d" y="%d" font-size="13" font-family="sans-serif">%s</text>' % (left, 18, escape(title)))
    parts.append('<text x="%.1f" y="%d" font-size="12" text-anchor="middle" font-family="sans-serif">Residue (%s to %s)</text>'
                 % (left + inner_w / 2, height - 12, escape(rows[0]["residue_number"]), escape(rows[-1]["residue_number"])))
    parts.append('<text x="14" y="%.1f" font-size="12" font-family="sans-serif" transform="rotate(-90 14 %.1f)"'
                 ' text-anchor="middle">pLDDT</text>' % (top + inner_h / 2, top + inner_h / 2))
    parts.append("</svg>")
    utils.write_text_atomic(path, "\n".join(parts) + "\n")


def shown_url(url):
    """The endpoint as results name it: without user information, query or
    fragment, which may carry an access key."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if parts.port:
        host += ":" + str(parts.port)
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, "", ""))


def engine(url, engine_name=ENGINE_NAME):
    """The engine record of a prediction made by the service at `url`."""
    return utils.engine_record(engine_name, "foldSequence/v1", shown_url(url), "remote service", None)


def software(url):
    """What the provenance lists for a prediction made by the service at
    `url`: the service and its API version; nothing else computes here."""
    return [utils.software_record("ESMFold API", "foldSequence/v1", shown_url(url))]
