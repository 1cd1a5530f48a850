"""Google's OAuth 2.0 token endpoint and a bearer-checking service on the
cloud stand-ins' base, for the Application Default Credentials:

  POST /token (oauth2.googleapis.com) or /oauth2/v4/token (the older
                www.googleapis.com name Google's libraries still use):
                grant_type=refresh_token with client_id, client_secret and
                refresh_token of a registered user; or grant_type=
                urn:ietf:params:oauth:grant-type:jwt-bearer with an RS256
                assertion whose signature verifies with a registered
                service account's public key, issued by it, for the
                URL it was sent to ("aud"), with a scope and a lifetime of at most an
                hour. Answers {"access_token", "expires_in", "token_type"};
                a refusal is 400 {"error": "invalid_grant" | ...}.
  any other     needs "Authorization: Bearer T" of an issued token, else
                401 UNAUTHENTICATED; storage.googleapis.com is then Cloud
                Storage (gcs_service.py); /v1/ of REGION-batch.googleapis.com
                and /v2/ of logging.googleapis.com are the fake Batch and
                Logging of gcp_batch_service.py (their controls, /_gcp_batch/
                and /_logging/, need no token); /whoami on every name, and any
                other path, answers {"subject": ..., "grant": ...}.
  GET /_gcs/objects (no token): Cloud Storage's live objects.
  GET /computeMetadata/v1/instance/service-accounts/default/token
                the metadata server's token of the instance's account: it
                needs "Metadata-Flavor: Google" (else 403) and answers with
                it. Also served over plain HTTP, as metadata servers speak
                nothing else, on the port written to DIR/metadata-port
                (its own log and faults in DIR/metadata).

DIR/settings.json (re-read at each request): {"expires_in": N, "authorized_users": [{"client_id", "client_secret",
"refresh_token"}], "service_accounts": [{"client_email", "public_key"}], "token_lifetime": M}.
A token is good for "expires_in" seconds (default 3599), or for
"token_lifetime" when given (shorter: it ends before its stated time, as a
revoked one does); afterwards it is refused as Google refuses an expired
token: 401 UNAUTHENTICATED with WWW-Authenticate error="invalid_token".
Each token issued is appended to DIR/tokens.jsonl as {"token", "subject",
"grant", "claims"}.
"""
import base64
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gcs_service  # noqa: E402
import https_base  # noqa: E402
import gcp_batch_service  # noqa: E402

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
METADATA_TOKEN_PATH = "/computeMetadata/v1/instance/service-accounts/default/token"
AS_JSON = [("Content-Type", "application/json; charset=utf-8")]


def b64url_decode(text):
    if any(c not in "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" for c in text):
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def answer(status, value):
    return https_base.Reply(status, AS_JSON, json.dumps(value).encode("utf-8"))


def refused(error, description):
    return answer(400, {"error": error, "error_description": description})


