/*
 * Checks time parsing, formatting, comparison and arithmetic, with Python's datetime and the
 * standard chrono library as outside references. The largest test builds cases from a fixed seed,
 * formats each one, parses several spellings of it and collects one tab-separated line per case; a
 * single Python run over the whole batch must then print the same lines. The other tests cover
 * text order, refused input, naive against aware times, rounding, the year limits and the system
 * clock.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <vector>

#include "core/errors.hpp"
#include "support/python.hpp"

namespace quvela {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;

constexpr std::int64_t US_PER_DAY = 86'400'000'000LL;
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59.999999 as wall micros.
constexpr std::int64_t FIRST_WALL = -62'135'596'800'000'000LL;
constexpr std::int64_t LAST_WALL = 253'402'300'799'999'999LL;

// The day count comes from std::chrono, so the expected values do not depend on the calendar
// arithmetic under test.
std::int64_t wall_of(int y, unsigned m, unsigned d) {
    return static_cast<std::int64_t>(
               sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()) *
           US_PER_DAY;
}

// Cases are held as wall time because the year limits apply to what is shown in the case's own
// offset. The instant can lie outside them: FIRST_WALL at offset 1439 is 86'340 seconds earlier in
// UTC, in year 0.
struct Case {
    std::int64_t wall;  // local wall time read as UTC
    std::optional<int> offset;
    Time time() const {
        return Time(wall - static_cast<std::int64_t>(offset.value_or(0)) * 60'000'000, offset);
    }
};

std::vector<Case> seeded_cases() {
    // One generator feeds every pick, so adding, removing or reordering a pick changes all the
    // cases drawn after it. Both bounds of a pick are included.
    std::mt19937_64 rng(20260115);
    auto pick = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    std::vector<Case> cases;
    // Boundaries of the representable years and the leap-day rules (divisible
    // by 4, not by 100, but by 400), as exact instants.
    for (std::int64_t w : {FIRST_WALL, FIRST_WALL + 1, LAST_WALL, LAST_WALL - 999'999,
                           std::int64_t{0}, std::int64_t{-1}})
        for (std::optional<int> off : {std::optional<int>(), std::optional<int>(0),
                                       std::optional<int>(1439), std::optional<int>(-1439),
                                       std::optional<int>(-330)})
            cases.push_back({w, off});
    const int leap_years[] = {4, 1600, 1900, 2000, 2024, 2100, 2400, 9996};
    for (int i = 0; i < 6000; ++i) {
        Case c;
        switch (i % 4) {
            case 0:
            case 1:
                c.wall = pick(FIRST_WALL, LAST_WALL);
                break;
            case 2: {  // around February's end in leap and non-leap years
                int y = leap_years[pick(0, 7)];
                unsigned m = pick(0, 1) ? 2 : 3;
                // Only days that exist in every year are drawn; the 29th is reached by adding a
                // day below, which in a non-leap year lands on 1 March.
                unsigned d = m == 2 ? static_cast<unsigned>(pick(27, 28)) : 1;
                c.wall = wall_of(y, m, d) + pick(0, US_PER_DAY - 1);
                if (m == 2 && d == 28 && pick(0, 1)) c.wall += US_PER_DAY;  // the 29th or 1 March
                break;
            }
            default:  // near the first and last representable instants
                c.wall = pick(0, 1) ? FIRST_WALL + pick(0, 3 * US_PER_DAY)
                                    : LAST_WALL - pick(0, 3 * US_PER_DAY);
        }
        // The doubled remainder keeps the amount taken off between 0 and 999'999 for negative
        // times too, so this rounds down: -1 loses 999'999 and becomes -1'000'000, the second
        // before 1970.
        if (pick(0, 1)) c.wall -= ((c.wall % 1'000'000) + 1'000'000) % 1'000'000;  // whole second
        switch (pick(0, 4)) {
            case 0: c.offset = std::nullopt; break;
            case 1:
            case 2: c.offset = 0; break;
            default: c.offset = static_cast<int>(pick(-1439, 1439));
        }
        cases.push_back(c);
    }
    return cases;
}

// Texts the parser must take for one time: its own form, "Z", a space
// separator and padded fractions, all of the same instant; then a shortened
// fraction when there is one.
std::vector<std::string> variants(const std::string& iso, std::mt19937_64& rng) {
    std::vector<std::string> out{iso};
    std::string spaced = iso;
    spaced[10] = ' ';
    out.push_back(spaced);
    if (iso.ends_with("+00:00")) out.push_back(iso.substr(0, iso.size() - 6) + "Z");
    const std::size_t dot = iso.find('.');
    // The search starts after the seconds, at index 19, because the hyphens in the date would
    // match first. A naive time has no match, and its zone part is then empty.
    const std::size_t zone = iso.find_first_of("+-", 19);
    const std::size_t end = zone == std::string::npos ? iso.size() : zone;
    const std::string tail = iso.substr(end);
    if (dot == std::string::npos) {
        out.push_back(iso.substr(0, end) + ".0" + tail);
        out.push_back(iso.substr(0, end) + ".000000" + tail);
    } else {
        // Cutting the fraction may drop digits that are not zero: ".123456" cut to two digits
        // reads back as .120000. This text must stay last in the list, as the caller picks it out
        // by position.
        std::size_t digits = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
        out.push_back(iso.substr(0, dot + 1 + digits) + tail);
    }
    return out;
}

// Each input line holds the wall time, the offset or "naive", and then the texts to parse. Each
// output line holds the time's own form, its UTC form and the re-formatted texts, in the order in
// which the test below builds its expected line.
constexpr const char* PYTHON_ISO = R"(
import sys
from datetime import datetime, timedelta, timezone
epoch = datetime(1970, 1, 1)
for line in sys.stdin:
    parts = line.rstrip("\n").split("\t")
    dt = epoch + timedelta(microseconds=int(parts[0]))
    out = []
    if parts[1] == "naive":
        out += [dt.isoformat(), "-"]
    else:
        dt = dt.replace(tzinfo=timezone(timedelta(minutes=int(parts[1]))))
        out.append(dt.isoformat())
        try:
            out.append(dt.astimezone(timezone.utc).isoformat())
        except OverflowError:
            out.append("out of range")
    out += [datetime.fromisoformat(v).isoformat() for v in parts[2:]]
    print("\t".join(out))
)";

TEST(Time, IsoformatParseAndUtcEqualPython) {
    std::vector<Case> cases = seeded_cases();
    std::mt19937_64 rng(7);
    std::string input;
    std::vector<std::string> expected_lines;
    for (const Case& c : cases) {
        const Time t = c.time();
        const std::string iso = t.isoformat();
        std::string utc = "-";
        if (t.is_aware()) {
            // The conversion itself does not check the year; isoformat() throws when the UTC
            // instant leaves years 1 to 9999. The script prints the same words where Python
            // overflows.
            try {
                utc = t.to_utc().isoformat();
            } catch (const ArgumentError&) {
                utc = "out of range";
            }
        }
        std::vector<std::string> texts = variants(iso, rng);
        input += std::to_string(c.wall) + "\t" + (c.offset ? std::to_string(*c.offset) : "naive");
        std::string ours = iso + "\t" + utc;
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const std::string& v = texts[k];
            input += "\t" + v;
            Time parsed = Time::parse(v);
            // A shortened fraction can name another instant, so it is left out of the comparison
            // with the original and judged by Python's answer alone.
            const bool shortened = k + 1 == texts.size() && iso.find('.') != std::string::npos;
            if (!shortened) {
                EXPECT_EQ(parsed.micros(), t.micros()) << v;
            }
            EXPECT_EQ(parsed.offset_minutes(), t.offset_minutes()) << v;
            ours += "\t" + parsed.isoformat();
        }
        input += "\n";
        expected_lines.push_back(ours);
    }
    std::istringstream python(testing::python_output(PYTHON_ISO, input));
    std::string line;
    std::size_t i = 0;
    for (; std::getline(python, line); ++i) {
        ASSERT_LT(i, expected_lines.size());
        EXPECT_EQ(expected_lines[i], line) << "wall " << cases[i].wall;
    }
    // The loop stops at the end of Python's output, so this count catches a run that printed too
    // few lines.
    EXPECT_EQ(i, cases.size());
}

TEST(Time, StoredUtcTextOrderIsTimeOrder) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<std::int64_t> near(-3'000'000, 3'000'000);
    std::uniform_int_distribution<std::int64_t> anywhere(FIRST_WALL, LAST_WALL);
    for (int i = 0; i < 20000; ++i) {
        // Instants a few seconds apart, so that whole seconds meet fractions
        // of the same second.
        std::int64_t base = anywhere(rng) / 1'000'000 * 1'000'000;
        // Odd rounds make one side a whole second, which has no fraction in its text, so both text
        // lengths are compared with each other.
        Time a = Time::from_utc_micros(base + (i % 2 ? near(rng) / 1'000'000 * 1'000'000 : near(rng)));
        Time b = Time::from_utc_micros(base + near(rng));
        if (a.micros() < FIRST_WALL || b.micros() < FIRST_WALL || a.micros() > LAST_WALL ||
            b.micros() > LAST_WALL)
            continue;
        // Text order holds across the two lengths because '+' sorts before '.': "09:15:02+00:00"
        // comes before "09:15:02.500000+00:00".
        ASSERT_EQ(a < b, a.isoformat() < b.isoformat()) << a.isoformat() << " " << b.isoformat();
    }
}

TEST(Time, ParseRefusals) {
    struct Refusal {
        const char* text;
        bool python_refuses;  // false: a form Python takes that this system never stores
    };
    const Refusal refusals[] = {
        {"", true},
        {"2025-02-29T00:00:00+00:00", true},
        {"1900-02-29T00:00:00", true},
        {"2025-04-31T00:00:00", true},
        {"2025-13-01T00:00:00", true},
        {"2025-00-01T00:00:00", true},
        {"0000-01-01T00:00:00", true},
        {"2025-03-01T24:00:00", true},
        {"2025-03-01T23:60:00", true},
        {"2025-03-01T23:59:60", true},
        {"2025-03-01T09:15:02+24:00", true},
        {"2025-03-01T09:15:02+05:60", false},
        {"2025-03-01T09:15:02z", true},
        {"2025-03-01T09:15:02+00:00 ", true},
        {"2025-03-01T09:15:02+00:00\n", true},
        {"2025-3-01T09:15:02", true},
        {"2025-03-01T09:15:02.1234567", false},
        {"2025-03-01T09:15:02.", true},
        {"2025-03-01T09:15:02.+00:00", false},
        {"2025-03-01T09:15:02,5", false},
        {"2025-03-01T09:15", false},
        {"2025-03-01", false},
        {"2025-03-01t09:15:02", false},
        {"2025-03-01T09:15:02+0530", false},
        {"2025-03-01T09:15:02+05", false},
        {"2025-03-01T09:15:02+05:30:00", false},
        {"20250301T091502", false},
    };
    std::string input;
    for (const Refusal& r : refusals) {
        EXPECT_THROW(Time::parse(r.text), ValueError) << '"' << r.text << '"';
        // A newline cannot separate the texts, since one of them contains a newline. Every text is
        // followed by the separator, so the script drops the empty piece after the last one and
        // still keeps the empty first text.
        input += std::string(r.text) + "\x1f";
    }
    std::string out = testing::python_output(R"(
import sys
from datetime import datetime
for text in sys.stdin.read().split("\x1f")[:-1]:
    try:
        datetime.fromisoformat(text)
        print("accepted")
    except ValueError:
        print("refused")
)",
                                             input);
    std::istringstream lines(out);
    std::string line;
    for (const Refusal& r : refusals) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, r.python_refuses ? "refused" : "accepted") << '"' << r.text << '"';
    }
}

TEST(Time, ComparesInstantsAndKeepsNaiveApart) {
    Time utc = Time::parse("2025-03-01T09:15:02+00:00");
    Time india = Time::parse("2025-03-01T14:45:02+05:30");
    Time naive = Time::parse("2025-03-01T09:15:02");
    EXPECT_EQ(utc, india);
    EXPECT_EQ(india.isoformat(), "2025-03-01T14:45:02+05:30");
    EXPECT_EQ(india.to_utc().isoformat(), "2025-03-01T09:15:02+00:00");
    // Both hold the same microsecond count; they differ because equality also asks whether an
    // offset is present, though not which one.
    EXPECT_NE(utc, naive);
    EXPECT_FALSE(naive.is_aware());
    EXPECT_EQ(Time::parse("2025-03-01T03:45:02-05:30"), utc);
    EXPECT_EQ(Time::parse("2025-03-01T09:15:02-00:00").offset_minutes(), 0);
}

TEST(Time, PlusSecondsRoundsToTheNearestMicrosecond) {
    Time t = Time::parse("2025-03-01T09:15:02+00:00");
    EXPECT_EQ(t.plus_seconds(0.1).isoformat(), "2025-03-01T09:15:02.100000+00:00");
    // This is -2'000'000.4 microseconds, which rounds to exactly two seconds, so the text has no
    // fraction.
    EXPECT_EQ(t.plus_seconds(-2.0000004).isoformat(), "2025-03-01T09:15:00+00:00");
    EXPECT_EQ(t.plus_seconds(86400 * 365.0).isoformat(), "2026-03-01T09:15:02+00:00");
    EXPECT_THROW(t.plus_seconds(1e300), ArgumentError);
    EXPECT_THROW(t.plus_seconds(std::numeric_limits<double>::quiet_NaN()), ArgumentError);
}

TEST(Time, OutOfRangeYearsHaveNoText) {
    // Such a time can be built, as the constructor checks nothing; the refusal comes when it is
    // formatted. One microsecond further out falls in year 0 here and in year 10000 below.
    EXPECT_THROW(Time::from_utc_micros(FIRST_WALL - 1).isoformat(), ArgumentError);
    EXPECT_THROW(Time::from_utc_micros(LAST_WALL + 1).isoformat(), ArgumentError);
}

TEST(Time, UtcNowHasMicrosecondsAndFollowsTheSystemClock) {
    bool sub_millisecond = false;
    for (int i = 0; i < 200 && !sub_millisecond; ++i) {
        Time now = utc_now();
        const auto system = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        ASSERT_EQ(now.offset_minutes(), 0);
        // The time under test was read first, so the later system reading must not be smaller,
        // provided the clock is not set back in between.
        ASSERT_LE(now.micros(), system);
        ASSERT_GT(now.micros(), system - 1'000'000);
        // A single reading may fall on a whole millisecond by chance, so up to 200 are tried
        // before the precision is judged too coarse.
        sub_millisecond = now.micros() % 1000 != 0;
    }
    EXPECT_TRUE(sub_millisecond);
    EXPECT_TRUE(utc_now().isoformat().ends_with("+00:00"));
}

}  // namespace
}  // namespace quvela
