/*
 * Checks Regex through its public interface: whole-text and search matching, groups, iteration,
 * replacement, limits, moves and use from several threads. Texts are byte strings, so the expected
 * offsets count bytes, not characters. Tests of newline handling, invalid UTF-8 and limits run
 * with JIT and in the interpreter, because both paths must give the same verdict. Python's re is
 * the reference for how find_all walks a text and for the Unicode classes, the latter compared
 * with the output of a script run during the test.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/python.hpp"
#include "core/text.hpp"

namespace quvela {
namespace {

// Only the mode changes: JIT and the default limits stay in force, so these searches can still
// throw RegexLimitError.
RegexOptions search() {
    RegexOptions o;
    o.search = true;
    return o;
}

// Each pattern accepts its text as a whole and refuses the same text with a
// trailing "\n" (where "$" and "\Z" alone would let the newline through),
// with and without JIT.
TEST(Regex, WholeTextRefusesTrailingNewline) {
    struct Case {
        const char* pattern;
        const char* text;
        RegexOptions options = {};
    };
    RegexOptions caseless;
    caseless.caseless = true;
    RegexOptions multiline;
    multiline.multiline = true;
    RegexOptions ucp;
    ucp.ucp = true;
    RegexOptions extended;
    extended.extended = true;
    // Several rows would accept the newline if only the pattern decided. With multiline, "$"
    // matches before "\n", yet the match must also end at the end of the subject. "[^/]*" can
    // consume a newline, so the last class excludes it. "a|ab" must give up its first alternative
    // to reach the end of "ab". In the extended row the "\n" belongs to the pattern and ends its
    // "#" comment.
    const Case cases[] = {
        {"abc", "abc"},
        {"abc$", "abc"},
        {"^abc$", "abc"},
        {"abc\\Z", "abc"},
        {"[a-z0-9_-]{1,64}", "run-01"},
        {"[a-z]+$", "abc"},
        {"\\d+", "2026"},
        {"[0-9a-f]{64}", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {".*", "anything at all"},
        {".+$", "x"},
        {"[^/]*[^/\\n]", "file.txt"},
        {"a|ab", "ab"},
        {"(?:ab)*", "abab"},
        {"\\S+", "no-space"},
        {"[[:alpha:]]+", "letters"},
        {"ABC", "abc", caseless},
        {"^abc$", "abc", multiline},
        {"\\w+", "\xc3\xa9t\xc3\xa9", ucp},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a b  # spaces ignored\n", "ab", extended},
        {"", ""},
    };
    for (bool jit : {true, false}) {
        for (const Case& c : cases) {
            RegexOptions options = c.options;
            options.jit = jit;
            const Regex re(c.pattern, options);
            const std::string text = c.text;
            EXPECT_TRUE(re.matches(text)) << c.pattern << " jit=" << jit;
            EXPECT_FALSE(re.matches(text + "\n")) << c.pattern << " jit=" << jit;
            EXPECT_FALSE(re.find(text + "\n").has_value()) << c.pattern;
            EXPECT_TRUE(re.find_all(text + "\n").empty()) << c.pattern;
        }
    }
}

TEST(Regex, WholeTextMeansBothEnds) {
    const Regex re("[a-z]+");
    for (const char* text : {"abc1", "1abc", " abc", "abc ", "\nabc", ""}) EXPECT_FALSE(re.matches(text)) << text;
    // Alternation and backtracking still find the one whole-text match.
    EXPECT_TRUE(Regex("a|ab|abc").matches("abc"));
    // The lazy first group grows one character at a time until "\d*" can reach the end of the
    // text: after "r" and "ru" it cannot, after "run" it takes "42".
    const auto m = Regex("(\\w+?)(\\d*)").find("run42");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("run42", 1), "run");
    EXPECT_EQ(m->group("run42", 2), "42");
}

TEST(Regex, SearchFindsLeftmostMatch) {
    const Regex re("\\d+", search());
    EXPECT_TRUE(re.matches("job 17 of 20"));
    EXPECT_FALSE(re.matches("none"));
    const auto m = re.find("job 17 of 20");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin, 4u);
    EXPECT_EQ(m->end, 6u);
    // Offset 6 is just past "17", so the search resumes there and the next digits start at byte
    // 10. Offsets in the result count from the start of the subject, not from the start offset.
    const auto later = re.find("job 17 of 20", 6);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->begin, 10u);
    // In search mode "$" may still match before a final newline, as in Python.
    EXPECT_TRUE(Regex("b$", search()).matches("ab\n"));
}

TEST(Regex, DollarEndOnlyInSearches) {
    // A search's "$" accepts a final "\n" unless told otherwise.
    EXPECT_TRUE(Regex("^0\\.[0-9]+$", {.search = true}).matches("0.1\n"));
    // "^" still ties the search to offset 0, which is why "a0.1" is refused although "0.1" occurs
    // inside it.
    const Regex end_only("^0\\.[0-9]+$", {.search = true, .dollar_endonly = true});
    EXPECT_TRUE(end_only.matches("0.1"));
    EXPECT_FALSE(end_only.matches("0.1\n"));
    EXPECT_FALSE(end_only.matches("a0.1"));
}

TEST(Regex, GroupsAndUnsetGroups) {
    const std::string subject = "key=b";
    const auto m = Regex("(\\w+)=(?:(a)|(b))").find(subject);
    ASSERT_TRUE(m);
    // Four entries: the whole match and three captures. The group in the alternative that was not
    // taken keeps its place, so the index of a later group does not depend on which branch
    // matched.
    ASSERT_EQ(m->groups.size(), 4u);
    EXPECT_EQ(m->group(subject, 0), "key=b");
    EXPECT_EQ(m->group(subject, 1), "key");
    EXPECT_FALSE(m->group_matched(2));
    EXPECT_EQ(m->group(subject, 2), "");
    EXPECT_TRUE(m->group_matched(3));
    EXPECT_EQ(m->group(subject, 3), "b");
    // An index past the last group is simply "not matched" here, while group() throws for it.
    // Callers can therefore probe with group_matched but must not read such a group.
    EXPECT_FALSE(m->group_matched(4));
    EXPECT_THROW(m->group(subject, 4), ArgumentError);
}

// The matched texts as owned strings, cut from the subject by the byte range of each match.
std::vector<std::string> texts(const Regex& re, std::string_view subject) {
    std::vector<std::string> out;
    for (const RegexMatch& m : re.find_all(subject)) out.emplace_back(subject.substr(m.begin, m.end - m.begin));
    return out;
}

TEST(Regex, FindAllAsPythonFinditer) {
    using V = std::vector<std::string>;
    // The expected lists are what Python's re.findall gives.
    EXPECT_EQ(texts(Regex("\\d+", search()), "a1b22c333"), (V{"1", "22", "333"}));
    // After "ab" the next attempt at offset 2 matches empty, and nothing longer starts there, so
    // the scan moves to 3 and finds "cd". The last empty match is at offset 5, the end of the
    // text.
    EXPECT_EQ(texts(Regex("\\w*", search()), "ab cd"), (V{"ab", "", "cd", ""}));
    // The empty alternative wins first at offset 0. The anchored retry that forbids an empty match
    // then finds "a" at the same offset, and a final empty match follows at 1.
    EXPECT_EQ(texts(Regex("|a", search()), "a"), (V{"", "a", ""}));
    // Empty matches step over whole code points, never into a sequence.
    std::vector<std::size_t> begins;
    for (const RegexMatch& m : Regex("x*", search()).find_all("\xc3\xa9\xf0\x9f\x98\x80"))
        begins.push_back(m.begin);
    // The two characters take two and four bytes, so the empty matches fall at 0, 2 and 6, the
    // last being the end of the text.
    EXPECT_EQ(begins, (std::vector<std::size_t>{0, 2, 6}));
    // Whole-text mode gives the one whole match or none.
    EXPECT_EQ(texts(Regex("a*"), "aa"), (V{"aa"}));
    EXPECT_TRUE(Regex("a*").find_all("ab").empty());
}

TEST(Regex, ReplaceAll) {
    const Regex re("(?i)token=\\S+", search());
    const std::string out =
        re.replace_all("a token=abc b TOKEN=x", [](const RegexMatch&) { return std::string("[REDACTED]"); });
    EXPECT_EQ(out, "a [REDACTED] b [REDACTED]");
    // With no match the loop in replace_all does not run, and the rest of the subject from offset
    // 0 is copied unchanged.
    EXPECT_EQ(re.replace_all("nothing", [](const RegexMatch&) { return std::string("!"); }), "nothing");
}

TEST(Regex, UcpOnlyOnRequest) {
    RegexOptions ucp;
    ucp.ucp = true;
    struct Case {
        const char* pattern;
        const char* text;
        // Expected results without and with the ucp option.
        bool ascii, unicode;
    };
    const Case cases[] = {
        {"\\w+", "\xc3\xa9t\xc3\xa9", false, true},     // été
        {"\\d", "\xd9\xa3", false, true},               // ARABIC-INDIC DIGIT THREE
        {"\\s", "\xe3\x80\x80", false, true},           // IDEOGRAPHIC SPACE
        {"[[:alpha:]]", "\xc3\xa9", false, true},
        {"\\w+", "abc_1", true, true},
        {"\\p{L}+", "\xc3\xa9t\xc3\xa9", true, true},  // property escapes need no UCP
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Regex(c.pattern).matches(c.text), c.ascii) << c.pattern;
        EXPECT_EQ(Regex(c.pattern, ucp).matches(c.text), c.unicode) << c.pattern;
    }
    // Caseless matching of non-ASCII letters works under UTF alone.
    RegexOptions caseless;
    caseless.caseless = true;
    EXPECT_TRUE(Regex("\xc3\x89t\xc3\x89", caseless).matches("\xc3\xa9t\xc3\xa9"));
}

TEST(Regex, InvalidUtf8NeverMatches) {
    // In order: a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate, an
    // overlong form of U+0000, and a continuation byte with no lead byte.
    const std::string bad[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\x80", std::string("a\x80z")};
    const char* patterns[] = {".*", "(?s).*", "[\\x00-\\x{10ffff}]*", "\\C*"};
    for (const char* p : patterns) {
        // Optionals let both patterns be compiled inside the try block and used after it; if
        // either constructor throws, the loop moves on before they are read.
        std::optional<Regex> whole, anywhere;
        try {
            whole.emplace(p);
            anywhere.emplace(p, search());
        } catch (const ArgumentError&) {
            continue;  // \C is refused outright
        }
        for (const std::string& s : bad) {
            for (bool jit : {true, false}) {
                RegexOptions o;
                o.jit = jit;
                EXPECT_FALSE(Regex(p, o).matches(s)) << p;
            }
            EXPECT_FALSE(whole->matches(s)) << p;
            EXPECT_FALSE(anywhere->matches(s)) << p;
            EXPECT_FALSE(anywhere->find(s).has_value()) << p;
            EXPECT_TRUE(anywhere->find_all(s).empty()) << p;
        }
    }
}

TEST(Regex, BadPatternsAndOffsets) {
    // An unclosed group, an unclosed class, a repeat whose bounds are reversed, the forbidden \C,
    // a group name used twice and a trailing backslash.
    for (const char* p : {"(", "[a-", "a{2,1}", "\\C", "(?<n>a)(?<n>b)", "\\"}) {
        EXPECT_THROW(Regex{p}, ArgumentError) << p;
    }
    try {
        Regex re("ab(");
        FAIL();
    } catch (const ArgumentError& e) {
        // The missing parenthesis is noticed only at the end of the three-byte pattern, hence
        // offset 3.
        EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
    }
    const Regex re("b", search());
    // Offset 4 lies beyond the three-byte subject and is an error, but an offset equal to the size
    // is allowed and finds nothing.
    EXPECT_THROW(re.find("abc", 4), ArgumentError);
    EXPECT_FALSE(re.find("abc", 3).has_value());
    // The literal is split because a hex escape takes as many hex digits as follow, and "b" is
    // one.
    EXPECT_THROW(re.find("\xc3\xa9" "b", 1), ArgumentError);  // inside é
}

// Exponential backtracking hits the match limit instead of running for ever,
// with JIT and in the interpreter; deep recursion hits the depth limit.
TEST(Regex, LimitsAreErrors) {
    // The "!" can never be matched, so a whole-text match fails only after the ways to divide the
    // run of "a" are tried. For "(a+)+" there are 2^39 ways to divide 40 letters, far above the
    // limit of 1,000,000.
    const std::string subject = std::string(40, 'a') + "!";
    for (bool jit : {true, false}) {
        RegexOptions o;
        o.jit = jit;
        EXPECT_THROW(Regex("(a+)+", o).matches(subject), RegexLimitError) << "jit=" << jit;
        EXPECT_THROW(Regex("(?:a|aa)+$", o).matches(subject), RegexLimitError) << "jit=" << jit;
        o.search = true;
        EXPECT_THROW(Regex("(a+)+[b-z]", o).find_all(std::string(40, 'a')), RegexLimitError) << "jit=" << jit;
        // The same patterns on text they match quickly.
        EXPECT_TRUE(Regex("(a+)+", RegexOptions{.jit = jit}).matches(std::string(40, 'a')));
    }
    RegexOptions interpreter;
    interpreter.jit = false;
    const std::string long_text(20'000, 'a');
    // The interpreter goes deeper with each repetition of the group, and 20,000 repetitions exceed
    // the default depth of 10,000. Raising only depth_limit makes the same match succeed below,
    // which shows that this limit was the one hit.
    EXPECT_THROW(Regex("(a|b)*", interpreter).matches(long_text), RegexLimitError);
    RegexOptions deeper = interpreter;
    deeper.depth_limit = 100'000;
    EXPECT_TRUE(Regex("(a|b)*", deeper).matches(long_text));
    // The JIT's stack bounds the same pattern there.
    EXPECT_THROW(Regex("(a|b)*").matches(std::string(500'000, 'a')), RegexLimitError);
    try {
        Regex("(a+)+").matches(subject);
    } catch (const Error& e) {
        // Though caught as Error, the exception still reports the name of its own kind.
        EXPECT_EQ(e.kind_name(), "RegexLimitError");
    }
}

TEST(Regex, MoveKeepsThePattern) {
    Regex a("x+");
    // Moving hands over impl_ and leaves the source with a null pointer, so a moved-from Regex may
    // only be destroyed or assigned to. The assignment to c below also frees the compiled "y".
    Regex b(std::move(a));
    EXPECT_TRUE(b.matches("xx"));
    EXPECT_EQ(b.pattern(), "x+");
    Regex c("y");
    c = std::move(b);
    EXPECT_TRUE(c.matches("xxx"));
}

// One compiled pattern shared by several threads, each with its own match
// data; patterns with different group counts interleave on every thread.
TEST(Regex, ConcurrentMatching) {
    const Regex pair("([a-z]+)-(\\d+)");
    // This pattern needs 11 offset pairs and the one above needs 3, so each thread's match data is
    // replaced by a larger one at the first search here. Later matches with fewer groups reuse it
    // and must read only their own pairs.
    const Regex many("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", search());
    const Regex word("\\w+", search());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread uses its own letter, "a" to "h", with a length from 1 to 7, so a
                // result leaking in from another thread would not compare equal.
                const std::string name(1 + (i + t) % 7, static_cast<char>('a' + t));
                const std::string subject = name + "-" + std::to_string(i);
                const auto m = pair.find(subject);
                if (!m || m->group(subject, 1) != name || m->group(subject, 2) != std::to_string(i)) ++wrong;
                const auto ten = many.find("xxabcdefghij");
                if (!ten || ten->groups.size() != 11 || ten->begin != 2) ++wrong;
                // The name and the number are the two words, as "-" is not a word character.
                if (word.find_all(subject).size() != 2) ++wrong;
                if (pair.matches(subject + "\n")) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Under UCP, \w and \d agree with Python's re on every code point that Python
// 3.11 (Unicode 14) has assigned; \s differs exactly where PCRE2 and Python
// disagree on white space.
TEST(Regex, UcpClassesAgreeWithPython) {
    // The script writes one character per code point: "-" for unassigned code points and
    // surrogates, otherwise a digit adding 1 for \w, 2 for \d and 4 for \s. A decimal digit gives
    // 3, a letter 1 and a space 4.
    const std::string out = quvela::testing::python_output(R"(
import re, sys, unicodedata
w, d, s = re.compile(r'\w'), re.compile(r'\d'), re.compile(r'\s')
sys.stdout.write(''.join(
    '-' if unicodedata.category(chr(cp)) in ('Cn', 'Cs') else
    str(bool(w.fullmatch(chr(cp))) | bool(d.fullmatch(chr(cp))) << 1 | bool(s.fullmatch(chr(cp))) << 2)
    for cp in range(0x110000)))
)");
    // The position in the output is the code point, so one extra or missing character would shift
    // the comparisons after it.
    ASSERT_EQ(out.size(), 0x110000u);
    RegexOptions ucp;
    ucp.ucp = true;
    const Regex w("\\w", ucp), d("\\d", ucp), s("\\s", ucp);
    // Mismatches are collected rather than asserted one by one, so a failure shows the full list
    // of differing code points.
    std::vector<std::uint32_t> w_diff, d_diff, s_diff;
    for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
        if (out[cp] == '-') continue;
        const int bits = out[cp] - '0';
        const std::string c = text::encode(static_cast<char32_t>(cp));
        if (w.matches(c) != bool(bits & 1)) w_diff.push_back(cp);
        if (d.matches(c) != bool(bits & 2)) d_diff.push_back(cp);
        if (s.matches(c) != bool(bits & 4)) s_diff.push_back(cp);
    }
    EXPECT_EQ(w_diff, std::vector<std::uint32_t>{});
    EXPECT_EQ(d_diff, std::vector<std::uint32_t>{});
    // Python counts U+001C to U+001F as white space and PCRE2 does not; for U+180E it is the other
    // way round.
    EXPECT_EQ(s_diff, (std::vector<std::uint32_t>{0x1C, 0x1D, 0x1E, 0x1F, 0x180E}));
}

}  // namespace
}  // namespace quvela
