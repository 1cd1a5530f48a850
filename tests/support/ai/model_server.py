"""A stand-in for the language-model providers' HTTP APIs, for the tests of
the provider clients: it answers on a free 127.0.0.1 port (HTTPS with the
given certificate, or plain HTTP), records each request's exact bytes as
DIR/request-N.bin, and answers every request with the reply scripted in
DIR/reply.json at the time it arrives:

  {"status": 200, "headers": [["Name", "value"], ...],
   "body": "text" | "body_hex": "ff00..." | "size": N,   (a JSON object of N bytes)
   "delay": seconds,                                      (wait before answering)
   "trickle": seconds}                                    (then send the body one
                                                           byte at a time, this
                                                           long apart)

Prints "port N" once it listens.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 307: "Temporary Redirect",
           308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def body_of(script):
    if "size" in script:
        size = int(script["size"])
        return b'{"pad":"' + b"a" * (size - 10) + b'"}'
    if "body_hex" in script:
        return bytes.fromhex(script["body_hex"])
    return script.get("body", "").encode("utf-8")


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    def record(self, raw):
        with self.lock:
            self.count += 1
            path = os.path.join(self.directory, "request-%d.bin" % self.count)
        temp = path + ".tmp"
        with open(temp, "wb") as handle:
            handle.write(raw)
        os.rename(temp, path)


def serve(conn, context, directory, recorder):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        raw = read_request(conn)
        if not raw:
            return
        recorder.record(raw)
        with open(os.path.join(directory, "reply.json"), encoding="utf-8") as handle:
            script = json.load(handle)
        time.sleep(float(script.get("delay", 0)))
        status = int(script.get("status", 200))
        body = body_of(script)
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        for name, value in script.get("headers", [["Content-Type", "application/json"]]):
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        trickle = float(script.get("trickle", 0))
        if trickle <= 0:
            conn.sendall(head.encode("latin-1") + body)
            return
        conn.sendall(head.encode("latin-1"))
        for byte in body:
            time.sleep(trickle)
            conn.sendall(bytes([byte]))
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("port %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    recorder = Recorder(args.dir)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, args.dir, recorder), daemon=True).start()


if __name__ == "__main__":
    main()
