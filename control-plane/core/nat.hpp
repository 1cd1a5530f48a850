// Non-negative integers of no fixed width, for provider event sequences and
// cursors: never narrowed to int64 or a double anywhere on their path. Both
// types hold decimal digits, so that the big-integer arithmetic (and its
// heavy headers) stays in nat.cpp.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "portable/json.hpp"

namespace quvela {

// An integer of no fixed width and either sign, as a caller hands it over
// (an event cursor, which Nat then checks). Takes the built-in integers and
// any big-integer type with a decimal `str()`, such as cpp_int.
class Integer {
public:
    Integer() = default;
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Integer(T value) : negative_(is_negative(value)), digits_(magnitude_text(value)) {}
    template <class T>
        requires(!std::integral<T> && requires(const T& v) {
            { v.str() } -> std::convertible_to<std::string>;
        })
    Integer(const T& value) : Integer(from_text(value.str())) {}

    // An optional '-' and decimal digits; throws ValueError otherwise.
    static Integer from_text(std::string_view text);

    bool negative() const { return negative_; }
    // The decimal digits of the magnitude, without leading zeros.
    const std::string& magnitude() const { return digits_; }
    std::string to_string() const { return negative_ ? "-" + digits_ : digits_; }

    friend bool operator==(const Integer&, const Integer&) = default;
    friend std::strong_ordering operator<=>(const Integer& a, const Integer& b);

private:
    template <std::integral T>
    static bool is_negative(T value) {
        if constexpr (std::is_signed_v<T>)
            return value < 0;
        else
            return false;
    }
    template <std::integral T>
    static std::string magnitude_text(T value) {
        if constexpr (std::is_signed_v<T>) {
            // Through the unsigned type, so that the most negative value has a magnitude too.
            using U = std::make_unsigned_t<T>;
            return std::to_string(value < 0 ? U(0) - static_cast<U>(value) : static_cast<U>(value));
        } else {
            return std::to_string(value);
        }
    }

    bool negative_ = false;
    std::string digits_ = "0";
};

class Nat {
public:
    Nat() = default;
    Nat(std::uint64_t value) : digits_(std::to_string(value)) {}
    // Throws ArgumentError when negative.
    explicit Nat(const Integer& value);
    // Decimal digits only; throws ValueError otherwise.
    static Nat parse(std::string_view decimal);
    // From a JSON integer (int64 or big); throws ValueError for anything else
    // (booleans, doubles, negatives).
    static Nat from_json(const Json& value);

    Integer value() const;
    // The value when it fits in 64 bits.
    std::optional<std::uint64_t> to_uint64() const;
    std::string to_string() const { return digits_; }
    Json to_json() const;

    Nat operator+(const Nat& other) const;
    friend std::strong_ordering operator<=>(const Nat& a, const Nat& b);
    friend bool operator==(const Nat& a, const Nat& b) = default;

private:
    // Decimal, without leading zeros ("0" for zero).
    std::string digits_ = "0";
};

}  // namespace quvela
