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
  POST /v1/token of sts.googleapis.com
                the Security Token Service: grant_type=urn:ietf:params:oauth:
                grant-type:token-exchange with requested_token_type
                urn:ietf:params:oauth:token-type:access_token, a scope, and
                an audience, subject_token and subject_token_type of a
                registered pool ("workload_pools"). A workforce pool's
                audience also needs options={"userProject": ...} or the Basic
                authentication of a registered OAuth client ("sts_clients").
                Answers {"access_token", "issued_token_type", "token_type",
                "expires_in"}; refusals are 400 {"error": "invalid_grant" |
                "invalid_request" | ...} and 401 {"error": "invalid_client"}.
  POST /v1/projects/-/serviceAccounts/EMAIL:generateAccessToken of
                iamcredentials.googleapis.com (with a token): the IAM
                Credentials API. The body {"delegates", "scope", "lifetime"}
                needs a scope and a lifetime of at most an hour ("Ns"); each
                link of the chain caller, delegates ("projects/-/
                serviceAccounts/EMAIL"), EMAIL must be allowed by
                "token_creators" ({EMAIL: [callers]}), else 403
                PERMISSION_DENIED. Answers {"accessToken", "expireTime"}.
  GET /_idp/subject-token?format=text|json (no token, also over plain HTTP)
                an identity provider that hands out the subject token of
                settings' "identity_provider": {"token", "headers"}; every
                header there must come with its value, else 400. The json
                format answers {"id_token": TOKEN}.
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
"grant", "claims"}. Each request of a sign-in (the token endpoint, the
Security Token Service, the IAM Credentials API, the identity provider) is
appended to DIR/exchanges.jsonl as {"host", "method", "path",
"content_type", "authorization", "form" | "json" | "headers"}, where a
bearer authorization reads "Bearer " and the token's subject, a Basic one
"Basic " and the client id, and a JWT assertion in a form is given as its
claims without "iat" and "exp" (they name the moment it was made).
"""
import base64
import datetime
import json
import os
import re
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
TOKEN_EXCHANGE = "urn:ietf:params:oauth:grant-type:token-exchange"
ACCESS_TOKEN_TYPE = "urn:ietf:params:oauth:token-type:access_token"
WORKFORCE_AUDIENCE = re.compile(r"//iam\.googleapis\.com/locations/[^/]+/workforcePools/[^/]+/providers/.+")
GENERATE_ACCESS_TOKEN = re.compile(r"/v1/projects/-/serviceAccounts/([^/]+):generateAccessToken")
DELEGATE = re.compile(r"projects/-/serviceAccounts/([^/]+)")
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


def google_error(status, name, message):
    return answer(status, {"error": {"code": status, "message": message, "status": name}})


def header(headers, name):
    return dict((k.lower(), v) for k, v in headers).get(name.lower())


def read_form(headers, body):
    """The form of a POST, or the refusal of one that is not a form."""
    if not (header(headers, "content-type") or "").startswith("application/x-www-form-urlencoded"):
        return None, refused("invalid_request", "Bad content type")
    try:
        form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
    except (UnicodeDecodeError, ValueError):
        return None, refused("invalid_request", "Unreadable form")
    if any(len(values) != 1 for values in form.values()):
        return None, refused("invalid_request", "Repeated parameter")
    return {key: values[0] for key, values in form.items()}, None


def basic_client(headers):
    """(client_id, client_secret) of a Basic authorization, else None."""
    authorization = header(headers, "authorization") or ""
    if not authorization.startswith("Basic "):
        return None
    try:
        client_id, _, secret = base64.b64decode(authorization[len("Basic "):], validate=True).decode("utf-8").partition(":")
    except (ValueError, UnicodeDecodeError):
        return ("", "")
    return (client_id, secret)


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

    def mint(self, settings, subject, grant, claims=None, expires_in=None):
        """A new token: (token, the lifetime it is said to have)."""
        stated = expires_in if expires_in is not None else settings.get("expires_in", 3599)
        with self.lock:
            self.count += 1
            token = "ya29.quvela-test-%d" % self.count
            lifetime = settings.get("token_lifetime", stated)
            self.issued[token] = (subject, grant, time.time() + lifetime)
            with open(os.path.join(self.directory, "tokens.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps({"token": token, "subject": subject, "grant": grant,
                                         "claims": claims}, sort_keys=True) + "\n")
        return token, stated

    def issue(self, settings, subject, grant, claims=None):
        token, stated = self.mint(settings, subject, grant, claims)
        return answer(200, {"access_token": token, "expires_in": stated, "token_type": "Bearer"})

    def bearer_subject(self, headers):
        authorization = header(headers, "authorization") or ""
        with self.lock:
            known = self.issued.get(authorization[len("Bearer "):]) if authorization.startswith("Bearer ") else None
        if known is None or time.time() >= known[2]:
            return None
        return known[0]

    def log_exchange(self, method, path, headers, entry):
        authorization = header(headers, "authorization")
        if authorization and authorization.startswith("Bearer "):
            authorization = "Bearer %s" % self.bearer_subject(headers)
        elif authorization and authorization.startswith("Basic "):
            authorization = "Basic %s" % (basic_client(headers) or ("",))[0]
        record = {"host": header(headers, "host"), "method": method, "path": path,
                  "content_type": header(headers, "content-type"), "authorization": authorization}
        record.update(entry)
        with self.lock:
            with open(os.path.join(self.directory, "exchanges.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps(record, sort_keys=True) + "\n")

    def log_form(self, method, path, headers, body):
        form, _ = read_form(headers, body)
        if form is not None and "assertion" in form:
            try:
                claims = json.loads(b64url_decode(form["assertion"].split(".")[1]))
                form["assertion"] = {k: v for k, v in claims.items() if k not in ("iat", "exp")}
            except (ValueError, IndexError, UnicodeDecodeError):
                pass
        self.log_exchange(method, path, headers, {"form": form})

    def handle(self, method, path, headers, body, received):
        settings = self.settings()
        host = (header(headers, "host") or "").rsplit(":", 1)[0]
        if host == "sts.googleapis.com" and path.split("?")[0] == "/v1/token":
            self.log_form(method, path, headers, body)
            return self.exchange(settings, method, headers, body)
        if path.split("?")[0] == "/_idp/subject-token":
            self.log_exchange(method, path, headers, {"headers": {
                name: header(headers, name) for name in settings.get("identity_provider", {}).get("headers", {})}})
            return self.identity_provider(settings, path, headers)
        if path.split("?")[0] in ("/token", "/oauth2/v4/token"):
            self.log_form(method, path, headers, body)
            if method != "POST":
                return answer(405, {"error": "invalid_request"})
            form, refusal = read_form(headers, body)
            if refusal:
                return refusal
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
        if host == "iamcredentials.googleapis.com":
            try:
                request = json.loads(body or b"null")
            except ValueError:
                request = body.decode("utf-8", "replace")
            self.log_exchange(method, path, headers, {"json": request})
            return self.generate_access_token(settings, method, path, known[0], request)
        if host in self.services and path.split("?")[0] != "/whoami":
            return self.services[host].handle(method, path, headers, body)
        if host.endswith("-batch.googleapis.com") and path.startswith("/v1/"):
            return self.batch.handle(method, path, host, body)
        if host == "logging.googleapis.com" and path.startswith("/v2/"):
            return self.logging.handle(method, path, body)
        return answer(200, {"subject": known[0], "grant": known[1]})

    def exchange(self, settings, method, headers, body):
        if method != "POST":
            return answer(405, {"error": "invalid_request"})
        form, refusal = read_form(headers, body)
        if refusal:
            return refusal
        client = basic_client(headers)
        if client is not None and not any(client == (c["client_id"], c["client_secret"])
                                          for c in settings.get("sts_clients", [])):
            return answer(401, {"error": "invalid_client", "error_description": "The client is not authorized."})
        if form.get("grant_type") != TOKEN_EXCHANGE:
            return refused("unsupported_grant_type", "Invalid value for \"grant_type\".")
        if form.get("requested_token_type") != ACCESS_TOKEN_TYPE:
            return refused("invalid_request", "Invalid value for \"requested_token_type\".")
        if not form.get("scope"):
            return refused("invalid_scope", "A scope is required.")
        pool = next((p for p in settings.get("workload_pools", []) if p["audience"] == form.get("audience")), None)
        if pool is None:
            return refused("invalid_target", "The target service indicated by the \"audience\" parameters is invalid.")
        if form.get("subject_token_type") != pool["subject_token_type"]:
            return refused("invalid_request", "Invalid value for \"subject_token_type\".")
        if form.get("subject_token") != pool["subject_token"]:
            return refused("invalid_grant", "The subject token is invalid.")
        user_project = None
        if "options" in form:
            try:
                options = json.loads(form["options"])
                user_project = options.get("userProject") if isinstance(options, dict) else None
            except ValueError:
                return refused("invalid_request", "Invalid value for \"options\".")
        if WORKFORCE_AUDIENCE.fullmatch(form["audience"]) and client is None and not user_project:
            return refused("invalid_request", "A workforce pool needs a userProject or client authentication.")
        claims = {"audience": form["audience"], "scope": form["scope"], "user_project": user_project,
                  "client": client[0] if client else None}
        token, stated = self.mint(settings, pool["subject"], TOKEN_EXCHANGE, claims)
        return answer(200, {"access_token": token, "issued_token_type": ACCESS_TOKEN_TYPE, "token_type": "Bearer",
                            "expires_in": stated})

    def generate_access_token(self, settings, method, path, caller, request):
        target = GENERATE_ACCESS_TOKEN.fullmatch(path.split("?")[0])
        if method != "POST" or target is None:
            return google_error(404, "NOT_FOUND", "Requested entity was not found.")
        if not isinstance(request, dict):
            return google_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received.")
        scope = request.get("scope")
        if not isinstance(scope, list) or not scope or not all(isinstance(s, str) and s for s in scope):
            return google_error(400, "INVALID_ARGUMENT", "Scope required.")
        lifetime = request.get("lifetime", "3600s")
        seconds = re.fullmatch(r"(\d+)(\.\d+)?s", lifetime) if isinstance(lifetime, str) else None
        if seconds is None or not 0 < int(seconds.group(1)) <= 3600:
            return google_error(400, "INVALID_ARGUMENT",
                                "The lifetime must be between 1 and 3600 seconds unless a policy allows more.")
        delegates = request.get("delegates") or []
        chain = [caller]
        for delegate in delegates:
            named = DELEGATE.fullmatch(delegate) if isinstance(delegate, str) else None
            if named is None:
                return google_error(400, "INVALID_ARGUMENT", "Invalid form of account ID %s." % delegate)
            chain.append(named.group(1))
        chain.append(target.group(1))
        creators = settings.get("token_creators", {})
        if not all(a in creators.get(b, []) for a, b in zip(chain, chain[1:])):
            return google_error(403, "PERMISSION_DENIED",
                                "Permission 'iam.serviceAccounts.getAccessToken' denied on resource "
                                "(or it may not exist).")
        claims = {"caller": caller, "delegates": chain[1:-1], "scope": scope, "lifetime": lifetime}
        token, stated = self.mint(settings, chain[-1], "impersonation", claims, int(seconds.group(1)))
        ends = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=stated)
        return answer(200, {"accessToken": token, "expireTime": ends.strftime("%Y-%m-%dT%H:%M:%S.%fZ")})

    def identity_provider(self, settings, path, headers):
        provider = settings.get("identity_provider")
        if provider is None:
            return answer(404, {"error": "not_found"})
        for name, value in provider.get("headers", {}).items():
            if header(headers, name) != value:
                return answer(400, {"error": "invalid_request", "error_description": "Missing header %s" % name})
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        if query.get("format", ["text"])[0] == "json":
            return answer(200, {"id_token": provider["token"]})
        return https_base.Reply(200, [("Content-Type", "text/plain")], provider["token"].encode("utf-8"))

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
