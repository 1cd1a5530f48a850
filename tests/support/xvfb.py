"""A private Xvfb for the tests of the desktop program: a display number the
server picks itself, behind an X cookie of its own."""

import contextlib
import os
import subprocess


@contextlib.contextmanager
def private_display(folder):
    """Yields {"DISPLAY": ..., "XAUTHORITY": ...} for an Xvfb that runs
    until the block ends; `folder` holds its cookies."""
    cookie = os.urandom(16).hex()
    server_auth = folder / "server.auth"
    subprocess.run(["xauth", "-f", str(server_auth), "add", ":0", ".", cookie], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    read, write = os.pipe()
    # -noreset: without it the server resets whenever its last client leaves
    # (between two cases, between two xwininfo runs), and a program that
    # connects during the reset is refused ("cannot open the display").
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
         "-noreset", "-auth", str(server_auth)],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                assert chunk, "Xvfb did not start"
                number += chunk
        name = ":" + number.decode().strip()
        client_auth = folder / "client.auth"
        subprocess.run(["xauth", "-f", str(client_auth), "add", name, ".", cookie], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # python-xlib in this process reads the cookie from the environment.
        os.environ["XAUTHORITY"] = str(client_auth)
        yield {"DISPLAY": name, "XAUTHORITY": str(client_auth)}
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=30)
