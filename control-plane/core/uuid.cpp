#include "core/uuid.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/errors.hpp"

namespace quvela {

namespace {

// RFC 4122 namespace for URLs: 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<std::uint8_t, 16> URL_NAMESPACE = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                        0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                        0x4f, 0xd4, 0x30, 0xc8};

void stamp(std::array<std::uint8_t, 16>& bytes, unsigned version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Python's str.replace: one left-to-right pass over non-overlapping matches.
std::string replace_all(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Random ids are drawn from a per-thread block of the generator's bytes:
// one call to the generator per 64 ids instead of one per id (reading a
// listing builds a record, and with it a fresh id, per row). A fork makes
// every block stale, so that a child never hands out its parent's ids.
std::atomic<unsigned> fork_generation{0};

void note_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool fork_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, note_fork);
    return true;
}();

// The kernel's generator, which also seeds OpenSSL's. Drawing from
// OpenSSL instead made the first id of every start (the store's lock token,
// before the first liveness answer) set up its DRBG: its configuration file,
// providers and cipher, a few milliseconds of each start.
void system_random(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw RuntimeError("the random number generator failed");
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

struct RandomBlock {
    std::array<std::uint8_t, 16 * 64> bytes{};
    std::size_t used = sizeof(bytes);
    unsigned generation = 0;
};

void random_16(std::uint8_t* out) {
    thread_local RandomBlock block;
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (block.used + 16 > block.bytes.size() || block.generation != generation) {
        system_random(block.bytes.data(), block.bytes.size());
        block.used = 0;
        block.generation = generation;
    }
    std::memcpy(out, block.bytes.data() + block.used, 16);
    // Bytes handed out are not kept.
    std::memset(block.bytes.data() + block.used, 0, 16);
    block.used += 16;
}

}  // namespace

Uuid Uuid::random_v4() {
    Uuid id;
    random_16(id.bytes_.data());
    stamp(id.bytes_, 4);
    return id;
}

Uuid Uuid::v5_url(std::string_view name) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), URL_NAMESPACE.data(), URL_NAMESPACE.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 16)
        throw RuntimeError("SHA-1 digest failed");
    Uuid id;
    std::copy(digest, digest + 16, id.bytes_.begin());
    stamp(id.bytes_, 5);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The same steps as uuid.UUID(hex): drop every "urn:" and "uuid:", strip
    // braces at both ends, drop hyphens, then 32 hexadecimal digits. Python's
    // final int(hex, 16) would also take a sign, "0x", underscores, white
    // space and non-ASCII digits; an identifier never holds those, so they
    // are refused here.
    // The form every stored identifier has, read without copies.
    if (auto id = parse_canonical(text)) return id;
    std::string hex = replace_all(replace_all(text, "urn:"), "uuid:");
    std::size_t first = hex.find_first_not_of("{}");
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = hex.find_last_not_of("{}");
    hex = replace_all(std::string_view(hex).substr(first, last - first + 1), "-");
    if (hex.size() != 32) return std::nullopt;
    Uuid id;
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
}

std::optional<Uuid> Uuid::parse_canonical(std::string_view text) {
    // Stored records hold thousands of identifiers a page: one table look-up
    // a digit, no branch on its case.
    static constexpr auto digit_values = [] {
        std::array<std::int8_t, 256> values{};
        values.fill(-1);
        for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
        return values;
    }();
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    Uuid id;
    std::size_t at = 0;
    int bad = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
        const int hi = digit_values[static_cast<unsigned char>(text[at])];
        const int lo = digit_values[static_cast<unsigned char>(text[at + 1])];
        bad |= hi | lo;
        id.bytes_[i] = static_cast<std::uint8_t>((hi & 0xf) << 4 | (lo & 0xf));
        at += 2;
    }
    if (bad < 0) return std::nullopt;
    return id;
}

Uuid Uuid::parse_or_throw(std::string_view text) {
    if (auto id = parse(text)) return *id;
    throw ValueError("badly formed hexadecimal UUID string");
}

std::string Uuid::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : bytes_) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string Uuid::str() const {
    std::string h = hex();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

int Uuid::version() const { return bytes_[6] >> 4; }

bool Uuid::is_nil() const {
    for (std::uint8_t b : bytes_)
        if (b) return false;
    return true;
}

}  // namespace quvela
