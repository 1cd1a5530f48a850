"""Amazon S3 as documented, on the cloud stand-ins' HTTPS base, for the
tests of the AWS clients and workspace.

Every request must carry a valid Signature Version 4 (header form) made
with a known access key: S3 signs the path as sent and X-Amz-Content-Sha256
must be the body's SHA-256 or UNSIGNED-PAYLOAD; a session token, when the
key has one, must be sent and signed. A wrong signature is refused with
403 SignatureDoesNotMatch, an unknown key with 403 InvalidAccessKeyId.

Buckets are addressed by virtual host (BUCKET.s3.REGION.amazonaws.com) or
path style (s3.REGION.amazonaws.com/BUCKET, or 127.0.0.1:PORT/BUCKET); any
bucket exists, owned by the account of DIR/settings.json. Supported:
PutObject (If-None-Match "*", x-amz-checksum-sha256, user metadata),
HeadObject, GetObject with one byte range, CreateMultipartUpload,
UploadPart, ListParts (paged), CompleteMultipartUpload (If-None-Match),
AbortMultipartUpload, HeadBucket (x-amz-bucket-region in every reply),
ListObjectsV2 (paged), DeleteObjects (a checksum or
Content-MD5 required) and x-amz-expected-bucket-owner on all of them.

DIR/settings.json (re-read at every request, all optional):
  {"credentials": {"AKID": {"secret": "...", "token": "..."}},
   "owner": "123456789012", "region": "us-east-1",
   "max_parts": 1000, "max_keys": 1000,
   "complete_error": "InternalError"   CompleteMultipartUpload answers 200
                                       with this Error in its body
   "overwrite_on_part": "/path"        each UploadPart first overwrites the
                                       first byte of that local file (a
                                       source that changes while it is sent)
   "ignore_conditional_writes": true   a fault of some S3-compatible stores:
                                       PutObject and CompleteMultipartUpload
                                       write over an object that exists and
                                       answer 200 despite If-None-Match "*"
   "session_lifetime": N               the container credentials endpoint
                                       hands out a new temporary key (with
                                       its session token) at every call,
                                       good for N seconds; afterwards S3
                                       refuses it as it does an expired
                                       session: 400 ExpiredToken
   "session_stated_lifetime": M        the Expiration the endpoint names
                                       (default N): longer than N, the key
                                       ends before its stated time, as a
                                       revoked one does
   "expired_status": 403               the status of that refusal (S3 also
                                       answers 403 ExpiredToken)
   "list_parts": false                 ListParts is refused with 501
                                       NotImplemented, as by the S3-compatible
                                       stores that do not offer it
   "denied": ["SubmitJob", ...]        Batch operations the key's policy does
                                       not allow: 403 AccessDeniedException
  }
   "sts_lifetime": N                   STS hands out a new temporary key at
                                       every AssumeRole and
                                       AssumeRoleWithWebIdentity, good for N
                                       seconds (and named so in its
                                       Expiration); otherwise a role's key
                                       is the same for the same role and
                                       caller, good for DurationSeconds
                                       (default 3600), so that two clients
                                       resolving one chain meet the same key
   "sts_stated_lifetime": M            the Expiration STS names for those
                                       keys (default N): longer than N, a
                                       key ends before its stated time, as
                                       a revoked one does
   "denied_roles": ["arn:...", ...]     AssumeRole of these: 403 AccessDenied
   "web_identity_tokens": ["...", ...] the tokens the identity provider
                                       issued; any other: 400
                                       InvalidIdentityToken
   "sso_tokens": ["...", ...]           the access tokens the IAM Identity
                                       Center portal knows; any other: 401
                                       UnauthorizedException
STS (sts.amazonaws.com and sts.REGION.amazonaws.com[.cn]) answers the
Query API's AssumeRole (Signature Version 4 of service "sts" in the host's
region, by any key S3 takes) and AssumeRoleWithWebIdentity (unsigned), in
XML, refusals as ErrorResponse. The IAM Identity Center portal
(portal.sso.REGION.amazonaws.com[.cn]) answers GetRoleCredentials (GET
/federation/credentials?account_id=&role_name= with the bearer token in
x-amz-sso_bearer_token), expiration in epoch milliseconds. Keys both hand
out sign for S3, Batch and Logs until they expire. POST /_sts/state (unsigned)
answers {"calls": [...]}: each call's operation, role or account and role
name, session name, duration, caller key (or web identity / SSO token),
host and the key it issued.
Batch and CloudWatch Logs refuse a request's signature in their own words
(JSON, x-amzn-ErrorType): an unknown key with 403
UnrecognizedClientException, a wrong signature with 403
InvalidSignatureException.
GET /_state/objects (unsigned) lists the objects with size, sha256 and
metadata, the open uploads and the key count of each DeleteObjects request;
POST /_state/seed with {"bucket", "prefix", "count"} adds that many small
objects (PREFIX + number), for the tests.
"""
import base64
import bisect
import hashlib
import hmac
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402

DEFAULT_CREDENTIALS = {"AKIDQUVELATESTKEY": {"secret": "quvela/test/secret+key"}}
NS = "http://s3.amazonaws.com/doc/2006-03-01/"
UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"
MAX_SKEW_SECONDS = 15 * 60


def encode(text, keep_slash):
    safe = "/" if keep_slash else ""
    return urllib.parse.quote(text, safe=safe + "-_.~")


def error(status, code, message=""):
    body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
            "<RequestId>stand-in</RequestId></Error>" % (code, message)).encode("utf-8")
    reply = https_base.Reply(status, [("Content-Type", "application/xml")], body)
    reply.code = code
    return reply


def xml_reply(text, status=200):
    return https_base.Reply(status, [("Content-Type", "application/xml")],
                            ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text).encode("utf-8"))


