// The wait after a batch job's end: from the moment the provider records the
// end to the moment the backend's stream hands over the terminal event, for
// the AWS Batch and Google Cloud Batch gateways on their stand-ins, with the
// shipped timing (settling margins, the 5 s poll interval) and real clocks.
// Two lines are shown by the log service 2 and 3 s after the end (one
// back-dated before the other), one 6 s after; every line must arrive once
// and in order. Beside it, the wait until a status read sees the end, which
// no stream can beat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/gcp/gateway.hpp"
#include "compute/managed/managed_core.hpp"
#include "domain/state_machine.hpp"
#include "core/files.hpp"
#include "support/bench.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;
namespace stand = quvela::cloud::testing;

constexpr const char* CLIENT_ID = "bench.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "bench-secret";
constexpr const char* REFRESH_TOKEN = "1//0bench-refresh";

double wall_seconds() { return static_cast<double>(utc_now().micros()) / 1e6; }
// The fraction is cut off, not rounded: 12.3456 s becomes 12345 ms.
std::int64_t millis(double seconds) { return static_cast<std::int64_t>(seconds * 1000); }
std::string google_stamp(double seconds) {
    return Time::from_utc_micros(static_cast<std::int64_t>(seconds * 1e6)).isoformat();
}

// One provider's job, its changes and its stream.
struct Provider {
    virtual ~Provider() = default;
    virtual std::string start_job() = 0;
    virtual void end_job(const std::string& id, double at) = 0;
    // stamp is when the line was written and received is when the log service took it in. Keeping
    // them apart lets a test show an old line late.
    virtual void show_line(const std::string& id, const std::string& line, double stamp, double received) = 0;
    // The id is taken by reference in a coroutine, so the caller's string must last until the
    // awaitable has finished.
    virtual asio::awaitable<std::vector<BackendEvent>> events(const std::string& id, Nat cursor) = 0;
    virtual asio::awaitable<BackendStatus> status(const std::string& id) = 0;
    virtual Nat terminal() const = 0;
};

struct Aws : Provider {
    // This member has the same name as the namespace, but lookup of a name before :: passes over
    // variables, so aws::AwsSdkClientFactory below still finds the type. The factory's initializer
    // uses both aws and home, so they are declared ahead of it.
    stand::SharedAws& aws = stand::shared_aws();
    fs::path home = bench::make_bench_dir();
    std::shared_ptr<aws::AwsSdkClientFactory> factory =
        std::make_shared<aws::AwsSdkClientFactory>(aws.client(), stand::aws_test_environment(home));
    aws::AwsBatchSdkGateway gateway{factory};
    AwsBatchProfileConfig profile;
    // Maps a job id to its log stream, because show_line is given just the id.
    std::map<std::string, std::string> streams;

    Aws() {
        aws.set_settings(Json::object({{"owner", Json("123456789012")}}));
        profile.region = "us-east-1";
        profile.job_queue = "bench-queue";
        profile.job_definition = "quvela-runtime:1";
        profile.s3_bucket = "locks-bucket";
    }
    ~Aws() override { fs::remove_all(home); }
    Json control(const std::string& path, const Json& body) {
        https::Request request;
        request.method = "POST";
        request.url = aws.server->url(path);
        request.body = write_json(body, JsonFormat::compact_utf8());
        return parse_json(aws.client()->perform(request).body);
    }
    std::string start_job() override {
        // The stream name is chosen here and given to the job when it is created, so later lines
        // can be put where the job says its log is. A random part keeps the jobs of different
        // iterations apart.
        const std::string stream = "quvela/default/" + Uuid::random_v4().str();
        const std::string id =
            control("/_batch/create",
                    Json::object({{"jobQueue", Json(profile.job_queue)}, {"jobName", Json("bench-end")},
                                  {"status", Json("RUNNING")},
                                  {"container", Json::object({{"logStreamName", Json(stream)}})}}))
                .at("jobId")
                .as_string();
        streams[id] = stream;
        return id;
    }
    void end_job(const std::string& id, double at) override {
        control("/_batch/update", Json::object({{"jobId", Json(id)}, {"status", Json("SUCCEEDED")},
                                                {"stoppedAt", Json(millis(at))}}));
    }
    void show_line(const std::string& id, const std::string& line, double stamp, double received) override {
        // The id must come from start_job; looking up another one would insert an empty stream
        // name.
        control("/_logs/put",
                Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(streams[id])},
                              {"events", Json::array({Json::object({{"timestamp", Json(millis(stamp))},
                                                                     {"ingestionTime", Json(millis(received))},
                                                                     {"message", Json(line)}})})}}));
    }
    asio::awaitable<std::vector<BackendEvent>> events(const std::string& id, Nat cursor) override {
        co_return co_await gateway.events(profile, id, std::move(cursor));
    }
    asio::awaitable<BackendStatus> status(const std::string& id) override {
        auto snapshot = co_await gateway.status(profile, id);
        // The gateway's snapshot is turned into the common status type, so one_job can treat both
        // providers alike.
        co_return provider_status(id, snapshot);
    }
    Nat terminal() const override { return Nat(aws::AWS_TERMINAL_SEQUENCE); }
};

