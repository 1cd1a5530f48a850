"""The real quvela-desktop (its test build, whose page reports through a
bridge command) with the real control plane, under an Xvfb of its own: the
page from the app scheme, the bridge and its refusals, the control plane's
liveness and version, the content security policy, the window, the stop on
SIGTERM and on closing the window, and a failed launch."""

import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from eventually import Deadline, eventually  # noqa: E402
from ports import free_server_port  # noqa: E402
from xvfb import private_display  # noqa: E402

DESKTOP = Path(os.environ["QUVELA_DESKTOP_TESTING"])
PRODUCT = Path(os.environ["QUVELA_DESKTOP"])
CONTROL_PLANE = Path(os.environ["QUVELA_CONTROL_PLANE"])
SCREENSHOTS = Path(os.environ["QUVELA_SCREENSHOT_DIR"])
MISSING_TEXT = (
    "Failed to setup app: error encountered during setup hook: "
    "the packaged Quvela control-plane executable is missing"
)


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    """An Xvfb of this module's own."""
    with private_display(tmp_path_factory.mktemp("x")) as names:
        yield names


def x_env(display):
    env = dict(os.environ)
    env.update(display)
    return env


def windows(display):
    """(id, title, width, height, x, y) of every named top-level window."""
    # xwininfo walks the tree window by window: a window destroyed during the
    # walk ends it with an X error (xcb's wording: "Bad Window: 0x…", then
    # "Can't query window tree."), and a loaded server can refuse a connection
    # for a moment ("unable to open display"). Any failure of the walk is
    # tried again for a while; only one that lasts is the test's failure.
    deadline = Deadline(20)
    while True:
        run = subprocess.run(["xwininfo", "-root", "-tree"], env=x_env(display), capture_output=True, text=True)
        if run.returncode == 0 or deadline.passed():
            break
        time.sleep(0.1)
    if run.returncode != 0:
        raise AssertionError("xwininfo -root -tree kept failing: " + run.stderr.strip())
    out = run.stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 4 or not parts[0].startswith("0x") or '"' not in line:
            continue
        title = line.split('"')[1]
        geometry = [p for p in parts if "x" in p and "+" in p and p[0].isdigit()]
        if not geometry:
            continue
        size, x, y = geometry[0].split("+")[0], *geometry[0].split("+")[1:3]
        width, height = (int(v) for v in size.split("x"))
        found.append((parts[0], title, width, height, int(x), int(y)))
    return found


