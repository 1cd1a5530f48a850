#include "core/nat.hpp"

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

#include <random>

#include "core/errors.hpp"
#include "portable/json.hpp"

namespace quvela {
namespace {

using boost::multiprecision::cpp_int;

const std::string two_to_256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

TEST(Nat, ParseTakesDecimalDigitsOnly) {
    struct Accepted {
        const char* text;
        const char* value;
    };
    for (const Accepted& a : {Accepted{"0", "0"}, Accepted{"000", "0"}, Accepted{"007", "7"},
                              Accepted{"010", "10"},
                              Accepted{"9223372036854775808", "9223372036854775808"},
                              Accepted{"18446744073709551616", "18446744073709551616"},
                              Accepted{two_to_256.c_str(), two_to_256.c_str()}})
        EXPECT_EQ(Nat::parse(a.text).to_string(), a.value) << a.text;

    for (const char* bad : {"", "-1", "-0", "+1", " 1", "1 ", "\n1", "1\n", "1.0", "5.", "1e3",
                            "0x10", "1_000", "\xd9\xa1", "one"})
        EXPECT_THROW(Nat::parse(bad), ValueError) << '"' << bad << '"';
}

TEST(Nat, NegativeValuesAreRefused) {
    EXPECT_THROW(Nat(cpp_int(-1)), ArgumentError);
    EXPECT_THROW(Nat(-(cpp_int(1) << 200)), ArgumentError);
    EXPECT_EQ(Nat(cpp_int(0)).to_string(), "0");
}

TEST(Nat, FromJsonTakesNonNegativeIntegersOnly) {
    EXPECT_EQ(Nat::from_json(Json(0)), Nat(0));
    EXPECT_EQ(Nat::from_json(Json(5)), Nat(5));
    EXPECT_EQ(Nat::from_json(Json::integer_from_text(two_to_256)).to_string(), two_to_256);
    EXPECT_EQ(Nat::from_json(parse_json(two_to_256)).to_string(), two_to_256);

    const Json refused[] = {
        Json(true), Json(false), Json(5.0), Json(0.0), Json(-1),
        Json::integer_from_text("-" + two_to_256), Json("5"), Json(nullptr),
        Json::array({Json(1)}), Json::object({{"n", Json(1)}}), parse_json("5.0"),
        parse_json("1e2"),
    };
    for (const Json& value : refused)
        EXPECT_THROW(Nat::from_json(value), ValueError) << write_json(value);
}

TEST(Nat, JsonRoundTripIsExact) {
    for (const std::string& digits :
         {std::string("0"), std::string("9223372036854775807"), std::string("9223372036854775808"),
          std::string("340282366920938463463374607431768211456"), two_to_256}) {
        Nat n = Nat::parse(digits);
        Json json = n.to_json();
        EXPECT_TRUE(json.is_integer()) << digits;
        EXPECT_EQ(write_json(json), digits);
        EXPECT_EQ(Nat::from_json(parse_json(write_json(json))), n);
    }
    EXPECT_TRUE(Nat(7).to_json().is_int64());
    EXPECT_TRUE(Nat::parse(two_to_256).to_json().is_big_integer());
}

TEST(Nat, OrdersAndAddsExactly) {
    Nat big = Nat::parse(two_to_256);
    EXPECT_GT(big, Nat::parse("340282366920938463463374607431768211456"));
    EXPECT_LT(Nat(5), Nat(6));
    EXPECT_EQ((big + Nat(1)).to_string(),
              "115792089237316195423570985008687907853269984665640564039457584007913129639937");
}

// Nat and Integer keep their digits as text; their arithmetic and order agree
// with cpp_int's on seeded values around the 64-bit edges, with long carries.
TEST(Nat, AgreesWithCppIntOnSeededValues) {
    std::mt19937_64 rng(2112);
    auto random_value = [&] {
        switch (rng() % 4) {
            case 0: return cpp_int(rng() % 1000);
            case 1: return (cpp_int(1) << (2 + rng() % 130)) - (rng() % 3);
            case 2: return cpp_int(std::numeric_limits<std::uint64_t>::max()) - (rng() % 2);
            default: {
                cpp_int v = 0;
                for (unsigned i = 0, n = 1 + rng() % 5; i < n; ++i) v = (v << 64) | cpp_int(rng());
                return v;
            }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        const cpp_int a = random_value();
        const cpp_int b = random_value();
        const Nat na(a), nb(b);
        ASSERT_EQ(na.to_string(), a.str());
        EXPECT_EQ((na + nb).to_string(), cpp_int(a + b).str()) << a << " + " << b;
        EXPECT_EQ(na < nb, a < b) << a << " < " << b;
        EXPECT_EQ(na == nb, a == b) << a << " == " << b;
        EXPECT_EQ(na.to_uint64().has_value(), a <= std::numeric_limits<std::uint64_t>::max()) << a;
        if (na.to_uint64()) {
            EXPECT_EQ(*na.to_uint64(), a.convert_to<std::uint64_t>());
        }
        const cpp_int sa = (i % 2) ? cpp_int(-a) : a;
        const cpp_int sb = (i % 3) ? cpp_int(-b) : b;
        const Integer ia(sa), ib(sb);
        EXPECT_EQ(ia.to_string(), sa.str());
        EXPECT_EQ(ia < ib, sa < sb) << sa << " < " << sb;
        EXPECT_EQ(ia == ib, sa == sb) << sa << " == " << sb;
    }
    EXPECT_EQ(Integer(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
    EXPECT_EQ(Integer(-1).to_string(), "-1");
    EXPECT_EQ(Integer(cpp_int(0) - 0).to_string(), "0");
    EXPECT_EQ(Nat(Integer(std::numeric_limits<std::uint64_t>::max())).to_string(), "18446744073709551615");
}

}  // namespace
}  // namespace quvela
