"""The Debian package made from this build tree: its fields and files as
dpkg-deb reads them, lintian's verdict, and the installed program, unpacked
under a throw-away root and started under an Xvfb of its own: it finds its
control plane in ../lib/quvela-desktop, its page connects to it, and its
window carries the icon made from icons/32x32.png."""

import os
import re
import signal
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from eventually import eventually  # noqa: E402
from xvfb import private_display  # noqa: E402

BUILD = Path(os.environ["QUVELA_BINARY_DIR"])
SOURCE = Path(os.environ["QUVELA_SOURCE_DIR"])
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
DESCRIPTION = "Native desktop shell for the Quvela molecular simulation platform"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    run = subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake")],
                         cwd=BUILD, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    made = out / ("quvela-desktop_0.1.0_%s.deb" % ARCH)
    assert made.is_file(), sorted(p.name for p in out.iterdir())
    return made


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


def test_package_fields_name_the_program_and_its_dependencies(package):
    assert field(package, "Package") == "quvela-desktop"
    assert field(package, "Version") == "0.1.0"
    assert field(package, "Architecture") == ARCH
    assert field(package, "Description").splitlines()[0] == DESCRIPTION
    depends = {re.split(r"[ (]", d.strip())[0] for d in field(package, "Depends").split(",")}
    # Computed from the binaries by dpkg-shlibdeps, and the interpreter the
    # workflows run under.
    for needed in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libssl3", "python3"):
        assert needed in depends, depends
    recommends = {r.strip() for r in field(package, "Recommends").split(",")}
    for engine in ("gromacs", "python3-simtk", "python3-mdanalysis", "xtb", "autodock-vina", "openbabel"):
        assert engine in recommends, recommends


def test_package_lays_out_the_shell_its_control_plane_resources_and_job_image_programs(package):
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, *_, path = line.split(None, 5)
        entries[path.split(" -> ")[0]] = mode
    for path in ("./usr/bin/quvela-desktop", "./usr/lib/quvela-desktop/quvela-control-plane",
                 "./usr/lib/quvela-desktop/job-image/quvela-cloud-entrypoint",
                 "./usr/lib/quvela-desktop/job-image/quvela-pvc-transfer",
                 "./usr/lib/quvela-desktop/resources/ssh/remote_supervisor.py",
                 "./usr/lib/quvela-desktop/resources/quvela/workflows/provenance.py",
                 "./usr/lib/quvela-desktop/resources/scripts/workflows/basic_md.py",
                 "./usr/share/applications/quvela-desktop.desktop",
                 "./usr/share/icons/hicolor/32x32/apps/quvela-desktop.png",
                 "./usr/share/icons/hicolor/128x128/apps/quvela-desktop.png",
                 "./usr/share/icons/hicolor/256x256/apps/quvela-desktop.png",
                 "./usr/share/doc/quvela-desktop/copyright"):
        assert path in entries, path
    for program in ("./usr/bin/quvela-desktop", "./usr/lib/quvela-desktop/quvela-control-plane"):
        assert entries[program] == "-rwxr-xr-x", (program, entries[program])
    # Every resource the catalogue's bundles copy is carried.
    resources = {p[len("./usr/lib/quvela-desktop/resources/"):] for p in entries
                 if p.startswith("./usr/lib/quvela-desktop/resources/") and not p.endswith("/")}
    built = {str(p.relative_to(BUILD / "resources")) for p in (BUILD / "resources").rglob("*")
             if p.is_file() and "__pycache__" not in p.parts}
    assert built <= resources, sorted(built - resources)[:10]


def test_lintian_finds_no_error_in_the_package(package):
    run = subprocess.run(["lintian", "--no-tag-display-limit", str(package)], capture_output=True, text=True)
    errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], run.stdout
    assert run.returncode == 0, run.stdout + run.stderr


def window_icon_argb(display, window_id):
    from Xlib import display as xdisplay

    connection = xdisplay.Display(display["DISPLAY"])
    try:
        window = connection.create_resource_object("window", int(window_id, 16))
        prop = window.get_full_property(connection.intern_atom("_NET_WM_ICON"), 0)
        return list(prop.value) if prop else []
    finally:
        connection.close()


def png_rgba(path):
    return subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout


def quvela_window(display):
    run = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, **display}, capture_output=True,
                         text=True)
    for line in run.stdout.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("0x") and '"Quvela"' in line:
            size = next((p for p in parts if re.match(r"^\d+x\d+\+", p)), "")
            if size.startswith("1280x820"):
                return parts[0]
    return None


def established_to(port):
    """The names of the processes holding an established TCP connection to
    127.0.0.1:port."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return set(re.findall(r'"([^"]+)"', out))


def test_installed_program_finds_its_control_plane_connects_its_page_and_shows_its_icon(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    program = root / "usr" / "bin" / "quvela-desktop"
    packaged = root / "usr" / "lib" / "quvela-desktop" / "quvela-control-plane"
    home = tmp_path / "home"
    home.mkdir()
    with private_display(tmp_path) as display:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUVELA_")}
        env.update(display, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                   QUVELA_SCIENTIFIC_PYTHON="/usr/bin/python3", ASAN_OPTIONS="detect_leaks=0",
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        shell = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            window = eventually(lambda: quvela_window(display), 120, pause=0.2, what="the Quvela window")

            def control_plane():
                for child in Path("/proc/%d/task/%d/children" % (shell.pid, shell.pid)).read_text().split():
                    try:
                        if Path("/proc/%s/exe" % child).resolve() == packaged.resolve():
                            return int(child)
                    except OSError:
                        continue
                return None

            child = eventually(control_plane, 60, pause=0.2, what="the packaged control plane to start")
            argv = Path("/proc/%d/cmdline" % child).read_bytes().split(b"\0")
            port = int(argv[argv.index(b"--port") + 1])
            # The page's own requests: WebKit's network process holds the
            # connection.
            eventually(lambda: any(name.startswith("WebKit") for name in established_to(port)) or None, 120,
                       pause=0.2, what="the page to connect to the control plane on port %d" % port)
            argb = eventually(lambda: window_icon_argb(display, window) or None, 30, pause=0.2,
                              what="the window's icon")
            assert argb[:2] == [32, 32], argb[:2]
            pixels = b"".join(struct.pack("BBBB", (v >> 16) & 255, (v >> 8) & 255, v & 255, (v >> 24) & 255)
                              for v in argb[2:2 + 32 * 32])
            assert pixels == png_rgba(SOURCE / "icons" / "32x32.png")
            # The page has painted its views: the window is no longer one
            # colour. The screenshot stays in the build tree.
            screenshots = BUILD / "desktop-shell" / "screenshots"
            screenshots.mkdir(parents=True, exist_ok=True)
            shot = screenshots / "installed-package.png"

            def painted():
                subprocess.run(["import", "-window", window, str(shot)], env={**os.environ, **display}, check=True)
                colours = subprocess.run(["identify", "-format", "%k", str(shot)], capture_output=True, text=True,
                                         check=True).stdout
                return int(colours) > 16 or None

            eventually(painted, 120, pause=1, what="the page to paint its views")
        finally:
            if shell.poll() is None:
                shell.send_signal(signal.SIGTERM)
            out, err = shell.communicate(timeout=120)
        assert shell.returncode == 0, err.decode(errors="replace")[-2000:]
