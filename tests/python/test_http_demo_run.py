"""A demo run over HTTP against the real control-plane program: created,
submitted, followed to succeeded, exported and its artifacts downloaded and
checked against their listed digests; and the README's curl session run as
the README writes it."""

import hashlib
import http.client
import json
import os
import re
import secrets
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = Path(
    os.environ.get("QUVELA_CONTROL_PLANE", ROOT / "build/test/control-plane/quvela-control-plane")
)
README = ROOT / "README.md"
sys.path.insert(0, str(ROOT / "tests" / "support"))
from eventually import eventually  # noqa: E402
from ports import free_server_port  # noqa: E402


class ControlPlane:
    def __init__(self, data_dir):
        self.port = free_server_port()
        self.token = secrets.token_hex(32)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUVELA_")}
        env.update(
            QUVELA_LAUNCH_TOKEN=self.token,
            QUVELA_DATA_DIR=str(data_dir),
            QUVELA_SCIENTIFIC_PYTHON="/usr/bin/python3",
            ASAN_OPTIONS="detect_leaks=0",
        )
        self.log = open(data_dir.parent / "control-plane.log", "wb")
        self.process = subprocess.Popen(
            [str(PROGRAM), "--host", "127.0.0.1", "--port", str(self.port)],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )

        def live():
            try:
                if self.request("GET", "/health/live")[0] == 200:
                    return True
            except OSError:
                pass
            assert self.process.poll() is None, "the control plane exited at start-up"
            return False

        eventually(live, 60, what="the control plane to answer")

    @property
    def api(self):
        return "http://127.0.0.1:%d/api/v1" % self.port

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None):
        conn = self.connection()
        headers = {"Authorization": "Bearer " + self.token}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        conn.request(method, "/api/v1" + path, body=data, headers=headers)
        response = conn.getresponse()
        payload = response.read()
        conn.close()
        return response.status, dict(response.getheaders()), payload

    def json(self, method, path, body=None, status=200):
        code, _, payload = self.request(method, path, body)
        assert code == status, payload
        return json.loads(payload)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def control_plane(tmp_path_factory):
    if "QUVELA_CONTROL_PLANE" not in os.environ and not PROGRAM.exists():
        pytest.skip("the control plane is not built")
    server = ControlPlane(tmp_path_factory.mktemp("control-plane") / "data")
    yield server
    server.stop()


def stream_messages(text):
    """The messages of an event stream: (id, event, data) in order, and the
    number of keep-alive comments."""
    messages, keepalives = [], 0
    for block in text.split("\n\n"):
        if not block:
            continue
        if block == ": keepalive":
            keepalives += 1
            continue
        lines = block.split("\n")
        assert [line.split(": ", 1)[0] for line in lines] == ["id", "event", "data"], block
        messages.append(
            (int(lines[0][4:]), lines[1][7:], json.loads(lines[2][6:]))
        )
    return messages, keepalives


