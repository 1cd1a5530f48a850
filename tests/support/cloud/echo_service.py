"""A plain HTTPS service on the cloud stand-ins' base, for the tests and
benchmarks of the HTTPS client itself:

  GET /bytes/N         N bytes: byte i is i % 251
  GET /chunked/N       the same bytes in a chunked reply, in chunks of at
                       most 1000 bytes
  PUT|POST /sink...    the body is hashed, not kept; answers
                       {"size": N, "sha256": "..."}
  any other request    {"method": ..., "path": ...}
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402

# 251 * 4096 bytes, so that consecutive chunks continue the pattern.
PATTERN = bytes(i % 251 for i in range(251 * 4096))


class Discard:
    def update(self, chunk):
        pass


def pattern_chunks(length):
    left = length
    while left > 0:
        take = min(left, len(PATTERN))
        yield PATTERN[:take]
        left -= take


class Echo(https_base.Service):
    def body_sink(self, method, path, headers):
        return Discard() if path.startswith("/sink") else None

    def handle(self, method, path, headers, body, received):
        as_json = [("Content-Type", "application/json")]
        if path.startswith("/sink") and method in ("PUT", "POST"):
            return https_base.Reply(200, as_json, json.dumps(received, sort_keys=True).encode("utf-8"))
        if method in ("GET", "HEAD") and path.startswith("/bytes/"):
            length = int(path[len("/bytes/"):])
            return https_base.Reply(200, [("Content-Type", "application/octet-stream")],
                                    length=length, chunks=pattern_chunks(length))
        if method == "GET" and path.startswith("/chunked/"):
            length = int(path[len("/chunked/"):])
            body = b"".join(pattern_chunks(length))
            pieces = [body[i:i + 1000] for i in range(0, length, 1000)]
            return https_base.Reply(200, [("Content-Type", "application/octet-stream"),
                                          ("Transfer-Encoding", "chunked")], chunks=iter(pieces))
        return https_base.Reply(200, as_json, json.dumps({"method": method, "path": path}).encode("utf-8"))


if __name__ == "__main__":
    https_base.serve(Echo(), https_base.arguments(__doc__).parse_args())