def viewable(display, wid):
    out = subprocess.run(["xwininfo", "-id", wid], env=x_env(display), capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def shown_quvela_windows(display):
    return [w for w in windows(display) if w[1] == "Quvela" and w[2] > 100 and viewable(display, w[0])]


def process_alive(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def group_members(pgid):
    """Live (not zombie) processes of a process group."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry.name))
    return members


class Desktop:
    """One run of the desktop's test build with a private home."""

    def __init__(self, display, tmp_path, program=DESKTOP, control_plane=CONTROL_PLANE):
        self.display = display
        self.home = tmp_path / "home"
        self.config_home = tmp_path / "config"
        self.report = tmp_path / "report.txt"
        self.home.mkdir(exist_ok=True)
        if self.report.exists():
            self.report.unlink()
        env = x_env(display)
        for key in list(env):
            if key.startswith("QUVELA_"):
                del env[key]
        env.update(
            HOME=str(self.home),
            XDG_CONFIG_HOME=str(self.config_home),
            QUVELA_DESKTOP_TEST_REPORT=str(self.report),
            QUVELA_SCIENTIFIC_PYTHON="/usr/bin/python3",
            ASAN_OPTIONS="detect_leaks=0",
            GSETTINGS_BACKEND="memory",
            NO_AT_BRIDGE="1",
        )
        if control_plane is not None:
            env["QUVELA_CONTROL_PLANE_BIN"] = str(control_plane)
        self.started = time.monotonic()
        self.process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def lines(self):
        if not self.report.exists():
            return {}
        found = {}
        for line in self.report.read_text().splitlines():
            key, _, value = line.partition(" ")
            found[key] = value
        return found

    def wait_for(self, key, timeout=240):
        def reported():
            lines = self.lines()
            if key in lines:
                return lines[key]
            assert "error" not in lines, lines["error"]
            assert self.process.poll() is None, self.process.communicate()
            return None

        return json.loads(eventually(reported, timeout, what="the page to report %r" % key))

    def window(self):
        return eventually(lambda: next(iter(shown_quvela_windows(self.display)), None), 60, pause=0.1,
                          what="a Quvela window")

    def control_plane_pid(self):
        """The one child that runs the control plane (WebKit's helpers are
        the shell's children too)."""
        found = []
        for task in Path("/proc/%d/task" % self.process.pid).iterdir():
            try:
                children = (task / "children").read_text().split()
            except OSError:
                continue  # the thread ended since the listing
            for child in children:
                try:
                    exe = Path("/proc/%s/exe" % child).resolve()
                except OSError:
                    continue
                if exe == CONTROL_PLANE.resolve():
                    found.append(int(child))
        assert len(found) == 1, found
        return found[0]

    def finish(self, timeout=120):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def desktop(display, tmp_path):
    runs = []

    def start(**kwargs):
        run = Desktop(display, tmp_path, **kwargs)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.kill()


def api(config, method, path, body=None, token=None):
    root = config["apiRoot"]
    host, port = root.split("//")[1].split("/")[0].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    headers = {"Authorization": "Bearer " + (token or config["launchToken"])}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn.request(method, "/api/v1" + path, body=data, headers=headers)
    response = conn.getresponse()
    payload = response.read()
    conn.close()
    return response.status, json.loads(payload) if payload else None


def job_in(config, job_id, states):
    """The job when it is in one of `states`, else None."""
    job = api(config, "GET", "/jobs/" + job_id)[1]
    return job if job["state"] in states else None


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_page_bridge_control_plane_window_and_sigterm(desktop, display):
    run = desktop()
    results = run.wait_for("done")
    config = json.loads(results["config"]["value"])

    # The reply is exactly the compact two-key object; a second call and
    # one with arguments get the same.
    port = config["apiRoot"].split(":")[2].split("/")[0]
    assert results["config"] == {"ok": True, "value": '{"apiRoot":"http://127.0.0.1:%s/api/v1","launchToken":"%s"}'
                                 % (port, config["launchToken"])}
    assert len(config["launchToken"]) == 64 and config["launchToken"].isalnum()
    assert results["configAgain"] == results["config"]

    # The control plane answered the page's origin with the launch token; a
    # wrong token is refused there.
    assert results["live"]["status"] == 200
    assert results["version"] == {"status": 200, "body": '{"api":"v1","application":"0.1.0"}'}
    assert results["wrongToken"] == 401

    # Every other command name is refused, the dialog's other commands too.
    for name, reply in results["refused"].items():
        assert reply == {"ok": False, "error": "command %s not found" % name}, name
    # The handler is not in the page's world, and a cross-origin frame that
    # goes through the relay is refused.
    assert results["mainWorldHandler"] == "undefined"
    assert results["frame"] == {"origin": "null", "handler": "undefined",
                                "reply": {"ok": False,
                                          "error": "the bridge answers the application's own page only"}}

    # Another host is blocked by the policy before any request leaves.
    assert results["otherHost"] == "failed"
    assert {"blocked": "http://localhost:%s/api/v1/health/live" % port, "directive": "connect-src"} \
        in results["violations"]
    assert results["confirm"] is False

    # The page's download lands in the download folder under its last name
    # component, and nowhere else.
    downloads = run.home / "Downloads"
    deadline = Deadline(30)
    while not list(downloads.glob("*escape.json")) and not deadline.passed():
        time.sleep(0.05)
    saved = list(downloads.glob("*escape.json"))
    assert len(saved) == 1, list(downloads.iterdir()) if downloads.exists() else "no download folder"
    assert saved[0].read_text() == '{"saved":true}'
    assert not [p for p in run.home.parent.rglob("escape.json") if p.parent != downloads]

    wid, title, width, height, x, y = run.window()
    assert (title, width, height) == ("Quvela", 1280, 820)
    assert (x, y) == ((1920 - 1280) // 2, (1080 - 820) // 2)
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS", "_NET_WM_NAME", "WM_CLASS"],
                           env=x_env(display), capture_output=True, text=True, check=True).stdout
    assert "program specified minimum size: 960 by 640" in hints
    assert "maximum size" not in hints
    assert '_NET_WM_NAME(UTF8_STRING) = "Quvela"' in hints

    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    shot = SCREENSHOTS / "desktop-shell-test-page.png"
    time.sleep(1)  # the results' repaint
    subprocess.run(["import", "-window", wid, str(shot)], env=x_env(display), check=True)
    assert shot.exists()

    # The control plane leads its own group; SIGTERM ends the shell with 0
    # and leaves nothing of that group.
    child = run.control_plane_pid()
    assert os.getpgid(child) == child
    run.process.send_signal(signal.SIGTERM)
    code, _, err = run.finish()
    assert code == 0, err
    assert group_members(child) == []
    assert not shown_quvela_windows(display)


def close_window(display, wid):
    """What a window manager does when the user closes a window."""
    from Xlib import X, display as xdisplay, protocol

    connection = xdisplay.Display(display["DISPLAY"])
    window = connection.create_resource_object("window", int(wid, 16))
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    connection.flush()
    connection.close()


def test_file_dialog_opens_and_a_closed_one_answers_null(desktop, display):
    run = desktop()
    run.wait_for("done")
    dialog = eventually(lambda: [w for w in windows(display) if w[1] == "Pick a structure"], 60, pause=0.1,
                        what=lambda: "the file dialog among %r" % (windows(display),))
    deadline = Deadline(120)
    while "dialog" not in run.lines() and not deadline.passed():
        if [w for w in windows(display) if w[0] == dialog[0][0]]:
            close_window(display, dialog[0][0])
        for _ in range(50):
            if "dialog" in run.lines():
                break
            time.sleep(0.1)
    assert run.wait_for("dialog") == {"ok": True, "value": "null"}
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0


def test_file_dialog_answers_the_path_chosen_in_it(desktop, display, tmp_path):
    """As a user would: the location typed into the GTK dialog and Enter."""
    chosen = tmp_path / "picked structures" / "lysozyme a.pdb"
    chosen.parent.mkdir()
    chosen.write_text("HEADER    LYSOZYME\nEND\n")
    run = desktop()
    run.wait_for("done")
    env = x_env(display)
    deadline = Deadline(180)
    while "dialog" not in run.lines() and not deadline.passed():
        found = [w for w in windows(display) if w[1] == "Pick a structure" and viewable(display, w[0])]
        if not found:
            time.sleep(0.1)
            continue
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0][0]], env=env, capture_output=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+l"], env=env, check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "ctrl+a"], env=env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", str(chosen)], env=env, check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        for _ in range(50):
            if "dialog" in run.lines():
                break
            time.sleep(0.1)
    settle = Deadline(60)
    while "dialog" not in run.lines() and not settle.passed():
        time.sleep(0.1)
    if "dialog" not in run.lines():
        # Seen once on two loaded cores: what the screen showed then.
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        shot = SCREENSHOTS / "desktop-shell-file-dialog-unanswered.png"
        subprocess.run(["import", "-window", "root", str(shot)], env=env, capture_output=True)
        pytest.fail("the file dialog did not answer in 240 s; windows: %r; screen in %s" % (windows(display), shot))
    assert run.wait_for("dialog") == {"ok": True, "value": json.dumps([str(chosen)])}
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0