def test_demo_run_from_create_to_verified_download(control_plane):
    cp = control_plane
    project = cp.json("POST", "/projects", {"name": "Lysozyme"}, status=201)
    profile = cp.json(
        "POST", "/compute-profiles", {"name": "This computer", "backend_type": "local"}, status=201
    )
    created = cp.json(
        "POST",
        "/jobs",
        {
            "project_id": project["id"],
            "workflow_id": "protein.basic_md",
            "mode": "demo",
            "inputs": [{"logical_name": "structure", "uri": "pdb:1AKI"}],
        },
        status=201,
    )
    job_id = created["job"]["id"]
    assert created["job"]["state"] == "draft"
    assert created["run_spec"]["inputs"][0]["uri"] == "pdb:1AKI"
    submitted = cp.json("POST", "/jobs/%s/submit" % job_id, {"profile_id": profile["id"]})
    assert submitted["target_profile_id"] == profile["id"]
    assert submitted["state"] != "draft"

    # Followed to its end: the stream closes after the terminal event.
    conn = cp.connection(timeout=300)
    conn.request("GET", "/api/v1/jobs/%s/events/stream" % job_id,
                 headers={"Authorization": "Bearer " + cp.token})
    response = conn.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/event-stream")
    text = response.read().decode("utf-8")
    conn.close()
    messages, _ = stream_messages(text)
    assert messages, text
    assert messages[-1][1] == "state" and messages[-1][2]["state"] == "succeeded", messages[-1]
    stored = cp.json("GET", "/jobs/%s/events" % job_id)
    assert [m[0] for m in messages] == [e["sequence"] for e in stored]
    assert [m[2] for m in messages] == stored

    job = cp.json("GET", "/jobs/" + job_id)
    assert job["state"] == "succeeded"
    assert (job["mode"], job["workflow_id"]) == ("demo", "protein.basic_md")

    artifacts = cp.json("GET", "/jobs/%s/artifacts" % job_id)
    assert artifacts, "a succeeded demo run lists its artifacts"
    assert [a["logical_name"] for a in artifacts] == sorted(a["logical_name"] for a in artifacts)
    for artifact in artifacts:
        assert artifact["sync_state"] == "verified"
        assert artifact["execution_mode"] == "demo" and artifact["scientific_evidence"] is False
        status, headers, payload = cp.request(
            "GET", "/jobs/%s/artifacts/%s/download" % (job_id, artifact["id"])
        )
        assert status == 200, payload
        assert hashlib.sha256(payload).hexdigest() == artifact["sha256"].lower()
        assert len(payload) == artifact["size_bytes"]
        name = artifact["logical_name"].rsplit("/", 1)[-1]
        assert headers["Content-Disposition"] == 'attachment; filename="%s"' % name
        assert headers["X-Content-Type-Options"] == "nosniff"
        assert headers["Cross-Origin-Resource-Policy"] == "same-origin"

    status, headers, payload = cp.request("GET", "/jobs/%s/export" % job_id)
    assert status == 200
    assert headers["Content-Disposition"] == 'attachment; filename="quvela-%s-demo.json"' % job_id
    exported = json.loads(payload)
    assert list(exported) == [
        "schema_version", "export_kind", "execution_mode", "scientific_evidence",
        "job", "run_spec", "attempts", "artifacts",
    ]
    assert exported["export_kind"] == "quvela_job_export"
    assert (exported["execution_mode"], exported["scientific_evidence"]) == ("demo", False)
    assert exported["job"] == job
    assert exported["run_spec"] == created["run_spec"]
    assert exported["artifacts"] == artifacts
    assert [a["attempt_number"] for a in exported["attempts"]] == [1]
    assert exported["attempts"] == cp.json("GET", "/jobs/%s/attempts" % job_id)


def readme_session():
    """The commands of the README's curl session, as the README writes them."""
    text = README.read_text(encoding="utf-8")
    section = text.split("### A demo run with curl", 1)[1].split("\n## ", 1)[0]
    lines, started = [], False
    for line in section.splitlines():
        if line.startswith("    "):
            started = True
            lines.append(line[4:])
        elif started and line.strip():
            break
        elif started:
            lines.append("")
    return "\n".join(lines).strip() + "\n"


def test_readme_curl_session(control_plane, tmp_path):
    cp = control_plane
    session = readme_session()
    for placeholder in ("http://127.0.0.1:8765/api/v1", "<printed token>", "<artifact id>"):
        assert placeholder in session, placeholder
    # The artifact id the reader copies from the listing just above.
    script = (
        session.replace("http://127.0.0.1:8765/api/v1", cp.api)
        .replace("<printed token>", cp.token)
        .replace("<artifact id>", "$(curl -s -H \"$H\" $API/jobs/$JOB/artifacts | jq -r '.[0].id')")
    )
    script = "set -euo pipefail\n" + script + 'echo "JOB=$JOB"\n'
    done = subprocess.run(
        ["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr + done.stdout
    out = done.stdout
    job_id = re.search(r"^JOB=(\S+)$", out, re.M).group(1)
    assert cp.json("GET", "/jobs/" + job_id)["state"] == "succeeded"
    assert re.search(r'^data: \{.*"state": "succeeded"', out, re.M), out

    listed = re.findall(r"^([0-9a-f-]{36}) ([0-9a-fA-F]{64}) (\S+)$", out, re.M)
    assert listed, out
    artifact_id, digest, logical_name = listed[0]
    saved = tmp_path / logical_name.rsplit("/", 1)[-1]
    assert hashlib.sha256(saved.read_bytes()).hexdigest() == digest.lower()

    exported = json.loads((tmp_path / ("quvela-%s-demo.json" % job_id)).read_text(encoding="utf-8"))
    assert exported["job"]["state"] == "succeeded"
    assert artifact_id in [a["id"] for a in exported["artifacts"]]
