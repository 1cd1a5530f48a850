#include "nat.hpp"

#include "errors.hpp"

namespace quvela {

Nat::Nat(boost::multiprecision::cpp_int value) : value_(std::move(value)) {
    if (value_ < 0) throw ArgumentError("value cannot be negative");
}

Nat Nat::parse(std::string_view decimal) {
    if (decimal.empty()) throw ValueError("invalid non-negative integer: ''");
    for (char c : decimal)
        if (c < '0' || c > '9')
            throw ValueError("invalid non-negative integer: '" + std::string(decimal) + "'");
    // cpp_int's string constructor reads a leading zero as octal and also
    // takes signs and "0x"; only the checked digits reach it, without their
    // leading zeros.
    const std::size_t first = decimal.find_first_not_of('0');
    if (first == std::string_view::npos) return Nat();
    Nat out;
    out.value_ = boost::multiprecision::cpp_int(std::string(decimal.substr(first)));
    return out;
}

Nat Nat::from_json(const Json& value) {
    if (!value.is_integer())
        throw ValueError(std::string("expected a non-negative integer, got ") + value.kind_text());
    std::string digits = value.integer_text();
    if (!digits.empty() && digits.front() == '-')
        throw ValueError("expected a non-negative integer, got " + digits);
    return parse(digits);
}

std::string Nat::to_string() const { return value_.str(); }

Json Nat::to_json() const { return Json::integer_from_text(to_string()); }

}  // namespace quvela
