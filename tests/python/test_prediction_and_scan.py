"""The QM scan's barrier, and the ESMFold API client against the loopback
stand-in of the service (tests/support/workflows/esmfold_service.py), which
curl checks on its own."""

import os
import subprocess
import sys
import time

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)
if RESOURCES not in sys.path:
    sys.path.insert(0, RESOURCES)

from execution import utils  # noqa: E402
from scripts.engines import esmfold_api, qmmm_runner  # noqa: E402

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "workflows",
                       "esmfold_service.py")


@pytest.mark.parametrize("energies, barrier", [
    # A rise to the end of the path is a reaction energy, never a barrier.
    ([0.0, 1.0, 2.0, 3.0], None),
    ([3.0, 2.0, 1.0], None),
    # An interior top, measured from the lowest frame before it, not from the first.
    ([0.0, -1.0, 2.0, 0.5], (3, 2, 3.0)),
    ([0.0, 2.0, 1.0, 1.5], (2, 1, 2.0)),
    # A top no higher than the end of the path is none either.
    ([0.0, 2.0, 1.0, 2.0], None),
    # A plateau: the first frame of it, from the lowest before.
    ([1.0, 0.5, 4.0, 4.0, 0.0], (3, 2, 3.5)),
    ([0.0, 1.0], None),
])
def test_a_scan_has_a_barrier_only_at_an_interior_maximum(energies, barrier):
    assert qmmm_runner.scan_barrier(energies) == barrier


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    directory = tmp_path_factory.mktemp("esmfold")
    port_file = str(directory / "port")
    process = subprocess.Popen([sys.executable, SERVICE, "--port-file", port_file, "--lifetime", "120"])
    try:
        for _ in range(300):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as handle:
            port = int(handle.read())
        yield "http://127.0.0.1:%d/foldSequence/v1/pdb/" % port
    finally:
        process.terminate()
        process.wait(timeout=30)


def curl(url, method="POST", data=None):
    argv = ["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, url]
    if data is not None:
        argv[1:1] = ["--data-binary", data, "-H", "Content-Type: text/plain"]
    return subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout.decode()


def test_the_stand_in_refuses_what_the_service_refuses(service):
    assert curl(service, data="MKTAYIAK") == "200"
    assert curl(service, method="GET") == "405"
    assert curl(service.replace("/pdb/", "/cif/"), data="MKTAYIAK") == "404"
    assert curl(service, data="") == "400"
    assert curl(service, data="MKT1AYIAK") == "400"
    assert curl(service, data="A" * 400) == "200"
    assert curl(service, data="A" * 401) == "413"


def test_a_prediction_keeps_the_services_confidence(service):
    text = esmfold_api.fold("MKTAYIAKQR", 30, service)
    rows, summary = esmfold_api.prediction("MKTAYIAKQR", text)
    written = [float(line[60:66]) for line in text.splitlines() if line[12:16] == " CA "]
    assert [row["plddt"] for row in rows] == [round(b * 100, 4) for b in written]
    assert [row["residue_number"] for row in rows] == [str(n) for n in range(1, 11)]
    assert summary["residues"] == 10
    assert summary["plddt_as_written"] == "fraction of 1"


@pytest.mark.parametrize("sequence, url_tail, status", [
    ("A" * 401, "", "HTTP 413"),
    ("MKTAYIAK", "missing/", "HTTP 404"),
])
def test_a_refusal_names_the_services_http_status(service, sequence, url_tail, status):
    with pytest.raises(utils.WorkflowFailure) as failure:
        esmfold_api.fold(sequence, 30, service + url_tail)
    assert status in str(failure.value)
    assert failure.value.status == utils.EXIT_ENGINE_FAILED


def test_an_answer_for_another_sequence_is_refused(service):
    text = esmfold_api.fold("MKTAYIAK", 30, service)
    with pytest.raises(utils.WorkflowFailure, match="another sequence"):
        esmfold_api.prediction("MKTAYIAR", text)


def test_an_unreachable_service_says_the_run_needs_network_access():
    with pytest.raises(utils.WorkflowFailure, match="needs network access"):
        esmfold_api.fold("MKTAYIAK", 5, "http://127.0.0.1:9/foldSequence/v1/pdb/")


def test_results_name_the_endpoint_without_its_credentials():
    assert esmfold_api.shown_url("https://user:key@fold.example:8443/v1/pdb/?key=abc#x") == \
        "https://fold.example:8443/v1/pdb/"
