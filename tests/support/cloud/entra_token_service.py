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
                A client assertion whose header names a certificate ("x5t",
                the SHA-1 thumbprint, or "x5t#S256") must be an RS256 (or
                PS256) JWT signed by the key of a certificate registered for
                that application, with "aud" the token endpoint's URL,
                "iss" and "sub" the application, "exp" not passed, "nbf"
                not ahead and a "jti"; else 401 invalid_client.
  GET /msi/token?api-version=2019-08-01&resource=R[&client_id=C]
                with X-IDENTITY-HEADER equal to the registered identity
                header: {"access_token", "expires_on" (epoch seconds as
                text), "resource", "token_type"}; else 400.
  GET /metadata/identity/oauth2/token?api-version=2018-02-01&resource=R
                [&client_id=C], the instance metadata service, over plain
                HTTP only, on the port written to DIR/imds-port (its own
                log and faults in DIR/imds): with "Metadata: true" a token
                as IMDS answers it ("expires_in" and "expires_on" as text);
                without the header 400, as the service refuses it; with
                "imds_identity" false 400 "Identity not found".
  GET /TENANT/v2.0/.well-known/openid-configuration and
      /common/discovery/instance: the authority's metadata, as the
                identity libraries read it before their first grant.

Access tokens are JWTs (unsigned: "alg" none, an empty signature) with
"aud" the resource, "iss" "https://sts.windows.net/TENANT/", "iat", "nbf",
"exp", "tid" and "appid", as the Blob emulator's OAuth check reads them.