struct Gcp : Provider {
    stand::SharedGcp& gcp = stand::shared_gcp();
    fs::path dir = bench::make_bench_dir();
    // The factory and gateway start empty because their environment points to a credentials file
    // that the constructor has to write first.
    std::shared_ptr<gcp::GoogleCloudClientFactory> factory;
    std::optional<gcp::GcpBatchSdkGateway> gateway;
    GcpBatchProfileConfig profile;
    std::map<std::string, std::string> uids;

    Gcp() {
        gcp.set_settings(Json::object({{"authorized_users", Json::array({Json::object(
                                                                {{"client_id", Json(CLIENT_ID)},
                                                                 {"client_secret", Json(CLIENT_SECRET)},
                                                                 {"refresh_token", Json(REFRESH_TOKEN)}})})}}));
        // The file is temporary and read in the same run, so it need not survive a crash and the
        // sync is left out.
        files::write_atomic(dir / "adc.json",
                            write_json(Json::object({{"client_id", Json(CLIENT_ID)},
                                                     {"client_secret", Json(CLIENT_SECRET)},
                                                     {"refresh_token", Json(REFRESH_TOKEN)},
                                                     {"type", Json("authorized_user")}}),
                                       JsonFormat::compact_utf8()),
                            {.sync = false});
        compute::cloud::CredentialEnvironment environment;
        environment.variables = {{"HOME", dir.string()},
                                 {"GOOGLE_APPLICATION_CREDENTIALS", (dir / "adc.json").string()}};
        factory = std::make_shared<gcp::GoogleCloudClientFactory>(gcp.client(), environment);
        gateway.emplace(factory);
        profile.project_id = "quvela-bench";
        profile.region = "us-central1";
        profile.gcs_bucket = "bench-bucket";
        profile.default_image = "bench:1";
    }
    ~Gcp() override { fs::remove_all(dir); }
    std::string start_job() override {
        // Eight characters of a random UUID keep the job names of separate iterations from
        // colliding.
        const std::string name = gcp::GcpBatchSdkGateway::_parent(profile) + "/jobs/bench-end-" +
                                 Uuid::random_v4().str().substr(0, 8) + "x";
        gcp.control("/_gcp_batch/create", Json::object({{"name", Json(name)}}));
        gcp.control("/_gcp_batch/update", Json::object({{"name", Json(name)}, {"state", Json("RUNNING")}}));
        const Json state = gcp.control("/_gcp_batch/state", Json::object());
        for (const auto& entry : state.at("jobs").as_array())
            if (entry.at("name").as_string() == name) uids[name] = entry.at("uid").as_string();
        return name;
    }
    void end_job(const std::string& id, double at) override {
        gcp.control("/_gcp_batch/update", Json::object({{"name", Json(id)}, {"state", Json("SUCCEEDED")},
                                                        {"at", Json(google_stamp(at))}}));
    }
    void show_line(const std::string& id, const std::string& line, double stamp, double received) override {
        gcp.control("/_logging/put",
                    Json::object({{"project", Json(profile.project_id)},
                                  {"labels", Json::object({{"job_uid", Json(uids[id])}})},
                                  {"entries", Json::array({Json::object({{"timestamp", Json(google_stamp(stamp))},
                                                                         {"receiveTimestamp", Json(google_stamp(received))},
                                                                         {"textPayload", Json(line)}})})}}));
    }
    asio::awaitable<std::vector<BackendEvent>> events(const std::string& id, Nat cursor) override {
        co_return co_await gateway->events(profile, id, std::move(cursor));
    }
    asio::awaitable<BackendStatus> status(const std::string& id) override {
        auto snapshot = co_await gateway->status(profile, id);
        co_return provider_status(id, snapshot);
    }
    Nat terminal() const override { return Nat(gcp::GCP_TERMINAL_SEQUENCE); }
};

struct Measured {
    // Both times are seconds after the recorded end, or -1 when the moment was never seen.
    double terminal_after_end = 0;
    double status_after_end = 0;
    bool in_order = true;
};

