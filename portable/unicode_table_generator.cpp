// Writes the table of code points that text reaching a process must not
// hold (general categories Cf, Cs, Zl and Zp), as ranges, from the ICU the
// control plane is built with. Run at build time, so that the worker program
// carries a few hundred bytes of table instead of ICU's data.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>

namespace {

bool unsafe(UChar32 c) {
    switch (u_charType(c)) {
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// The full case mapping of one code point (root locale, as Python's str
// methods use it), in UTF-8.
std::string mapped(UChar32 c, bool upper) {
    UChar in[2];
    int32_t in_length = 0;
    U16_APPEND_UNSAFE(in, in_length, c);
    UChar out[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t out_length = upper ? u_strToUpper(out, 16, in, in_length, "", &status)
                                     : u_strToLower(out, 16, in, in_length, "", &status);
    char utf8[64];
    int32_t utf8_length = 0;
    u_strToUTF8(utf8, sizeof utf8, &utf8_length, out, out_length, &status);
    return U_SUCCESS(status) ? std::string(utf8, static_cast<std::size_t>(utf8_length)) : std::string();
}

bool has_ascii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80) return true;
    return false;
}

void mapping_table(std::FILE* out, const char* name, bool upper) {
    std::fprintf(out, "inline constexpr CaseMapping %s[] = {\n", name);
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string m = mapped(c, upper);
        if (!has_ascii(m)) continue;
        std::fprintf(out, "    {0x%04X, \"", static_cast<unsigned>(c));
        for (unsigned char b : m) std::fprintf(out, "\\x%02x", b);
        std::fprintf(out, "\"},\n");
    }
    std::fprintf(out, "};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) return 1;
    std::fprintf(out, "// Generated at build time by unicode_table_generator from ICU %s (Unicode %s).\n",
                 U_ICU_VERSION, U_UNICODE_VERSION);
    std::fprintf(out, "#pragma once\n\nnamespace quvela::worker {\n\n");
    std::fprintf(out, "struct CodePointRange {\n    char32_t first;\n    char32_t last;\n};\n\n");
    std::fprintf(out, "// Categories Cf, Cs, Zl and Zp, ascending.\ninline constexpr CodePointRange UNSAFE_PROCESS_RANGES[] = {\n");
    UChar32 start = -1;
    for (UChar32 c = 0; c <= 0x110000; ++c) {
        const bool in = c <= 0x10FFFF && unsafe(c);
        if (in && start < 0) start = c;
        if (!in && start >= 0) {
            std::fprintf(out, "    {0x%04X, 0x%04X},\n", static_cast<unsigned>(start), static_cast<unsigned>(c - 1));
            start = -1;
        }
    }
    std::fprintf(out, "};\n\n");
    // Only mappings that yield ASCII can make a key match the ASCII names
    // and fragments it is compared with; every other character may stay.
    std::fprintf(out, "struct CaseMapping {\n    char32_t code_point;\n    const char* utf8;\n};\n\n");
    std::fprintf(out, "// Non-ASCII code points whose full lower-case form holds ASCII, ascending.\n");
    mapping_table(out, "LOWER_TO_ASCII", false);
    std::fprintf(out, "// Non-ASCII code points whose full upper-case form holds ASCII, ascending.\n");
    mapping_table(out, "UPPER_TO_ASCII", true);
    std::fprintf(out, "}  // namespace quvela::worker\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
