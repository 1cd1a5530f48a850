// Text redaction throughput on 10 KB event messages and on adversarial
// input (armour markers and "://" without terminators, long word runs), each
// beside a plain copy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/redaction.hpp"

namespace {

std::string repeat_to(const std::string& piece, std::size_t size) {
    std::string out;
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

// Supervisor and engine output as jobs report it: mostly plain log lines,
// now and then a line with something the rules must catch.
const std::vector<std::string>& event_messages() {
    static const std::vector<std::string> messages = [] {
        std::mt19937_64 rng(11);
        const char* plain[] = {
            "Step 120000: T = 300.12 K, P = 1.013 bar, E_pot = -1.2345e+06 kJ/mol\n",
            "Writing checkpoint to state.cpt (t = 240.000 ps)\n",
            "NOTE: The Verlet buffer is 0.1 nm, rlist = 1.2 nm, \xce\xb1-helix retained\n",
            "Fetching https://files.example.org/data/structure.pdb (312 kB)\n",
            "Using 8 OpenMP threads, GPU 0: NVIDIA A100-SXM4-40GB\n",
            "{\"progress\": 0.42, \"stage\": \"equilibration\", \"ns_per_day\": 118.4}\n",
        };
        const char* secret[] = {
            "export DB_PASSWORD=\"s3cr3t\"\n",
            "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpM\n",
            "git clone https://builder:ghp_0123456789abcdefghijABCDEFGHIJ0123@github.example/x.git\n",
            "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n",
        };
        std::vector<std::string> out;
        for (int m = 0; m < 64; ++m) {
            std::string text;
            while (text.size() < 10'000) {
                if (rng() % 40 == 0)
                    text += secret[rng() % 4];
                else
                    text += plain[rng() % 6];
            }
            text.resize(10'000);
            out.push_back(std::move(text));
        }
        return out;
    }();
    return messages;
}

const std::map<std::string, std::string>& adversarial() {
    static const std::map<std::string, std::string> inputs = {
        {"begin_10k", repeat_to("-----BEGIN PRIVATE KEY-----\n", 10'000)},
        {"begin_1m", repeat_to("-----BEGIN PRIVATE KEY-----\n", 1'000'000)},
        {"begin_label_1m", "-----BEGIN " + repeat_to("RSA ", 1'000'000)},
        {"scheme_10k", repeat_to("a://", 10'000)},
        {"scheme_1m", repeat_to("a://", 1'000'000)},
        {"userinfo_1m", "x://" + repeat_to("user:pass", 1'000'000)},
        {"word_run_1m", repeat_to("a", 1'000'000)},
        {"keyword_1m", repeat_to("password ", 1'000'000)},
    };
    return inputs;
}

void Redact_EventMessages(benchmark::State& state) {
    const auto& messages = event_messages();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& m = messages[i++ % messages.size()];
        std::string out = quvela::redact_sensitive_text(m);
        benchmark::DoNotOptimize(out.data());
        bytes += m.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Copy_EventMessages(benchmark::State& state) {
    const auto& messages = event_messages();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& m = messages[i++ % messages.size()];
        std::string out = m;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        bytes += m.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Redact_Adversarial(benchmark::State& state, std::string name) {
    const std::string& text = adversarial().at(name);
    for (auto _ : state) {
        std::string out = quvela::redact_sensitive_text(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Copy_Adversarial(benchmark::State& state, std::string name) {
    const std::string& text = adversarial().at(name);
    for (auto _ : state) {
        std::string out = text;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Prints each redaction rate beside the copy rate of the same bytes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.run_type == Run::RT_Aggregate) continue;
            rates_[run.run_name.str()] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %12s %12s %10s\n", "input", "redact MB/s", "copy MB/s", "copy/redact");
        for (const auto& [name, rate] : rates_) {
            if (name.rfind("Redact_", 0) != 0) continue;
            auto copy = rates_.find("Copy_" + name.substr(7));
            if (copy == rates_.end()) continue;
            std::printf("%-34s %12.1f %12.1f %10.1f\n", name.substr(7).c_str(), rate / 1e6, copy->second / 1e6,
                        copy->second / rate);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    event_messages();
    benchmark::RegisterBenchmark("Redact_EventMessages", Redact_EventMessages);
    benchmark::RegisterBenchmark("Copy_EventMessages", Copy_EventMessages);
    for (const auto& [name, text] : adversarial()) {
        benchmark::RegisterBenchmark(("Redact_Adversarial/" + name).c_str(), Redact_Adversarial, name);
        benchmark::RegisterBenchmark(("Copy_Adversarial/" + name).c_str(), Copy_Adversarial, name);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
