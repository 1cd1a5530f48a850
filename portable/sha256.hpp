// SHA-256, the one digest the system stores and checks, and HMAC-SHA-256 as
// request signatures use it. OpenSSL computes both (with the processor's SHA
// instructions where it has them): the control plane links it shared, the
// programs that run on targets link it statically. Digests in text are 64
// lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quvela {

// A running SHA-256 over bytes fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far, as text or as its 32 bytes; the
    // object is spent afterwards.
    std::string hex();
    std::string raw();

private:
    void* context_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha256_raw(std::string_view bytes);
// The 32 bytes of HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace quvela
