// Writes the table of code points that text reaching a process must not
// hold (general categories Cf, Cs, Zl and Zp), as ranges, from the ICU the
// control plane is built with. Run at build time, so that the worker program
// carries a few hundred bytes of table instead of ICU's data.
#include <unicode/uchar.h>

#include <cstdio>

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
    std::fprintf(out, "};\n\n}  // namespace quvela::worker\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
