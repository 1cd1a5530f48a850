#include <map>
#include <memory>
#include <mutex>

#include "domain/record_impl.hpp"
#include "core/regex.hpp"

namespace quvela::domain::detail {

bool pattern_matches(std::string_view pattern, std::string_view value) {
    // Field patterns are few and fixed; each compiles once and is then shared
    // by every thread (a compiled Regex is safe to match concurrently).
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Regex>, std::less<>> cache;
    const Regex* regex = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = cache.find(pattern);
        if (it == cache.end())
            it = cache.emplace(std::string(pattern), std::make_unique<Regex>(pattern)).first;
        regex = it->second.get();
    }
    return regex->matches(value);
}

std::string describe_choices(const std::string_view* texts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += (i + 1 == count) ? " or " : ", ";
        out += "'";
        out += texts[i];
        out += "'";
    }
    return out;
}

std::string format_bound(double value) {
    if (std::trunc(value) == value && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return python_float_repr(value);
}

std::string format_bound(std::int64_t value) { return std::to_string(value); }

}  // namespace quvela::domain::detail
