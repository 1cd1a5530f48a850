// PCRE2 patterns compiled once and matched from any thread. By default a
// pattern must match the whole text (anchored at both ends, so a trailing
// "\n" never satisfies "$"); search mode finds the leftmost match instead.
// Every match runs under match and depth limits: hitting one is an error, not
// a silent "no match".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace quvela {

struct RegexOptions {
    bool search = false;          // leftmost match anywhere instead of the whole text
    bool caseless = false;
    bool ucp = false;             // Unicode-aware \w \d \s \b and POSIX classes
    bool multiline = false;
    bool dotall = false;
    bool extended = false;
    // "$" matches only at the very end, never before a final "\n" (PCRE2's
    // DOLLAR_ENDONLY). Whole-text matches need no such flag; searches do.
    bool dollar_endonly = false;
    std::uint32_t match_limit = 1'000'000;
    std::uint32_t depth_limit = 10'000;     // interpreter backtracking depth
    std::uint32_t heap_limit_kib = 65'536;  // interpreter backtracking memory
    bool jit = true;                        // false: always the interpreter
};

// A match or depth limit was hit; the caller decides what that means.
QUVELA_ERROR_KIND(RegexLimitError, RuntimeError);

struct RegexMatch {
    std::size_t begin = 0;  // byte offsets into the subject
    std::size_t end = 0;
    // Group 0 (the whole match) and the capture groups as byte ranges; an
    // unset group has begin == npos.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    // The text of a group ("" when unset); ArgumentError for no such group.
    std::string_view group(std::string_view subject, std::size_t index) const;
    bool group_matched(std::size_t index) const;
};

class Regex {
public:
    // Throws ArgumentError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Whole-text match (or, with options.search, any match). The subject must
    // be valid UTF-8; invalid UTF-8 never matches.
    bool matches(std::string_view subject) const;
    // First match at or after byte offset `start`.
    std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
    // Every non-overlapping match in search mode, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replace every match with the result of `replacement(match)`.
    template <class F>
    std::string replace_all(std::string_view subject, F&& replacement) const {
        std::string out;
        std::size_t last = 0;
        for (const RegexMatch& m : find_all(subject)) {
            out.append(subject.substr(last, m.begin - last));
            out.append(replacement(m));
            last = m.end;
        }
        out.append(subject.substr(last));
        return out;
    }

    const std::string& pattern() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quvela
