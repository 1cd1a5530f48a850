"""Redaction rules and input guards, as the control plane applies them.

This is the bundle-side copy: the control plane's own rules give the same
results on the same input. Patterns spell out Python's white space and ASCII
letter case instead of using \\s and IGNORECASE, so that both regular
expression engines read them alike.
"""

import os
import pwd
import re
import unicodedata
from urllib.parse import unquote_to_bytes

REDACTED = "[REDACTED]"

SENSITIVE_KEY_FRAGMENTS = (
    "token",
    "passwd",
    "secret",
    "api_key",
    "password",
    "access_key",
    "private_key",
    "authorization",
    "client_secret",
)

SENSITIVE_ENVIRONMENT_NAMES = frozenset(
    {"KUBECONFIG", "SSH_AGENT_PID", "SSH_AUTH_SOCK", "GOOGLE_APPLICATION_CREDENTIALS"}
)

# Fragments of a normalized variable name that mark credential material
# without a key word: identity chains' own variables and key passphrases.
SENSITIVE_ENVIRONMENT_FRAGMENTS = (
    "credential",
    "passphrase",
    "connection_string",
    "account_key",
    "storage_key",
    "sas_url",
    "identity_header",
)

_SPACE = (
    "\t-\r\x1c- \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
)


def _any_case(word):
    return "".join("[" + c.upper() + c + "]" if "a" <= c <= "z" else c for c in word)


def _two_words(first, second):
    return _any_case(first) + "[_-]?" + _any_case(second)


_SEPARATOR = "[\"']?[" + _SPACE + "]*[:=][" + _SPACE + "]*[\"']?"
_VALUE = "(?!\\[REDACTED\\])([^\"'" + _SPACE + ",;}\\]]+)"

_AUTHORIZATION = re.compile(
    "((?<!\\w)"
    + _any_case("authorization")
    + _SEPARATOR
    + "(?:"
    + _any_case("bearer")
    + "|"
    + _any_case("basic")
    + "|"
    + _any_case("token")
    + ")["
    + _SPACE
    + "]+)"
    + _VALUE
)

_KEY_WORDS = "|".join(
    [
        _any_case("password"),
        _any_case("passwd"),
        _any_case("passphrase"),
        _any_case("secret"),
        _any_case("token"),
        _two_words("access", "token"),
        _two_words("refresh", "token"),
        _two_words("id", "token"),
        _two_words("private", "key"),
        _two_words("access", "key"),
        _two_words("api", "key"),
        _two_words("client", "secret"),
        _two_words("account", "key"),
        _two_words("client", "key") + "[_-]?" + _any_case("data"),
    ]
)



def _quoted(quote):
    return (
        quote
        + "(?!\\[REDACTED\\]"
        + quote
        + ")(?=[^"
        + quote
        + "\r\n])[^"
        + quote
        + "\\\\\r\n]*(?:\\\\[^\r\n][^"
        + quote
        + "\\\\\r\n]*)*"
    )


