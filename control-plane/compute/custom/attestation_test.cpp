// The wrapper attestation: Ed25519 through OpenSSL against the RFC 8032 test
// vectors, and the profile's attestation check with keys and signatures made
// by the openssl command, each broken key file giving its own text.
#include <gtest/gtest.h>

#include <fstream>

#include "compute/custom/attestation.hpp"
#include "compute/custom/site_backend.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::custom {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// Each pair of hex digits becomes one byte, so "e5" gives 0xe5 and the 128 digits of a vector give
// the 64 bytes of an Ed25519 signature. A trailing odd digit is dropped, and a pair such as "zz"
// makes std::stoi throw.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// RFC 8032, section 7.1, TEST 1 and TEST 2: the public keys in their
// SubjectPublicKeyInfo PEM form, the messages and the signatures.
const std::string RFC_KEY_1 =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n";
const std::string RFC_SIGNATURE_1 = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");
const std::string RFC_KEY_2 =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n-----END PUBLIC KEY-----\n";
const std::string RFC_SIGNATURE_2 = from_hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00");

// A bad signature and a bad key end differently: a well-formed key with a wrong or short signature
// returns false, while text that is no PEM key at all throws ValueError.
TEST(Ed25519, Rfc8032Vectors) {
    std::string flipped = RFC_SIGNATURE_1;
    // Turns byte 10 from 0xe2 into 0xe3 and keeps the length at 64, so only the signature check
    // itself can reject it.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    struct Case {
        std::string name, key, message, signature;
        bool verified;
    };
    // The two messages are the empty string and the single byte 0x72. The failing rows each change
    // one thing against a row that verifies: a bit, the message, the signature or the length.
    const std::vector<Case> cases = {
        {"test 1", RFC_KEY_1, "", RFC_SIGNATURE_1, true},
        {"test 2", RFC_KEY_2, "\x72", RFC_SIGNATURE_2, true},
        {"test 1, one bit flipped", RFC_KEY_1, "", flipped, false},
        {"test 1's signature over test 2's message", RFC_KEY_1, "\x72", RFC_SIGNATURE_1, false},
        {"test 2's signature under test 1's key", RFC_KEY_1, "\x72", RFC_SIGNATURE_2, false},
        {"a signature of 63 bytes", RFC_KEY_2, "\x72", RFC_SIGNATURE_2.substr(0, 63), false},
    };
    for (const Case& c : cases) EXPECT_EQ(verify_ed25519(c.key, c.message, c.signature), c.verified) << c.name;
    EXPECT_THROW(verify_ed25519("not a key", "", RFC_SIGNATURE_1), ValueError);
}

// Keys and signatures made by the openssl command.
class Attestation : public ::testing::Test {
protected:
    qt::TempDir dir;
    // 64 characters, all of them letters, so that upper-casing changes the whole text and the
    // tests on letter case have something to tell apart.
    const std::string digest = std::string(32, 'd') + std::string(32, 'e');

    // A non-zero exit throws here with the command's error text, so a key or signature that could
    // not be made stops the test instead of showing up later as a wrong outcome.
    std::string openssl(std::vector<std::string> arguments, const std::string& input = "") {
        process::Options options;
        options.executable = "openssl";
        options.arguments = std::move(arguments);
        options.standard_input = input.empty() ? process::Stream::null() : process::Stream::pipe();
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        const process::Completed done = process::run(options, process::Limits{.input = input});
        if (done.exit_status != 0) throw std::runtime_error("openssl: " + done.error);
        return done.output;
    }

    // A private key and its public PEM file.
    fs::path make_key(const std::string& name, std::vector<std::string> algorithm = {"-algorithm", "ed25519"}) {
        const fs::path key = dir / (name + ".key");
        // The private key lands in name.key and the public one in name.pub.pem; callers get only
        // the first path back and build the second from the name. The key must be written first,
        // because pkey derives the public half from that file.
        std::vector<std::string> generate = {"genpkey"};
        generate.insert(generate.end(), algorithm.begin(), algorithm.end());
        generate.insert(generate.end(), {"-out", key.string()});
        openssl(generate);
        openssl({"pkey", "-in", key.string(), "-pubout", "-out", (dir / (name + ".pub.pem")).string()});
        return key;
    }
    // The Base64 Ed25519 signature of `message` by the key.
    std::string sign(const fs::path& key, const std::string& message) {
        // The same two file names serve each call and are overwritten, so calls must follow one
        // another; the signature is read back before the function returns.
        const fs::path in = dir / "message", out = dir / "signature";
        // The temporary stream closes at the end of this statement, so the message is on disk
        // before openssl opens it. Binary mode keeps its newlines as they are.
        std::ofstream(in, std::ios::binary | std::ios::trunc) << message;
        // With -rawin the file is signed as the message itself, not taken as a digest computed
        // beforehand.
        openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", in.string(), "-out", out.string()});
        // -A keeps the Base64 on one line: 64 bytes encode to 88 characters, which openssl would
        // otherwise wrap.
        return text::strip(openssl({"base64", "-A", "-in", out.string()}));
    }

