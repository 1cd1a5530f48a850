"""Google Cloud Storage's JSON API as documented, for the tests of the
Cloud Storage clients, workspace and worker store. The token stand-in
(gcp_token_service.py) hands it the requests for storage.googleapis.com
once their bearer token checked out.

Any bucket exists but those the settings list as absent, whose every request
answers 404 notFound as the service answers for a bucket that does not
exist. Every write makes a new generation (a counter shared by
all objects); preconditions ifGenerationMatch (0: no live object) and
ifMetagenerationMatch are checked on every call that names an object.
Supported:
  POST /upload/storage/v1/b/B/o?uploadType=multipart  resource JSON and
        media (md5Hash and crc32c checked when sent; name from the resource
        or the query); uploadType=media with ?name=
  GET  /storage/v1/b/B/o/NAME           the resource; with alt=media the
        bytes, one "Range: bytes=A-B" (206), ?generation= selects one
  GET  /storage/v1/b/B/o?prefix=&pageToken=&maxResults=  paged listing
  POST /storage/v1/b/B/o/NAME/compose   at most 32 sourceObjects, each with
        an optional generation and objectPreconditions.ifGenerationMatch
  DELETE /storage/v1/b/B/o/NAME         (ifGenerationMatch)
Errors are {"error": {"code": N, "message": ..., "errors": [{"reason"}]}}.
Resources carry size and generation as decimal text, md5Hash, and crc32c
for objects of at most 1 MiB (computed in Python).

DIR/gcs-settings.json (re-read at every request, all optional):
  {"max_results": 1000,
   "absent_buckets": ["B", ...]
   "overwrite_on_upload": "/path"   each upload first changes the first byte
                                    of that local file (a source that
                                    changes while it is sent)
   "replace_before_range": "NAME"   the first ranged read of NAME finds it
                                    replaced by other bytes (a new generation)
   "replace_before_delete": "NAME"  likewise for the first deletion of NAME
  }
Each upload and compose is appended to DIR/gcs.jsonl: {"op": "insert" |
"compose", "bucket", "name", "query", "metadata", "md5Hash", "crc32c",
"sources": [{"name", "generation", "ifGenerationMatch"}], "status"}.
GET /_gcs/objects (no token) lists the live objects.
"""
import base64
import hashlib
import json
import os
import threading
import urllib.parse

import https_base

AS_JSON = [("Content-Type", "application/json; charset=UTF-8")]
MOST_COMPOSE_SOURCES = 32
CRC_LIMIT = 1 << 20


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return base64.b64encode((crc ^ 0xFFFFFFFF).to_bytes(4, "big")).decode("ascii")


def reply(status, value):
    return https_base.Reply(status, AS_JSON, json.dumps(value).encode("utf-8"))


def error(status, reason, message):
    return reply(status, {"error": {"code": status, "message": message,
                                    "errors": [{"reason": reason, "message": message}]}})


class Refused(Exception):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer


class Storage:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.objects = {}   # (bucket, name) -> {"data", "generation", "metageneration", "metadata", "contentType"}
        self.generation = 1700000000000000
        self.replaced = set()

    def settings(self):
        try:
            with open(os.path.join(self.directory, "gcs-settings.json"), encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        with open(os.path.join(self.directory, "gcs.jsonl"), "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry, sort_keys=True) + "\n")

    @staticmethod
    def hashes(entry):
        """The object's MD5 and CRC32C, worked out once."""
        if "md5" not in entry:
            data = entry["data"]
            entry["md5"] = base64.b64encode(hashlib.md5(data).digest()).decode("ascii")
            entry["crc"] = crc32c(data) if len(data) <= CRC_LIMIT else None
        return entry["md5"], entry["crc"]

    def resource(self, bucket, name, entry):
        data = entry["data"]
        self.hashes(entry)
        out = {"kind": "storage#object", "bucket": bucket, "name": name, "id": "%s/%s/%d" % (bucket, name, entry["generation"]),
               "size": str(len(data)), "generation": str(entry["generation"]),
               "metageneration": str(entry["metageneration"]),
               "contentType": entry.get("contentType") or "application/octet-stream",
               "md5Hash": entry["md5"]}
        if entry["crc"] is not None:
            out["crc32c"] = entry["crc"]
        if entry["metadata"]:
            out["metadata"] = dict(entry["metadata"])
        return out

    def store(self, bucket, name, data, metadata, content_type):
        self.generation += 1
        entry = {"data": data, "generation": self.generation, "metageneration": 1,
                 "metadata": metadata, "contentType": content_type}
        self.objects[(bucket, name)] = entry
        return entry

    def check_preconditions(self, entry, query):
        wanted = query.get("ifGenerationMatch")
        if wanted is not None:
            live = entry["generation"] if entry else 0
            if str(live) != wanted:
                raise Refused(error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold."))
        wanted = query.get("ifMetagenerationMatch")
        if wanted is not None and (entry is None or str(entry["metageneration"]) != wanted):
            raise Refused(error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold."))

    # ---- requests ---------------------------------------------------------

    def handle(self, method, raw_path, headers, body):
        path, _, query_text = raw_path.partition("?")
        query = dict(urllib.parse.parse_qsl(query_text, keep_blank_values=True))
        header = {}
        for name, value in headers:
            header.setdefault(name.lower(), value)
        settings = self.settings()
        try:
            with self.lock:
                return self.dispatch(method, path, query, header, body, settings)
        except Refused as refused:
            return refused.answer

    def state(self):
        with self.lock:
            listing = [{"bucket": b, "name": n, "size": len(e["data"]), "generation": e["generation"],
                        "sha256": hashlib.sha256(e["data"]).hexdigest(), "metadata": e["metadata"]}
                       for (b, n), e in sorted(self.objects.items())]
        return reply(200, {"objects": listing})

    def dispatch(self, method, path, query, header, body, settings):
        parts = path.split("/")
        # /upload/storage/v1/b/B/o
        if method == "POST" and len(parts) == 7 and parts[1:4] == ["upload", "storage", "v1"] and parts[4] == "b" \
                and parts[6] == "o":
            if urllib.parse.unquote(parts[5]) in settings.get("absent_buckets", []):
                return error(404, "notFound", "The specified bucket does not exist.")
            return self.insert(urllib.parse.unquote(parts[5]), query, header, body, settings)
        if len(parts) < 6 or parts[1:3] != ["storage", "v1"] or parts[3] != "b" or parts[5] != "o":
            return error(404, "notFound", "Not Found")
        bucket = urllib.parse.unquote(parts[4])
        if bucket in settings.get("absent_buckets", []):
            return error(404, "notFound", "The specified bucket does not exist.")
        if len(parts) == 6:
            if method == "GET":
                return self.list(bucket, query, settings)
            return error(405, "methodNotAllowed", "Method not allowed")
        # The name is one path segment: its "/" come encoded.
        if len(parts) == 8 and parts[7] == "compose" and method == "POST":
            return self.compose(bucket, urllib.parse.unquote(parts[6]), query, body)
        if len(parts) != 7:
            return error(404, "notFound", "Not Found")
        name = urllib.parse.unquote(parts[6])
        if method == "GET":
            return self.get(bucket, name, query, header, settings)
        if method == "DELETE":
            return self.delete(bucket, name, query, settings)
        return error(405, "methodNotAllowed", "Method not allowed")

    def insert(self, bucket, query, header, body, settings):
        changing = settings.get("overwrite_on_upload")
        if changing:
            with open(changing, "r+b") as handle:
                first = handle.read(1)
                handle.seek(0)
                handle.write(bytes([(first[0] + 1) % 256]) if first else b"!")
        kind = query.get("uploadType")
        if kind == "media":
            resource, data = {"name": query.get("name"), "contentType": header.get("content-type")}, body
        elif kind == "multipart":
            resource, data = self.multipart(header, body)
            if "name" in query and not resource.get("name"):
                resource["name"] = query["name"]
        else:
            return error(400, "invalid", "Unsupported upload type")
        name = resource.get("name")
        if not name:
            return error(400, "required", "Required")
        entry = {"op": "insert", "bucket": bucket, "name": name, "query": query,
                 "metadata": resource.get("metadata") or {}, "md5Hash": resource.get("md5Hash"),
                 "crc32c": resource.get("crc32c")}
        try:
            if resource.get("md5Hash") is not None and \
                    resource["md5Hash"] != base64.b64encode(hashlib.md5(data).digest()).decode("ascii"):
                raise Refused(error(400, "invalid", "Provided MD5 hash doesn't match calculated MD5 hash."))
            if resource.get("crc32c") is not None and resource["crc32c"] != crc32c(data):
                raise Refused(error(400, "invalid", "Provided CRC32C doesn't match calculated CRC32C."))
            self.check_preconditions(self.objects.get((bucket, name)), query)
        except Refused as refused:
            self.record(dict(entry, status=refused.answer.status))
            raise
        stored = self.store(bucket, name, data, dict(resource.get("metadata") or {}), resource.get("contentType"))
        self.record(dict(entry, status=200))
        return reply(200, self.resource(bucket, name, stored))

    @staticmethod
    def multipart(header, body):
        content_type = header.get("content-type", "")
        kind, _, rest = content_type.partition(";")
        boundary = None
        for item in rest.split(";"):
            key, _, value = item.strip().partition("=")
            if key == "boundary":
                boundary = value.strip('"')
        if kind.strip() != "multipart/related" or not boundary:
            raise Refused(error(400, "invalid", "Content-Type must be multipart/related with a boundary"))
        delimiter = b"--" + boundary.encode("ascii")
        pieces = body.split(delimiter)
        # "", metadata part, media part, "--\r\n"
        if len(pieces) != 4 or pieces[3].strip() != b"--":
            raise Refused(error(400, "invalid", "Malformed multipart body"))
        parsed = []
        for piece in pieces[1:3]:
            if not piece.startswith(b"\r\n") or not piece.endswith(b"\r\n"):
                raise Refused(error(400, "invalid", "Malformed multipart body"))
            head, separator, content = piece[2:-2].partition(b"\r\n\r\n")
            if not separator:
                raise Refused(error(400, "invalid", "Malformed multipart body"))
            parsed.append(content)
        try:
            resource = json.loads(parsed[0])
        except ValueError:
            raise Refused(error(400, "parseError", "Parse Error"))
        if not isinstance(resource, dict):
            raise Refused(error(400, "invalid", "Invalid resource"))
        return resource, parsed[1]

    def get(self, bucket, name, query, header, settings):
        entry = self.objects.get((bucket, name))
        media = query.get("alt") == "media"
        wanted = header.get("range")
        if media and wanted and settings.get("replace_before_range") == name and name not in self.replaced and entry:
            self.replaced.add(name)
            entry = self.store(bucket, name, b"replaced " + entry["data"], dict(entry["metadata"]),
                               entry.get("contentType"))
        if entry is None or ("generation" in query and query["generation"] != str(entry["generation"])):
            return error(404, "notFound", "No such object: %s/%s" % (bucket, name))
        self.check_preconditions(entry, query)
        if not media:
            return reply(200, self.resource(bucket, name, entry))
        data = entry["data"]
        headers = [("Content-Type", entry.get("contentType") or "application/octet-stream"),
                   ("X-Goog-Generation", str(entry["generation"])),
                   ("X-Goog-Hash", ",".join(["md5=" + self.hashes(entry)[0]] +
                                            (["crc32c=" + entry["crc"]] if entry["crc"] else [])))]
        if not wanted:
            return https_base.Reply(200, headers, data)
        try:
            first, last = https_base.byte_range(wanted, len(data))
        except ValueError:
            return error(416, "requestedRangeNotSatisfiable", "The requested range cannot be satisfied.")
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))))
        return https_base.Reply(206, headers, data[first:last + 1])

    def list(self, bucket, query, settings):
        prefix = query.get("prefix", "")
        try:
            most = min(int(query.get("maxResults", "1000")), int(settings.get("max_results", 1000)))
        except ValueError:
            return error(400, "invalid", "Invalid maxResults")
        names = sorted(n for (b, n) in self.objects if b == bucket and n.startswith(prefix))
        token = query.get("pageToken")
        if token:
            names = [n for n in names if n > base64.urlsafe_b64decode(token.encode("ascii")).decode("utf-8")]
        page = names[:most]
        answer = {"kind": "storage#objects",
                  "items": [self.resource(bucket, n, self.objects[(bucket, n)]) for n in page]}
        if len(names) > most:
            answer["nextPageToken"] = base64.urlsafe_b64encode(page[-1].encode("utf-8")).decode("ascii")
        return reply(200, answer)

    def compose(self, bucket, name, query, body):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            return error(400, "parseError", "Parse Error")
        sources = request.get("sourceObjects") or []
        entry = {"op": "compose", "bucket": bucket, "name": name, "query": query,
                 "metadata": (request.get("destination") or {}).get("metadata") or {},
                 "sources": [{"name": s.get("name"), "generation": s.get("generation"),
                              "ifGenerationMatch": (s.get("objectPreconditions") or {}).get("ifGenerationMatch")}
                             for s in sources]}
        try:
            if not sources or len(sources) > MOST_COMPOSE_SOURCES:
                raise Refused(error(400, "invalid", "The number of source components provided (%d) is not "
                                    "between 1 and 32" % len(sources)))
            data = []
            for source in sources:
                held = self.objects.get((bucket, source.get("name")))
                if held is None or ("generation" in source and str(source["generation"]) != str(held["generation"])):
                    raise Refused(error(404, "notFound", "Object not found"))
                wanted = (source.get("objectPreconditions") or {}).get("ifGenerationMatch")
                if wanted is not None and str(wanted) != str(held["generation"]):
                    raise Refused(error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold."))
                data.append(held["data"])
            self.check_preconditions(self.objects.get((bucket, name)), query)
        except Refused as refused:
            self.record(dict(entry, status=refused.answer.status))
            raise
        destination = request.get("destination") or {}
        stored = self.store(bucket, name, b"".join(data), dict(destination.get("metadata") or {}),
                            destination.get("contentType"))
        self.record(dict(entry, status=200))
        return reply(200, self.resource(bucket, name, stored))

    def delete(self, bucket, name, query, settings):
        entry = self.objects.get((bucket, name))
        if settings.get("replace_before_delete") == name and name not in self.replaced and entry:
            self.replaced.add(name)
            entry = self.store(bucket, name, entry["data"], dict(entry["metadata"]), entry.get("contentType"))
        if entry is None:
            return error(404, "notFound", "No such object: %s/%s" % (bucket, name))
        self.check_preconditions(entry, query)
        del self.objects[(bucket, name)]
        return https_base.Reply(204)