class TokenService(https_base.Service):
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.issued = {}   # token -> (subject, grant, the time it ends)
        self.count = 0
        self.services = {"storage.googleapis.com": gcs_service.Storage(directory)}
        self.logging = gcp_batch_service.CloudLogging()
        self.batch = gcp_batch_service.GoogleBatch(directory, self.logging)

    def settings(self):
        try:
            with open(os.path.join(self.directory, "settings.json"), encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            return {}

    def issue(self, settings, subject, grant, claims=None):
        with self.lock:
            self.count += 1
            token = "ya29.quvela-test-%d" % self.count
            lifetime = settings.get("token_lifetime", settings.get("expires_in", 3599))
            self.issued[token] = (subject, grant, time.time() + lifetime)
            with open(os.path.join(self.directory, "tokens.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps({"token": token, "subject": subject, "grant": grant,
                                         "claims": claims}, sort_keys=True) + "\n")
        return answer(200, {"access_token": token, "expires_in": settings.get("expires_in", 3599),
                            "token_type": "Bearer"})

    def handle(self, method, path, headers, body, received):
        settings = self.settings()
        if path.split("?")[0] in ("/token", "/oauth2/v4/token"):
            if method != "POST":
                return answer(405, {"error": "invalid_request"})
            content_type = dict((k.lower(), v) for k, v in headers).get("content-type", "")
            if not content_type.startswith("application/x-www-form-urlencoded"):
                return refused("invalid_request", "Bad content type")
            try:
                form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
            except (UnicodeDecodeError, ValueError):
                return refused("invalid_request", "Unreadable form")
            if any(len(values) != 1 for values in form.values()):
                return refused("invalid_request", "Repeated parameter")
            form = {key: values[0] for key, values in form.items()}
            grant = form.get("grant_type")
            if grant == "refresh_token":
                return self.refresh(settings, form)
            if grant == JWT_BEARER:
                host = dict((k.lower(), v) for k, v in headers).get("host", "")
                return self.jwt_bearer(settings, form, "https://%s%s" % (host, path.split("?")[0]))
            return refused("unsupported_grant_type", "Invalid grant_type: %s" % grant)
        if path.split("?")[0] == METADATA_TOKEN_PATH:
            flavor = dict((k.lower(), v) for k, v in headers).get("metadata-flavor")
            if flavor != "Google":
                return https_base.Reply(403, [("Content-Type", "text/html")], b"Missing Metadata-Flavor header")
            issued = self.issue(settings, "metadata", "metadata")
            issued.headers.append(("Metadata-Flavor", "Google"))
            return issued
        if path == "/_gcs/objects":
            return self.services["storage.googleapis.com"].state()
        if path.startswith("/_gcp_batch/"):
            return self.batch.control(path.split("?")[0], json.loads(body or b"{}"))
        if path.startswith("/_logging/"):
            return self.logging.control(path.split("?")[0], json.loads(body or b"{}"))
        authorization = dict((k.lower(), v) for k, v in headers).get("authorization", "")
        with self.lock:
            known = self.issued.get(authorization[len("Bearer "):]) if authorization.startswith("Bearer ") else None
        if known is None or time.time() >= known[2]:
            refusal = answer(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                             "status": "UNAUTHENTICATED"}})
            refusal.headers.append(("WWW-Authenticate",
                                    'Bearer realm="https://accounts.google.com/", error="invalid_token"'))
            return refusal
        host = dict((k.lower(), v) for k, v in headers).get("host", "").rsplit(":", 1)[0]
        if host in self.services and path.split("?")[0] != "/whoami":
            return self.services[host].handle(method, path, headers, body)
        if host.endswith("-batch.googleapis.com") and path.startswith("/v1/"):
            return self.batch.handle(method, path, host, body)
        if host == "logging.googleapis.com" and path.startswith("/v2/"):
            return self.logging.handle(method, path, body)
        return answer(200, {"subject": known[0], "grant": known[1]})

    def refresh(self, settings, form):
        for user in settings.get("authorized_users", []):
            if (form.get("client_id") == user["client_id"] and form.get("client_secret") == user["client_secret"]
                    and form.get("refresh_token") == user["refresh_token"]):
                return self.issue(settings, user["client_id"], "refresh_token")
        return refused("invalid_grant", "Bad Request")

    def jwt_bearer(self, settings, form, endpoint):
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3:
            return refused("invalid_grant", "Invalid JWT")
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except (ValueError, UnicodeDecodeError):
            return refused("invalid_grant", "Invalid JWT")
        if header.get("alg") != "RS256" or header.get("typ", "JWT") != "JWT":
            return refused("invalid_grant", "Invalid JWT header")
        account = next((a for a in settings.get("service_accounts", []) if a["client_email"] == claims.get("iss")),
                       None)
        if account is None:
            return refused("invalid_grant", "Invalid JWT: unknown issuer")
        key = serialization.load_pem_public_key(account["public_key"].encode("ascii"))
        try:
            key.verify(signature, (parts[0] + "." + parts[1]).encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return refused("invalid_grant", "Invalid JWT Signature.")
        if claims.get("aud") != endpoint:
            return refused("invalid_grant", "Invalid JWT: audience")
        if not isinstance(claims.get("scope"), str) or not claims["scope"]:
            return refused("invalid_scope", "Invalid OAuth scope or ID token audience provided.")
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int) or not 0 < exp - iat <= 3600:
            return refused("invalid_grant", "Invalid JWT: Token must be a short-lived token")
        return self.issue(settings, claims["iss"], JWT_BEARER, claims)


if __name__ == "__main__":
    args = https_base.arguments(__doc__).parse_args()
    service = TokenService(args.dir)

    def end_with_jobs(number, frame):
        # The fake Batch's tasks run in sessions of their own, which the
        # stand-in's end would not reach.
        service.batch.stop_all()
        os._exit(0)
    signal.signal(signal.SIGTERM, end_with_jobs)
    metadata_dir = os.path.join(args.dir, "metadata")
    os.makedirs(metadata_dir, exist_ok=True)
    plain = https_base.Server((args.host, 0), service, metadata_dir, None)
    threading.Thread(target=plain.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    with open(os.path.join(args.dir, "metadata-port"), "w", encoding="ascii") as handle:
        handle.write(str(plain.server_address[1]))
    https_base.serve(service, args)
