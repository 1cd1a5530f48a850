"""Microsoft Entra ID's token endpoint and the App Service managed-identity
endpoint on the cloud stand-ins' base:

  POST /TENANT/oauth2/v2.0/token (login.microsoftonline.com):
                grant_type=client_credentials with client_id, scope
                ("RESOURCE/.default") and either client_secret of a
                registered application or client_assertion_type=urn:ietf:
                params:oauth:client-assertion-type:jwt-bearer with
                client_assertion, a registered federated token. Answers
                {"access_token", "expires_in", "token_type": "Bearer"}; a
                refusal is 400/401 {"error": "invalid_client" | ...}.
  GET /msi/token?api-version=2019-08-01&resource=R[&client_id=C]
                with X-IDENTITY-HEADER equal to the registered identity
                header: {"access_token", "expires_on" (epoch seconds as
                text), "resource", "token_type"}; else 400.

Access tokens are JWTs (unsigned: "alg" none, an empty signature) with
"aud" the resource, "iss" "https://sts.windows.net/TENANT/", "iat", "nbf",
"exp", "tid" and "appid", as the Blob emulator's OAuth check reads them.

DIR/settings.json (re-read at each request): {"expires_in": N (default
3599), "stated_expires_in": M (the managed identity's expires_on is this
far ahead, default N: longer, the token ends before its stated time, as a
revoked one does), "not_before_offset": N (seconds added to nbf; default 0),
"tenant": T, "applications": [{"client_id", "client_secret"}],
"federated": [{"client_id", "assertion"}], "identity_header": H,
"identity_client_id": C}. Each token issued is appended to
DIR/tokens.jsonl as {"token", "client_id", "grant", "resource"}.
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402

JWT_BEARER_ASSERTION = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
AS_JSON = [("Content-Type", "application/json; charset=utf-8")]


def answer(status, value):
    return https_base.Reply(status, AS_JSON, json.dumps(value).encode("utf-8"))


def refused(status, error, description):
    return answer(status, {"error": error, "error_description": description})


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


class TokenService(https_base.Service):
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0

    def settings(self):
        try:
            with open(os.path.join(self.directory, "settings.json"), encoding="utf-8") as handle:
                return json.load(handle)
        except FileNotFoundError:
            return {}

    def issue(self, settings, client_id, grant, resource):
        tenant = settings.get("tenant", "00000000-0000-0000-0000-000000000000")
        lifetime = settings.get("expires_in", 3599)
        now = int(time.time())
        with self.lock:
            self.count += 1
            claims = {"aud": resource, "iss": "https://sts.windows.net/%s/" % tenant, "iat": now,
                      "nbf": now + settings.get("not_before_offset", 0), "exp": now + lifetime, "tid": tenant,
                      "appid": client_id, "uti": "quvela-test-%d" % self.count}
            token = b64url(b'{"alg":"none","typ":"JWT"}') + "." + b64url(
                json.dumps(claims, sort_keys=True).encode("utf-8")) + "."
            with open(os.path.join(self.directory, "tokens.jsonl"), "a", encoding="utf-8") as handle:
                handle.write(json.dumps({"token": token, "client_id": client_id, "grant": grant,
                                         "resource": resource}, sort_keys=True) + "\n")
        return token, lifetime, now

    def handle(self, method, path, headers, body, received):
        settings = self.settings()
        route, _, query = path.partition("?")
        lowered = dict((k.lower(), v) for k, v in headers)
        if route == "/msi/token":
            return self.managed_identity(settings, method, query, lowered)
        parts = route.split("/")
        if len(parts) == 5 and parts[2:] == ["oauth2", "v2.0", "token"]:
            if method != "POST":
                return refused(405, "invalid_request", "POST only")
            if parts[1] != settings.get("tenant"):
                return refused(400, "invalid_tenant", "AADSTS90002: Tenant not found.")
            if not lowered.get("content-type", "").startswith("application/x-www-form-urlencoded"):
                return refused(400, "invalid_request", "Bad content type")
            try:
                form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
            except (UnicodeDecodeError, ValueError):
                return refused(400, "invalid_request", "Unreadable form")
            if any(len(values) != 1 for values in form.values()):
                return refused(400, "invalid_request", "Repeated parameter")
            form = {key: values[0] for key, values in form.items()}
            return self.client_credentials(settings, form)
        return refused(404, "not_found", "no such route")

    def client_credentials(self, settings, form):
        if form.get("grant_type") != "client_credentials":
            return refused(400, "unsupported_grant_type", "AADSTS70003")
        scope = form.get("scope", "")
        if not scope.endswith("/.default") or " " in scope:
            return refused(400, "invalid_scope", "AADSTS70011: The provided value for scope is not valid.")
        client_id = form.get("client_id")
        if "client_secret" in form:
            known = any(a["client_id"] == client_id and a["client_secret"] == form["client_secret"]
                        for a in settings.get("applications", []))
            grant = "client_secret"
        elif form.get("client_assertion_type") == JWT_BEARER_ASSERTION:
            known = any(f["client_id"] == client_id and f["assertion"] == form.get("client_assertion")
                        for f in settings.get("federated", []))
            grant = "federated"
        else:
            return refused(401, "invalid_client", "AADSTS7000216: client_assertion or client_secret is required.")
        if not known:
            return refused(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.")
        token, lifetime, _ = self.issue(settings, client_id, grant, scope[: -len("/.default")])
        return answer(200, {"access_token": token, "expires_in": lifetime, "ext_expires_in": lifetime,
                            "token_type": "Bearer"})

    def managed_identity(self, settings, method, query, headers):
        if method != "GET":
            return refused(405, "invalid_request", "GET only")
        expected = settings.get("identity_header")
        if not expected or headers.get("x-identity-header") != expected:
            return refused(400, "invalid_request", "X-IDENTITY-HEADER is missing or wrong")
        values = urllib.parse.parse_qs(query, keep_blank_values=True)
        if values.get("api-version") != ["2019-08-01"] or len(values.get("resource", [])) != 1:
            return refused(400, "invalid_request", "api-version and resource are required")
        client_id = values.get("client_id", [settings.get("identity_client_id", "system-assigned")])[0]
        resource = values["resource"][0]
        token, lifetime, now = self.issue(settings, client_id, "managed_identity", resource)
        stated = settings.get("stated_expires_in", lifetime)
        return answer(200, {"access_token": token, "expires_on": str(now + stated), "resource": resource,
                            "token_type": "Bearer", "client_id": client_id})


if __name__ == "__main__":
    args = https_base.arguments(__doc__).parse_args()
    https_base.serve(TokenService(args.dir), args)
