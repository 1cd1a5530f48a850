/*
 * Decides whether a custom site's wrapper identity is backed by a valid Ed25519 signature.
 * wrapper_attestation_issue drives the work: it loads the key file under type, size and digest
 * checks, confirms the key type, decodes the signature, rebuilds the signed message from the
 * profile and verifies it. Failures travel as exceptions and become a ValidationIssue at the end.
 * OpenSSL objects sit in unique_ptr, so a throw at any step releases them.
 */
#include "compute/custom/attestation.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"

namespace quvela::compute::custom {

namespace fs = std::filesystem;

namespace {

// Shared by all the error findings, whether the key file or the signature is at fault; the
// unsigned warning has its own code.
constexpr std::string_view ISSUE_CODE = "custom.wrapper_attestation_invalid";
constexpr std::string_view ISSUE_FIELD = "config.attestation_signature";

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Never returns a null Key. The PEM reader accepts other key algorithms too, so callers must check
// the type themselves.
Key read_public_key(std::string_view pem) {
    // The BIO reads directly from the caller's memory, and the explicit length means the text
    // needs no terminating NUL.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) throw RuntimeError("cannot read the attestation public key");
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        // A failed parse leaves entries on the thread's error queue, which a later OpenSSL call
        // could mistake for its own.
        ERR_clear_error();
        throw ValueError("attestation public key is not a PEM public key");
    }
    return key;
}

// A refusal of the key file with its own message.
struct KeyFileRefusal {
    // Shown to the user unchanged. The struct does not derive from std::exception, so it needs a
    // handler of its own.
    std::string message;
};

ValidationIssue attestation_error(std::string message) {
    return ValidationIssue{IssueSeverity::error, std::string(ISSUE_CODE), std::move(message), std::string(ISSUE_FIELD)};
}

// The checked key file's bytes.
std::string key_file_bytes(const CustomSiteProfileConfig& config) {
    // Both the key path and its digest are dereferenced unchecked here, so the caller must first
    // establish that the attestation is configured.
    const fs::path path = expand_user(*config.attestation_public_key_file);
    struct stat link {};
    // lstat looks at the link itself, while stat below follows it. A failure here is passed over
    // because stat then reports it.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        throw KeyFileRefusal{"attestation public-key file must not be a symbolic link"};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Saved at once, since building the message could overwrite errno.
        const int error = errno;
        throw FileError(errno_message("cannot read the attestation public-key file", error));
    }
    // Checked before opening, as opening a FIFO for reading can block.
    if (!S_ISREG(status.st_mode)) throw KeyFileRefusal{"attestation public-key path is not a regular file"};
    // Refuses an oversized file before loading it: 16384 bytes pass, 16385 do not.
    if (status.st_size > static_cast<off_t>(MAX_ATTESTATION_KEY_BYTES))
        throw KeyFileRefusal{"attestation public-key file exceeds 16 KiB"};
    std::string bytes = files::read_file_nofollow(path);
    // The file may have grown since stat, so the limit is applied again to what was really read.
    if (bytes.size() > MAX_ATTESTATION_KEY_BYTES) throw KeyFileRefusal{"attestation public-key file exceeds 16 KiB"};
    // Hashes the very bytes that are returned, so the key parsed later is the one the profile
    // pins.
    if (sha256_hex(bytes) != *config.attestation_public_key_sha256)
        throw KeyFileRefusal{"attestation public-key file SHA-256 does not match"};
    return bytes;
}

}  // namespace

bool is_ed25519_public_key(std::string_view public_key_pem) {
    Key key = read_public_key(public_key_pem);
    return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
}

bool verify_ed25519(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
    Key key = read_public_key(public_key_pem);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) throw ValueError("attestation public key must be Ed25519");
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context) throw RuntimeError("cannot verify the attestation signature");
    // Ed25519 takes no digest: the message goes to the one-shot verify whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw RuntimeError("cannot verify the attestation signature");
    // Returns 1 for a match, 0 for a mismatch and possibly a negative value for other errors;
    // everything but 1 counts as not verified.
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size());
    // A refused signature leaves its reason on the thread's error queue.
    ERR_clear_error();
    return verified == 1;
}

std::optional<ValidationIssue> wrapper_attestation_issue(const CustomSiteProfileConfig& config) {
    if (!config.has_wrapper_attestation())
        return ValidationIssue{IssueSeverity::warning, "custom.unsigned_wrapper_attestation",
                               "The reviewed wrapper digest has no independently verified Ed25519 attestation. Ask "
                               "the site administrator for a signed package identity.",
                               std::string(ISSUE_FIELD)};
    try {
        const std::string pem = key_file_bytes(config);
        // verify_ed25519 tests this too, but its ValueError would be reduced to a kind name below;
        // testing here keeps the specific message.
        if (!is_ed25519_public_key(pem)) throw KeyFileRefusal{"attestation public key must be Ed25519"};
        std::optional<std::string> signature = decode_strict_base64(*config.attestation_signature);
        if (!signature) throw ValueError("attestation_signature must be strict base64");
        // Built from the current profile values, so changing the adapter id, version or digest
        // invalidates an existing signature.
        const std::string message =
            wrapper_attestation_message(config.adapter_id, config.wrapper_version, config.wrapper_sha256);
        if (!verify_ed25519(pem, message, *signature)) throw ValueError("Ed25519 signature does not verify");
    } catch (const KeyFileRefusal& refusal) {
        return attestation_error(refusal.message);
    } catch (const std::exception& failure) {
        // Gives only the exception's kind: bad base64 and a signature mismatch both throw
        // ValueError and so read the same.
        return attestation_error("Ed25519 signature verification failed (" +
                                 std::string(exception_kind_name(failure)) + ")");
    }
    return std::nullopt;
}

}  // namespace quvela::compute::custom
