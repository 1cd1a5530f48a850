#include "core/redaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/python.hpp"
#include "core/text.hpp"

namespace quvela {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct TextCase {
    const char* input;
    const char* expected;
};

// Each row: what a rule must replace, and what it must leave alone.
const TextCase TEXT_CASES[] = {
    // Authorization values.
    {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
    {"authorization=basic  dXNlcjpwYXNz rest", "authorization=basic  [REDACTED] rest"},
    {"\"Authorization\": \"Bearer eyJ0eXAi\"", "\"Authorization\": \"Bearer [REDACTED]\""},
    {"AUTHORIZATION:BEARER\tx", "AUTHORIZATION:BEARER\t[REDACTED]"},
    {"Authorization: Digest abc", "Authorization: Digest abc"},
    {"Authorization: Bearer [REDACTED]", "Authorization: Bearer [REDACTED]"},
    {"xauthorization: Bearer abc", "xauthorization: Bearer abc"},
    // Secret assignments, quoted and unquoted.
    {"password=hunter2", "password=[REDACTED]"},
    {"{\"password\": \"hunter two\"}", "{\"password\": \"[REDACTED]\"}"},
    // A quoted value is hidden whole, up to its closing quote or its line end.
    {"password=\"correct horse battery\"", "password=\"[REDACTED]\""},
    {"secret: 'two words', next", "secret: '[REDACTED]', next"},
    {"token=\"it's \\\"quoted\\\" here\" tail", "token=\"[REDACTED]\" tail"},
    {"password = 'say \"hi\" now'", "password = '[REDACTED]'"},
    {"password=\"open to the end\nnext line", "password=\"[REDACTED]\nnext line"},
    {"api-key=\"\" empty", "api-key=\"\" empty"},
    {"password=\"[REDACTED] horse battery\"", "password=\"[REDACTED]\""},
    {"'password': \"a, b; c}\" }", "'password': \"[REDACTED]\" }"},
    {"passwd: 'x', secret = y;", "passwd: '[REDACTED]', secret = [REDACTED];"},
    {"Access-Token=a api_key:b client-secret=c idtoken=d Private_Key=e refresh token=f",
     "Access-Token=[REDACTED] api_key:[REDACTED] client-secret=[REDACTED] idtoken=[REDACTED] "
     "Private_Key=[REDACTED] refresh token=[REDACTED]"},
    {"token=[REDACTED]", "token=[REDACTED]"},
    {"token=\"[REDACTED]\" and more", "token=\"[REDACTED]\" and more"},
    {"password=", "password="},
    {"passwords=abc tokenizer=abc", "passwords=abc tokenizer=abc"},
    {"password is hunter2", "password is hunter2"},
    // A bearer credential outside an authorization header.
    {"curl -H 'Bearer abcdefgh1234' https://x", "curl -H 'Bearer [REDACTED]' https://x"},
    {"BEARER\teyJhbGciOiJIUzI1NiJ9x more", "BEARER\t[REDACTED] more"},
    {"bearer token missing", "bearer token missing"},
    {"Bearer authentication failed", "Bearer authentication failed"},
    {"Bearer abcdefghijkl9", "Bearer [REDACTED]"},
    {"Bearer [REDACTED]", "Bearer [REDACTED]"},
    {"xbearer abcdefgh1234", "xbearer abcdefgh1234"},
    // Key words behind a prefix of word characters.
    {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
    {"DB_PASSWORD=\"s3cr3t\" GITHUB_TOKEN: abc", "DB_PASSWORD=\"[REDACTED]\" GITHUB_TOKEN: [REDACTED]"},
    {"db_password=x", "db_password=[REDACTED]"},
    {"\u00e9DB_PASSWORD=x", "\u00e9DB_PASSWORD=x"},
    // URL user information.
    {"clone https://user:pa55@example.org/repo.git now", "clone https://[REDACTED]@example.org/repo.git now"},
    {"https://example.org/path?q=1", "https://example.org/path?q=1"},
    {"s3+x.y-z://@bucket", "s3+x.y-z://@bucket"},
    {"git+ssh://git@host:22/x", "git+ssh://[REDACTED]@host:22/x"},
    {"_https://u:p@host", "_https://u:p@host"},
    // Private keys.
    {"before\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nafter",
     "before\n[REDACTED]\nafter"},
    {"-----BEGIN PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
    {"-----BEGIN PRIVATE KEY-----\nno end here", "-----BEGIN PRIVATE KEY-----\nno end here"},
    {"-----BEGIN private key-----\nx\n-----END private key-----",
     "-----BEGIN private key-----\nx\n-----END private key-----"},
    {"-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----",
     "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----"},
    {"-----BEGIN A PRIVATE KEY-----1-----END B PRIVATE KEY----- mid -----BEGIN PRIVATE KEY-----2"
     "-----END PRIVATE KEY-----",
     "[REDACTED] mid [REDACTED]"},
    // Well-known token forms.
    {"id AKIAIOSFODNN7EXAMPLE and ASIAIOSFODNN7EXAMPL3", "id [REDACTED] and [REDACTED]"},
    {"AKIAIOSFODNN7EXAMPLEX xAKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLEX xAKIAIOSFODNN7EXAMPLE"},
    {"ghp_0123456789abcdefghijABCDEFGHIJ0123 gho_short", "[REDACTED] gho_short"},
    {"xoxb-1234567890-abcdef tail", "[REDACTED] tail"},
    {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4", "jwt [REDACTED]"},
    {"key sk-proj-Ab12_cd34-EF56gh78IJ90 and sk-ant-api03-abcdefghijklmnopqrst", "key [REDACTED] and [REDACTED]"},
    {"sk-short1234 ask-abcdefghijklmnopqrstuvwxyz", "sk-short1234 ask-abcdefghijklmnopqrstuvwxyz"},
    {"AIzaSyA1234567890abcdefghijklmnopqrstuv x", "[REDACTED] x"},
    {"AIzaSyA1234567890abcdefghijklmnopqrstu", "AIzaSyA1234567890abcdefghijklmnopqrstu"},
    {"eyJhbGci.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4", "eyJhbGci.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4"},
    // Letter case is ASCII only: no Unicode case folding of key words.
    {"to\u212Aen=abc \u0130d_token=x", "to\u212Aen=abc \u0130d_token=x"},
    // A marker that completes an armour label is caught on the next pass.
    {"-----BEGIN token=x-y PRIVATE KEY-----\nz\n-----END PRIVATE KEY-----", "[REDACTED]"},
    // Signatures of signed URLs end at the next parameter; the rest of the
    // URL, where it went and why it failed, stays.
    {"GET https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&sig=Zm9v%2Bbar%3D&se=2030 refused (HTTP 403)",
     "GET https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&sig=[REDACTED]&se=2030 refused (HTTP 403)"},
    {"https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0f3c9a7e&X-Amz-Expires=60",
     "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=[REDACTED]&X-Amz-Expires=60"},
    {"https://storage.googleapis.com/b/o?x-goog-signature=9a1b#frag", "https://storage.googleapis.com/b/o?x-goog-signature=[REDACTED]#frag"},
    {"Signature=abc%2F123 signatures=kept design=kept", "Signature=[REDACTED] signatures=kept design=kept"},
    {"the signature: valid", "the signature: valid"},
    // A storage connection string's key, a kubeconfig's key data, a passphrase.
    {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=bXlrZXk+Lw==;EndpointSuffix=core.windows.net",
     "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[REDACTED];EndpointSuffix=core.windows.net"},
    {"    client-key-data: LS0tLS1CRUdJTiBFQyBQUklWQVRF\n    client-certificate-data: LS0tQ0VSVA==",
     "    client-key-data: [REDACTED]\n    client-certificate-data: LS0tQ0VSVA=="},
    {"GPG_PASSPHRASE=open-sesame ssh-keygen -N", "GPG_PASSPHRASE=[REDACTED] ssh-keygen -N"},
    // A bare AWS secret access key; digests, words and paths of other lengths stay.
    {"aws_secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY used", "aws_secret [REDACTED] used"},
    {"AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[REDACTED],[REDACTED]"},
    {"commit 3f786850e387550fdab836ed7e6dc881de23001b", "commit 3f786850e387550fdab836ed7e6dc881de23001b"},
    {"ThisIsAVeryLongJavaClassNameForTestingIt ok", "ThisIsAVeryLongJavaClassNameForTestingIt ok"},
    {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY1 wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY=",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY1 wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY="},
    // A flag and its value.
    {"gmx_mpi --password hunter2 -v", "gmx_mpi --password [REDACTED] -v"},
    {"tool --api-key 'two words' --db-password s3 -token x9", "tool --api-key '[REDACTED]' --db-password [REDACTED] -token [REDACTED]"},
    {"--password-file /run/pw --token-limit 5 password hunter2", "--password-file /run/pw --token-limit 5 password hunter2"},
    // A database client's glued password; a compiler's -pthread stays.
    {"mysql -uroot -phunter2 -h db quvela", "mysql -uroot -p[REDACTED] -h db quvela"},
    {"/usr/bin/mysqldump --single-transaction -ps3cr3t db", "/usr/bin/mysqldump --single-transaction -p[REDACTED] db"},
    {"sshpass -p hunter2 ssh host", "sshpass -p [REDACTED] ssh host"},
    {"g++ -pthread -O2 main.cpp", "g++ -pthread -O2 main.cpp"},
    // A credential after the word "Token", as the scheme of that name.
    {"Authorization: Token abcdef", "Authorization: Token [REDACTED]"},
    {"retrying with Token abc123 now", "retrying with Token [REDACTED] now"},
    {"Token expired; Invalid token coulombtype; token 'LJ'", "Token expired; Invalid token coulombtype; token 'LJ'"},
    {"PUT /latest/api/token HTTP/1.1", "PUT /latest/api/token HTTP/1.1"},
};

TEST(Redaction, TextRules) {
    for (const TextCase& c : TEXT_CASES) {
        SCOPED_TRACE(c.input);
        const std::string once = redact_sensitive_text(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(redact_sensitive_text(once), once);
    }
}

// Both Python copies: the bundle's (the report renderer's) and the remote
// supervisor's, which journals a workstation job's output lines.
TEST(Redaction, PythonCopiesAgreeOnTheTable) {
    std::string input;
    for (const TextCase& c : TEXT_CASES) input += write_json(Json(c.input), JsonFormat::compact_ascii()) + "\n";
    const std::string out = testing::python_output(
        "import importlib.util, json, os, sys\n"
        "from quvela.security import redact_sensitive_text\n"
        "spec = importlib.util.spec_from_file_location('supervisor', os.path.join(sys.argv[1], 'ssh', "
        "'remote_supervisor.py'))\n"
        "supervisor = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(supervisor)\n"
        "for line in sys.stdin:\n"
        "    text = json.loads(line)\n"
        "    print(json.dumps([redact_sensitive_text(text), supervisor.redact_text(text)]))\n",
        input, {testing::resource_dir()});
    std::vector<std::string> lines = text::split(out, '\n');
    ASSERT_GE(lines.size(), std::size(TEXT_CASES));
    for (std::size_t i = 0; i < std::size(TEXT_CASES); ++i) {
        const Json both = parse_json(lines[i]);
        EXPECT_EQ(both.at(0).as_string(), TEXT_CASES[i].expected) << "bundle copy: " << TEXT_CASES[i].input;
        EXPECT_EQ(both.at(1).as_string(), TEXT_CASES[i].expected) << "supervisor copy: " << TEXT_CASES[i].input;
    }
}

TEST(Redaction, InvalidUtf8IsMadeValidBeforeRedaction) {
    EXPECT_EQ(redact_sensitive_text("\xffpassword=abc"), "\xef\xbf\xbdpassword=[REDACTED]");
}

TEST(Redaction, TextThatHitsTheMatchLimitIsReplacedWhole) {
    // A token form followed by a letter outside ASCII backtracks once per
    // character before it gives up.
    const std::string run = "ghp_" + std::string(20000, 'a') + "\u00e9";
    const std::string text = run + " password=x";
    EXPECT_EQ(detail::redact_sensitive_text_with_limit(text, 100), "[REDACTED]");
    EXPECT_EQ(detail::redact_sensitive_text_with_limit(text, 50'000'000), run + " password=[REDACTED]");
}

TEST(Redaction, Values) {
    const Json value = parse_json(
        R"({"token":{"nested":[1,2]},"secret_count":3,"note":"password=abc","list":["Bearer x",)"
        R"({"X-Api-Key":"k"}],"n":1.5,"b":true,"z":null})");
    EXPECT_EQ(write_json(redact_sensitive_value(value), JsonFormat::compact_utf8()),
              R"({"token":"[REDACTED]","secret_count":"[REDACTED]","note":"password=[REDACTED]",)"
              R"("list":["Bearer x",{"X-Api-Key":"[REDACTED]"}],"n":1.5,"b":true,"z":null})");
}

TEST(SensitiveKeys, Table) {
    struct Case {
        const char* key;
        bool sensitive;
        bool environment;
    };
    const Case cases[] = {
        {"client-secret", true, true},   {"X-Auth-Token", true, true},
        {"max_tokens", true, true},      {"X-Api-Key", true, true},
        {"db_password", true, true},     {" Authorization ", true, true},
        {"apiKey", false, false},        {"author", false, false},
        {"kubeconfig", false, true},     {"AWS_SHARED_CREDENTIALS_FILE", false, true},
        {"QUVELA_LAUNCH_TOKEN", true, true}, {"SSH_AUTH_SOCK", false, true},
        {" ssh_agent_pid ", false, true}, {"google_application_credentials", false, true},
        {"AWS_PROFILE", false, false},   {"PATH", false, false},
        {"HOME", false, false},          {"TO\u212AEN", true, true},
        // What identity chains and key tools read from the environment.
        {"IDENTITY_HEADER", false, true}, {"AZURE_STORAGE_CONNECTION_STRING", false, true},
        {"AZURE_STORAGE_KEY", false, true}, {"SAS_URL", false, true},
        {"PASSPHRASE", false, true},     {"gpg-passphrase", false, true},
        {"IDENTITY_ENDPOINT", false, false}, {"AZURE_STORAGE_ACCOUNT", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_sensitive_key(c.key), c.sensitive);
        EXPECT_EQ(is_sensitive_environment_key(c.key), c.environment);
    }
    EXPECT_EQ(normalized_key("  X-Api-Key\t"), "x_api_key");
}

TEST(SensitiveKeys, FindGivesThePathOfTheFirstHit) {
    EXPECT_EQ(find_sensitive_key(parse_json(R"({"a":1,"auth":{"client-secret":"x"}})"), "parameters"),
              "parameters.auth.client-secret");
    EXPECT_EQ(find_sensitive_key(parse_json(R"({"items":[1,{},{"password":1}],"token":2})"), "config"),
              "config.items[2].password");
    EXPECT_EQ(find_sensitive_key(parse_json(R"([{"a":{"b":[{"apiKey":1}]}}])")), std::nullopt);
    EXPECT_EQ(find_sensitive_key(parse_json(R"([[{"Secret":1}]])")), "value[0][0].Secret");
}

TEST(SubprocessEnvironment, DropsSensitiveEntriesAndRefusesSensitiveOverrides) {
    const EnvironmentEntries base = {{"PATH", "/bin"},        {"SSH_AUTH_SOCK", "/tmp/agent"},
                                     {"QUVELA_LAUNCH_TOKEN", "t"}, {"HOME", "/home/u"},
                                     {"AWS_PROFILE", "dev"},   {"KUBECONFIG", "/k"}};
    EXPECT_THAT(sanitized_subprocess_environment(base, {{"PYTHONPATH", "/r"}, {"HOME", "/h"}}),
                ElementsAre(Pair("PATH", "/bin"), Pair("HOME", "/h"), Pair("AWS_PROFILE", "dev"),
                            Pair("PYTHONPATH", "/r")));
    try {
        sanitized_subprocess_environment(base, {{"SSH_AUTH_SOCK", "/x"}});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "credential-like subprocess environment key is forbidden");
    }
}

TEST(SubprocessEnvironment, StartsFromThisProcessByDefault) {
    setenv("QUVELA_TEST_SECRET_VALUE", "x", 1);
    setenv("QUVELA_TEST_PLAIN_VALUE", "y", 1);
    const EnvironmentEntries env = sanitized_subprocess_environment();
    bool plain = false;
    for (const auto& [key, value] : env) {
        EXPECT_NE(key, "QUVELA_TEST_SECRET_VALUE");
        if (key == "QUVELA_TEST_PLAIN_VALUE") plain = value == "y";
    }
    EXPECT_TRUE(plain);
}

// ------------------------------------------------------------ differential

// Pieces that the rules look for, pieces that nearly match, and characters
// on which the two regular expression engines could disagree.
const char* const PIECES[] = {
    "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----",
    "-----END PRIVATE KEY-----", "-----BEGIN  EC PRIVATE KEY-----\r\n", "-----END OPENSSH PRIVATE KEY-----",
    "-----BEGIN PRIVATE KEY----", "-----BEGIN CERTIFICATE-----", "-----BEGIN ", "-----END ", "PRIVATE KEY",
    "-----", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "\n", "\r\n", " ", "\t", "\x1c", "\x1f", "\xc2\x85",
    "\xc2\xa0", "\xe1\xa0\x8e", "\xe2\x80\xa8", "\xe3\x80\x80", "\"", "'", ",", ";", "}", "]", "{", "[",
    ":", "=", "@", "/", ".", "-", "_", "://", "https://", "http://user:pa55@", "s3://bucket/key",
    "ftp://@host", "a+b.c-d://x:y@z", "x_https://u:p@h", "mailto:user@example.org", "Authorization",
    "authorization: Bearer ", "Authorization=\"Basic ", "AUTHORIZATION:\tbearer\n", "Bearer ", "basic",
    "password", "PASSWORD", "passwd", "Secret", "token", "TOKEN", "access_token", "refresh-token",
    "id token", "idtoken", "private_key", "accesskey", "api-key", "API_KEY", "client_secret",
    "AWS_SECRET_ACCESS_KEY", "DB_PASSWORD", "GITHUB_TOKEN", "mytoken", "x_api-key", "tokens", "[REDACTED]",
    "[REDACTED", "REDACTED]", "AKIAIOSFODNN7EXAMPLE", "ASIA", "AKIA", "ghp_", "gho_", "ghs_", "xoxb-",
    "xoxp-", "eyJ", "eyJhbGciOiJIUzI1NiJ9", "\xc4\xb0", "\xc4\xb1", "\xe2\x84\xaa", "\xc5\xbf", "\xc3\xa9",
    "\xc3\x9f", "\xf0\x9f\x98\x80", "\xf0\x90\x90\x80", "\xf0\x9d\x9f\x98", "\xd9\xa3", "\xc2\xb2",
    "\xef\xac\x81", "\xe2\x80\x8b", "hunter2", "s3cr3t", "value", "x", "0", "\\", "\\\"", "\\'",
    "\"two words\"", "'two words'", "\"[REDACTED]\"", "'[REDACTED]'", "\"\"", "Bearer abcdefgh1234",
    "bearer\t", "BEARER ", "sk-", "sk-proj-abcdefghijklmnop1234", "AIza", "AIzaSyA1234567890abcdefghijklmnopqrstuv",
    "sig=", "&", "#", "?", "X-Amz-Signature=", "x-goog-signature=", "Signature", "AccountKey=", "client-key-data: ",
    "passphrase", "--", "-", "--password ", "-api-key ", "--db-password\t", "--token-limit", "Token ", "token\t",
    "abc123", "mysql ", "mysqldump", "MariaDB", "sshpass ", " -p", " -phunter2", "-pthread",
    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKE", "+", "/",
    "3f786850e387550fdab836ed7e6dc881de23001b", "ABCDEFGHIJabcdefghij",
};

const char* const KEYS[] = {
    "password", "Password", "X-Api-Key", "max_tokens", "apiKey", "author", "client-secret", " token ",
    "secret_count", "name", "value", "url", "message", "TO\xe2\x84\xaa" "EN", "\xc4\xb0" "d", "auth",
    "AWS_PROFILE", "KUBECONFIG", "db-password", "credential_file", "notes", "items", "private-key",
    "IDENTITY_HEADER", "AZURE_STORAGE_KEY", "AZURE_STORAGE_CONNECTION_STRING", "SAS_URL", "PASSPHRASE",
    "identity_endpoint", "AccountKey",
};

class CaseMaker {
public:
    explicit CaseMaker(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string random_run(const char* alphabet, std::size_t min, std::size_t max) {
        const std::size_t n = min + below(max - min + 1);
        const std::size_t size = std::strlen(alphabet);
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += alphabet[below(size)];
        return out;
    }

    std::string token_like() {
        static const char* upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        static const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        static const char* url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
        static const char* slack = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";
        switch (below(5)) {
            case 0: return std::string(below(2) ? "AKIA" : "ASIA") + random_run(upper, 14, 18);
            case 1: return std::string("gh") + "pousrx"[below(6)] + "_" + random_run(alnum, 30, 36);
            case 2: return std::string("xox") + "abprsz"[below(6)] + "-" + random_run(slack, 14, 20);
            case 3:
                return "eyJ" + random_run(url64, 6, 12) + "." + random_run(url64, 6, 12) + "." +
                       random_run(url64, 6, 12);
            default: return random_run(alnum, 1, 12);
        }
    }

    std::string assignment() {
        static const char* words[] = {"password", "passwd", "secret", "token", "access", "refresh", "id",
                                      "private", "api", "client"};
        static const char* seconds[] = {"token", "key", "secret", ""};
        std::string word = std::string(words[below(std::size(words))]);
        if (below(2)) word += std::string(below(3) == 0 ? "" : below(2) ? "_" : "-") + seconds[below(4)];
        for (char& c : word)
            if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        static const char* prefixes[] = {"", "", "AWS_SECRET_", "DB_", "my", "x", "\xc3\xa9", "_", "9"};
        std::string out = prefixes[below(std::size(prefixes))] + word;
        static const char* quotes[] = {"", "", "\"", "'"};
        static const char* spaces[] = {"", " ", "\t", "\xe3\x80\x80", "\x1c", "\xe1\xa0\x8e"};
        out += quotes[below(4)];
        out += spaces[below(6)];
        out += below(2) ? "=" : ":";
        out += spaces[below(6)];
        out += quotes[below(4)];
        return out;
    }

    std::string text() {
        std::string out;
        const std::size_t pieces = 1 + below(12);
        for (std::size_t i = 0; i < pieces; ++i) {
            switch (below(4)) {
                case 0: out += token_like(); break;
                case 1: out += assignment(); break;
                default: out += PIECES[below(std::size(PIECES))];
            }
        }
        return out;
    }

    Json value(int depth = 0) {
        switch (depth > 3 ? below(4) : below(8)) {
            case 0: return Json(text());
            case 1: return Json(static_cast<long long>(below(1000)) - 500);
            case 2: return Json(below(2) == 0);
            case 3: return below(2) ? Json() : Json::integer_from_text("1180591620717411303424");
            case 4: return Json(static_cast<double>(below(100000)) / 7.0);
            case 5: {
                JsonArray items;
                for (std::size_t i = below(4); i > 0; --i) items.push_back(value(depth + 1));
                return Json(std::move(items));
            }
            default: {
                JsonObject members;
                for (std::size_t i = below(5); i > 0; --i) {
                    std::string key = below(3) ? KEYS[below(std::size(KEYS))] : text();
                    bool seen = false;
                    for (const auto& m : members) seen = seen || m.first == key;
                    if (!seen) members.emplace_back(key, value(depth + 1));
                }
                return Json(std::move(members));
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

TEST(Redaction, DifferentialAgainstThePythonCopy) {
    constexpr std::size_t CASES = 100'000;
    CaseMaker maker(20260115);
    std::string input;
    std::vector<std::string> expected;
    expected.reserve(CASES);
    std::size_t changed = 0, not_idempotent = 0;
    for (std::size_t i = 0; i < CASES; ++i) {
        const std::size_t kind = maker.below(10);
        Json payload;
        Json result;
        std::string tag;
        if (kind < 6) {
            tag = "t";
            const std::string text = maker.text();
            payload = Json(text);
            const std::string once = redact_sensitive_text(text);
            changed += once != text;
            not_idempotent += redact_sensitive_text(once) != once;
            result = Json(once);
        } else if (kind < 9) {
            tag = "v";
            payload = maker.value();
            const Json once = redact_sensitive_value(payload);
            not_idempotent += write_json(redact_sensitive_value(once)) != write_json(once);
            result = once;
        } else {
            tag = "k";
            const std::string key = maker.below(2) ? KEYS[maker.below(std::size(KEYS))] : maker.text();
            payload = Json(key);
            result = Json::array({Json(is_sensitive_key(key)), Json(is_sensitive_environment_key(key)),
                                  Json(normalized_key(key))});
        }
        input += write_json(Json::array({Json(tag), payload}), JsonFormat::compact_ascii());
        input += '\n';
        expected.push_back(write_json(result, JsonFormat::compact_ascii()));
    }
    EXPECT_EQ(not_idempotent, 0u);
    // The cases must exercise the rules, not only pass through.
    EXPECT_GT(changed, CASES / 10);

    const std::string out = testing::python_output(
        "import json, sys\n"
        "from quvela import security as s\n"
        "out = []\n"
        "for line in sys.stdin:\n"
        "    tag, payload = json.loads(line)\n"
        "    if tag == 't':\n"
        "        r = s.redact_sensitive_text(payload)\n"
        "        assert s.redact_sensitive_text(r) == r, payload\n"
        "    elif tag == 'v':\n"
        "        r = s.redact_sensitive_value(payload)\n"
        "        assert s.redact_sensitive_value(r) == r, payload\n"
        "    else:\n"
        "        r = [s.is_sensitive_key(payload), s.is_sensitive_environment_key(payload),\n"
        "             s.normalized_key(payload)]\n"
        "    out.append(json.dumps(r, separators=(',', ':')))\n"
        "sys.stdout.write('\\n'.join(out) + '\\n')\n",
        input);
    const std::vector<std::string> lines = text::split(out, '\n');
    ASSERT_EQ(lines.size(), CASES + 1);
    const std::vector<std::string> inputs = text::split(input, '\n');
    std::size_t differences = 0;
    for (std::size_t i = 0; i < CASES; ++i) {
        if (lines[i] == expected[i]) continue;
        if (++differences <= 10)
            ADD_FAILURE() << "input  " << inputs[i] << "\nC++    " << expected[i] << "\nPython " << lines[i];
    }
    EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace quvela