    // Only the key file, its pinned digest, the signature and the wrapper digest vary. The adapter
    // id site-a and wrapper version 2.0.1 are fixed here, and the signed messages must name the
    // same two to verify.
    Json config(const fs::path& public_key, const std::string& key_sha256, const std::string& signature,
                const std::string& wrapper_sha256) {
        return Json::object({
            {"host", Json("login.site.example")},
            {"remote_root", Json("/scratch/quvela")},
            {"adapter_id", Json("site-a")},
            {"wrapper_version", Json("2.0.1")},
            {"wrapper_sha256", Json(wrapper_sha256)},
            {"wrapper_reviewed", Json(true)},
            {"attestation_key_id", Json("site-a-release@example.org")},
            {"attestation_public_key_file", Json(public_key.string())},
            {"attestation_public_key_sha256", Json(key_sha256)},
            {"attestation_signature", Json(signature)},
        });
    }

    // Validation needs no host, so the backend gets a null runner and a null workspace. All issues
    // are joined into the text, so an unexpected extra one, even a warning, fails the comparison.
    std::string outcome(const Json& config) {
        domain::ComputeProfile profile;
        profile.name = "signed site";
        profile.backend_type = ComputeBackendType::custom;
        profile.config = config;
        CustomSiteSshBackend backend{nullptr, nullptr};
        const ValidationReport report = qt::run(backend.validate_profile(domain::build(std::move(profile))));
        if (report.issues.empty()) return "verified";
        std::string out;
        for (const ValidationIssue& i : report.issues)
            out += std::string(domain::to_text(i.severity)) + " " + i.code + " " + i.field.value_or("-") + ": " +
                   i.message;
        return out;
    }
};

TEST_F(Attestation, KeysAndSignaturesMadeByOpenssl) {
    const fs::path key = make_key("site");
    const fs::path pem = dir / "site.pub.pem";
    const std::string pem_sha = sha256_file(pem);
    // Signed over the lower-case digest, and reused in most rows so that a failure there comes
    // from the key file and not from the signature.
    const std::string good = sign(key, wrapper_attestation_message("site-a", "2.0.1", digest));

    const fs::path other = make_key("other");
    const fs::path ec = make_key("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const fs::path ec_pem = dir / "ec.pub.pem";
    const fs::path link = dir / "link.pem";
    fs::create_symlink(pem, link);
    fs::create_directories(dir / "keys.d");
    const fs::path big = dir / "big.pem";
    // Padding with newlines leaves the PEM text intact and brings the file to 16385 bytes, one
    // over 16 KiB. A PEM of 113 bytes, for instance, gets 16272 newlines.
    files::write_atomic(big, files::read_file(pem) + std::string(16385 - fs::file_size(pem), '\n'));
    const fs::path garbage = dir / "garbage.pem";
    files::write_atomic(garbage, "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
    // Verifies with the signature made over the lower-case digest, and fails with one made over
    // this text: the signed message holds the digest in lower case however the profile writes it.
    const std::string upper_digest = text::upper(digest);

    // Written the way outcome() prints an issue: severity, code, field, message. Faults in the key
    // file are reported on the signature field too.
    const std::string INVALID = "error custom.wrapper_attestation_invalid config.attestation_signature: ";
    struct Case {
        std::string name;
        Json config;
        std::string outcome;
    };
    // The large, P-256 and garbage files are pinned by their own SHA-256, so the digest comparison
    // cannot be what rejects them. The link points at the good PEM, so only its being a link
    // counts. The other key's file keeps the first key's digest, which is the mismatch under test.
    const std::vector<Case> cases = {
        {"signed", config(pem, pem_sha, good, digest), "verified"},
        {"pinned digests in upper case", config(pem, text::upper(pem_sha), good, upper_digest), "verified"},
        {"a symbolic link", config(link, pem_sha, good, digest),
         INVALID + "attestation public-key file must not be a symbolic link"},
        {"a directory", config(dir / "keys.d", pem_sha, good, digest),
         INVALID + "attestation public-key path is not a regular file"},
        {"16385 bytes", config(big, sha256_file(big), good, digest),
         INVALID + "attestation public-key file exceeds 16 KiB"},
        {"another key's file", config(dir / "other.pub.pem", pem_sha, good, digest),
         INVALID + "attestation public-key file SHA-256 does not match"},
        {"a P-256 key", config(ec_pem, sha256_file(ec_pem), good, digest),
         INVALID + "attestation public key must be Ed25519"},
        {"a missing file", config(dir / "missing.pem", pem_sha, good, digest),
         INVALID + "Ed25519 signature verification failed (FileError)"},
        {"not a PEM key", config(garbage, sha256_file(garbage), good, digest),
         INVALID + "Ed25519 signature verification failed (ValueError)"},
        {"signed by another key", config(pem, pem_sha, sign(other, wrapper_attestation_message("site-a", "2.0.1", digest)), digest),
         INVALID + "Ed25519 signature verification failed (ValueError)"},
        {"signed over an upper-case digest",
         config(pem, pem_sha, sign(key, std::string(ATTESTATION_TAG) + "\nadapter_id=site-a\nwrapper_version=2.0.1\n"
                                                                     "wrapper_sha256=" + upper_digest + "\n"),
                upper_digest),
         INVALID + "Ed25519 signature verification failed (ValueError)"},
        {"signed for another version", config(pem, pem_sha, sign(key, wrapper_attestation_message("site-a", "2.0.2", digest)), digest),
         INVALID + "Ed25519 signature verification failed (ValueError)"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.outcome) << c.name;
    (void)ec;
}

}  // namespace
}  // namespace quvela::compute::custom
