// Parse plus canonical write of a ~10 MB document, against nlohmann's own
// parse and dump of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "portable/json.hpp"

namespace {

// Records of the shapes the control plane stores: ids, names with some
// non-ASCII text, parameters with doubles, nested metadata and now and then
// an integer beyond 64 bits.
const std::string& document() {
    // Built on the first call and kept for the life of the process, so the benchmarks and the size
    // printed at the end refer to the same string.
    static const std::string text = [] {
        // The fixed seed makes the generator give the same draws on each run, which keeps the
        // document comparable from one run to the next.
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> real(-1e6, 1e6);
        const char* words[] = {"protein", "ligand", "gromacs", "temperature", "pressure",
                               "\xC3\xA9quilibration", "\xCE\xB1-helix", "\xE6\xB0\xB4", "step", "\xF0\x9F\xA7\xAA"};
        quvela::JsonArray records;
        std::size_t approximate = 0;
        // The size is an estimate: a record counts as 400 bytes whatever its real length, so the
        // loop stops after 10,000,000 / 400 = 25,000 records, with i going from 0 to 24,999. The
        // true size is the one Finalize prints.
        for (std::int64_t i = 0; approximate < 10'000'000; ++i) {
            quvela::JsonArray values;
            for (int k = 0; k < 8; ++k) values.emplace_back(real(rng));
            quvela::JsonArray tags;
            for (int k = 0; k < 4; ++k) tags.emplace_back(words[rng() % 10]);
            std::string note;
            for (int k = 0; k < 6; ++k) note += std::string(words[rng() % 10]) + " ";
            // Shifting the 64-bit draw right by one clears its top bit, so the sequence fits a
            // signed 64-bit integer and is not negative. The ratio cycles from 0 to about 9.6 as i
            // % 97 goes from 0 to 96.
            quvela::Json record = quvela::Json::object({
                {"id", i},
                {"name", "run-" + std::to_string(i)},
                {"state", (i % 3 == 0) ? "succeeded" : "submitted"},
                {"values", quvela::Json(std::move(values))},
                {"tags", quvela::Json(std::move(tags))},
                {"note", note},
                {"metadata", quvela::Json::object({{"sequence", static_cast<std::int64_t>(rng() >> 1)},
                                                   {"verified", i % 2 == 0},
                                                   {"cursor", nullptr},
                                                   {"ratio", 0.1 * static_cast<double>(i % 97)}})},
            });
            // Holds for i = 0, 50, 100 and so on, 500 of the 25,000 records. The integer is given
            // as text because no 64-bit type can hold it; nlohmann reads such a number as a
            // double, so the two libraries do different work on it.
            if (i % 50 == 0)
                record = record.with("offset", quvela::Json::integer_from_text("340282366920938463463374607431768211456"));
            approximate += 400;
            records.push_back(std::move(record));
        }
        return quvela::write_json(quvela::Json(std::move(records)), quvela::JsonFormat::compact_utf8());
    }();
    return text;
}

void Quvela_ParseAndCanonicalWrite(benchmark::State& state) {
    const std::string& text = document();
    // The parsed value is a temporary that dies inside the iteration, so the time covers freeing
    // the tree as well as building and writing it.
    for (auto _ : state) {
        std::string out = quvela::write_json(quvela::parse_json(text), quvela::JsonFormat::canonical_utf8());
        benchmark::DoNotOptimize(out.data());
    }
    // The library turns this total into the bytes_per_second counter that RatioReporter reads; a
    // benchmark that does not set it gets no ratio.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Nlohmann_ParseAndDump(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // dump() without arguments writes no indentation, and nlohmann's default object type keeps
        // its keys sorted, so the output is compact and in key order.
        std::string out = nlohmann::json::parse(text).dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Quvela_Parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        quvela::Json value = quvela::parse_json(text);
        // Taking the address is enough to make the compiler treat the value as used, so the parse
        // cannot be dropped. The value is destroyed at the end of the iteration, within the
        // measured time.
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Nlohmann_Parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Quvela_CanonicalWrite(benchmark::State& state) {
    const std::string& text = document();
    // Parsed once ahead of the loop, so that only the writing is timed.
    quvela::Json value = quvela::parse_json(text);
    for (auto _ : state) {
        std::string out = quvela::write_json(value, quvela::JsonFormat::canonical_utf8());
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts the bytes of the input document, not of the text written. Both writers are
    // measured against the same number, so their ratio depends on time alone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Nlohmann_Dump(benchmark::State& state) {
    const std::string& text = document();
    nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The function names registered here are the keys that Finalize looks up as strings, so a renamed
// benchmark must be renamed in its table too, or its pair silently drops out.
BENCHMARK(Quvela_ParseAndCanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_ParseAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(Quvela_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Quvela_CanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Nlohmann_Dump)->Unit(benchmark::kMillisecond);

// Prints each of our figures as a ratio to nlohmann's counterpart.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class prints the usual table first; the loop then only collects rates for Finalize.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // The bare function name carries no suffix for repetitions or aggregates, so single
            // runs and their median share one key.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                // Mean, deviation and other aggregates arrive here too and are passed over.
                if (run.aggregate_name == "median") medians_[name] = it->second.value;
            } else {
                // Later repetitions overwrite earlier ones, which leaves the last one's rate until
                // Finalize puts the median in its place.
                rates_[name] = it->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ndocument: %.1f MB\n", static_cast<double>(document().size()) / 1e6);
        const std::pair<const char*, const char*> pairs[] = {
            {"Quvela_ParseAndCanonicalWrite", "Nlohmann_ParseAndDump"},
            {"Quvela_Parse", "Nlohmann_Parse"},
            {"Quvela_CanonicalWrite", "Nlohmann_Dump"},
        };
        for (const auto& [name, rate] : medians_) rates_[name] = rate;
        for (auto [ours, theirs] : pairs) {
            auto a = rates_.find(ours);
            auto b = rates_.find(theirs);
            // A filter on the command line can leave out one side of a pair, and then there is
            // nothing to compare.
            if (a == rates_.end() || b == rates_.end()) continue;
            // These are throughputs, so above 1 means ours is faster: 300 MB/s against 200 MB/s
            // prints 1.50.
            std::printf("%-30s %8.1f MB/s   %-22s %8.1f MB/s   ratio %.2f\n", ours, a->second / 1e6, theirs,
                        b->second / 1e6, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> rates_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so what is left over is a mistyped or
    // unknown option and ends the program before the document is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    document();  // built before timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
