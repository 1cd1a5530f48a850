// Non-negative integers of no fixed width, for provider event sequences and
// cursors: never narrowed to int64 or a double anywhere on their path.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <string>
#include <string_view>

#include "json.hpp"

namespace quvela {

class Nat {
public:
    Nat() = default;
    Nat(std::uint64_t value) : value_(value) {}
    // Throws ArgumentError when negative.
    explicit Nat(boost::multiprecision::cpp_int value);
    // Decimal digits only; throws ValueError otherwise.
    static Nat parse(std::string_view decimal);
    // From a JSON integer (int64 or big); throws ValueError for anything else
    // (booleans, doubles, negatives).
    static Nat from_json(const Json& value);

    const boost::multiprecision::cpp_int& value() const { return value_; }
    std::string to_string() const;
    Json to_json() const;

    Nat operator+(const Nat& other) const { return Nat(value_ + other.value_); }
    friend auto operator<=>(const Nat& a, const Nat& b) {
        return a.value_ < b.value_ ? std::strong_ordering::less
               : a.value_ > b.value_ ? std::strong_ordering::greater
                                     : std::strong_ordering::equal;
    }
    friend bool operator==(const Nat& a, const Nat& b) { return a.value_ == b.value_; }

private:
    boost::multiprecision::cpp_int value_;
};

}  // namespace quvela
