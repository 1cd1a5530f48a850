// The cloud backends' shared HTTPS client against the stand-ins' echo
// service on loopback, each case beside the curl program doing the same:
// 1 GiB down and 1 GiB up, and 1,000 small requests over reused
// connections. And the managed-batch stream draining a backlog of 100,000
// log events after the job has ended, beside what one events call per poll
// pass (the stream before its backlog drain) would wait for the same events.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "cloud_bench.hpp"
#include "compute/cloud/backend.hpp"
#include "support/bench.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
namespace stand = quvela::cloud::testing;
namespace mb = quvela::compute::cloud;

constexpr std::int64_t BIG_BYTES = std::int64_t{1} << 30;
constexpr int SMALL_REQUESTS = 1000;
constexpr int BACKLOG_EVENTS = 100000;
constexpr std::size_t EVENTS_PER_CALL = 1000;  // a provider's page of log lines
// This is used just for the one-call-a-pass estimate in main; it is not handed to the backend.
constexpr double POLL_SECONDS = 5;

// Member order matters here: dir must exist before big is derived from it, and echo must be bound
// before client reads its certificate path.
struct Bed {
    stand::SharedEcho& echo = stand::shared_echo();
    fs::path dir = bench::make_bench_dir();
    fs::path big = dir / "big.bin";
    stand::TestClient client{echo.ca.cert, {}};
    Bed() { bench::write_random_file(big, BIG_BYTES); }
    ~Bed() { fs::remove_all(dir); }
    std::string url(const std::string& path) const { return echo.server->url(path); }
    std::vector<std::string> curl(std::vector<std::string> more) const {
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", echo.ca.cert.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
};

Bed& bed() {
    static Bed instance;
    return instance;
}

void BM_client_download(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The bytes go to /dev/null, as in the curl case, so no disk write is timed. The request
        // holds a plain pointer to the sink, so sink and descriptor must both last until perform
        // returns.
        https::FileSink sink(fd, BIG_BYTES);
        https::Request request;
        request.url = bed().url("/bytes/" + std::to_string(BIG_BYTES));
        request.sink = &sink;
        bed().client.perform(request);
        ::close(fd);
        if (sink.written() != static_cast<std::uint64_t>(BIG_BYTES)) state.SkipWithError("short download");
    }
    // The total over the iterations is what the library turns into a rate: three iterations count
    // as 3 GiB.
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_curl_download(benchmark::State& state) {
    for (auto _ : state) bench::run_quietly(bed().curl({"-o", "/dev/null", bed().url("/bytes/" + std::to_string(BIG_BYTES))}));
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_client_upload(benchmark::State& state) {
    for (auto _ : state) {
        https::Request request;
        request.method = "PUT";
        request.url = bed().url("/sink/big");
        // The body names a path, an offset and a length, so the benchmark itself does not load the
        // 1 GiB into memory.
        request.body = https::FileRange{bed().big, 0, static_cast<std::uint64_t>(BIG_BYTES)};
        bed().client.perform(request);
    }
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_curl_upload(benchmark::State& state) {
    for (auto _ : state)
        bench::run_quietly(bed().curl({"-o", "/dev/null", "-T", bed().big.string(), bed().url("/sink/big")}));
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

// One iteration is the whole batch of 1,000 requests, so the time reported is per batch. They go
// one after another through the client kept in Bed, which lets a connection be reused from one
// request to the next.
void BM_client_small_requests(benchmark::State& state) {
    for (auto _ : state) {
        https::Request request;
        request.url = bed().url("/bytes/100");
        for (int i = 0; i < SMALL_REQUESTS; ++i) bed().client.perform(request);
    }
}

// One curl process given the 1,000 URLs, so that it reuses its connection.
void BM_curl_small_requests(benchmark::State& state) {
    const fs::path config = bed().dir / "small.curlrc";
    {
        // The inner block closes the stream, and so flushes the file, before curl reads it. Each
        // URL needs its own output line, since curl applies one output to one URL.
        std::ofstream out(config);
        for (int i = 0; i < SMALL_REQUESTS; ++i)
            out << "url = \"" << bed().url("/bytes/100") << "\"\noutput = \"/dev/null\"\n";
    }
    for (auto _ : state) bench::run_quietly(bed().curl({"--config", config.string()}));
}

// An authoritative gateway whose job has ended with its whole log unread.
class BacklogGateway : public mb::ManagedBatchGateway {
public:
    std::vector<BackendEvent> log;
    int events_calls = 0;
    // The log is filled in ascending order: index i holds sequence 1000001 + i, up to 1100000 for
    // the last line. The page lookup in events() depends on this having no gaps.
    BacklogGateway() {
        for (int n = 1; n <= BACKLOG_EVENTS; ++n) {
            BackendEvent e;
            e.sequence = Nat(static_cast<std::uint64_t>(1000000 + n));
            e.provider_job_id = "job";
            e.kind = BackendEventKind::stdout_text;
            e.message = "step " + std::to_string(n);
            log.push_back(std::move(e));
        }
        BackendEvent end;
        // The end event's number lies far above the last line's 1100000, so it sorts after the
        // whole backlog. It must equal what terminal_event_sequence() returns.
        end.sequence = Nat(2000000000);
        end.provider_job_id = "job";
        end.state = JobState::succeeded;
        log.push_back(std::move(end));
    }
    asio::awaitable<mb::ManagedBatchDiscovery> discover(mb::ManagedProfileConfig) override { co_return mb::ManagedBatchDiscovery{}; }
    Json build_request(const StagedJob&, const mb::CloudStage&, const mb::ManagedProfileConfig&) const override {
        return Json::object({});
    }
    asio::awaitable<std::string> submit(mb::ManagedProfileConfig, Json, std::string) override { co_return "job"; }
    asio::awaitable<mb::ManagedBatchSnapshot> status(mb::ManagedProfileConfig, std::string) override {
        co_return mb::ManagedBatchSnapshot{"job", JobState::succeeded, "SUCCEEDED", 0, ""};
    }
    asio::awaitable<std::vector<BackendEvent>> events(mb::ManagedProfileConfig, std::string, Nat cursor) override {
        ++events_calls;
        // Sequences ascend from the first log line: the page starts right
        // after the cursor.
        std::size_t first = 0;
        // The index comes straight from the cursor, so a page does not cost a scan of the whole
        // log. Cursor 1001000 gives index 1000, which holds sequence 1001001. A cursor of 0 keeps
        // index 0, and the terminal cursor 2000000000 is capped at the log's size, giving an empty
        // page.
        if (auto c = cursor.to_uint64(); c && *c >= 1000000)
            first = std::min<std::size_t>(log.size(), static_cast<std::size_t>(*c - 1000000));
        std::vector<BackendEvent> page;
        // A page stops at 1,000 events. The log has 100,001, so reading it all takes at least 101
        // calls, the last of them carrying just the end event.
        for (std::size_t i = first; i < log.size() && page.size() < EVENTS_PER_CALL; ++i)
            if (log[i].sequence > cursor) page.push_back(log[i]);
        co_return page;
    }
    asio::awaitable<bool> cancel(mb::ManagedProfileConfig, std::string) override { co_return false; }
    asio::awaitable<bool> cleanup(mb::ManagedProfileConfig, std::string) override { co_return true; }
    bool authoritative_terminal_events() const override { return true; }
    std::optional<Nat> terminal_event_sequence() const override { return Nat(2000000000); }
};

// The benchmark restores a submission instead of staging a bundle, so stage_bundle throws to
// expose an unexpected call, while the other operations give harmless answers.
class NoWorkspace : public mb::CloudObjectWorkspace {
public:
    asio::awaitable<mb::CloudStage> stage_bundle(JobBundle, mb::ManagedProfileConfig, Uuid) override {
        throw RuntimeError("not staged here");
    }
    asio::awaitable<SyncResult> fetch_files(mb::CloudStage, ArtifactSelection, fs::path) override { co_return SyncResult{}; }
    asio::awaitable<bool> cleanup_stage(mb::CloudStage) override { co_return true; }
};

// The benchmark overwrites both on each iteration, so main prints the calls and waits of the last
// one.
double g_drain_calls = 0;
double g_drain_waited_ms = 0;

void BM_stream_drains_backlog(benchmark::State& state) {
    for (auto _ : state) {
        // A new gateway for each iteration starts events_calls at zero again.
        auto gateway = std::make_shared<BacklogGateway>();
        double waited_ms = 0;
        mb::ManagedTiming timing;
        // The injected sleep adds up the requested time and returns at once, so waits are counted
        // without slowing the run. It writes through a reference, so waited_ms is declared before
        // the backend and outlives it.
        timing.sleep = [&waited_ms](std::chrono::milliseconds d) -> asio::awaitable<void> {
            waited_ms += static_cast<double>(d.count());
            co_return;
        };
        mb::AwsBatchBackend backend(gateway, std::make_shared<NoWorkspace>(), timing);
        domain::ComputeProfile profile;
        profile.name = "bench";
        profile.backend_type = ComputeBackendType::aws_batch;
        profile.config = Json::object({{"region", "us-east-1"}, {"job_queue", "q"}, {"job_definition", "d"},
                                       {"s3_bucket", "bucket"}});
        // The same id has to appear as the staged job's id, in the stage metadata and at the end
        // of the URI, so that the three describe one stage.
        const Uuid stage_id = Uuid::random_v4();
        Submission submission;
        submission.staged_job_id = stage_id;
        submission.provider_job_id = "job";
        submission.metadata = Json::object(
            {{"stage", Json::object({{"id", Json(stage_id.str())}, {"bundle_id", Json(Uuid::random_v4().str())},
                                     {"uri", Json("s3://bucket/quvela/stages/" + stage_id.str())},
                                     {"manifest_sha256", Json(std::string(64, 'a'))}})}});
        // This backend never submitted the job, so it is given the submission and profile before
        // the stream is asked for.
        quvela::testing::run(backend.restore_submission(submission, profile));
        std::int64_t delivered = 0;
        EventSink sink([&delivered](std::vector<BackendEvent> events) -> asio::awaitable<void> {
            delivered += static_cast<std::int64_t>(events.size());
            co_return;
        });
        quvela::testing::run(backend.stream_events(submission, 0, sink));
        // The extra one is the end event. The check compares the total delivered, not the order or
        // the content.
        if (delivered != BACKLOG_EVENTS + 1) state.SkipWithError("events lost");
        g_drain_calls = gateway->events_calls;
        g_drain_waited_ms = waited_ms;
    }
    state.SetItemsProcessed(state.iterations() * (BACKLOG_EVENTS + 1));
}

// Iterations(3) and UseRealTime become part of the reported name, as in
// "BM_client_download/iterations:3/real_time". The lookups in print_pair and main spell out that
// suffix, so changing either setting here means changing it there too.
BENCHMARK(BM_client_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_client_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_client_small_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_small_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_stream_drains_backlog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in, its certificates and the 1 GiB file before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    bench::print_pair(reporter, "1 GiB download", "BM_client_download", "curl", "BM_curl_download");
    bench::print_pair(reporter, "1 GiB upload", "BM_client_upload", "curl", "BM_curl_upload");
    bench::print_pair(reporter, "1,000 small requests", "BM_client_small_requests", "curl", "BM_curl_small_requests");
    const double drained = reporter.time_of("BM_stream_drains_backlog/iterations:3/real_time");
    // Skipped when the stream benchmark was filtered out. For the estimate, 101 calls would mean
    // 100 waits of 5 s, or 500,000 ms.
    if (drained > 0) {
        // One call a pass: every page of the backlog after the first waits
        // one poll interval.
        const double per_pass_ms = (g_drain_calls - 1) * POLL_SECONDS * 1000.0;
        // The ratio adds the waits that were counted but not slept to the measured time, then
        // divides by the estimate; below 1 means the drain is quicker.
        std::printf("100,000 events drained: %.0f ms over %.0f calls, %.0f ms waited; one call a pass: %.0f ms of "
                    "waits; ratio %.4f\n",
                    drained, g_drain_calls, g_drain_waited_ms, per_pass_ms,
                    (drained + g_drain_waited_ms) / per_pass_ms);
    }
    benchmark::Shutdown();
    return 0;
}
