// Identifiers: random version-4 UUIDs for records, version-5 UUIDs in the URL
// namespace for stage ids (equal to Python's uuid.uuid5(NAMESPACE_URL, text)).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvela {

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    static Uuid random_v4();
    static Uuid v5_url(std::string_view name);  // name as UTF-8 bytes
    // Lenient parse as Python's uuid.UUID(text): braces, "urn:uuid:" prefix,
    // hyphens anywhere and either case; nullopt when not a UUID.
    static std::optional<Uuid> parse(std::string_view text);
    // As parse, but throws ValueError ("badly formed hexadecimal UUID string").
    static Uuid parse_or_throw(std::string_view text);
    // Only the form str() writes (lower-case hexadecimal, hyphenated
    // 8-4-4-4-12); nullopt for any other text, other forms parse takes too.
    static std::optional<Uuid> parse_canonical(std::string_view text);

    std::string str() const;  // canonical lower-case hyphenated
    std::string hex() const;  // 32 lower-case hex digits
    int version() const;
    bool is_nil() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quvela