def test_closing_the_window_stops_the_control_plane(desktop, display):
    run = desktop()
    run.wait_for("live")
    wid, *_ = run.window()
    child = run.control_plane_pid()
    # As a user would, close again while it has not gone (a loaded machine
    # can be slow to take the first one).
    deadline = Deadline(120)
    while run.process.poll() is None and not deadline.passed():
        close_window(display, wid)
        for _ in range(100):
            if run.process.poll() is not None:
                break
            time.sleep(0.1)
    code, _, err = run.finish()
    assert code == 0, err
    assert group_members(child) == []


def test_missing_control_plane_ends_with_the_setup_message_and_no_window(desktop, display, tmp_path):
    # A copy with no control plane beside it or in its resource directory.
    lonely = tmp_path / "app" / "bin" / DESKTOP.name
    lonely.parent.mkdir(parents=True)
    shutil.copy2(DESKTOP, lonely)
    run = desktop(program=lonely, control_plane=None)
    seen = []
    while run.process.poll() is None:
        seen += shown_quvela_windows(display)
        time.sleep(0.05)
    code, _, err = run.finish()
    assert code != 0
    assert MISSING_TEXT in err.splitlines()
    assert seen == []
    assert not run.report.exists()


def test_packaged_control_plane_in_the_resource_directory(desktop, tmp_path):
    app = tmp_path / "app"
    program = app / "bin" / DESKTOP.name
    program.parent.mkdir(parents=True)
    shutil.copy2(DESKTOP, program)
    packaged = app / "lib" / "quvela-desktop"
    packaged.mkdir(parents=True)
    (packaged / "quvela-control-plane").symlink_to(CONTROL_PLANE)
    run = desktop(program=program, control_plane=None)
    assert run.wait_for("live")["status"] == 200
    child = run.control_plane_pid()
    assert Path("/proc/%d/exe" % child).resolve() == CONTROL_PLANE.resolve()
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0


