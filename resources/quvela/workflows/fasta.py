"""FASTA inspection for the structure-prediction workflow on the compute target.

The control plane inspects the same file with its own implementation before the
run is accepted; both must give the same answer on every input, so this module
reads bytes and splits lines itself instead of relying on the text layer of the
interpreter that happens to run it.
"""

import os
import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

AMINO_ACIDS = frozenset("ACDEFGHIKLMNPQRSTVWY")
NUCLEOTIDE_SYMBOLS = frozenset("ACGTUN")
MAX_PROTEIN_RESIDUES = 4000

_BYTE_ORDER_MARK = b"\xef\xbb\xbf"
_UNSAFE_NAME_CHARACTERS = re.compile(r"[^A-Za-z0-9_.-]+")


@dataclass(frozen=True)
class FastaInspection:
    filename: str
    record_count: int
    total_residues: int
    first_record_residues: int
    invalid_residues: Tuple[str, ...]
    first_header: Optional[str]
    first_sequence: str


def _stem(name: str) -> str:
    # PurePath.stem as CPython 3.8 to 3.13 define it, whatever runs this.
    dot = name.rfind(".")
    if 0 < dot < len(name) - 1:
        return name[:dot]
    return name


def _lines(handle):
    # Lines end at "\n", "\r" or "\r\n"; each is decoded on its own so that a
    # decoding error and a content error are met in file order.
    first = True
    for raw in handle:
        if first:
            first = False
            if raw.startswith(_BYTE_ORDER_MARK):
                raw = raw[len(_BYTE_ORDER_MARK):]
        if raw.endswith(b"\n"):
            raw = raw[:-1]
        for piece in raw.split(b"\r"):
            yield piece.decode("utf-8")


def inspect_fasta(path) -> FastaInspection:
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError("FASTA file not found: " + path)
    filename = os.path.basename(path)
    headers = 0
    current = 0
    total = 0
    first_record_residues = None
    headerless_data = False
    first_header = None
    retained: List[str] = []
    invalid = set()
    with open(path, "rb") as handle:
        for line in _lines(handle):
            line = line.strip()
            if not line:
                continue
            if line.startswith(">"):
                if headerless_data:
                    raise ValueError("FASTA sequence data appears before the first record header")
                if headers == 1:
                    first_record_residues = current
                    retained = []
                headers += 1
                current = 0
                if headers == 1:
                    first_header = line[1:].strip() or _stem(filename)
                continue
            if headers == 0:
                headerless_data = True
            residues = "".join(line.split()).upper()
            total += len(residues)
            current += len(residues)
            invalid.update(c for c in residues if c not in AMINO_ACIDS)
            if headers <= 1:
                retained.append(residues)
    record_count = headers if headers else (1 if headerless_data else 0)
    if first_record_residues is None:
        first_record_residues = current if record_count else 0
    return FastaInspection(
        filename=filename,
        record_count=record_count,
        total_residues=total,
        first_record_residues=first_record_residues,
        invalid_residues=tuple(sorted(invalid)),
        first_header=first_header,
        first_sequence="".join(retained) if record_count == 1 else "",
    )


def single_protein_fasta_issue(inspection: FastaInspection) -> Optional[str]:
    if inspection.record_count == 0:
        return "FASTA does not contain a sequence record"
    if inspection.record_count > 1:
        return (
            "FASTA contains {:,} records; Structure Prediction accepts exactly one protein record "
            "per run. Choose a one-record protein FASTA or split the collection into separate runs."
        ).format(inspection.record_count)
    if inspection.first_record_residues == 0:
        return "FASTA sequence is empty"
    if set(inspection.first_sequence) <= NUCLEOTIDE_SYMBOLS:
        return (
            "FASTA sequence uses only nucleotide symbols (A/C/G/T/U/N); Protein Structure "
            "Prediction requires an amino-acid sequence"
        )
    if inspection.invalid_residues:
        return "FASTA contains unsupported protein residues: " + ", ".join(inspection.invalid_residues)
    if inspection.first_record_residues > MAX_PROTEIN_RESIDUES:
        return "protein sequence contains {:,} residues; the validated limit is {:,}".format(
            inspection.first_record_residues, MAX_PROTEIN_RESIDUES
        )
    return None


def read_single_protein_fasta(path) -> Tuple[str, str]:
    """Return (safe name, sequence) of a one-record protein FASTA, or raise ValueError."""
    inspection = inspect_fasta(path)
    issue = single_protein_fasta_issue(inspection)
    if issue is not None:
        raise ValueError(issue)
    name = inspection.first_header
    if name is None:
        name = _stem(inspection.filename)
    safe = _UNSAFE_NAME_CHARACTERS.sub("_", name).strip("._")[:80]
    return (safe or "prediction", inspection.first_sequence)
