#include "portable/base64.hpp"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quvela {
namespace {

TEST(StrictBase64, DecodesOnlyCanonicalPaddedText) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> bytes;
        Base64Alphabet alphabet = Base64Alphabet::standard;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"-_-_", "\xfb\xff\xbf", Base64Alphabet::url},
        {"-_-_", std::nullopt},  // URL letters in the standard alphabet
        {"+/+/", std::nullopt, Base64Alphabet::url},
        {"Zg", std::nullopt},  // padding missing
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},  // bits beyond the byte
        {"Zm9=", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding before the end
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9v\n", std::nullopt},  // white space anywhere
        {" Zm9v", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\r\n", std::nullopt},
        {"Zm\n9v", std::nullopt},
        {"Zm9*", std::nullopt},
        {"Zm9\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto decoded = base64_decode(c.text, c.alphabet);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) EXPECT_EQ(*decoded, *c.bytes);
    }
    std::mt19937 random(7);
    for (std::size_t size = 0; size < 200; ++size) {
        std::string bytes(size, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url})
            ASSERT_EQ(base64_decode(base64_encode(bytes, alphabet), alphabet), bytes);
        const std::string unpadded = base64url_unpadded(bytes);
        ASSERT_EQ(unpadded.find('='), std::string::npos);
        ASSERT_EQ(base64url_unpadded_decode(unpadded), bytes);
    }
    // The unpadded form: no padding, no lone character, no bits beyond the bytes.
    for (const std::string_view text : {"Zg==", "Zg=", "Zm9vY", "Zh", "Zm9", "Zm8"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(base64url_unpadded_decode(text).has_value(), text == "Zm8");
    }
}

// Data folded into lines (a kubeconfig's certificate data) may break
// anywhere; the rest of the rule holds.
TEST(StrictBase64, SkipsLineBreaksOnlyWhenAsked) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> bytes;
    } cases[] = {
        {"Zm9v\nYmFy\n", "foobar"},   {"Zm\r\n9vYg==", "foob"},    {"\n", ""},
        {"Zm9vYg=\n=", "foob"},       {"Zm9v YmFy", std::nullopt},  // other white space is no line break
        {"Zm9v\tYmFy", std::nullopt}, {"Zh==\n", std::nullopt},     // bits beyond the byte
        {"Zg==\nZg==", std::nullopt},                               // padding before the end
        {"Zm9\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto decoded = base64_decode(c.text, Base64Alphabet::standard, Base64LineBreaks::skipped);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) EXPECT_EQ(*decoded, *c.bytes);
        std::string out = "kept";
        EXPECT_EQ(base64_decode_append(c.text, out, Base64Alphabet::standard, Base64LineBreaks::skipped),
                  c.bytes.has_value());
        EXPECT_EQ(out, "kept" + std::string(c.bytes.value_or("")));
    }
}

}  // namespace
}  // namespace quvela