def esc(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


class Refused(Exception):
    def __init__(self, reply, code=None):
        self.reply = reply
        self.code = code


# How the JSON services (Batch, CloudWatch Logs) name the refusals that S3
# names in its own words, as AWS documents their common errors.
JSON_REFUSALS = {
    "InvalidAccessKeyId": "UnrecognizedClientException",
    "InvalidToken": "UnrecognizedClientException",
    "ExpiredToken": "ExpiredTokenException",
    "SignatureDoesNotMatch": "InvalidSignatureException",
    "RequestTimeTooSkewed": "InvalidSignatureException",
    "AuthorizationHeaderMalformed": "IncompleteSignatureException",
    "AccessDenied": "MissingAuthenticationTokenException",
}


class S3(https_base.Service):
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.objects = {}   # (bucket, key) -> {"data", "metadata", "etag", "checksum"}
        self.uploads = {}   # upload id -> {"bucket", "key", "metadata", "parts": {n: {...}}}
        self.deletes = []   # keys of each DeleteObjects request
        self.sessions = {}  # temporary key -> {"secret", "token", "expires"}
        self.sts_calls = []  # what STS and the portal were asked, and the key each handed out
        self.issued = 0

    def settings(self):
        try:
            with open(os.path.join(self.directory, "settings.json"), encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            return {}

    # ---- signature ----------------------------------------------------

    def check_signature(self, method, raw_path, headers, body, settings, expected_service="s3", region=None):
        lower = {}
        for name, value in headers:
            lower.setdefault(name.lower(), []).append(value)
        auth = (lower.get("authorization") or [""])[0]
        prefix = "AWS4-HMAC-SHA256 "
        if not auth.startswith(prefix):
            raise Refused(error(403, "AccessDenied", "missing Signature Version 4"))
        fields = {}
        for part in auth[len(prefix):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        try:
            expected_region = region
            key_id, day, region, service, terminal = fields["Credential"].split("/")
            signed_names = fields["SignedHeaders"].split(";")
            signature = fields["Signature"]
        except (KeyError, ValueError):
            raise Refused(error(400, "AuthorizationHeaderMalformed"))
        credentials = settings.get("credentials", DEFAULT_CREDENTIALS)
        with self.lock:
            session = self.sessions.get(key_id)
        if session is not None:
            if time.time() >= session["expires"]:
                raise Refused(error(settings.get("expired_status", 400), "ExpiredToken",
                                    "The provided token has expired."))
            credentials = {key_id: session}
        if key_id not in credentials:
            raise Refused(error(403, "InvalidAccessKeyId"))
        if service != expected_service or terminal != "aws4_request" or \
                region != (expected_region or settings.get("region", "us-east-1")):
            raise Refused(error(400, "AuthorizationHeaderMalformed"))
        if "host" not in signed_names or "x-amz-date" not in signed_names or \
                (service == "s3" and "x-amz-content-sha256" not in signed_names):
            raise Refused(error(403, "AccessDenied", "host, x-amz-date and x-amz-content-sha256 must be signed"))
        amz_date = (lower.get("x-amz-date") or [""])[0]
        try:
            when = time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) - time.timezone
        except ValueError:
            raise Refused(error(403, "AccessDenied", "bad x-amz-date"))
        if amz_date[:8] != day or abs(time.time() - when) > MAX_SKEW_SECONDS:
            raise Refused(error(403, "RequestTimeTooSkewed"))
        token = credentials[key_id].get("token")
        if token is not None:
            sent = (lower.get("x-amz-security-token") or [None])[0]
            if sent != token or "x-amz-security-token" not in signed_names:
                raise Refused(error(403, "InvalidToken"))
        if service == "s3":
            payload = (lower.get("x-amz-content-sha256") or [""])[0]
            if payload != "UNSIGNED-PAYLOAD" and body is not None and payload != hashlib.sha256(body).hexdigest():
                raise Refused(error(400, "XAmzContentSHA256Mismatch"))
        else:
            payload = hashlib.sha256(body or b"").hexdigest()

        path, _, query = raw_path.partition("?")
        pairs = []
        for item in query.split("&") if query else []:
            name, _, value = item.partition("=")
            pairs.append((encode(urllib.parse.unquote(name), False), encode(urllib.parse.unquote(value), False)))
        pairs.sort()
        canonical_query = "&".join("%s=%s" % pair for pair in pairs)
        canonical_headers = ""
        for name in signed_names:
            if name not in lower:
                raise Refused(error(403, "AccessDenied", "a signed header is missing"))
            values = [" ".join(value.split()) for value in lower[name]]
            canonical_headers += "%s:%s\n" % (name, ",".join(values))
        if service != "s3":
            # Other services sign the path encoded a second time.
            path = encode(path, True)
        canonical = "\n".join([method, path, canonical_query, canonical_headers,
                               ";".join(signed_names), payload])
        scope = "/".join([day, region, service, terminal])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode("utf-8")).hexdigest()])
        key = ("AWS4" + credentials[key_id]["secret"]).encode("utf-8")
        for part in (day, region, service, terminal):
            key = hmac.new(key, part.encode("utf-8"), hashlib.sha256).digest()
        expected = hmac.new(key, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            raise Refused(error(403, "SignatureDoesNotMatch"))
        return payload

    # ---- STS and the IAM Identity Center portal -------------------------

    def issue(self, seed, lifetime, settings):
        """A temporary key: fresh at every call with "sts_lifetime", else the
        same for the same seed (renewed for `lifetime` seconds)."""
        with self.lock:
            if "sts_lifetime" in settings:
                lifetime = settings["sts_lifetime"]
                self.issued += 1
                seed = "%s|%d" % (seed, self.issued)
            digest = hashlib.sha1(seed.encode("utf-8")).hexdigest().upper()
            key = "ASIA" + digest[:16]
            secret = base64.b64encode(hashlib.sha256(("secret|" + seed).encode("utf-8")).digest()).decode()[:40]
            token = "FwoQUVELA" + hashlib.sha256(("token|" + seed).encode("utf-8")).hexdigest()
            expires = time.time() + lifetime
            self.sessions[key] = {"secret": secret, "token": token, "expires": expires}
            return key, secret, token, expires

    @staticmethod
    def sts_error(status, code, message=""):
        body = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
                "<Code>%s</Code><Message>%s</Message></Error><RequestId>stand-in</RequestId></ErrorResponse>"
                % (code, esc(message))).encode("utf-8")
        return https_base.Reply(status, [("Content-Type", "text/xml")], body)

    def sts(self, method, raw_path, host, headers, body, settings):
        # sts.amazonaws.com signs as us-east-1; the others in their region.
        parts = host.split(".")
        region = "us-east-1" if len(parts) == 3 else parts[1]
        if method != "POST":
            return self.sts_error(400, "InvalidAction", "STS takes its Query API calls by POST here")
        form = dict(urllib.parse.parse_qsl((body or b"").decode("utf-8"), keep_blank_values=True))
        operation = form.get("Action")
        if form.get("Version") != "2011-06-15":
            return self.sts_error(400, "InvalidAction")
        role = form.get("RoleArn", "")
        session_name = form.get("RoleSessionName", "")
        call = {"operation": operation, "role": role, "session": session_name, "host": host,
                "duration": form.get("DurationSeconds"), "external_id": form.get("ExternalId")}
        partition = "aws-cn" if region.startswith("cn-") else "aws"
        if not re.fullmatch(r"arn:%s:iam::\d{12}:role/[\w+=,.@/-]+" % partition, role):
            return self.sts_error(400, "ValidationError", "RoleArn is not a role of this partition")
        if not re.fullmatch(r"[\w+=,.@-]{2,64}", session_name):
            return self.sts_error(400, "ValidationError", "RoleSessionName is invalid")
        duration = int(form.get("DurationSeconds") or 3600)
        if not 900 <= duration <= 43200:
            return self.sts_error(400, "ValidationError", "DurationSeconds is out of range")
        if operation == "AssumeRole":
            try:
                self.check_signature(method, raw_path, headers, body, settings, "sts", region)
            except Refused as refused:
                code = getattr(refused.reply, "code", None) or "AccessDenied"
                code = {"InvalidAccessKeyId": "InvalidClientTokenId"}.get(code, code)
                return self.sts_error(refused.reply.status, code)
            auth = next((v for n, v in headers if n.lower() == "authorization"), "")
            caller = auth.partition("Credential=")[2].partition("/")[0]
            if role in settings.get("denied_roles", []):
                return self.sts_error(403, "AccessDenied", "not authorized to perform sts:AssumeRole")
            call["caller"] = caller
            seed = "role|%s|%s" % (role, caller)
        elif operation == "AssumeRoleWithWebIdentity":
            token = form.get("WebIdentityToken", "")
            if token not in settings.get("web_identity_tokens", []):
                return self.sts_error(400, "InvalidIdentityToken", "the token is not one the provider issued")
            call["caller"] = "web-identity:" + token
            seed = "web|%s|%s" % (role, token)
        else:
            return self.sts_error(400, "InvalidAction")
        key, secret, token, expires = self.issue(seed, duration, settings)
        if "sts_lifetime" in settings and "sts_stated_lifetime" in settings:
            expires = time.time() + settings["sts_stated_lifetime"]
        call["issued"] = key
        with self.lock:
            self.sts_calls.append(call)
        extra = ""
        if operation == "AssumeRoleWithWebIdentity":
            extra = "<SubjectFromWebIdentityToken>stand-in</SubjectFromWebIdentityToken>"
        text = ("<{op}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{op}Result>{extra}"
                "<Credentials><AccessKeyId>{key}</AccessKeyId><SecretAccessKey>{secret}</SecretAccessKey>"
                "<SessionToken>{token}</SessionToken><Expiration>{expires}</Expiration></Credentials>"
                "<AssumedRoleUser><AssumedRoleId>AROAQUVELA:{session}</AssumedRoleId><Arn>{role}</Arn>"
                "</AssumedRoleUser></{op}Result><ResponseMetadata><RequestId>stand-in</RequestId>"
                "</ResponseMetadata></{op}Response>").format(
            op=operation, extra=extra, key=key, secret=esc(secret), token=token, session=esc(session_name),
            role=esc(role), expires=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expires)))
        return https_base.Reply(200, [("Content-Type", "text/xml")], text.encode("utf-8"))

    def portal(self, method, raw_path, host, headers, settings):
        path, _, query_text = raw_path.partition("?")
        query = dict(urllib.parse.parse_qsl(query_text, keep_blank_values=True))
        def refuse(status, code):
            return https_base.Reply(status, [("Content-Type", "application/json"), ("x-amzn-ErrorType", code)],
                                    json.dumps({"message": code}).encode("utf-8"))
        if method != "GET" or path != "/federation/credentials":
            return refuse(404, "ResourceNotFoundException")
        token = next((v for n, v in headers if n.lower() == "x-amz-sso_bearer_token"), None)
        if not query.get("account_id") or not query.get("role_name") or token is None:
            return refuse(400, "InvalidRequestException")
        if token not in settings.get("sso_tokens", []):
            return refuse(401, "UnauthorizedException")
        key, secret, session_token, expires = self.issue(
            "sso|%s|%s|%s" % (query["account_id"], query["role_name"], token), 3600, settings)
        with self.lock:
            self.sts_calls.append({"operation": "GetRoleCredentials", "account": query["account_id"],
                                   "role": query["role_name"], "caller": "sso:" + token, "host": host,
                                   "issued": key})
        return json_reply({"roleCredentials": {"accessKeyId": key, "secretAccessKey": secret,
                                               "sessionToken": session_token,
                                               "expiration": int(expires * 1000)}})

    # ---- addressing -----------------------------------------------------

    def locate(self, host, path):
        """(bucket, key) from the Host header and the decoded path."""
        name = host.rsplit(":", 1)[0] if not host.startswith("[") else host
        decoded = urllib.parse.unquote(path)
        marker = ".s3."
        if marker in name and name.endswith(".amazonaws.com") and not name.startswith("s3."):
            return name[:name.index(marker)], decoded[1:]
        bucket, _, key = decoded[1:].partition("/")
        return bucket, key

    # ---- requests -------------------------------------------------------

    def handle(self, method, raw_path, headers, body, received):
        if raw_path == "/_state/objects":
            with self.lock:
                listing = [{"bucket": b, "key": k, "size": len(o["data"]),
                            "sha256": hashlib.sha256(o["data"]).hexdigest(), "metadata": o["metadata"],
                            "content_type": o.get("content_type")}
                           for (b, k), o in sorted(self.objects.items())]
                listing = {"objects": listing, "uploads": sorted(self.uploads), "deletes": self.deletes}
            return https_base.Reply(200, [("Content-Type", "application/json")],
                                    json.dumps(listing).encode("utf-8"))
        if raw_path == "/_state/seed" and method == "POST":
            seed = json.loads(body)
            with self.lock:
                for number in range(seed["count"]):
                    self.objects[(seed["bucket"], "%s%05d" % (seed["prefix"], number))] = {
                        "data": b"x", "metadata": {}, "etag": '"x"', "checksum": None}
            return https_base.Reply(200, [("Content-Type", "application/json")], b"{}")
        if raw_path.startswith("/_batch/credentials/"):
            with self.lock:
                return self.container_credentials(raw_path[len("/_batch/credentials/"):], headers)
        if raw_path.startswith("/_batch/") or raw_path.startswith("/_logs/"):
            with self.lock:
                return self.control(raw_path, json.loads(body or b"{}"))
        if raw_path == "/_sts/state":
            with self.lock:
                return json_reply({"calls": list(self.sts_calls)})
        settings = self.settings()
        host_name = ""
        for name, value in headers:
            if name.lower() == "host":
                host_name = value.rsplit(":", 1)[0]
        if host_name.startswith("sts."):
            return self.sts(method, raw_path, host_name, headers, body, settings)
        if host_name.startswith("portal.sso."):
            return self.portal(method, raw_path, host_name, headers, settings)
        if host_name.startswith("batch.") or host_name.startswith("logs."):
            service = host_name.split(".", 1)[0]
            try:
                self.check_signature(method, raw_path, headers, body, settings, service)
                answer = json.loads(body or b"{}")
                with self.lock:
                    if service == "batch":
                        return self.batch(raw_path.partition("?")[0], answer, settings)
                    target = dict((n.lower(), v) for n, v in headers).get("x-amz-target", "")
                    return self.logs(target.rpartition(".")[2], answer, settings)
            except Refused as refused:
                code = getattr(refused.reply, "code", None)
                status = refused.reply.status if hasattr(refused.reply, "status") else 403
                return json_error(status, JSON_REFUSALS.get(code, code or "AccessDeniedException"),
                                  "refused by the stand-in")
        reply = self.s3_request(method, raw_path, headers, body, settings)
        if method == "HEAD":
            host = next((v for n, v in headers if n.lower() == "host"), "")
            if not self.locate(host, raw_path.partition("?")[0])[1]:
                # HeadBucket names the bucket's region in every reply, a
                # refusal included, as S3 documents.
                reply.headers.append(("x-amz-bucket-region", settings.get("region", "us-east-1")))
        return reply

    def s3_request(self, method, raw_path, headers, body, settings):
        try:
            self.check_signature(method, raw_path, headers, body, settings)
            header = {}
            for name, value in headers:
                header.setdefault(name.lower(), value)
            host = header.get("host", "")
            path, _, query_text = raw_path.partition("?")
            query = dict(urllib.parse.parse_qsl(query_text, keep_blank_values=True))
            bucket, key = self.locate(host, path)
            if not bucket:
                return error(400, "InvalidBucketName")
            owner = header.get("x-amz-expected-bucket-owner")
            if owner is not None and owner != settings.get("owner", "123456789012"):
                return error(403, "AccessDenied", "expected bucket owner does not match")
            with self.lock:
                return self.dispatch(method, bucket, key, query, header, body, settings)
        except Refused as refused:
            return refused.reply

    def dispatch(self, method, bucket, key, query, header, body, settings):
        if not key:
            if method == "HEAD":
                return https_base.Reply(200)
            if method == "GET" and query.get("list-type") == "2":
                return self.list_objects(bucket, query, settings)
            if method == "POST" and "delete" in query:
                return self.delete_objects(bucket, header, body)
            return error(405, "MethodNotAllowed")
        if method == "PUT" and "uploadId" in query:
            return self.upload_part(bucket, key, query, header, body, settings)
        if method == "PUT":
            return self.put_object(bucket, key, header, body, settings)
        if method in ("GET", "HEAD") and "uploadId" in query:
            return self.list_parts(bucket, key, query, settings)
        if method in ("GET", "HEAD"):
            return self.get_object(method, bucket, key, header)
        if method == "POST" and "uploads" in query:
            return self.create_upload(bucket, key, header)
        if method == "POST" and "uploadId" in query:
            return self.complete_upload(bucket, key, query, header, body, settings)
        if method == "DELETE" and "uploadId" in query:
            if query["uploadId"] not in self.uploads:
                return error(404, "NoSuchUpload")
            del self.uploads[query["uploadId"]]
            return https_base.Reply(204)
        return error(405, "MethodNotAllowed")

    @staticmethod
    def metadata_of(header):
        return {name[len("x-amz-meta-"):]: value for name, value in header.items()
                if name.startswith("x-amz-meta-")}

    @staticmethod
    def check_checksum(header, data):
        sent = header.get("x-amz-checksum-sha256")
        if sent is None:
            return None
        actual = base64.b64encode(hashlib.sha256(data).digest()).decode("ascii")
        if sent != actual:
            raise Refused(error(400, "BadDigest", "The SHA256 you specified did not match the calculated checksum."))
        return actual

    def put_object(self, bucket, key, header, body, settings):
        checksum = self.check_checksum(header, body)
        if (header.get("if-none-match") == "*" and (bucket, key) in self.objects
                and not settings.get("ignore_conditional_writes")):
            return error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        self.objects[(bucket, key)] = {"data": body, "metadata": self.metadata_of(header), "etag": etag,
                                       "checksum": checksum, "content_type": header.get("content-type")}
        reply_headers = [("ETag", etag)]
        if checksum:
            reply_headers.append(("x-amz-checksum-sha256", checksum))
        return https_base.Reply(200, reply_headers)

    def get_object(self, method, bucket, key, header):
        entry = self.objects.get((bucket, key))
        if entry is None:
            return https_base.Reply(404) if method == "HEAD" else error(404, "NoSuchKey")
        data = entry["data"]
        reply_headers = [("ETag", entry["etag"]), ("Content-Type", entry.get("content_type") or
                                                   "binary/octet-stream")]
        reply_headers += [("x-amz-meta-" + name, value) for name, value in entry["metadata"].items()]
        status = 200
        wanted = header.get("range")
        if wanted and method == "GET":
            try:
                first, last = https_base.byte_range(wanted, len(data))
            except ValueError:
                return error(416, "InvalidRange")
            reply_headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))))
            data = data[first:last + 1]
            status = 206
        if method == "HEAD":
            return https_base.Reply(status, reply_headers + [("Content-Length", str(len(data)))], b"",
                                    length=len(data))
        return https_base.Reply(status, reply_headers, data)

    def create_upload(self, bucket, key, header):
        upload_id = uuid.uuid4().hex
        self.uploads[upload_id] = {"bucket": bucket, "key": key, "metadata": self.metadata_of(header),
                                   "algorithm": header.get("x-amz-checksum-algorithm"), "parts": {}}
        return xml_reply("<InitiateMultipartUploadResult xmlns=\"%s\"><Bucket>%s</Bucket><Key>%s</Key>"
                         "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                         % (NS, esc(bucket), esc(key), upload_id))

    def upload_of(self, bucket, key, query):
        upload = self.uploads.get(query.get("uploadId"))
        if upload is None or upload["bucket"] != bucket or upload["key"] != key:
            raise Refused(error(404, "NoSuchUpload", "The specified upload does not exist."))
        return upload

    def upload_part(self, bucket, key, query, header, body, settings=None):
        upload = self.upload_of(bucket, key, query)
        if settings and settings.get("overwrite_on_part"):
            with open(settings["overwrite_on_part"], "r+b") as handle:
                handle.write(b"!")
        try:
            number = int(query.get("partNumber", ""))
        except ValueError:
            return error(400, "InvalidArgument")
        if not 1 <= number <= 10000:
            return error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000")
        checksum = self.check_checksum(header, body)
        if upload["algorithm"] == "SHA256" and checksum is None:
            return error(400, "InvalidRequest", "x-amz-checksum-sha256 is required")
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        upload["parts"][number] = {"data": body, "etag": etag, "checksum": checksum}
        return https_base.Reply(200, [("ETag", etag)] + ([("x-amz-checksum-sha256", checksum)] if checksum else []))

    def list_parts(self, bucket, key, query, settings):
        if settings.get("list_parts", True) is False:
            return error(501, "NotImplemented", "A header you provided implies functionality that is not implemented.")
        upload = self.upload_of(bucket, key, query)
        limit = int(query.get("max-parts") or settings.get("max_parts", 1000))
        marker = int(query.get("part-number-marker") or 0)
        numbers = [n for n in sorted(upload["parts"]) if n > marker]
        page, rest = numbers[:limit], numbers[limit:]
        items = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag><Size>%d</Size>%s</Part>"
                        % (n, esc(upload["parts"][n]["etag"]), len(upload["parts"][n]["data"]),
                           ("<ChecksumSHA256>%s</ChecksumSHA256>" % upload["parts"][n]["checksum"])
                           if upload["parts"][n]["checksum"] else "")
                        for n in page)
        truncated = "true" if rest else "false"
        next_marker = "<NextPartNumberMarker>%d</NextPartNumberMarker>" % page[-1] if page else ""
        return xml_reply("<ListPartsResult xmlns=\"%s\"><Bucket>%s</Bucket><Key>%s</Key><UploadId>%s</UploadId>"
                         "<PartNumberMarker>%d</PartNumberMarker>%s<MaxParts>%d</MaxParts>"
                         "<IsTruncated>%s</IsTruncated>%s</ListPartsResult>"
                         % (NS, esc(bucket), esc(key), query["uploadId"], marker, next_marker, limit,
                            truncated, items))

    def complete_upload(self, bucket, key, query, header, body, settings):
        upload = self.upload_of(bucket, key, query)
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            return error(400, "MalformedXML")
        listed = []
        for part in root.iter("{%s}Part" % NS):
            number = int(part.findtext("{%s}PartNumber" % NS))
            listed.append((number, part.findtext("{%s}ETag" % NS), part.findtext("{%s}ChecksumSHA256" % NS)))
        if not listed or [n for n, _, _ in listed] != sorted({n for n, _, _ in listed}):
            return error(400, "InvalidPartOrder")
        digests = b""
        pieces = []
        for index, (number, etag, checksum) in enumerate(listed):
            held = upload["parts"].get(number)
            if held is None or held["etag"] != etag or (upload["algorithm"] == "SHA256" and
                                                        checksum != held["checksum"]):
                return error(400, "InvalidPart")
            if index < len(listed) - 1 and len(held["data"]) < 5 * 1024 * 1024:
                return error(400, "EntityTooSmall")
            digests += hashlib.md5(held["data"]).digest()
            pieces.append(held["data"])
        if (header.get("if-none-match") == "*" and (bucket, key) in self.objects
                and not settings.get("ignore_conditional_writes")):
            return error(412, "PreconditionFailed")
        if settings.get("complete_error"):
            # S3 documents that a failure can come after its 200 status line.
            return xml_reply("<Error><Code>%s</Code><Message>stand-in</Message></Error>"
                             % settings["complete_error"])
        etag = '"%s-%d"' % (hashlib.md5(digests).hexdigest(), len(listed))
        # One join: adding the parts one by one copies a 1 GiB object
        # a hundred times over.
        self.objects[(bucket, key)] = {"data": b"".join(pieces), "metadata": upload["metadata"], "etag": etag,
                                       "checksum": None}
        del self.uploads[query["uploadId"]]
        return xml_reply("<CompleteMultipartUploadResult xmlns=\"%s\"><Bucket>%s</Bucket><Key>%s</Key>"
                         "<ETag>%s</ETag></CompleteMultipartUploadResult>" % (NS, esc(bucket), esc(key), esc(etag)))

    def list_objects(self, bucket, query, settings):
        prefix = query.get("prefix", "")
        limit = int(query.get("max-keys") or settings.get("max_keys", 1000))
        after = query.get("continuation-token") or query.get("start-after") or ""
        keys = sorted(k for (b, k) in self.objects if b == bucket and k.startswith(prefix) and k > after)
        page, rest = keys[:limit], keys[limit:]
        items = "".join("<Contents><Key>%s</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                        "<Size>%d</Size><ETag>%s</ETag></Contents>"
                        % (esc(k), len(self.objects[(bucket, k)]["data"]), esc(self.objects[(bucket, k)]["etag"]))
                        for k in page)
        token = "<NextContinuationToken>%s</NextContinuationToken>" % esc(page[-1]) if rest else ""
        return xml_reply("<ListBucketResult xmlns=\"%s\"><Name>%s</Name><Prefix>%s</Prefix><KeyCount>%d</KeyCount>"
                         "<MaxKeys>%d</MaxKeys><IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>"
                         % (NS, esc(bucket), esc(prefix), len(page), limit, "true" if rest else "false",
                            token, items))

    def delete_objects(self, bucket, header, body):
        if "content-md5" not in header and not any(n.startswith("x-amz-checksum-") for n in header):
            return error(400, "InvalidRequest", "Missing required header for this request: Content-MD5")
        self.check_checksum(header, body)
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            return error(400, "MalformedXML")
        keys = [o.findtext("{%s}Key" % NS) for o in root.iter("{%s}Object" % NS)]
        if len(keys) > 1000:
            return error(400, "MalformedXML")
        quiet = (root.findtext("{%s}Quiet" % NS) or "false") == "true"
        self.deletes.append(len(keys))
        deleted = ""
        for key in keys:
            self.objects.pop((bucket, key), None)
            if not quiet:
                deleted += "<Deleted><Key>%s</Key></Deleted>" % esc(key)
        return xml_reply("<DeleteResult xmlns=\"%s\">%s</DeleteResult>" % (NS, deleted))


