"""An HTTP proxy that tunnels with CONNECT (RFC 9110, 9.3.6) and nothing
else, for the tests of clients that reach a server through one: it records
every tunnel it is asked for and opens them only to this machine.

  connect_proxy.py --dir DIR --port 0 [--route HOST:PORT=127.0.0.1:PORT ...]
                   [--credentials USER:PASSWORD]

Prints "port N" once it listens on 127.0.0.1. A CONNECT to a routed
authority goes to the route's address; one to 127.0.0.1 goes there as
asked; anything else is refused with 403 and never looked up. With
--credentials, a request without "Proxy-Authorization: Basic" of them is
answered 407 with "Proxy-Authenticate: Basic". A request other than CONNECT
is answered 405. After "HTTP/1.1 200 Connection established" the bytes are
copied both ways until either side closes.

Each request appends one JSON line to DIR/tunnels.jsonl when it is answered:
{"target", "status", "authorization" (the header's value or null),
"tls" (whether the first byte the client sent inside was a TLS handshake)};
the line is written before any tunnelled byte is copied, so a client that
got its answer finds the line there.
"""
import argparse
import base64
import json
import os
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--credentials")
    args = parser.parse_args()
    routes = {}
    for route in args.route:
        source, _, target = route.partition("=")
        host, _, port = target.rpartition(":")
        routes[source.lower()] = (host, int(port))
    expected = "Basic " + base64.b64encode(args.credentials.encode()).decode() if args.credentials else None
    log_path = os.path.join(args.dir, "tunnels.jsonl")
    log_lock = threading.Lock()

    def record(entry):
        with log_lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, sort_keys=True) + "\n")

    def copy(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for sock in (sink, source):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(client):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = client.recv(4096)
            if not data:
                client.close()
                return
            head += data
        text, _, rest = head.partition(b"\r\n\r\n")
        lines = text.decode("latin-1").split("\r\n")
        method, _, remainder = lines[0].partition(" ")
        target = remainder.partition(" ")[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        authorization = headers.get("proxy-authorization")
        entry = {"target": target, "authorization": authorization, "tls": None}

        def answer(status, reason, extra=""):
            entry["status"] = status
            record(entry)
            client.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (status, reason, extra)).encode())
            client.close()

        if method != "CONNECT":
            return answer(405, "Method Not Allowed")
        if expected and authorization != expected:
            return answer(407, "Proxy Authentication Required", 'Proxy-Authenticate: Basic realm="stand-in"\r\n')
        host, _, port = target.rpartition(":")
        if target.lower() in routes:
            address = routes[target.lower()]
        elif host == "127.0.0.1" and port.isdigit():
            address = (host, int(port))
        else:
            return answer(403, "Forbidden")
        try:
            upstream = socket.create_connection(address, timeout=10)
            upstream.settimeout(None)
        except OSError:
            return answer(502, "Bad Gateway")
        entry["status"] = 200
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        first = rest or client.recv(65536)
        entry["tls"] = bool(first) and first[0] == 0x16
        record(entry)
        if first:
            upstream.sendall(first)
        threading.Thread(target=copy, args=(upstream, client), daemon=True).start()
        copy(client, upstream)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
