#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <new>

namespace quvela {

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// What one thread keeps between matches: the match data (whose ovector and,
// for the interpreter, heap frames grow once and are reused) and the JIT
// stack. Patterns are shared between threads; these are not.
struct ThreadState {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    pcre2_jit_stack* jit_stack = nullptr;
    bool jit_stack_tried = false;

    ThreadState() = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState() {
        if (data) pcre2_match_data_free(data);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
    }

    pcre2_match_data* match_data(std::uint32_t needed_pairs) {
        if (!data || pairs < needed_pairs) {
            pcre2_match_data* fresh = pcre2_match_data_create(needed_pairs, nullptr);
            if (!fresh) throw std::bad_alloc();
            if (data) pcre2_match_data_free(data);
            data = fresh;
            pairs = needed_pairs;
        }
        return data;
    }
};

thread_local ThreadState thread_state;

// The JIT's own stack bounds how deep a JIT match may backtrack, as the depth
// limit does for the interpreter; without a stack of our own PCRE2 would use
// 32 KiB of the machine stack.
pcre2_jit_stack* jit_stack_for_thread(void*) {
    ThreadState& state = thread_state;
    if (!state.jit_stack_tried) {
        state.jit_stack_tried = true;
        state.jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    }
    return state.jit_stack;
}

bool is_utf_error(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

}  // namespace

struct Regex::Impl {
    std::string pattern;
    RegexOptions options;
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    std::uint32_t pairs = 1;  // whole match plus capture groups

    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }

    enum class Outcome { match, no_match };

    // One pcre2_match call; the ovector of the thread's match data holds the
    // result until this thread's next call.
    Outcome run(std::string_view subject, std::size_t start, std::uint32_t flags,
                pcre2_match_data*& data) const {
        if (start > subject.size())
            throw ArgumentError("regular expression start offset beyond the subject");
        data = thread_state.match_data(pairs);
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), start, flags, data, context);
        if (rc >= 0) return Outcome::match;
        switch (rc) {
            case PCRE2_ERROR_NOMATCH:
            case PCRE2_ERROR_PARTIAL:
                return Outcome::no_match;
            case PCRE2_ERROR_MATCHLIMIT:
                throw RegexLimitError("regular expression match limit exceeded");
            case PCRE2_ERROR_DEPTHLIMIT:
            case PCRE2_ERROR_JIT_STACKLIMIT:
                throw RegexLimitError("regular expression depth limit exceeded");
            case PCRE2_ERROR_HEAPLIMIT:
                throw RegexLimitError("regular expression heap limit exceeded");
            case PCRE2_ERROR_NOMEMORY:
                throw std::bad_alloc();
            case PCRE2_ERROR_BADUTFOFFSET:
                throw ArgumentError("regular expression start offset inside a UTF-8 sequence");
            default:
                // Text that is not UTF-8 is never a match, whatever the pattern.
                if (is_utf_error(rc)) return Outcome::no_match;
                throw RuntimeError("regular expression match failed: " + pcre2_message(rc));
        }
    }

    RegexMatch to_match(pcre2_match_data* data) const {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        RegexMatch m;
        m.begin = ovector[0];
        m.end = ovector[1];
        m.groups.reserve(pairs);
        for (std::uint32_t i = 0; i < pairs; ++i) {
            const PCRE2_SIZE b = ovector[2 * i];
            const PCRE2_SIZE e = ovector[2 * i + 1];
            if (b == PCRE2_UNSET) m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
            else m.groups.emplace_back(b, e);
        }
        return m;
    }
};

Regex::Regex(std::string_view pattern, RegexOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(pattern);
    impl_->options = options;

    // \C could stop a match inside a UTF-8 sequence; no pattern of ours needs it.
    std::uint32_t flags = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (!options.search) flags |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.ucp) flags |= PCRE2_UCP;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;
    if (options.extended) flags |= PCRE2_EXTENDED;
    if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;

    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                &error, &offset, nullptr);
    if (!impl_->code) {
        if (error == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw ArgumentError("invalid regular expression at offset " + std::to_string(offset) +
                            ": " + pcre2_message(error));
    }
    std::uint32_t captures = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    impl_->pairs = captures + 1;

    // Without JIT support (or when it fails for this pattern) pcre2_match
    // runs the interpreter, with the same results.
    if (options.jit) pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);

    impl_->context = pcre2_match_context_create(nullptr);
    if (!impl_->context) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->context, options.match_limit);
    pcre2_set_depth_limit(impl_->context, options.depth_limit);
    pcre2_set_heap_limit(impl_->context, options.heap_limit_kib);
    pcre2_jit_stack_assign(impl_->context, jit_stack_for_thread, nullptr);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const { return impl_->pattern; }

bool Regex::matches(std::string_view subject) const {
    pcre2_match_data* data = nullptr;
    return impl_->run(subject, 0, 0, data) == Impl::Outcome::match;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
    pcre2_match_data* data = nullptr;
    if (impl_->run(subject, start, 0, data) == Impl::Outcome::no_match) return std::nullopt;
    return impl_->to_match(data);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> found;
    if (!impl_->options.search) {
        if (auto m = find(subject)) found.push_back(std::move(*m));
        return found;
    }
    pcre2_match_data* data = nullptr;
    // The first call checks the whole subject's UTF-8; later calls need not.
    std::uint32_t checked = 0;
    std::size_t start = 0;
    while (start <= subject.size()) {
        if (impl_->run(subject, start, checked, data) == Impl::Outcome::no_match) break;
        checked = PCRE2_NO_UTF_CHECK;
        RegexMatch m = impl_->to_match(data);
        const bool empty = m.begin == m.end;
        start = m.end;
        found.push_back(std::move(m));
        if (!empty) continue;
        // After an empty match, look for a non-empty one at the same place
        // before moving on by one code point (as Python's finditer does).
        if (start == subject.size()) break;
        if (impl_->run(subject, start, checked | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data) ==
            Impl::Outcome::match) {
            RegexMatch next = impl_->to_match(data);
            start = next.end;
            found.push_back(std::move(next));
            continue;
        }
        ++start;
        while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
            ++start;
        if (start > subject.size()) break;
    }
    return found;
}

std::string_view RegexMatch::group(std::string_view subject, std::size_t index) const {
    if (index >= groups.size()) throw ArgumentError("no such regular expression group");
    const auto& [b, e] = groups[index];
    if (b == std::string_view::npos) return {};
    return subject.substr(b, e - b);
}

bool RegexMatch::group_matched(std::size_t index) const {
    return index < groups.size() && groups[index].first != std::string_view::npos;
}

}  // namespace quvela