def json_reply(value, status=200, code=None):
    headers = [("Content-Type", "application/json")]
    if code:
        headers.append(("x-amzn-ErrorType", code))
    return https_base.Reply(status, headers, json.dumps(value).encode("utf-8"))


def json_error(status, code, message=""):
    return json_reply({"__type": code, "message": message}, status, code)


class Aws(S3):
    """S3 with AWS Batch (REST with JSON, /v1/OPERATION) and CloudWatch Logs
    (JSON 1.1, X-Amz-Target Logs_20140328.OPERATION) beside it, told apart by
    their hosts (batch.REGION.amazonaws.com, logs.REGION.amazonaws.com).

    Batch keeps its jobs in memory: SubmitJob creates one in SUBMITTED,
    and refuses with 400 ClientException, as Batch does, a job queue that
    /_batch/queues did not give (by name or ARN) or a job definition that
    it did not give as ACTIVE (by name, NAME:REVISION or ARN);
    DescribeJobs, ListJobs (jobQueue, the JOB_NAME filter matched without
    regard to case, maxResults and nextToken), DescribeJobQueues and
    DescribeJobDefinitions answer from them; CancelJob fails a job that has
    not reached STARTING and, as AWS documents, does nothing to a job in
    STARTING or RUNNING; TerminateJob fails any job that is not finished.
    Either sets statusReason to the given reason (and TerminateJob kills
    the job's process, below); with settings
    "starts_before_cancel" a RUNNABLE job first moves to STARTING, as one
    may between a caller's read and its request. Unsigned control
    requests for the tests:
      POST /_batch/queues       {"queues": [...], "definitions": [...]}
      POST /_batch/create       {"jobName", "jobQueue", ...}: a job made outside SubmitJob
      POST /_batch/update       {"jobId", ...fields}: replaces those fields
      POST /_batch/state        answers {"jobs": [...], "submitted": [SubmitJob inputs]}
      POST /_logs/put           {"group", "stream", "events": [{"timestamp", "message"}],
                                 or "count" and "prefix" for numbered lines}
    A stream lists its events in timestamp order, as CloudWatch does: a
    back-dated event put late stands before those put earlier. Each has
    its "ingestionTime" if put with one, else its timestamp.
    GetLogEvents pages by settings "logs_page" (default 10000) events, with
    forward tokens; an empty page may come mid-stream when settings
    "logs_empty_pages" is true; a stream or group that does not exist
    answers ResourceNotFoundException.

    With settings "run_commands" true, a submitted job with a container
    command runs it as AWS Batch would run the container: the command of
    containerOverrides (else the job definition's containerProperties)
    with the definition's environment and then the overrides', on this
    machine in a new directory under DIR/jobs with PATH=/usr/bin:/bin and
    HOME there. It moves RUNNABLE, STARTING (its log stream
    DEFINITION/default/JOBID named), RUNNING while the process lives, then
    SUCCEEDED on exit 0 or FAILED ("Essential container in task exited")
    with container.exitCode (128 + the signal when killed). Each line of
    its standard output and error goes to that stream of the definition's
    awslogs-group, else /aws/batch/job. The states each job went through
    are in /_batch/state's "history".

    Besides the definition's variables the job gets those Batch and its
    container agent set: AWS_BATCH_JOB_ID, AWS_BATCH_JQ_NAME,
    AWS_BATCH_JOB_ATTEMPT, AWS_REGION and AWS_DEFAULT_REGION, and the job
    role's credentials through the container endpoint
    (AWS_CONTAINER_CREDENTIALS_FULL_URI with its authorization token,
    answered at /_batch/credentials/JOBID with the first key of the
    settings' credentials, or a temporary key of its own: see
    "session_lifetime"). POST /_batch/containers {"id", "token"} makes
    /_batch/credentials/ID answer to that token, for a container the tests
    start themselves.

    A command whose program is named quvela-cloud-entrypoint (any path)
    runs the worker this machine built, as the job's image would, by the
    production names: after
      POST /_batch/worker       {"command": [...], "credentials_url"}
    its arguments follow that command (the tests' mount namespace whose
    host map sends S3's names here and whose CA bundle is the test CA,
    ending in the worker's path) instead of its program.
    """

    def __init__(self, directory):
        super().__init__(directory)
        self.jobs = {}
        self.order = []
        self.submitted = []
        self.queues = []
        self.definitions = []
        self.streams = {}
        self.history = {}
        self.processes = {}
        self.worker = None
        self.tokens = {}    # job id -> the container's authorization token

    def container_credentials(self, job_id, headers):
        token = next((v for n, v in headers if n.lower() == "authorization"), None)
        if job_id not in self.tokens or token != self.tokens[job_id]:
            return json_error(403, "AccessDenied", "unknown container or token")
        settings = self.settings()
        if "session_lifetime" in settings:
            # A new temporary key at each call, as the container agent
            # hands out role sessions.
            lifetime = settings["session_lifetime"]
            key = "ASIAQUVELA%010d" % (len(self.sessions) + 1)
            self.sessions[key] = {"secret": uuid.uuid4().hex, "token": "session-" + uuid.uuid4().hex,
                                  "expires": time.time() + lifetime}
            stated = time.time() + settings.get("session_stated_lifetime", lifetime)
            return json_reply({"AccessKeyId": key, "SecretAccessKey": self.sessions[key]["secret"],
                               "Token": self.sessions[key]["token"],
                               "Expiration": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stated))})
        credentials = settings.get("credentials", DEFAULT_CREDENTIALS)
        key = next(iter(credentials))
        answer = {"AccessKeyId": key, "SecretAccessKey": credentials[key]["secret"],
                  "Expiration": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))}
        if credentials[key].get("token"):
            answer["Token"] = credentials[key]["token"]
        return json_reply(answer)

    def control(self, path, body):
        if path == "/_batch/worker":
            self.worker = body
            return json_reply({})
        if path == "/_batch/containers":
            # A container the tests start themselves, with its token.
            self.tokens[body["id"]] = body["token"]
            return json_reply({})
        if path == "/_batch/queues":
            self.queues = body.get("queues", [])
            self.definitions = body.get("definitions", [])
            return json_reply({})
        if path == "/_batch/create":
            return json_reply(self.new_job(body))
        if path == "/_batch/update":
            self.jobs[body["jobId"]].update(body)
            return json_reply(self.jobs[body["jobId"]])
        if path == "/_batch/state":
            return json_reply({"jobs": [self.jobs[i] for i in self.order], "submitted": self.submitted,
                               "history": self.history})
        if path == "/_logs/put":
            events = self.streams.setdefault(body["group"], {}).setdefault(body["stream"], [])
            for event in body.get("events", []):
                bisect.insort(events, event, key=lambda e: e.get("timestamp", 0))
            for number in range(body.get("count", 0)):
                events.append({"timestamp": 1700000000000 + number, "message": "%s%d" % (body["prefix"], number + 1)})
            return json_reply({"events": len(events)})
        return json_error(404, "NotFound")

    def new_job(self, fields):
        job = {"jobId": str(uuid.uuid4()), "status": "SUBMITTED", "createdAt": int(time.time() * 1000),
               "attempts": [], "container": {}}
        job.update(fields)
        self.jobs[job["jobId"]] = job
        self.order.append(job["jobId"])
        return job

    def batch(self, path, body, settings):
        operation = path[len("/v1/"):] if path.startswith("/v1/") else ""
        # An identity whose policy does not allow the action, as IAM answers.
        if operation in [name.lower() for name in settings.get("denied", [])]:
            return json_error(403, "AccessDeniedException",
                              "User is not authorized to perform: batch:" + operation)
        if operation == "submitjob":
            self.submitted.append(body)
            for required in ("jobName", "jobQueue", "jobDefinition"):
                if required not in body:
                    return json_error(400, "ClientException", required + " is required")
            allowed = {"jobName", "jobQueue", "jobDefinition", "arrayProperties", "dependsOn", "parameters",
                       "containerOverrides", "nodeOverrides", "retryStrategy", "propagateTags", "timeout",
                       "tags", "eksPropertiesOverride", "shareIdentifier", "schedulingPriorityOverride",
                       "ecsPropertiesOverride"}
            unknown = sorted(set(body) - allowed)
            if unknown:
                return json_error(400, "ClientException", "Unknown parameter: " + unknown[0])
            queue = body["jobQueue"].rsplit("/", 1)[-1]
            if not any(q.get("jobQueueName") == queue for q in self.queues):
                return json_error(400, "ClientException", "JobQueue %s not found." % body["jobQueue"])
            if self.definition_of(body["jobDefinition"]).get("status") != "ACTIVE":
                return json_error(400, "ClientException", "JobDefinition %s not found." % body["jobDefinition"])
            job = self.new_job({"jobName": body["jobName"], "jobQueue": body["jobQueue"],
                                "jobDefinition": body["jobDefinition"]})
            if settings.get("run_commands"):
                self.start_run(job, body)
            return json_reply({"jobId": job["jobId"], "jobName": job["jobName"],
                               "jobArn": "arn:aws:batch:us-east-1:123456789012:job/" + job["jobId"]})
        if operation == "describejobs":
            return json_reply({"jobs": [self.jobs[i] for i in body.get("jobs", []) if i in self.jobs]})
        if operation == "listjobs":
            names = [f["values"][0].lower() for f in body.get("filters", []) if f.get("name") == "JOB_NAME"]
            matching = [self.jobs[i] for i in self.order if self.jobs[i].get("jobQueue") == body.get("jobQueue")
                        and (not names or self.jobs[i]["jobName"].lower() == names[0])]
            start = int(body.get("nextToken") or 0)
            size = int(body.get("maxResults") or 100)
            page = matching[start:start + size]
            answer = {"jobSummaryList": [{"jobId": j["jobId"], "jobName": j["jobName"], "status": j["status"]}
                                         for j in page]}
            if start + size < len(matching):
                answer["nextToken"] = str(start + size)
            return json_reply(answer)
        if operation == "describejobqueues":
            wanted = body.get("jobQueues", [])
            return json_reply({"jobQueues": [q for q in self.queues if q.get("jobQueueName") in wanted]})
        if operation == "describejobdefinitions":
            # Each wanted one by name (every revision), NAME:REVISION or ARN.
            wanted = [w.rsplit("/", 1)[-1] for w in body.get("jobDefinitions", [])]
            return json_reply({"jobDefinitions": [
                d for d in self.definitions
                if (d.get("jobDefinitionName") in wanted or
                    "%s:%s" % (d.get("jobDefinitionName"), d.get("revision")) in wanted)
                and d.get("status") == body.get("status", d.get("status"))]})
        if operation in ("canceljob", "terminatejob"):
            job = self.jobs.get(body.get("jobId"))
            if job is None:
                return json_error(400, "ClientException", "job not found")
            if settings.get("starts_before_cancel") and job["status"] == "RUNNABLE":
                # The race AWS documents: the job reached STARTING after it was read.
                job["status"] = "STARTING"
            early = job["status"] in ("SUBMITTED", "PENDING", "RUNNABLE")
            live = job["status"] not in ("SUCCEEDED", "FAILED")
            if (operation == "canceljob" and early) or (operation == "terminatejob" and live):
                self.set_status(job, "FAILED")
                job["statusReason"] = body.get("reason", "")
                process = self.processes.get(job["jobId"])
                if operation == "terminatejob" and process is not None:
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            return json_reply({})
        return json_error(400, "ClientException", "unknown operation " + operation)

    def set_status(self, job, status):
        job["status"] = status
        self.history.setdefault(job["jobId"], []).append(status)

    def definition_of(self, name):
        # A name, NAME:REVISION or an ARN ending in one of them.
        name = name.rsplit("/", 1)[-1]
        for definition in self.definitions:
            if name in (definition.get("jobDefinitionName"),
                        "%s:%s" % (definition.get("jobDefinitionName"), definition.get("revision"))):
                return definition
        return {}

    def start_run(self, job, body):
        definition = self.definition_of(job["jobDefinition"])
        properties = definition.get("containerProperties", {})
        overrides = body.get("containerOverrides", {})
        command = overrides.get("command") or properties.get("command")
        if not command:
            return
        region = self.settings().get("region", "us-east-1")
        environment = {"AWS_BATCH_JOB_ID": job["jobId"], "AWS_BATCH_JQ_NAME": job["jobQueue"],
                       "AWS_BATCH_JOB_ATTEMPT": "1", "AWS_REGION": region, "AWS_DEFAULT_REGION": region}
        for pair in properties.get("environment", []) + overrides.get("environment", []):
            environment[pair["name"]] = pair["value"]
        command = list(command)
        if os.path.basename(command[0]) == "quvela-cloud-entrypoint" and self.worker is not None:
            worker = self.worker
            token = uuid.uuid4().hex
            self.tokens[job["jobId"]] = token
            environment["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = worker["credentials_url"] + job["jobId"]
            environment["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = token
            command = list(worker["command"]) + command[1:]
        group = properties.get("logConfiguration", {}).get("options", {}).get("awslogs-group", "/aws/batch/job")
        stream = "%s/default/%s" % (definition.get("jobDefinitionName", job["jobDefinition"].split(":")[0]),
                                    job["jobId"])
        self.history[job["jobId"]] = ["SUBMITTED"]
        self.set_status(job, "RUNNABLE")
        threading.Thread(target=self.run_job, args=(job, command, environment, group, stream),
                         daemon=True).start()

    def run_job(self, job, command, environment, group, stream):
        with self.lock:
            if job["status"] != "RUNNABLE":
                return  # cancelled before it started
            self.set_status(job, "STARTING")
            job["container"] = {"logStreamName": stream}
            self.streams.setdefault(group, {}).setdefault(stream, [])
        directory = os.path.join(self.directory, "jobs", job["jobId"])
        os.makedirs(directory)
        env = {"PATH": "/usr/bin:/bin", "HOME": directory}
        env.update(environment)
        with self.lock:
            if job["status"] != "STARTING":
                return
            try:
                process = subprocess.Popen(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            except OSError as failure:
                self.set_status(job, "FAILED")
                job["statusReason"] = "CannotStartContainerError: " + str(failure)
                return
            self.processes[job["jobId"]] = process
            self.set_status(job, "RUNNING")
            job["startedAt"] = int(time.time() * 1000)

        def forward(line):
            with self.lock:
                self.streams[group][stream].append({"timestamp": int(time.time() * 1000), "message": line})

        exit_code = https_base.wait_forwarding_lines(process, forward)
        with self.lock:
            self.processes.pop(job["jobId"], None)
            job["container"]["exitCode"] = exit_code
            job["stoppedAt"] = int(time.time() * 1000)
            job["attempts"] = [{"container": {"exitCode": exit_code, "logStreamName": stream},
                                "startedAt": job["startedAt"], "stoppedAt": job["stoppedAt"]}]
            if job["status"] == "RUNNING":
                self.set_status(job, "SUCCEEDED" if exit_code == 0 else "FAILED")
                if exit_code != 0:
                    job["statusReason"] = "Essential container in task exited"

    def logs(self, operation, body, settings):
        if operation != "GetLogEvents":
            return json_error(400, "InvalidOperationException", operation)
        events = self.streams.get(body.get("logGroupName"), {}).get(body.get("logStreamName"))
        if events is None:
            return json_error(400, "ResourceNotFoundException", "The specified log stream does not exist.")
        token = body.get("nextToken")
        resumed = bool(token) and token.endswith("e")
        start = int(token[2:].rstrip("e")) if token else 0
        size = int(settings.get("logs_page", 10000))
        if settings.get("logs_empty_pages") and token and not resumed and start < len(events):
            # An empty page in the middle: its token moves on without events.
            return json_reply({"events": [], "nextForwardToken": "f/%de" % start, "nextBackwardToken": "b/0"})
        page = events[start:start + size]
        answer = {"events": [dict(e, ingestionTime=e.get("ingestionTime", e.get("timestamp", 0))) for e in page],
                  "nextForwardToken": "f/%d" % (start + len(page)), "nextBackwardToken": "b/%d" % start}
        return json_reply(answer)


def end_with_jobs(service):
    """On SIGTERM (the test program ended) the jobs' processes end too:
    each runs in a session of its own, which the stand-in's end would not
    reach."""
    def handler(number, frame):
        with service.lock:
            for process in list(service.processes.values()):
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        os._exit(0)
    signal.signal(signal.SIGTERM, handler)


if __name__ == "__main__":
    args = https_base.arguments(__doc__).parse_args()
    service = Aws(args.dir)
    end_with_jobs(service)
    https_base.serve(service, args)