DIR/settings.json (re-read at each request): {"expires_in": N (default
3599), "stated_expires_in": M (the managed identity's expires_on is this
far ahead, default N: longer, the token ends before its stated time, as a
revoked one does), "not_before_offset": N (seconds added to nbf; default 0),
"tenant": T, "applications": [{"client_id", "client_secret"}],
"federated": [{"client_id", "assertion"}], "certificates": [{"client_id",
"certificate": PEM file}], "identity_header": H, "identity_client_id": C,
"imds_identity": false}. Each token issued is appended to
DIR/tokens.jsonl as {"token", "client_id", "grant", "resource"}, with
"form" (the grant's fields but its secret and assertion) and, for a
certificate's assertion, "assertion_header" and "assertion_claims" (the
claims' names, with "aud", "iss" and "sub" as sent).
"""
import base64
import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_base  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

JWT_BEARER_ASSERTION = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
AS_JSON = [("Content-Type", "application/json; charset=utf-8")]


def answer(status, value):
    return https_base.Reply(status, AS_JSON, json.dumps(value).encode("utf-8"))


def refused(status, error, description):
    return answer(status, {"error": error, "error_description": description})


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def certificate_assertion(settings, client_id, assertion, audience):
    """The header and claims of a certificate's assertion that checks out,
    else the refusal's description."""
    try:
        encoded_header, encoded_claims, encoded_signature = assertion.split(".")
        header = json.loads(b64url_decode(encoded_header))
        claims = json.loads(b64url_decode(encoded_claims))
        signature = b64url_decode(encoded_signature)
    except (ValueError, UnicodeDecodeError):
        return None, None, "AADSTS50027: JWT token is invalid or malformed."
    if header.get("alg") not in ("RS256", "PS256"):
        return None, None, "AADSTS5002738: Invalid JWT token. The algorithm is not supported."
    named = None
    for entry in settings.get("certificates", []):
        if entry.get("client_id") != client_id:
            continue
        with open(entry["certificate"], "rb") as handle:
            certificate = x509.load_pem_x509_certificate(handle.read())
        der = certificate.public_bytes(serialization.Encoding.DER)
        if header.get("x5t") == b64url(hashlib.sha1(der).digest()) or \
                header.get("x5t#S256") == b64url(hashlib.sha256(der).digest()):
            named = certificate
    if named is None:
        return None, None, "AADSTS700027: The certificate with identifier used to sign the client assertion is " \
                           "not registered on application."
    scheme = padding.PKCS1v15() if header["alg"] == "RS256" else \
        padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.DIGEST_LENGTH)
    try:
        named.public_key().verify(signature, (encoded_header + "." + encoded_claims).encode("ascii"), scheme,
                                  hashes.SHA256())
    except InvalidSignature:
        return None, None, "AADSTS7000274: Key was found, but use of the key to verify the signature failed."
    now = time.time()
    if claims.get("aud") != audience:
        return None, None, "AADSTS700212: No matching federated identity record found for presented assertion audience."
    if claims.get("iss") != client_id or claims.get("sub") != client_id:
        return None, None, "AADSTS700023: Client assertion audience claim does not match Realm issuer."
    if not isinstance(claims.get("exp"), int) or claims["exp"] <= now:
        return None, None, "AADSTS700024: Client assertion is not within its valid time range."
    if not isinstance(claims.get("nbf"), int) or claims["nbf"] > now + 300:
        return None, None, "AADSTS700024: Client assertion is not within its valid time range."
    if not claims.get("jti"):
        return None, None, "AADSTS50027: JWT token is invalid or malformed."
    return header, claims, None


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

    def issue(self, settings, client_id, grant, resource, extra=None):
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
                entry = {"token": token, "client_id": client_id, "grant": grant, "resource": resource}
                entry.update(extra or {})
                handle.write(json.dumps(entry, sort_keys=True) + "\n")
        return token, lifetime, now

    def handle(self, method, path, headers, body, received):
        settings = self.settings()
        route, _, query = path.partition("?")
        lowered = dict((k.lower(), v) for k, v in headers)
        if route == "/msi/token":
            return self.managed_identity(settings, method, query, lowered)
        parts = route.split("/")
        if method == "GET" and route == "/common/discovery/instance":
            host = lowered.get("host", "login.microsoftonline.com")
            return answer(200, {"tenant_discovery_endpoint":
                                "https://%s/common/v2.0/.well-known/openid-configuration" % host,
                                "api-version": "1.1",
                                "metadata": [{"preferred_network": host, "preferred_cache": host,
                                              "aliases": [host]}]})
        if method == "GET" and len(parts) == 5 and parts[2:] == ["v2.0", ".well-known", "openid-configuration"]:
            base = "https://%s/%s" % (lowered.get("host", "login.microsoftonline.com"), parts[1])
            return answer(200, {"token_endpoint": base + "/oauth2/v2.0/token",
                                "authorization_endpoint": base + "/oauth2/v2.0/authorize",
                                "end_session_endpoint": base + "/oauth2/v2.0/logout",
                                "issuer": "https://%s/%s/v2.0" % (lowered.get("host"), parts[1]),
                                "jwks_uri": base + "/discovery/v2.0/keys",
                                "token_endpoint_auth_methods_supported": ["client_secret_post", "private_key_jwt"]})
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
            audience = "https://%s%s" % (lowered.get("host", ""), route)
            return self.client_credentials(settings, form, audience)
        return refused(404, "not_found", "no such route")

    def client_credentials(self, settings, form, audience):
        if form.get("grant_type") != "client_credentials":
            return refused(400, "unsupported_grant_type", "AADSTS70003")
        scope = form.get("scope", "")
        if not scope.endswith("/.default") or " " in scope:
            return refused(400, "invalid_scope", "AADSTS70011: The provided value for scope is not valid.")
        client_id = form.get("client_id")
        extra = {"form": {key: value for key, value in form.items()
                          if key not in ("client_secret", "client_assertion")}}
        if "client_secret" in form:
            known = any(a["client_id"] == client_id and a["client_secret"] == form["client_secret"]
                        for a in settings.get("applications", []))
            grant = "client_secret"
        elif form.get("client_assertion_type") == JWT_BEARER_ASSERTION:
            assertion = form.get("client_assertion", "")
            try:
                names_certificate = any(key in json.loads(b64url_decode(assertion.split(".")[0]))
                                        for key in ("x5t", "x5t#S256"))
            except (ValueError, UnicodeDecodeError, AttributeError, TypeError):
                names_certificate = False
            if names_certificate:
                header, claims, problem = certificate_assertion(settings, client_id, assertion, audience)
                if problem:
                    return refused(401, "invalid_client", problem)
                extra["assertion_header"] = header
                extra["assertion_claims"] = {name: (claims[name] if name in ("aud", "iss", "sub") else True)
                                             for name in claims}
                known = True
                grant = "certificate"
            else:
                known = any(f["client_id"] == client_id and f["assertion"] == assertion
                            for f in settings.get("federated", []))
                grant = "federated"
        else:
            return refused(401, "invalid_client", "AADSTS7000216: client_assertion or client_secret is required.")
        if not known:
            return refused(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.")
        token, lifetime, _ = self.issue(settings, client_id, grant, scope[: -len("/.default")], extra)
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


class MetadataService(TokenService):
    """The instance metadata service's token route, on the token service's
    registrations and token log."""

    def handle(self, method, path, headers, body, received):
        settings = self.settings()
        route, _, query = path.partition("?")
        if route != "/metadata/identity/oauth2/token":
            return refused(404, "not_found", "no such route")
        if method != "GET":
            return refused(405, "invalid_request", "GET only")
        lowered = dict((k.lower(), v) for k, v in headers)
        if lowered.get("metadata") != "true":
            return refused(400, "invalid_request", "Required metadata header not specified")
        values = urllib.parse.parse_qs(query, keep_blank_values=True)
        if len(values.get("api-version", [])) != 1 or len(values.get("resource", [])) != 1:
            return refused(400, "invalid_request", "Required query variable 'api-version' or 'resource' is missing")
        if settings.get("imds_identity") is False:
            return refused(400, "invalid_request", "Identity not found")
        client_id = values.get("client_id", [settings.get("identity_client_id", "system-assigned")])[0]
        resource = values["resource"][0]
        token, lifetime, now = self.issue(settings, client_id, "imds", resource)
        return answer(200, {"access_token": token, "client_id": client_id, "expires_in": str(lifetime),
                            "expires_on": str(now + lifetime), "ext_expires_in": str(lifetime),
                            "not_before": str(now), "resource": resource, "token_type": "Bearer"})


if __name__ == "__main__":
    args = https_base.arguments(__doc__).parse_args()
    service = TokenService(args.dir)
    # One lock, count and log for the tokens of both.
    metadata = MetadataService.__new__(MetadataService)
    metadata.__dict__ = service.__dict__
    imds_dir = os.path.join(args.dir, "imds")
    os.makedirs(imds_dir, exist_ok=True)
    plain = https_base.Server((args.host, 0), metadata, imds_dir, None)
    threading.Thread(target=plain.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    with open(os.path.join(args.dir, "imds-port"), "w", encoding="ascii") as handle:
        handle.write(str(plain.server_address[1]))
    https_base.serve(service, args)
