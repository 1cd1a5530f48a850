"""A loopback stand-in for the ESMFold API's folding endpoint, for tests.

As the public service documents it: POST /foldSequence/v1/pdb/ with the
protein sequence as the body answers 200 with the predicted structure as
PDB text, each residue's pLDDT (as a fraction of 1) in the B-factor column
of its atoms. It refuses what the service refuses: another path (404),
another method (405), an empty body or one that is no sequence of the
twenty amino acids (400), and a sequence longer than the 400 residues the
public endpoint folds (413).

The structure is made up but fixed: a backbone on a helix whose confidence
is a function of each residue and its neighbours, so that one sequence always
gets the same bytes and a substitution changes the confidence around it.

  python3 esmfold_service.py --port-file FILE [--log FILE] [--lifetime S]

binds 127.0.0.1 on a port of the kernel's choice, writes it to the port
file, appends each folded sequence to the log, and stops by itself after
its lifetime (default 900 s) or once its parent process is gone.
"""

import argparse
import math
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATH = "/foldSequence/v1/pdb/"
AMINO_ACIDS = "ACDEFGHIKLMNPQRSTVWY"
MAX_RESIDUES = 400
ONE_TO_THREE = {
    "A": "ALA", "R": "ARG", "N": "ASN", "D": "ASP", "C": "CYS", "Q": "GLN", "E": "GLU", "G": "GLY",
    "H": "HIS", "I": "ILE", "L": "LEU", "K": "LYS", "M": "MET", "F": "PHE", "P": "PRO", "S": "SER",
    "T": "THR", "W": "TRP", "Y": "TYR", "V": "VAL",
}
# Offsets of the backbone atoms from their CA, in angstroms.
BACKBONE = (("N", (-0.53, 1.36, -0.4)), ("CA", (0.0, 0.0, 0.0)), ("C", (1.52, 0.0, 0.1)), ("O", (2.15, -1.05, 0.3)))


def confidence(sequence, i):
    before = sequence[i - 1] if i > 0 else "-"
    after = sequence[i + 1] if i + 1 < len(sequence) else "-"
    mix = (ord(before) * 7 + ord(sequence[i]) * 13 + ord(after) * 17 + i) % 97
    return round(0.30 + 0.65 * mix / 96.0, 2)


def pdb_of(sequence):
    lines = []
    serial = 1
    for i, letter in enumerate(sequence):
        angle = math.radians(100.0 * i)
        ca = (2.3 * math.cos(angle), 2.3 * math.sin(angle), 1.5 * i)
        b_factor = confidence(sequence, i)
        for name, offset in BACKBONE:
            x, y, z = (ca[k] + offset[k] for k in range(3))
            lines.append(
                "ATOM  %5d  %-3s %3s A%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s"
                % (serial, name, ONE_TO_THREE[letter], i + 1, x, y, z, 1.0, b_factor, name[0])
            )
            serial += 1
    lines.append("TER   %5d      %3s A%4d" % (serial, ONE_TO_THREE[sequence[-1]], len(sequence)))
    lines.append("END")
    return "\n".join(lines) + "\n"


class Handler(BaseHTTPRequestHandler):
    server_version = "esmfold-stand-in"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def _answer(self, status, text):
        body = text.encode("ascii")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer(404 if self.path != PATH else 405, "Not Found" if self.path != PATH else "Method Not Allowed")

    def do_PUT(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path != PATH:
            self._answer(404, "Not Found")
            return
        sequence = body.decode("ascii", "replace").strip()
        if not sequence or any(letter not in AMINO_ACIDS for letter in sequence):
            self._answer(400, "Invalid sequence")
            return
        if len(sequence) > MAX_RESIDUES:
            self._answer(413, "Sequence too long")
            return
        if self.server.log:
            with open(self.server.log, "a") as log:
                log.write(sequence + "\n")
        self._answer(200, pdb_of(sequence))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--lifetime", type=float, default=900.0)
    arguments = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log = arguments.log
    temporary = arguments.port_file + ".tmp"
    with open(temporary, "w") as handle:
        handle.write(str(server.server_address[1]))
    os.replace(temporary, arguments.port_file)
    parent = os.getppid()
    deadline = time.monotonic() + arguments.lifetime

    def watch():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