# A quoted value runs to its closing quote (a backslash escapes the next
# character) or to the end of its line, so that a secret holding spaces is
# hidden whole; a bare value ends at the first stop character. The group
# starts with the opening quote when there is one, which the replacement
# keeps.
_QUOTED_OR_BARE_VALUE = (
    "("
    + _quoted('"')
    + "|"
    + _quoted("'")
    + "|(?!\\[REDACTED\\])[^\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# A prefix of word characters lets AWS_SECRET_ACCESS_KEY, DB_PASSWORD and
# GITHUB_TOKEN match as well as the bare key words.
_ASSIGNMENT = re.compile(
    "((?<!\\w)[A-Za-z0-9_]*(?:"
    + _KEY_WORDS
    + ")(?!\\w)[\"']?["
    + _SPACE
    + "]*[:=]["
    + _SPACE
    + "]*)"
    + _QUOTED_OR_BARE_VALUE
)

# A bearer credential outside an authorization header: eight characters at
# least, not all lower-case letters, so that prose such as "bearer token
# missing" or "bearer authentication failed" keeps its words.
_BEARER = re.compile(
    "((?<!\\w)"
    + _any_case("bearer")
    + "["
    + _SPACE
    + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'"
    + _SPACE
    + ",;}\\]])([^\"'"
    + _SPACE
    + ",;}\\]]{8,})"
)

_URL_USER = re.compile("((?<!\\w)[A-Za-z][A-Za-z0-9+.-]*://)[^/@" + _SPACE + "]+@")

# A flag and its value as a command line gives them; the flag's name ends
# in a key word, so "--password-file path" keeps its value.
_FLAG = re.compile(
    "((?<![\\w-])--?[A-Za-z0-9_-]*?(?:"
    + _KEY_WORDS
    + ")(?![\\w-])["
    + _SPACE
    + "]+)"
    + _QUOTED_OR_BARE_VALUE
)

# "Token abc123": six characters at least, not all lower-case letters, so
# that prose such as "token expired" keeps its words; a word inside a path
# or a name ("PUT /api/token HTTP/1.1") is no scheme.
_TOKEN_WORD = re.compile(
    "((?<![\\w/.-])"
    + _any_case("token")
    + "["
    + _SPACE
    + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'"
    + _SPACE
    + ",;}\\]])([^\"'"
    + _SPACE
    + ",;}\\]]{6,})"
)

# Signatures of pre-signed and shared-access URLs, up to the next query
# parameter.
_SIGNATURE = re.compile(
    "((?<!\\w)(?:"
    + "|".join(_any_case(w) for w in ("sig", "signature", "x-amz-signature", "x-goog-signature"))
    + ")=)(?!\\[REDACTED\\])([^&#\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# The password glued to "-p" on a database client's command line, or after
# sshpass's "-p".
_CLIENT_PASSWORD = re.compile(
    "((?<!\\w)(?:(?:"
    + _any_case("mysql")
    + "|"
    + _any_case("mariadb")
    + ")[\\w-]*[^\r\n]{0,256}?[ \t]-p|"
    + _any_case("sshpass")
    + "[^\r\n]{0,256}?[ \t]-p[ \t]*))(?!\\[REDACTED\\])([^\"'"
    + _SPACE
    + ",;}\\]]+)"
)

# A bare AWS secret access key: 40 characters of base64's alphabet, mixing
# both letter cases with a digit, "/" or "+".
_SECRET_KEY_RUN = re.compile("(?<![A-Za-z0-9/+])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=])")


def _secret_key_replacement(match):
    run = match.group(0)
    if (
        any("A" <= c <= "Z" for c in run)
        and any("a" <= c <= "z" for c in run)
        and any(c.isdigit() or c in "/+" for c in run)
    ):
        return REDACTED
    return run


_TOKEN = re.compile(
    "(?<!\\w)(?:"
    "(?:AKIA|ASIA)[A-Z0-9]{16}"
    "|gh[pousr]_[A-Za-z0-9]{32,}"
    "|xox[abprs]-[A-Za-z0-9-]{16,}"
    "|eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"
    "|sk-[A-Za-z0-9_-]{20,}"
    "|AIza[A-Za-z0-9_-]{35}"
    ")(?!\\w)"
)

_LABEL_RUN = re.compile("[^\r\n-]*")

# Replacements can make a new match for an earlier rule (a marker completing
# a private-key armour label, for one); the rules repeat until the text is
# stable, and a text that does not settle is replaced whole.
_MAX_PASSES = 8


def normalized_key(key):
    return str(key).strip().lower().replace("-", "_")


def is_sensitive_key(key):
    normal = normalized_key(key)
    return any(fragment in normal for fragment in SENSITIVE_KEY_FRAGMENTS)


def is_sensitive_environment_key(key):
    return (
        str(key).strip().upper() in SENSITIVE_ENVIRONMENT_NAMES
        or is_sensitive_key(key)
        or any(fragment in normalized_key(key) for fragment in SENSITIVE_ENVIRONMENT_FRAGMENTS)
    )


def find_sensitive_key(value, path="value"):
    if isinstance(value, dict):
        for key, item in value.items():
            here = path + "." + str(key)
            if is_sensitive_key(key):
                return here
            hit = find_sensitive_key(item, here)
            if hit is not None:
                return hit
    elif isinstance(value, (list, tuple)):
        for index, item in enumerate(value):
            hit = find_sensitive_key(item, path + "[" + str(index) + "]")
            if hit is not None:
                return hit
    return None


def _find_armour(text, word, start):
    head = "-----" + word + " "
    at = text.find(head, start)
    while at >= 0:
        label = at + len(head)
        stop = _LABEL_RUN.match(text, label).end()
        if (
            stop - label >= 11
            and text[stop - 11 : stop] == "PRIVATE KEY"
            and text.startswith("-----", stop)
        ):
            return at, stop + 5
        at = text.find(head, at + 1)
    return None


def _redact_private_keys(text):
    out = []
    done = 0
    while True:
        begin = _find_armour(text, "BEGIN", done)
        if begin is None:
            break
        end = _find_armour(text, "END", begin[1])
        if end is None:
            break
        out.append(text[done : begin[0]])
        out.append(REDACTED)
        done = end[1]
    if not out:
        return text
    out.append(text[done:])
    return "".join(out)


def _assignment_replacement(match):
    opening = match.group(2)[0]
    return match.group(1) + (opening if opening in "\"'" else "") + REDACTED


def _redact_once(text):
    text = _redact_private_keys(text)
    text = _AUTHORIZATION.sub(lambda m: m.group(1) + REDACTED, text)
    text = _BEARER.sub(lambda m: m.group(1) + REDACTED, text)
    text = _TOKEN_WORD.sub(lambda m: m.group(1) + REDACTED, text)
    text = _ASSIGNMENT.sub(_assignment_replacement, text)
    text = _FLAG.sub(_assignment_replacement, text)
    text = _SIGNATURE.sub(lambda m: m.group(1) + REDACTED, text)
    text = _CLIENT_PASSWORD.sub(lambda m: m.group(1) + REDACTED, text)
    text = _URL_USER.sub(lambda m: m.group(1) + REDACTED + "@", text)
    text = _TOKEN.sub(REDACTED, text)
    return _SECRET_KEY_RUN.sub(_secret_key_replacement, text)


def redact_sensitive_text(text):
    text = str(text)
    for _ in range(_MAX_PASSES):
        redacted = _redact_once(text)
        if redacted == text:
            return text
        text = redacted
    return REDACTED


def redact_sensitive_value(value):
    if isinstance(value, dict):
        return {
            str(key): REDACTED if is_sensitive_key(key) else redact_sensitive_value(item)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return [redact_sensitive_value(item) for item in value]
    if isinstance(value, str):
        return redact_sensitive_text(value)
    return value


def sanitized_subprocess_environment(base=None, overrides=None):
    source = os.environ if base is None else base
    environment = {
        str(key): str(value)
        for key, value in source.items()
        if not is_sensitive_environment_key(key)
    }
    for key, value in (overrides or {}).items():
        if is_sensitive_environment_key(key):
            raise ValueError("credential-like subprocess environment key is forbidden")
        environment[str(key)] = str(value)
    return environment


def _is_scheme(text):
    return bool(re.fullmatch("[A-Za-z][A-Za-z0-9+.-]*", text))


def _split_uri(uri):
    scheme = ""
    rest = uri
    colon = rest.find(":")
    if colon >= 0 and _is_scheme(rest[:colon]):
        scheme, rest = rest[:colon], rest[colon + 1 :]
    authority = None
    if rest.startswith("//"):
        ends = [i for i in (rest.find(c, 2) for c in "/?#") if i >= 0]
        end = min(ends) if ends else len(rest)
        authority, rest = rest[2:end], rest[end:]
    fragment = None
    if "#" in rest:
        rest, fragment = rest.split("#", 1)
    query = None
    if "?" in rest:
        rest, query = rest.split("?", 1)
    return scheme, authority, rest, query, fragment


def _url_parser_view(uri):
    uri = uri.lstrip("".join(chr(c) for c in range(0x21))).rstrip(
        "".join(chr(c) for c in range(0x21))
    )
    return uri.replace("\t", "").replace("\r", "").replace("\n", "")


def validate_persistable_uri(uri, field_name="URI"):
    _, authority, _, query, fragment = _split_uri(_url_parser_view(str(uri)))
    if authority is not None:
        if ("[" in authority) != ("]" in authority):
            raise ValueError(field_name + " is not a valid URI")
        if "@" in authority:
            raise ValueError(field_name + " must not contain user information")
    if query or fragment:
        raise ValueError(field_name + " must not contain query or fragment data")
    return uri


_PORTABLE_COMPONENT = re.compile("[A-Za-z0-9][A-Za-z0-9._-]{0,127}")
_PROVIDER_WORD = re.compile("[a-z][a-z0-9_.-]{1,31}")


def validate_credential_reference(reference):
    def provider_locator():
        word, colon, value = reference.partition(":")
        return (
            bool(colon)
            and _PROVIDER_WORD.fullmatch(word) is not None
            and bool(value)
            and not any(c.isspace() or c in "/?#@" for c in value)
        )

    if (
        not isinstance(reference, str)
        or len(reference) > 1024
        or not (provider_locator() or _PORTABLE_COMPONENT.fullmatch(reference))
    ):
        raise ValueError("credential reference must be an opaque provider locator")
    if redact_sensitive_text(reference) != reference:
        raise ValueError("credential reference must not contain credential material")
    return reference


def validate_nonsecret_text(text, field_name):
    if redact_sensitive_text(text) != text:
        raise ValueError(field_name + " must not contain credential material")
    return text


def _is_unsafe(character):
    code = ord(character)
    # Egyptian hieroglyph format controls, Cf from Unicode 15 on.
    return (
        code == 0
        or unicodedata.category(character) in ("Cf", "Cs", "Zl", "Zp")
        or 0x13439 <= code <= 0x1343F
    )


def unsafe_process_character(text):
    for character in text:
        if _is_unsafe(character):
            return character
    return None


def validate_process_text(value, label, allow_empty=True):
    if not isinstance(value, str) or (not allow_empty and not value):
        raise ValueError(label + " is missing or invalid")
    character = unsafe_process_character(value)
    if character is not None:
        raise ValueError(
            label + " contains unsupported control character U+%04X" % ord(character)
        )
    return value


def _expand_user(path):
    if not path.startswith("~"):
        return path
    slash = path.find("/")
    if slash < 0:
        slash = len(path)
    user = path[1:slash]
    try:
        if user:
            home = pwd.getpwnam(user).pw_dir
        elif "HOME" in os.environ:
            home = os.environ["HOME"]
        else:
            home = pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        return path
    return (home.rstrip("/") + path[slash:]) or "/"


def file_uri_to_path(uri):
    refused = ValueError("value must be an unqualified local file URI")
    scheme, colon, rest = str(uri).partition(":")
    if not colon or scheme.lower() != "file":
        raise refused
    authority = ""
    if rest.startswith("//"):
        ends = [i for i in (rest.find(c, 2) for c in "/?#") if i >= 0]
        end = min(ends) if ends else len(rest)
        authority, rest = rest[2:end], rest[end:]
    if authority not in ("", "localhost") or "?" in rest or "#" in rest:
        raise refused
    if ";" in rest[rest.rfind("/") + 1 :] or not rest:
        raise refused
    try:
        decoded = unquote_to_bytes(rest).decode("utf-8")
    except UnicodeDecodeError:
        raise refused from None
    if "\0" in decoded:
        raise refused
    path = _expand_user(decoded)
    # A URI without an authority ("file:data/x") would otherwise name a file
    # relative to whatever the working directory happens to be.
    if not path.startswith("/"):
        raise refused
    return path


def validate_portable_relative_path(value, label):
    parts = value.split("/") if isinstance(value, str) else []
    if not parts or len(parts) > 32 or not all(_PORTABLE_COMPONENT.fullmatch(p) for p in parts):
        raise ValueError(label + " must be a normalized portable relative path")
    return value
