"""The HTTPS base of the cloud stand-ins: a threaded HTTP/1.1 server with
keep-alive on a loopback address, TLS with the certificate the test made,
a request log, and scripted faults. A stand-in subclasses Service and
answers requests; the base applies the faults around its answers.

Every request is appended to DIR/requests.jsonl as one JSON object:
{"n", "connection", "method", "path", "headers": [[name, value], ...],
 "body_size", "body_sha256", "client_subject"}; the last is the common name of
the client certificate that the connection presented (with --client-ca,
which asks for one and checks it against that CA), else null.

Faults are read from DIR/faults.json (a list, or {"script": N, "faults":
list}; re-read at each request, and a changed file starts its counts
anew); the first one that matches a request and still has times left
applies:

  {"method": "GET", "path": "/prefix",     which requests (both optional)
   "after": 2,        let this many matching requests through first
   "times": 1,        how often it applies (-1: always; default 1)
   "status": 503, "body": "...", "headers": [["Retry-After", "0"]],
                      answer this instead of the service
   "delay": 1.5,      wait before answering
   "drop": "before_reply" | "mid_body",
                      close the connection instead of answering, or after
                      half of the answer's body
   "stall": 5,        after half of the body, wait this long
   "then_fail": true} let the service do the request, then close the
                      connection without its answer

Prints "port N" once it listens.
"""
import argparse
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

CHUNK = 1 << 20

# The request that the current thread serves: `client_subject`, for services
# that authenticate by client certificate.
REQUEST = threading.local()


class Faults:
    def __init__(self, directory):
        self.path = os.path.join(directory, "faults.json")
        self.lock = threading.Lock()
        self.seen = {}   # fault index -> matching requests seen
        self.used = {}   # fault index -> times applied
        self.loaded = None

    def take(self, method, path):
        with self.lock:
            try:
                with open(self.path, encoding="utf-8") as handle:
                    text = handle.read()
            except FileNotFoundError:
                return None
            if text != self.loaded:
                # A new script starts its counts afresh.
                self.loaded = text
                self.seen = {}
                self.used = {}
            faults = json.loads(text) if text.strip() else []
            if isinstance(faults, dict):
                faults = faults["faults"]
            for index, fault in enumerate(faults):
                if "method" in fault and fault["method"] != method:
                    continue
                if "path" in fault and not path.startswith(fault["path"]):
                    continue
                seen = self.seen.get(index, 0)
                self.seen[index] = seen + 1
                if seen < fault.get("after", 0):
                    continue
                times = fault.get("times", 1)
                used = self.used.get(index, 0)
                if times != -1 and used >= times:
                    continue
                self.used[index] = used + 1
                return fault
            return None


