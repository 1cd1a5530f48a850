/*
 * Wraps OpenSSL's digest context in a movable object and builds the one-shot helpers on it. Bytes
 * go in through update, raw closes the context and yields the binary digest, and the hex forms
 * only spell that result out. A failing OpenSSL call becomes a RuntimeError.
 */
#include "portable/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "portable/error_kinds.hpp"

namespace quvela {

namespace {

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

[[noreturn]] void digest_failed() { throw RuntimeError("SHA-256 is not available"); }

std::string lower_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        // The byte is unsigned, so both indexes stay within 0 to 15: 0xAF gives "af".
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_of(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(context_of(context_));
        digest_failed();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_of(context_)); }

// The source is left with null, so its destructor frees nothing and the context keeps one owner.
Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(context_of(context_));
        context_ = other.context_;
        other.context_ = nullptr;
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty piece is skipped, so a null pointer with size 0 never reaches OpenSSL.
    if (size > 0 && EVP_DigestUpdate(context_of(context_), data, size) != 1) digest_failed();
}

std::string Sha256::raw() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_of(context_), digest, &size) != 1) digest_failed();
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Sha256::hex() { return lower_hex(raw()); }

std::string sha256_raw(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.raw();
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256_raw(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size) == nullptr)
        throw RuntimeError("HMAC-SHA-256 is not available");
    return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace quvela
