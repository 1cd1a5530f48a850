#include "core/nat.hpp"

#include "core/errors.hpp"

namespace quvela {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Orders two magnitudes written without leading zeros.
std::strong_ordering compare_magnitudes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

Integer Integer::from_text(std::string_view text) {
    const bool minus = !text.empty() && text.front() == '-';
    const std::string_view digits = minus ? text.substr(1) : text;
    if (!all_digits(digits)) throw ValueError("invalid integer: '" + std::string(text) + "'");
    Integer out;
    out.digits_ = without_leading_zeros(digits);
    out.negative_ = minus && out.digits_ != "0";
    return out;
}

std::strong_ordering operator<=>(const Integer& a, const Integer& b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.negative_ ? compare_magnitudes(b.digits_, a.digits_) : compare_magnitudes(a.digits_, b.digits_);
}

Nat::Nat(const Integer& value) {
    if (value.negative()) throw ArgumentError("value cannot be negative");
    digits_ = value.magnitude();
}

Nat Nat::parse(std::string_view decimal) {
    if (!all_digits(decimal)) throw ValueError("invalid non-negative integer: '" + std::string(decimal) + "'");
    Nat out;
    out.digits_ = without_leading_zeros(decimal);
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

Integer Nat::value() const { return Integer::from_text(digits_); }

std::optional<std::uint64_t> Nat::to_uint64() const {
    static const std::string max = std::to_string(UINT64_MAX);
    if (compare_magnitudes(digits_, max) > 0) return std::nullopt;
    return std::stoull(digits_);
}

Json Nat::to_json() const { return Json::integer_from_text(digits_); }

Nat Nat::operator+(const Nat& other) const {
    const std::string& a = digits_;
    const std::string& b = other.digits_;
    std::string sum(std::max(a.size(), b.size()) + 1, '0');
    int carry = 0;
    for (std::size_t i = 0; i + 1 < sum.size() || carry; ++i) {
        int d = carry;
        if (i < a.size()) d += a[a.size() - 1 - i] - '0';
        if (i < b.size()) d += b[b.size() - 1 - i] - '0';
        sum[sum.size() - 1 - i] = static_cast<char>('0' + d % 10);
        carry = d / 10;
    }
    Nat out;
    out.digits_ = without_leading_zeros(sum);
    return out;
}

std::strong_ordering operator<=>(const Nat& a, const Nat& b) { return compare_magnitudes(a.digits_, b.digits_); }

}  // namespace quvela
