#include "core/redaction.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

extern char** environ;

namespace quvela {

namespace {

// The patterns below and those of resources/quvela/security.py are written
// so that PCRE2 and Python's re read them alike: white space is Python's
// str.isspace set spelled out (the engines' \s differ), and letter case is
// spelled out as ASCII classes (the engines' caseless matching differs on
// U+0130 and U+0131).
constexpr const char* SPACE =
    "\\x{09}-\\x{0d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

std::string any_case(std::string_view word) {
    std::string out;
    for (char c : word) {
        if (c >= 'a' && c <= 'z') {
            out += '[';
            out += static_cast<char>(c - 'a' + 'A');
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string two_words(std::string_view first, std::string_view second) {
    return any_case(first) + "[_-]?" + any_case(second);
}

std::string separator() {
    return std::string("[\"']?[") + SPACE + "]*[:=][" + SPACE + "]*[\"']?";
}

std::string value_run() {
    return std::string("(?!\\[REDACTED\\])([^\"'") + SPACE + ",;}\\]]+)";
}

// A quoted value runs to its closing quote (a backslash escapes the next
// character) or to the end of its line, so that a secret holding spaces is
// hidden whole; a bare value ends at the first stop character. The group
// starts with the opening quote when there is one, which the replacement
// keeps. The loops are unrolled so that a long value costs no backtracking
// frame per character.
std::string quoted_or_bare_value() {
    auto quoted = [](char q) {
        const std::string quote(1, q);
        return quote + "(?!\\[REDACTED\\]" + quote + ")(?=[^" + quote + "\r\n])[^" + quote +
               "\\\\\r\n]*(?:\\\\[^\r\n][^" + quote + "\\\\\r\n]*)*";
    };
    return "(" + quoted('"') + "|" + quoted('\'') + "|(?!\\[REDACTED\\])[^\"'" + SPACE + ",;}\\]]+)";
}

// The "Token" scheme (GitHub, REST frameworks) carries a credential as the
// two standard schemes do.
std::string authorization_pattern() {
    return "((?<!\\w)" + any_case("authorization") + separator() + "(?:" + any_case("bearer") + "|" +
           any_case("basic") + "|" + any_case("token") + ")[" + SPACE + "]+)" + value_run();
}

// The key word, its separator and its value. The prefix of ASCII word
// characters that may come before the key word (AWS_SECRET_ACCESS_KEY,
// DB_PASSWORD, GITHUB_TOKEN) is found by walking back from the key word
// (see redact_assignments): as a leading "[A-Za-z0-9_]*" it would be tried
// at every word of every text, which costs a third of the throughput.
// The key words of assignments and of command-line flags: besides the
// generic ones, a storage account's key ("AccountKey=" of a connection
// string), a kubeconfig's "client-key-data" and a key's passphrase.
std::string key_words() {
    return any_case("password") + "|" + any_case("passwd") + "|" + any_case("passphrase") + "|" +
           any_case("secret") + "|" + any_case("token") + "|" + two_words("access", "token") + "|" +
           two_words("refresh", "token") + "|" + two_words("id", "token") + "|" + two_words("private", "key") +
           "|" + two_words("access", "key") + "|" + two_words("api", "key") + "|" + two_words("client", "secret") +
           "|" + two_words("account", "key") + "|" + two_words("client", "key") + "[_-]?" + any_case("data");
}

std::string assignment_pattern() {
    return "((?:" + key_words() + ")(?!\\w)[\"']?[" + SPACE + "]*[:=][" + SPACE + "]*)" + quoted_or_bare_value();
}

// A flag and its value as a command line gives them ("--password hunter2",
// "-api-key 'two words'", "--db-password x"): the flag's name ends in a key
// word, so "--password-file path" and "--token-limit 5" keep their values.
std::string flag_pattern() {
    return "((?<![\\w-])--?[A-Za-z0-9_-]*?(?:" + key_words() + ")(?![\\w-])[" + SPACE + "]+)" +
           quoted_or_bare_value();
}

// "Token abc123", a credential after the word as a scheme gives it: six
// characters at least, not all lower-case letters, so that prose such as
// "token expired" or "Invalid token coulombtype" keeps its words; a word
// inside a path or a name ("PUT /api/token HTTP/1.1") is no scheme.
std::string token_word_pattern() {
    return "((?<![\\w/.-])" + any_case("token") + "[" + SPACE + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'" + SPACE +
           ",;}\\]])([^\"'" + SPACE + ",;}\\]]{6,})";
}

// Signatures of pre-signed and shared-access URLs: a SAS's "sig", S3's
// "X-Amz-Signature" (and the older "Signature"), Cloud Storage's
// "X-Goog-Signature". The value ends at the next query parameter, so the
// rest of the URL stays readable.
std::string signature_pattern() {
    return "((?<!\\w)(?:" + any_case("sig") + "|" + any_case("signature") + "|" + any_case("x-amz-signature") + "|" +
           any_case("x-goog-signature") + ")=)(?!\\[REDACTED\\])([^&#\"'" + SPACE + ",;}\\]]+)";
}

// The password glued to "-p" on a database client's command line
// ("mysql -uroot -phunter2"), or after sshpass's "-p"; "-pthread" elsewhere
// is a compiler's flag.
std::string client_password_pattern() {
    return "((?<!\\w)(?:(?:" + any_case("mysql") + "|" + any_case("mariadb") + ")[\\w-]*[^\r\n]{0,256}?[ \t]-p|" +
           any_case("sshpass") + "[^\r\n]{0,256}?[ \t]-p[ \t]*))(?!\\[REDACTED\\])([^\"'" + SPACE + ",;}\\]]+)";
}

// A bearer credential outside an authorization header ("curl -H 'Bearer
// ...'", a token echoed in a log): eight characters at least, not all
// lower-case letters, so that prose such as "bearer token missing" or
// "bearer authentication failed" keeps its words.
std::string bearer_pattern() {
    return "((?<!\\w)" + any_case("bearer") + "[" + SPACE + "]+)(?!\\[REDACTED\\])(?=[a-z]*[^a-z\"'" + SPACE +
           ",;}\\]])([^\"'" + SPACE + ",;}\\]]{8,})";
}

std::string url_user_pattern() {
    return std::string("((?<!\\w)[A-Za-z][A-Za-z0-9+.-]*://)[^/@") + SPACE + "]+@";
}

// A bare AWS secret access key: exactly 40 characters of base64's alphabet
// without padding; only a run mixing both letter cases with a digit, "/" or
// "+" counts (see is_secret_key_run), so hexadecimal digests, long words and
// identifiers stay.
const char* const SECRET_KEY_RUN = "(?<![A-Za-z0-9/+])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=])";

const char* const TOKEN_PATTERN =
    "(?<!\\w)(?:"
    "(?:AKIA|ASIA)[A-Z0-9]{16}"
    "|gh[pousr]_[A-Za-z0-9]{32,}"
    "|xox[abprs]-[A-Za-z0-9-]{16,}"
    "|eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"
    "|sk-[A-Za-z0-9_-]{20,}"
    "|AIza[A-Za-z0-9_-]{35}"
    ")(?!\\w)";

// Every rule is linear in the text; the limit only stops a pathological
// input, which is then replaced whole.
constexpr std::uint32_t MATCH_LIMIT = 50'000'000;

// Replacements can make a new match for an earlier rule (a marker completing
// a private-key armour label, for one); the rules repeat until the text is
// stable, and a text that does not settle is replaced whole.
constexpr int MAX_PASSES = 8;

struct RedactionRules {
    Regex authorization;
    Regex assignment;
    Regex bearer;
    Regex token_word;
    Regex flag;
    Regex signature;
    Regex client_password;
    Regex word_character;
    Regex url_user;
    Regex token;
    Regex secret_key;

    explicit RedactionRules(std::uint32_t match_limit)
        : authorization(authorization_pattern(), options(match_limit)),
          assignment(assignment_pattern(), options(match_limit)),
          bearer(bearer_pattern(), options(match_limit)),
          token_word(token_word_pattern(), options(match_limit)),
          flag(flag_pattern(), options(match_limit)),
          signature(signature_pattern(), options(match_limit)),
          client_password(client_password_pattern(), options(match_limit)),
          word_character("\\w", word_options()),
          url_user(url_user_pattern(), options(match_limit)),
          token(TOKEN_PATTERN, options(match_limit)),
          secret_key(SECRET_KEY_RUN, options(match_limit)) {}

    static RegexOptions word_options() {
        RegexOptions o;
        o.ucp = true;
        return o;
    }

    static RegexOptions options(std::uint32_t match_limit) {
        RegexOptions o;
        o.search = true;
        o.ucp = true;
        o.match_limit = match_limit;
        return o;
    }
};

const RedactionRules& default_rules() {
    static const RedactionRules rules(MATCH_LIMIT);
    return rules;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// An armour marker "-----" WORD " " label "PRIVATE KEY-----" at or after
// `from`, where the label holds no "-", CR or LF. Only ASCII is compared, so
// byte offsets into UTF-8 are safe.
std::optional<Span> find_armour(std::string_view text, std::string_view word, std::size_t from) {
    const std::string head = "-----" + std::string(word) + " ";
    constexpr std::string_view tail = "PRIVATE KEY";
    std::size_t at = from;
    while ((at = text.find(head, at)) != std::string_view::npos) {
        const std::size_t label = at + head.size();
        std::size_t stop = label;
        while (stop < text.size() && text[stop] != '-' && text[stop] != '\r' && text[stop] != '\n') ++stop;
        if (stop - label >= tail.size() && text.substr(stop - tail.size(), tail.size()) == tail &&
            text.substr(stop, 5) == "-----")
            return Span{at, stop + 5};
        ++at;
    }
    return std::nullopt;
}

// A begin marker through the nearest end marker after it. When a begin
// marker has no end after it, no later one can have either.
std::string redact_private_keys(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    while (true) {
        auto begin = find_armour(text, "BEGIN", done);
        if (!begin) break;
        auto end = find_armour(text, "END", begin->end);
        if (!end) break;
        out.append(text.substr(done, begin->begin - done));
        out.append(REDACTED);
        done = end->end;
    }
    if (done == 0) return std::string(text);
    out.append(text.substr(done));
    return out;
}

bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Secret assignments as "(?<!\w)[A-Za-z0-9_]*" followed by the assignment
// pattern would match: the key word's whole word must start after a
// non-word character (in PCRE2's Unicode sense, as Python's) and consist of
// ASCII word characters up to the key word. A whole word never straddles two
// matches, so the leftmost key word gives the leftmost match.
std::string redact_assignments(const std::string& s, const RedactionRules& rules) {
    std::string out;
    std::size_t done = 0, from = 0;
    while (from < s.size()) {
        auto m = rules.assignment.find(s, from);
        if (!m) break;
        std::size_t start = m->begin;
        while (start > done && is_ascii_word(s[start - 1])) --start;
        if (start > 0) {
            std::size_t lead = start - 1;
            while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
            if (rules.word_character.matches(std::string_view(s).substr(lead, start - lead))) {
                from = m->begin + 1;
                while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
                continue;
            }
        }
        out.append(s, done, m->groups[1].second - done);
        const char opening = s[m->groups[2].first];
        if (opening == '"' || opening == '\'') out += opening;
        out.append(REDACTED);
        done = from = m->end;
    }
    if (done == 0) return s;
    out.append(s, done, std::string::npos);
    return out;
}

// Both letter cases and a digit, "/" or "+": what a random key nearly
// always holds, and what hexadecimal digests and plain words do not.
bool is_secret_key_run(std::string_view run) {
    bool upper = false, lower = false, other = false;
    for (char c : run) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        other = other || (c >= '0' && c <= '9') || c == '/' || c == '+';
    }
    return upper && lower && other;
}

// Whether a run of exactly 40 characters of the key alphabet, bounded as
// SECRET_KEY_RUN bounds it, is in the text.
bool holds_secret_key_run(std::string_view text) {
    auto in_alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
    };
    std::size_t run = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && in_alphabet(text[i])) {
            ++run;
            continue;
        }
        if (run == 40 && (i == text.size() || text[i] != '=')) return true;
        run = 0;
    }
    return false;
}

std::string redact_once(const std::string& text, const RedactionRules& rules) {
    std::string s = redact_private_keys(text);
    auto keep_first_group = [&s](const RegexMatch& m) {
        return std::string(m.group(s, 1)) + std::string(REDACTED);
    };
    // A quoted value keeps its opening quote (its closing one is not part
    // of the match).
    auto keep_key_and_quote = [&s](const RegexMatch& m) {
        const char opening = s[m.groups[2].first];
        return std::string(m.group(s, 1)) + (opening == '"' || opening == '\'' ? std::string(1, opening) : "") +
               std::string(REDACTED);
    };
    s = rules.authorization.replace_all(s, keep_first_group);
    s = rules.bearer.replace_all(s, keep_first_group);
    s = rules.token_word.replace_all(s, keep_first_group);
    s = redact_assignments(s, rules);
    s = rules.flag.replace_all(s, keep_key_and_quote);
    s = rules.signature.replace_all(s, keep_first_group);
    s = rules.client_password.replace_all(s, keep_first_group);
    s = rules.url_user.replace_all(
        s, [&s](const RegexMatch& m) { return std::string(m.group(s, 1)) + std::string(REDACTED) + "@"; });
    s = rules.token.replace_all(s, [](const RegexMatch&) { return std::string(REDACTED); });
    s = rules.secret_key.replace_all(s, [&s](const RegexMatch& m) {
        const std::string_view run = m.group(s, 0);
        return is_secret_key_run(run) ? std::string(REDACTED) : std::string(run);
    });
    return s;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Whether `word` (lower-case ASCII) occurs in `text`, ASCII case ignored.
bool contains_any_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (text::ascii_lower(text[i]) != word[0]) continue;
        std::size_t k = 1;
        while (k < word.size() && text::ascii_lower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Whether any rule could match: each needs a literal that the text must
// hold (the key words of the assignment and flag rules all hold "pass",
// "secret", "token" or "key"), or, for a bare secret key, a run of its
// alphabet 40 characters long. Most texts (a job's output lines, for one)
// hold none, and are passed over without running the expressions.
bool may_hold_secret(std::string_view text) {
    if (contains(text, "-----BEGIN ") || contains(text, "://")) return true;
    if (contains(text, "AKIA") || contains(text, "ASIA") || contains(text, "xox") || contains(text, "eyJ") ||
        contains(text, "sk-") || contains(text, "AIza"))
        return true;
    if (holds_secret_key_run(text)) return true;
    for (std::size_t at = text.find("gh"); at != std::string_view::npos; at = text.find("gh", at + 1))
        if (at + 3 < text.size() && std::string_view("pousr").find(text[at + 2]) != std::string_view::npos &&
            text[at + 3] == '_')
            return true;
    for (std::string_view word : {"authorization", "bearer", "pass", "secret", "token", "key", "sig", "mysql", "mariadb"})
        if (contains_any_case(text, word)) return true;
    return false;
}

std::string redact_with(std::string_view input, const RedactionRules& rules) {
    std::string text = text::to_valid_utf8(input);
    if (!may_hold_secret(text)) return text;
    try {
        for (int pass = 0; pass < MAX_PASSES; ++pass) {
            std::string redacted = redact_once(text, rules);
            if (redacted == text) return text;
            text = std::move(redacted);
        }
    } catch (const RegexLimitError&) {
    }
    return std::string(REDACTED);
}

std::optional<std::string> find_key_in(const Json& value, const std::string& path) {
    if (value.is_object()) {
        for (const JsonMember& member : value.as_object()) {
            std::string here = path + "." + member.first;
            if (is_sensitive_key(member.first)) return here;
            if (auto hit = find_key_in(member.second, here)) return hit;
        }
    } else if (value.is_array()) {
        const JsonArray& items = value.as_array();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto hit = find_key_in(items[i], path + "[" + std::to_string(i) + "]")) return hit;
    }
    return std::nullopt;
}

}  // namespace

std::string normalized_key(std::string_view key) {
    std::string out = text::lower(text::strip(key));
    for (char& c : out)
        if (c == '-') c = '_';
    return out;
}

bool is_sensitive_key(std::string_view key) {
    const std::string normal = normalized_key(key);
    for (std::string_view fragment : SENSITIVE_KEY_FRAGMENTS)
        if (contains(normal, fragment)) return true;
    return false;
}

bool is_sensitive_environment_key(std::string_view key) {
    const std::string upper = text::upper(text::strip(key));
    for (std::string_view name : SENSITIVE_ENVIRONMENT_NAMES)
        if (upper == name) return true;
    if (is_sensitive_key(key)) return true;
    const std::string normal = normalized_key(key);
    for (std::string_view fragment : SENSITIVE_ENVIRONMENT_FRAGMENTS)
        if (contains(normal, fragment)) return true;
    return false;
}

std::optional<std::string> find_sensitive_key(const Json& value, std::string_view start) {
    return find_key_in(value, std::string(start));
}

std::string redact_sensitive_text(std::string_view text) { return redact_with(text, default_rules()); }

namespace detail {
std::string redact_sensitive_text_with_limit(std::string_view text, std::uint32_t match_limit) {
    return redact_with(text, RedactionRules(match_limit));
}
}  // namespace detail

Json redact_sensitive_value(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::string: {
            std::string redacted = redact_sensitive_text(value.as_string());
            return redacted == value.as_string() ? value : Json(std::move(redacted));
        }
        case Json::Kind::array: {
            JsonArray items;
            items.reserve(value.size());
            for (const Json& item : value.as_array()) items.push_back(redact_sensitive_value(item));
            return Json(std::move(items));
        }
        case Json::Kind::object: {
            JsonObject members;
            members.reserve(value.size());
            for (const JsonMember& member : value.as_object())
                members.emplace_back(member.first, is_sensitive_key(member.first)
                                                       ? Json(std::string(REDACTED))
                                                       : redact_sensitive_value(member.second));
            return Json(std::move(members));
        }
        default:
            return value;
    }
}

EnvironmentEntries current_environment() {
    EnvironmentEntries entries;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        entries.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return entries;
}

EnvironmentEntries sanitized_subprocess_environment(const std::optional<EnvironmentEntries>& base,
                                                    const EnvironmentEntries& overrides) {
    EnvironmentEntries source = base ? *base : current_environment();
    EnvironmentEntries out;
    out.reserve(source.size() + overrides.size());
    for (auto& [key, value] : source)
        if (!is_sensitive_environment_key(key)) out.emplace_back(std::move(key), std::move(value));
    for (const auto& [key, value] : overrides) {
        if (is_sensitive_environment_key(key))
            throw ValueError("credential-like subprocess environment key is forbidden");
        bool replaced = false;
        for (auto& entry : out)
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
                break;
            }
        if (!replaced) out.emplace_back(key, value);
    }
    return out;
}

std::string failure_sentence(std::string_view prefix, const std::exception_ptr& error) {
    if (std::optional<std::string> text = shown_text(error)) return std::string(prefix) + ": " + redact_sensitive_text(*text);
    return std::string(prefix) + " (" + std::string(exception_kind_name(error)) + ").";
}

}  // namespace quvela