def test_stop_with_a_running_job_is_quick_and_records_no_failure(desktop, tmp_path):
    run = desktop()
    live = run.wait_for("live")
    assert live["status"] == 200
    done = eventually(lambda: run.lines().get("done"), 60, what="the page to report 'done'")
    config = json.loads(json.loads(done)["config"]["value"])

    status, project = api(config, "POST", "/projects", {"name": "Stop test"})
    assert status == 201, project
    status, profile = api(config, "POST", "/compute-profiles", {"name": "This computer", "backend_type": "local"})
    assert status == 201, profile
    # A demo job is short: submit again until one is caught running.
    for attempt in range(10):
        status, created = api(config, "POST", "/jobs", {
            "project_id": project["id"], "workflow_id": "protein.basic_md", "mode": "demo",
            "inputs": [{"logical_name": "structure", "uri": "pdb:1AKI"}]})
        assert status == 201, created
        job_id = created["job"]["id"]
        status, submitted = api(config, "POST", "/jobs/%s/submit" % job_id, {"profile_id": profile["id"]})
        assert status == 200, submitted
        job = eventually(lambda: job_in(config, job_id, ("running", "succeeded", "failed", "canceled")), 120,
                         pause=0.005, what=lambda: "job %s to start; it is %r" % (job_id, api(config, "GET", "/jobs/" + job_id)[1]))
        assert job["state"] != "failed", job
        if job["state"] == "running":
            break
    assert job["state"] == "running", "no demo job was caught running"
    child = run.control_plane_pid()
    began = time.monotonic()
    run.process.send_signal(signal.SIGTERM)
    # When the control plane itself ended (gone or a zombie the shell has
    # not reaped yet), apart from the window's own teardown after it.
    ended = None
    while ended is None and run.process.poll() is None:
        if not process_alive(child):
            ended = time.monotonic() - began
        time.sleep(0.01)
    code, _, err = run.finish()
    took = time.monotonic() - began
    if ended is None:
        ended = took
    assert code == 0, err
    assert group_members(child) == []
    print("stop with a running job took %.2f s (the control plane %.2f s)" % (took, ended))
    # Inside the shell's 5 s grace period: the control plane ended by itself,
    # unkilled.
    assert ended < 5.0

    database = run.config_home / "com.quvela.desktop" / "quvela.db"
    with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
        state = db.execute("SELECT state FROM jobs WHERE id = ?", (job_id,)).fetchone()[0]
        events = [row[0] for row in db.execute(
            "SELECT payload_json FROM job_events WHERE job_id = ? ORDER BY sequence", (job_id,))]
    assert state != "failed", events
    assert not [e for e in events if "failed" in e], events

    # The next start picks the job up and finishes it.
    again = desktop()
    again_config = json.loads(again.wait_for("done")["config"]["value"])
    job = eventually(lambda: job_in(again_config, job_id, ("succeeded", "failed", "canceled")), 240, pause=0.2,
                     what=lambda: "job %s to end; it is %r" % (job_id, api(again_config, "GET", "/jobs/" + job_id)[1]))
    assert job["state"] == "succeeded", job
    again.process.send_signal(signal.SIGTERM)
    assert again.finish()[0] == 0


