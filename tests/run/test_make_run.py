"""`make run` without a display, as the README has it: the script it ends in,
started from the checkout's root with the build tree named relative to it
(as make names it), serves the page and, through the page's own address, the
API for the printed launch token."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The build tree as make names it: relative to the checkout's root.
BUILD = os.environ.get("QUVELA_RUN_BUILD_DIR", "build/test")
README = ROOT / "README.md"
sys.path.insert(0, str(ROOT / "tests" / "support"))
from eventually import Deadline, eventually  # noqa: E402
from ports import free_server_port  # noqa: E402

PAGE_LINE = re.compile(r"Quvela page \(browser mode\): (http://127\.0\.0\.1:(\d+)/)\n")
TOKEN_LINE = re.compile(r"Paste this launch token into Connect: ([A-Za-z0-9]{32,})\n")


def readme_version_answer():
    """The answer the README shows for its curl of /api/v1/version."""
    text = README.read_text()
    match = re.search(r"curl [^\n]*/api/v1/version\n\s*(\{[^\n]*\})\n", text)
    assert match, "the README no longer shows the version request"
    return json.loads(match.group(1))


class Run:
    def __init__(self, data_dir, log_path):
        assert not Path(BUILD).is_absolute(), BUILD
        self.port = free_server_port()
        self.web_port = free_server_port()
        while self.web_port == self.port:
            self.web_port = free_server_port()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUVELA_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(
            QUVELA_PORT=str(self.port),
            QUVELA_WEB_PORT=str(self.web_port),
            QUVELA_DATA_DIR=str(data_dir),
            ASAN_OPTIONS="detect_leaks=0",
        )
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            ["tools/run-quvela", BUILD], cwd=ROOT, env=env,
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)

    def output(self):
        return self.log_path.read_text(errors="replace")

    def printed(self, pattern, limit=60):
        def look():
            match = pattern.search(self.output())
            if not match and self.process.poll() is not None:
                pytest.fail(f"run-quvela ended ({self.process.returncode}):\n{self.output()}")
            return match

        return eventually(look, limit, pause=0.1, what=lambda: f"{pattern.pattern!r} in:\n{self.output()}")

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


def get(port, path, headers=None, timeout=10):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    finally:
        connection.close()


def answering(run, port, path, limit=60):
    """The first answer of a server that is still starting."""
    deadline = Deadline(limit)
    while True:
        try:
            return get(port, path)
        except OSError:
            if run.process.poll() is not None:
                pytest.fail(f"run-quvela ended ({run.process.returncode}):\n{run.output()}")
            if deadline.passed():
                raise
            time.sleep(0.2)


@pytest.fixture
def run(tmp_path):
    started = Run(tmp_path / "data", tmp_path / "run.log")
    yield started
    started.stop()


def test_relative_build_without_display_serves_page_and_api(run):
    address, web_port = run.printed(PAGE_LINE).groups()
    token = run.printed(TOKEN_LINE).group(1)
    assert int(web_port) == run.web_port

    status, kind, body = answering(run, run.web_port, "/")
    assert status == 200, body
    assert kind.startswith("text/html")
    assert b"<title>Quvela</title>" in body
    # The built page, with its scripts, not the sources.
    script = re.search(rb'<script type="module"[^>]* src="(/assets/[^"]+\.js)"', body)
    assert script, body
    status, kind, _ = get(run.web_port, script.group(1).decode())
    assert status == 200
    assert "javascript" in kind

    # The API answers through the page's address, for the printed token only,
    # once the control plane listens (the page too polls its liveness first;
    # until then the page server answers 500 for what it cannot forward).
    answering(run, run.port, "/api/v1/version")
    status, _, body = get(run.web_port, "/api/v1/version")
    assert status == 401, body
    status, kind, body = get(run.web_port, "/api/v1/version", {"Authorization": f"Bearer {token}"})
    assert status == 200, body
    assert kind.startswith("application/json")
    assert json.loads(body) == readme_version_answer()

    # Both servers are still there: neither ended the other.
    time.sleep(1)
    assert run.process.poll() is None, run.output()
    status, _, _ = get(run.port, "/api/v1/version", {"Authorization": f"Bearer {token}"})
    assert status == 200

    # SIGTERM stops both, and the control plane's port is free again.
    run.stop()
    with pytest.raises(OSError):
        get(run.port, "/api/v1/version", timeout=2)
    with pytest.raises(OSError):
        get(run.web_port, "/", timeout=2)
