// Whole-text matching through Regex (JIT, per-thread match data) against the
// plain PCRE2 way (interpreter, match data made per call), and case mapping
// through our UTF-8 path against ICU's UnicodeString, on the same inputs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "support/bench.hpp"
#include "core/text.hpp"

namespace {

const char* const PATTERN = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";

std::vector<std::string> subjects() {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i)
        out.push_back("run-" + std::to_string(i * 7919) + (i % 5 ? ".tar.gz" : "\n"));
    return out;
}

void BM_pcre2_interpreter_per_call(benchmark::State& state) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
    const auto texts = subjects();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& s = texts[i++ % texts.size()];
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                                   PCRE2_NO_JIT, data, nullptr);
        benchmark::DoNotOptimize(rc);
        pcre2_match_data_free(data);
    }
    pcre2_code_free(code);
}
BENCHMARK(BM_pcre2_interpreter_per_call);

void BM_regex_matches(benchmark::State& state) {
    quvela::RegexOptions options;
    options.jit = state.range(0) != 0;
    const quvela::Regex re(PATTERN, options);
    const auto texts = subjects();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(re.matches(texts[i++ % texts.size()]));
}
BENCHMARK(BM_regex_matches)->Arg(1)->Arg(0);

const std::string MIXED =
    "Stra\xc3\x9f" "e \xce\x9f\xce\x94\xce\x9f\xce\xa3 caf\xc3\xa9 \xc4\xb0stanbul Molecule-42 ";

void BM_icu_unicodestring_lower(benchmark::State& state) {
    for (auto _ : state) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(MIXED);
        u.toLower(icu::Locale::getRoot());
        std::string out;
        u.toUTF8String(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_icu_unicodestring_lower);

void BM_text_lower(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quvela::text::lower(MIXED));
}
BENCHMARK(BM_text_lower);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quvela::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* baseline, const char* ours) {
        const auto b = reporter.times.find(baseline);
        const auto o = reporter.times.find(ours);
        if (b == reporter.times.end() || o == reporter.times.end() || o->second <= 0) return;
        std::printf("%s is %.2fx as fast as %s\n", ours, b->second / o->second, baseline);
    };
    ratio("BM_pcre2_interpreter_per_call", "BM_regex_matches/1");
    ratio("BM_pcre2_interpreter_per_call", "BM_regex_matches/0");
    ratio("BM_icu_unicodestring_lower", "BM_text_lower");
    benchmark::Shutdown();
}