// One job: running with two lines, ended 2 s into the stream, late lines
// shown after the end by a thread of their own, the stream run to its end.
Measured one_job(Provider& provider) {
    const std::string id = provider.start_job();
    const double begin = wall_seconds();
    // One line was received long before the stream starts and one half a second before, so the
    // stream begins with both old and fresh log lines.
    provider.show_line(id, "a", begin - 100, begin - 99);
    provider.show_line(id, "b", begin - 1, begin - 0.5);
    // The end is fixed in advance, and all later steps and both results are measured from it, so a
    // late thread wake-up does not move the reference point.
    const double end = begin + 2;
    // With begin at 1000, the job ends at 1002. Line d appears at 1004 stamped 1001.5, c at 1005
    // stamped 1000.5, and e at 1008 stamped 1001.9. By stamp the order is a, b, c, d, e, although
    // d is shown before c.
    std::thread changes([&] {
        // Sleeps until an absolute time and returns at once if that has passed, so delays in one
        // step do not add up over the next.
        auto at = [](double when) {
            const double wait = when - wall_seconds();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        };
        at(end);
        provider.end_job(id, end);
        at(end + 2);
        // The received time is read at the call itself, so it matches when the line really becomes
        // visible, even if the thread woke late.
        provider.show_line(id, "d", end - 0.5, wall_seconds());
        at(end + 3);
        provider.show_line(id, "c", end - 1.5, wall_seconds());
        at(end + 6);
        provider.show_line(id, "e", end - 0.1, wall_seconds());
    });
    StreamCalls calls;
    calls.events = [&](Nat cursor) { return provider.events(id, std::move(cursor)); };
    std::optional<double> status_seen;
    // The stream's own status reads are watched here, and the first one that shows a terminal
    // state is timed. The result therefore depends on how often the stream asks.
    calls.status = [&]() -> asio::awaitable<BackendStatus> {
        BackendStatus status = co_await provider.status(id);
        if (domain::is_terminal(status.state) && !status_seen) status_seen = wall_seconds();
        co_return status;
    };
    StreamSettings settings;
    settings.provider_job_id = id;
    settings.authoritative_terminal_events = true;
    settings.terminal_event_sequence = provider.terminal();
    std::vector<std::string> lines;
    std::optional<double> terminal_at;
    // Lines are collected in order of arrival, and the terminal event is recognised by its
    // sequence number and timed when it is handed over.
    auto sink = [&](BackendEvent event) -> asio::awaitable<void> {
        if (event.kind == BackendEventKind::stdout_text) lines.push_back(event.message);
        if (event.sequence == provider.terminal()) terminal_at = wall_seconds();
        co_return;
    };
    // A default ManagedTiming keeps the real waits, and cursor 0 starts from the beginning of the
    // log. The call blocks until the stream ends; as e is shown 6 s after the end, a stream that
    // delivers it must run at least that long.
    quvela::testing::run(stream_provider_events(calls, settings, ManagedTiming{}, Nat(0), sink));
    // The thread uses this function's locals by reference, so it has to finish before they go out
    // of scope.
    changes.join();
    Measured out;
    // Comparing the whole list catches a missing line, a repeated one and a wrong order in one
    // step.
    out.in_order = lines == std::vector<std::string>{"a", "b", "c", "d", "e"};
    out.terminal_after_end = terminal_at ? *terminal_at - end : -1;
    out.status_after_end = status_seen ? *status_seen - end : -1;
    return out;
}

std::map<std::string, std::vector<Measured>> results;

void terminal_after_end(benchmark::State& state, Provider& provider, const char* name) {
    for (auto _ : state) {
        const Measured m = one_job(provider);
        // The run is marked as failed, but its times are still stored and count in main's median.
        if (!m.in_order) state.SkipWithError("a line was lost, repeated or out of order");
        results[name].push_back(m);
    }
}

void BM_terminal_after_end_aws(benchmark::State& state) {
    // Built on the first call, before the timed loop, and shared by the iterations. A provider
    // whose benchmark is filtered out is never set up.
    static Aws provider;
    terminal_after_end(state, provider, "aws");
}
void BM_terminal_after_end_gcp(benchmark::State& state) {
    static Gcp provider;
    terminal_after_end(state, provider, "gcp");
}

// Nearly all of a run is waiting, which CPU time would not show, so real time is reported. Three
// iterations give the median a middle value.
BENCHMARK(BM_terminal_after_end_aws)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_terminal_after_end_gcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Sorts its own copy. Three values give the one at index 1; an even count gives the upper of the
// two middle ones, and an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    // A provider that did not run has no entry and prints no line.
    for (const auto& [name, runs] : results) {
        std::vector<double> terminal, status;
        for (const auto& m : runs) {
            terminal.push_back(m.terminal_after_end);
            status.push_back(m.status_after_end);
        }
        // The two medians are taken separately, so they may come from different runs. The printed
        // share divides the first by the 15 s goal: 9 s gives 0.60.
        const double t = median(terminal), s = median(status);
        std::printf("%s: terminal event %.1f s after the provider's end (median of %zu; goal 15 s: %.2f of it); "
                    "status showed the end after %.1f s\n",
                    name.c_str(), t, runs.size(), t / 15.0, s);
    }
    benchmark::Shutdown();
    return 0;
}