def test_product_window_with_its_page(desktop, display):
    """The program as shipped, with the page it embeds; its screenshot is kept."""
    run = desktop(program=PRODUCT)
    wid, title, width, height, *_ = run.window()
    assert (title, width, height) == ("Quvela", 1280, 820)
    child = run.control_plane_pid()
    argv = Path("/proc/%d/cmdline" % child).read_bytes().split(b"\0")
    port = int(argv[argv.index(b"--port") + 1])
    eventually(lambda: accepting(port), 120, pause=0.1, what="the control plane to accept on port %d" % port)
    time.sleep(3)  # the page's own liveness poll and repaint
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    shot = SCREENSHOTS / "desktop-shell-product.png"
    subprocess.run(["import", "-window", wid, str(shot)], env=x_env(display), check=True)
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0
    assert group_members(child) == []


def saved_aspirin(data_dir):
    """An aspirin revision with its conformer in the data directory the
    shell will use, made through the control plane's own routes."""
    import secrets
    import urllib.request

    port = free_server_port()
    token = secrets.token_hex(32)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUVELA_")}
    env.update(QUVELA_LAUNCH_TOKEN=token, QUVELA_DATA_DIR=str(data_dir),
               QUVELA_SCIENTIFIC_PYTHON="/usr/bin/python3", ASAN_OPTIONS="detect_leaks=0")
    plane = subprocess.Popen([str(CONTROL_PLANE), "--host", "127.0.0.1", "--port", str(port)], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(method, route, body=None):
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/v1%s" % (port, route), method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return json.loads(answer.read() or b"null")

    try:
        def live():
            try:
                call("GET", "/health/live")
                return True
            except OSError:
                return False

        eventually(live, 120, pause=0.1, what="the control plane's liveness route")
        project = call("POST", "/projects", {"name": "Molecule Studio"})
        call("POST", "/molecules", {"project_id": project["id"], "name": "Aspirin", "source_kind": "smiles",
                                    "input_format": "smiles", "structure": "CC(=O)Oc1ccccc1C(=O)O",
                                    "generate_conformer": True, "random_seed": 61453})
    finally:
        plane.send_signal(signal.SIGTERM)
        plane.wait(timeout=60)


def test_product_molecule_studio(desktop, display, tmp_path):
    """The Molecule Studio in the shipped program: the structure editor from
    the embedded build starts in the webview under the shell's CSP, and a
    saved revision shows its 3-D conformer; the screenshot is kept. The page
    is driven by the pointer at the places its layout gives the navigation
    and the library's first entry in the 1280 x 820 window."""
    saved_aspirin(tmp_path / "config" / "com.quvela.desktop")
    run = desktop(program=PRODUCT)
    wid, title, width, height, *_ = run.window()
    assert (width, height) == (1280, 820)
    child = run.control_plane_pid()
    argv = Path("/proc/%d/cmdline" % child).read_bytes().split(b"\0")
    port = int(argv[argv.index(b"--port") + 1])
    eventually(lambda: accepting(port), 120, pause=0.1, what="the control plane to accept on port %d" % port)
    time.sleep(3)
    env = x_env(display)

    def click(point):
        x, y = point
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"], env=env, check=True)

    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    click(STUDIO_POINTS["nav"])
    # The editor's chunk loads and starts in the sanitizer build.
    time.sleep(25)
    subprocess.run(["import", "-window", wid, str(SCREENSHOTS / "desktop-shell-studio-editor.png")], env=env, check=True)
    click(STUDIO_POINTS["first molecule"])
    time.sleep(20)
    subprocess.run(["import", "-window", wid, str(SCREENSHOTS / "desktop-shell-studio.png")], env=env, check=True)
    assert run.process.poll() is None
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0
    assert group_members(child) == []


# Where the Molecules entry of the navigation and the library's first
# molecule sit in the 1280 x 820 window.
STUDIO_POINTS = {"nav": (112, 153), "first molecule": (357, 394)}


def test_artifacts_stream_to_the_download_folder(desktop, tmp_path):
    """A succeeded demo job's artifacts through the shell's artifact.download:
    each file lands in the download folder whole and matching its listed
    digest, without passing through the page; a wrong digest keeps no file."""
    import hashlib

    run = desktop()
    config = json.loads(run.wait_for("done")["config"]["value"])
    status, project = api(config, "POST", "/projects", {"name": "Downloads"})
    assert status == 201, project
    status, profile = api(config, "POST", "/compute-profiles", {"name": "This computer", "backend_type": "local"})
    assert status == 201, profile
    status, created = api(config, "POST", "/jobs", {
        "project_id": project["id"], "workflow_id": "protein.basic_md", "mode": "demo",
        "inputs": [{"logical_name": "structure", "uri": "pdb:1AKI"}]})
    assert status == 201, created
    job_id = created["job"]["id"]
    status, _ = api(config, "POST", "/jobs/%s/submit" % job_id, {"profile_id": profile["id"]})
    assert status == 200
    eventually(lambda: api(config, "GET", "/jobs/" + job_id)[1]["state"] == "succeeded", 240, pause=0.5,
               what="job %s to succeed" % job_id)
    status, artifacts = api(config, "GET", "/jobs/%s/artifacts" % job_id)
    run.process.send_signal(signal.SIGTERM)
    assert run.finish()[0] == 0

    # The next start's page finds the succeeded job and streams its artifacts.
    again = desktop()
    report = again.wait_for("streamed")
    assert report["job"] == job_id
    downloads = again.home / "Downloads"
    assert len(report["streamed"]) == len(artifacts) > 0
    for item in report["streamed"]:
        assert item["reply"]["ok"], item
        value = json.loads(item["reply"]["value"])
        path = Path(value["path"])
        assert path.parent == downloads and path.name == item["fileName"], value
        data = path.read_bytes()
        assert hashlib.sha256(data).hexdigest() == item["sha256"] == value["sha256"]
        assert len(data) == item["size_bytes"] == value["size_bytes"]
    refused = report["refused"]
    assert refused["wrongDigest"] == {"ok": False, "error": "The downloaded artifact does not match its listed SHA-256 digest; it was not kept."}
    assert refused["unknown"] == {"ok": False, "error": "Artifact not found."}
    assert refused["badId"] == {"ok": False, "error": "artifact.download needs a job id and an artifact id"}
    # Nothing half-written or refused stays behind (the escape files are
    # the page's own blob downloads of both starts).
    names = sorted(p.name for p in downloads.iterdir() if not p.name.startswith("escape"))
    assert names == sorted(item["fileName"] for item in report["streamed"]), names
    again.process.send_signal(signal.SIGTERM)
    assert again.finish()[0] == 0
