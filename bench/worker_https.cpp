// The cloud worker's own HTTPS client (static OpenSSL and c-ares in the
// product) against the stand-ins' echo service on loopback, each case beside
// the curl program doing the same: 1 GiB down into a file and 1 GiB up from
// one, and 1,000 small requests over a kept connection.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "https_client.hpp"
#include "support/bench.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/cloud/worker_https_seams.hpp"

namespace {

namespace fs = std::filesystem;
namespace stand = quvela::cloud::testing;
namespace https = quvela::worker::https;
using quvela::bench::run_quietly;

// Held in 64 bits because the byte totals below multiply it by the iteration count: 3 ×
// 1,073,741,824 = 3,221,225,472, which a 32-bit int cannot hold.
constexpr std::int64_t BIG_BYTES = std::int64_t{1} << 30;
constexpr int SMALL_REQUESTS = 1000;

// Members initialise in the order they are declared, and that order matters: `big` is built from
// `dir`, and `client` takes its CA path from `echo`. The constructor body then fills the big file,
// once its directory exists.
struct Bed {
    stand::SharedEcho& echo = stand::shared_echo();
    fs::path dir = quvela::bench::make_bench_dir();
    fs::path big = dir / "big.bin";
    quvela::worker::testing::SeamedClient client{echo.ca.cert.string()};
    Bed() { quvela::bench::write_random_file(big, BIG_BYTES); }
    ~Bed() { fs::remove_all(dir); }
    std::string url(const std::string& path) const { return echo.server->url(path); }
    std::vector<std::string> curl(std::vector<std::string> more) const {
        // `--fail` turns an HTTP error status into a failing exit, `--noproxy *` keeps proxy
        // settings in the environment from diverting loopback traffic, and `--cacert` accepts the
        // certificate the echo service presents.
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", echo.ca.cert.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
};

Bed& bed() {
    // Built on the first call and shared from then on, so the worker benchmarks use one client and
    // the uploads read one source file.
    static Bed instance;
    return instance;
}

void BM_worker_download(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open((bed().dir / "down.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The file is opened and closed inside the timed loop because curl does the same for its
        // `-o` file. The request holds only a pointer to the sink, so the sink must outlive
        // `perform`.
        https::FileSink sink(fd, BIG_BYTES);
        https::Request request;
        request.url = bed().url("/bytes/" + std::to_string(BIG_BYTES));
        request.sink = &sink;
        bed().client.perform(request);
        ::close(fd);
        // A transfer that ended early would look fast, so its time must not count as a result.
        if (sink.written() != static_cast<std::uint64_t>(BIG_BYTES)) state.SkipWithError("short download");
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_curl_download(benchmark::State& state) {
    // Each iteration starts a new process, so curl's time includes its startup and a new TLS
    // handshake.
    for (auto _ : state)
        run_quietly(bed().curl({"-o", (bed().dir / "down.bin").string(), bed().url("/bytes/" + std::to_string(BIG_BYTES))}));
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_worker_upload(benchmark::State& state) {
    for (auto _ : state) {
        https::Request request;
        request.method = "PUT";
        request.url = bed().url("/sink/big");
        // Path, offset and length: the body is the whole file, named as a range and not loaded
        // here.
        request.body = https::FileRange{bed().big, 0, static_cast<std::uint64_t>(BIG_BYTES)};
        bed().client.perform(request);
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_curl_upload(benchmark::State& state) {
    for (auto _ : state) run_quietly(bed().curl({"-o", "/dev/null", "-T", bed().big.string(), bed().url("/sink/big")}));
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_worker_small_requests(benchmark::State& state) {
    for (auto _ : state) {
        // One iteration is the whole batch of 1,000, so the reported time is per batch. With no
        // sink set, each answer's body is kept in memory.
        https::Request request;
        request.url = bed().url("/bytes/100");
        for (int i = 0; i < SMALL_REQUESTS; ++i) bed().client.perform(request);
    }
}

// One curl process given the 1,000 URLs, so that it reuses its connection.
void BM_curl_small_requests(benchmark::State& state) {
    const fs::path config = bed().dir / "small.curlrc";
    {
        // The inner scope closes the stream, so the config is fully on disk before curl reads it.
        // Each URL needs its own `output` line, or its body would go to standard output.
        std::ofstream out(config);
        for (int i = 0; i < SMALL_REQUESTS; ++i)
            out << "url = \"" << bed().url("/bytes/100") << "\"\noutput = \"/dev/null\"\n";
    }
    for (auto _ : state) run_quietly(bed().curl({"--config", config.string()}));
}

// Real time is needed because curl works in a child process, whose CPU time is not this process's.
// The fixed count and the real-time setting also become part of the reported name, which `main`
// relies on.
BENCHMARK(BM_worker_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_worker_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_worker_small_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_small_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in, its certificates and the 1 GiB file before any timing.
    bed();
    quvela::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto pair = [&](const char* what, const std::string& ours, const std::string& curl) {
        // The suffix must match the registrations above: changing `Iterations(3)` there without
        // changing it here makes the lookup miss.
        const double a = reporter.time_of(ours + "/iterations:3/real_time"), b = reporter.time_of(curl + "/iterations:3/real_time");
        // Prints only when both times are positive, which also rules out dividing by zero. A ratio
        // below 1 means the worker was faster: 900 ms against 1,200 ms gives 0.75.
        if (a > 0 && b > 0) std::printf("%-22s worker %8.0f ms  curl %8.0f ms  worker/curl %.2f\n", what, a, b, a / b);
    };
    std::printf("\n");
    pair("1 GiB download", "BM_worker_download", "BM_curl_download");
    pair("1 GiB upload", "BM_worker_upload", "BM_curl_upload");
    pair("1,000 small requests", "BM_worker_small_requests", "BM_curl_small_requests");
    benchmark::Shutdown();
    return 0;
}
