// A pattern at namespace scope compiled at its first use, not while the
// program starts: every start of the control plane (and of each job's local
// supervisor, the same program) would otherwise compile and JIT every
// validation pattern of every area before main.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/regex.hpp"

namespace quvela {

class LazyRegex {
public:
    // Constant-initialised: nothing runs at start-up. `pattern` must outlive
    // the object (a literal).
    constexpr explicit LazyRegex(const char* pattern, RegexOptions options = {}) : pattern_(pattern), options_(options) {}
    LazyRegex(const LazyRegex&) = delete;
    LazyRegex& operator=(const LazyRegex&) = delete;

    const Regex& get() const {
        std::call_once(once_, [this] { regex_ = std::make_unique<const Regex>(pattern_, options_); });
        return *regex_;
    }
    operator const Regex&() const { return get(); }
    bool matches(std::string_view subject) const { return get().matches(subject); }

private:
    const char* pattern_;
    RegexOptions options_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<const Regex> regex_;
};

}  // namespace quvela