class Log:
    def __init__(self, directory):
        self.path = os.path.join(directory, "requests.jsonl")
        self.lock = threading.Lock()
        self.count = 0

    def record(self, entry):
        with self.lock:
            self.count += 1
            entry = dict(entry, n=self.count)
            with open(self.path, "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry, sort_keys=True) + "\n")


class Reply:
    """A service's answer: a status, headers and a body of bytes, or a
    generator of byte chunks with a known length. With a Transfer-Encoding
    header the chunks go out as the chunks of a chunked reply. With
    `upgrade`, a callable, nothing is sent: it takes the connection over
    (its socket, reader and writer) and the connection closes after it."""

    def __init__(self, status=200, headers=None, body=b"", length=None, chunks=None, upgrade=None):
        self.upgrade = upgrade
        self.status = status
        self.headers = list(headers or [])
        self.body = body
        self.length = len(body) if length is None else length
        self.chunks = chunks


def byte_range(wanted, size):
    """(first, last) of a "bytes=A-B" or "bytes=A-" header for an object of
    `size` bytes, the end cut to the object's; ValueError when unsatisfiable."""
    unit, _, span = wanted.partition("=")
    first, _, last = span.partition("-")
    first = int(first)
    last = min(int(last) if last else size - 1, size - 1)
    if unit != "bytes" or first > last:
        raise ValueError(wanted)
    return first, last


class Service:
    """What a stand-in answers; subclasses override handle."""

    def handle(self, method, path, headers, body, received):
        """`body` is the request body's bytes (None when body_sink took
        them); `received` is {"size": N, "sha256": hex} of what arrived."""
        return Reply(404, [("Content-Type", "application/json")], b'{"error":"not found"}')

    def body_sink(self, method, path, headers):
        """An object with update(bytes) that receives a request body in
        chunks instead of it being kept, or None to keep it."""
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as they are written: with Nagle's algorithm a
    # small body waits for the client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True
    server_version = "QuvelaStandIn/1"
    sys_version = ""

    def setup(self):
        super().setup()
        with self.server.connection_lock:
            self.server.connections += 1
            self.connection_number = self.server.connections

    def log_message(self, *args):
        pass

    def read_chunked(self):
        """A chunked request body, whole (Node's clients send bodies so)."""
        pieces = []
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(pieces)
            pieces.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def read_body(self, sink):
        digest = hashlib.sha256()
        kept = [] if sink is None else None
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = self.read_chunked()
            digest.update(data)
            if sink is not None:
                sink.update(data)
            return (data if sink is None else None), len(data), digest.hexdigest()
        length = int(self.headers.get("Content-Length") or 0)
        left = length
        while left > 0:
            chunk = self.rfile.read(min(CHUNK, left))
            if not chunk:
                break
            left -= len(chunk)
            digest.update(chunk)
            if sink is None:
                kept.append(chunk)
            else:
                sink.update(chunk)
        return (b"".join(kept) if kept is not None else None), length - left, digest.hexdigest()

    def handle_any(self):
        server = self.server
        method = self.command
        headers = [[name, value] for name, value in self.headers.items()]
        sink = server.service.body_sink(method, self.path, headers)
        body, size, sha = self.read_body(sink)
        server.log.record({"connection": self.connection_number, "method": method, "path": self.path,
                           "headers": headers, "body_size": size, "body_sha256": sha,
                           "client_subject": self.client_subject()})
        REQUEST.client_subject = self.client_subject()
        fault = server.faults.take(method, self.path)
        if fault and fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault and fault.get("drop") == "before_reply":
            self.close_now()
            return
        if fault and "status" in fault:
            reply = Reply(int(fault["status"]), fault.get("headers", []), fault.get("body", "").encode("utf-8"))
        else:
            reply = server.service.handle(method, self.path, headers, body, {"size": size, "sha256": sha})
            if fault and fault.get("then_fail"):
                self.close_now()
                return
        self.send(reply, fault, method)

    def client_subject(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        certificate = getpeercert() if getpeercert else None
        for entry in (certificate or {}).get("subject", ()):
            for name, value in entry:
                if name == "commonName":
                    return value
        return None

    def close_now(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def send(self, reply, fault, method):
        if reply.upgrade is not None:
            self.close_connection = True
            try:
                reply.upgrade(self.connection, self.rfile, self.wfile)
            finally:
                self.close_now()
            return
        self.send_response(reply.status)
        names = {name.lower() for name, _ in reply.headers}
        for name, value in reply.headers:
            self.send_header(name, value)
        chunked = "transfer-encoding" in names
        if "content-length" not in names and not chunked:
            self.send_header("Content-Length", str(reply.length))
        self.end_headers()
        if method == "HEAD":
            return
        if chunked:
            # Each piece of the reply is one chunk; faults do not apply.
            chunks = reply.chunks if reply.chunks is not None else iter([reply.body])
            for chunk in chunks:
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        half = reply.length // 2
        sent = 0
        chunks = reply.chunks if reply.chunks is not None else iter([reply.body])
        for chunk in chunks:
            if fault and (fault.get("drop") == "mid_body" or fault.get("stall")) and sent + len(chunk) > half:
                cut = half - sent
                self.wfile.write(chunk[:cut])
                self.wfile.flush()
                if fault.get("stall"):
                    time.sleep(float(fault["stall"]))
                self.close_now()
                return
            self.wfile.write(chunk)
            sent += len(chunk)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, service, directory, context):
        self.service = service
        self.log = Log(directory)
        self.faults = Faults(directory)
        self.context = context
        self.connection_lock = threading.Lock()
        self.connections = 0
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        except (ConnectionError, ssl.SSLError, OSError):
            pass


def wait_forwarding_lines(process, line):
    """Calls line(text) for each line of the process's standard output and
    error (piped), as they come, until it ends; its exit status as a
    container's, 128 + the signal when one killed it."""
    def forward(pipe):
        for raw in iter(pipe.readline, b""):
            line(raw.decode("utf-8", "replace").rstrip("\n"))
        pipe.close()

    readers = [threading.Thread(target=forward, args=(pipe,), daemon=True)
               for pipe in (process.stdout, process.stderr)]
    for reader in readers:
        reader.start()
    code = process.wait()
    for reader in readers:
        reader.join()
    return code if code >= 0 else 128 - code


def arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    return parser


def serve(service, args):
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_OPTIONAL
            context.load_verify_locations(args.client_ca)
    server = Server((args.host, args.port), service, args.dir, context)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)
