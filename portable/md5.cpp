/*
 * Computes MD5 through OpenSSL's EVP interface: the constructor starts the digest, update() feeds
 * it in pieces and raw() finishes it.
 */
#include "portable/md5.hpp"

#include <openssl/evp.h>

#include "portable/error_kinds.hpp"

namespace quvela {

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_md5(), nullptr) != 1)
        throw RuntimeError("MD5 is unavailable");
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Md5::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

std::string Md5::raw() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size);
    // The size is passed because digest bytes may be zero, and a string built from the pointer
    // alone would stop there.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string md5_raw(std::string_view data) {
    Md5 md5;
    md5.update(data);
    return md5.raw();
}

}  // namespace quvela
