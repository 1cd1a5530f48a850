"""The bundle-side FASTA reader that the structure-prediction script calls."""

import ast
import os
from pathlib import Path

import pytest

from quvela.workflows import fasta

RESOURCES = Path(os.environ.get("QUVELA_RESOURCE_DIR", Path(__file__).resolve().parents[2] / "resources"))


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return path


@pytest.mark.parametrize(
    "name, content, safe_name",
    [
        ("a.fasta", ">sp|P12345|Test protein 1\nMKT\n", "sp_P12345_Test_protein_1"),
        ("a.fasta", ">!!! ??? ###\nMKT\n", "prediction"),
        ("a.fasta", ">..__name__..\nMKT\n", "name"),
        ("a.fasta", ">ok.v2-final_x\nMKT\n", "ok.v2-final_x"),
        ("a.fasta", ">prot\u00e9ine \u00df\nMKT\n", "prot_ine"),
        ("a.fasta", ">" + "A" * 79 + " tail\nMKT\n", "A" * 79 + "_"),
        ("a.fasta", ">" + "B" * 200 + "\nMKT\n", "B" * 80),
        ("lysozyme.v1.fasta", "MKT\n", "lysozyme.v1"),
        ("lysozyme.fasta", ">\nMKT\n", "lysozyme"),
        ("..fasta", "MKT\n", "prediction"),
    ],
)
def test_safe_name(tmp_path, name, content, safe_name):
    assert fasta.read_single_protein_fasta(write(tmp_path, name, content)) == (safe_name, "MKT")


def test_sequence_is_upper_cased_without_blanks(tmp_path):
    path = write(tmp_path, "x.fasta", ">x\r\nmk t\r\n\tAW\r\n")
    assert fasta.read_single_protein_fasta(path) == ("x", "MKTAW")


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "FASTA does not contain a sequence record"),
        (">a\nMKT\n>b\nMKT\n", "FASTA contains 2 records; Structure Prediction accepts exactly one protein "
                              "record per run. Choose a one-record protein FASTA or split the collection "
                              "into separate runs."),
        (">a\n", "FASTA sequence is empty"),
        (">a\nacgt acgt\n", "FASTA sequence uses only nucleotide symbols (A/C/G/T/U/N); Protein Structure "
                           "Prediction requires an amino-acid sequence"),
        (">a\nMKTX\n", "FASTA contains unsupported protein residues: X"),
        (">a\n" + "M" * 4001 + "\n", "protein sequence contains 4,001 residues; the validated limit is 4,000"),
        ("MKT\n>a\nMKT\n", "FASTA sequence data appears before the first record header"),
    ],
)
def test_refusals_are_value_errors(tmp_path, content, message):
    with pytest.raises(ValueError) as caught:
        fasta.read_single_protein_fasta(write(tmp_path, "x.fasta", content))
    assert str(caught.value) == message


def test_invalid_utf8_is_a_decoding_error(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        fasta.inspect_fasta(write(tmp_path, "x.fasta", b">x\nMK\xff\n"))


def test_not_a_regular_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        fasta.inspect_fasta(tmp_path)
    with pytest.raises(FileNotFoundError):
        fasta.inspect_fasta(tmp_path / "missing.fasta")


def test_later_records_are_not_kept(tmp_path):
    # Many records: only counters and the first sequence survive.
    path = write(tmp_path, "many.fasta", ">a\nMKT\n" + ">b\nAAAA\n" * 1000)
    inspection = fasta.inspect_fasta(path)
    assert (inspection.record_count, inspection.first_record_residues, inspection.total_residues) == (1001, 3, 4003)
    assert inspection.first_sequence == ""


@pytest.mark.parametrize("module", ["quvela/__init__.py", "quvela/workflows/fasta.py"])
def test_parses_as_python_3_8(module):
    source = (RESOURCES / module).read_text(encoding="utf-8")
    ast.parse(source, filename=module, feature_version=(3, 8))
