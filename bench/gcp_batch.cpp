// One events call of the Google Cloud Batch gateway over a job's task log
// of 10^4 and of 10^5 lines in the fake Cloud Logging, asked for its last
// thousand, so that the whole listing is read and numbered; beside the same
// listing fetched page by page by the same Logging client with nothing
// done to its entries.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "compute/cloud/gcp/gateway.hpp"
#include "core/files.hpp"
#include "support/bench.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/run_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute::cloud;
using namespace quvela::compute::cloud::gcp;
namespace stand = quvela::cloud::testing;

constexpr const char* CLIENT_ID = "bench.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "bench-secret";
constexpr const char* REFRESH_TOKEN = "1//0bench-refresh";

struct Bed {
    stand::SharedGcp& gcp = stand::shared_gcp();
    fs::path dir = bench::make_bench_dir();
    std::shared_ptr<GoogleCloudClientFactory> factory;
    GcpBatchProfileConfig profile;

    Bed() {
        gcp.set_settings(Json::object({{"authorized_users", Json::array({Json::object(
                                                                {{"client_id", Json(CLIENT_ID)},
                                                                 {"client_secret", Json(CLIENT_SECRET)},
                                                                 {"refresh_token", Json(REFRESH_TOKEN)}})})}}));
        files::write_atomic(dir / "adc.json",
                            write_json(Json::object({{"client_id", Json(CLIENT_ID)},
                                                     {"client_secret", Json(CLIENT_SECRET)},
                                                     {"refresh_token", Json(REFRESH_TOKEN)},
                                                     {"type", Json("authorized_user")}}),
                                       JsonFormat::compact_utf8()),
                            {.sync = false});
        CredentialEnvironment environment;
        // The environment is given explicitly, so the credentials path and home are the bed's own
        // and not those of the user running the bench.
        environment.variables = {{"HOME", dir.string()},
                                 {"GOOGLE_APPLICATION_CREDENTIALS", (dir / "adc.json").string()}};
        factory = std::make_shared<GoogleCloudClientFactory>(gcp.client(), environment);
        profile.project_id = "quvela-bench";
        profile.region = "us-central1";
        profile.gcs_bucket = "bench-bucket";
        profile.default_image = "bench:1";
    }
    ~Bed() { fs::remove_all(dir); }
};

// One bed for the whole process, built on the first call and removed at exit.
Bed& bed() {
    static Bed made;
    return made;
}

Json control(const std::string& path, const Json& body) {
    https::Request request;
    request.method = "POST";
    request.url = bed().gcp.server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(bed().gcp.client()->perform(request).body);
}

// A finished job with `lines` task log lines, made once per size.
struct EventsJob {
    std::string name;
    std::string uid;
};
// Creates the job, marks it succeeded, looks up its uid and then fills its log. Both benchmarks
// ask for the same sizes, so the cache lets them share a job and keeps its lines from being put in
// twice.
EventsJob job_with_lines(std::int64_t lines) {
    static std::map<std::int64_t, EventsJob> made;
    auto found = made.find(lines);
    if (found != made.end()) return found->second;
    const std::string name = GcpBatchSdkGateway::_parent(bed().profile) + "/jobs/bench-" + std::to_string(lines);
    control("/_gcp_batch/create", Json::object({{"name", Json(name)}}));
    control("/_gcp_batch/update", Json::object({{"name", Json(name)}, {"state", Json("SUCCEEDED")}}));
    EventsJob job{name, ""};
    const Json jobs = control("/_gcp_batch/state", Json::object()).at("jobs");
    for (const auto& entry : jobs.as_array())
        if (entry.at("name").as_string() == name) job.uid = entry.at("uid").as_string();
    // Lines go in batches of at most 10000, so 100000 lines take ten requests. The min trims the
    // last batch: 25000 lines would go as 10000, 10000 and 5000. Each batch's start continues
    // where the previous one ended, at 1000, 11000, 21000 and so on.
    for (std::int64_t start = 0; start < lines; start += 10000)
        control("/_logging/put", Json::object({{"project", Json(bed().profile.project_id)},
                                               {"labels", Json::object({{"job_uid", Json(job.uid)}})},
                                               {"count", Json(std::min<std::int64_t>(10000, lines - start))},
                                               {"prefix", Json("line ")},
                                               {"start", Json(1000 + start)}}));
    made[lines] = job;
    return job;
}

// Job, gateway and cursor are prepared ahead of the loop, so an iteration times one events call
// run to completion.
void BM_gateway_events(benchmark::State& state) {
    const auto lines = state.range(0);
    const EventsJob job = job_with_lines(lines);
    GcpBatchSdkGateway gateway(bed().factory);
    // The cursor lies one call's worth of events before the end of the log. With 10000 lines and
    // 1000 events per call it is the base plus 9000.
    const Nat cursor(static_cast<std::uint64_t>(GCP_LOG_SEQUENCE_BASE + lines - GCP_EVENTS_PER_CALL));
    for (auto _ : state) {
        auto events = quvela::testing::run(gateway.events(bed().profile, job.name, cursor));
        // The last thousand lines; the terminal state comes in the next call.
        if (events.size() != GCP_EVENTS_PER_CALL) state.SkipWithError("events lost");
    }
    // Counts all the lines of the log, not just the events returned, since the call has to read
    // the whole listing to reach the last ones.
    state.SetItemsProcessed(state.iterations() * lines);
}

// The baseline: every page of the same listing, as the client returns it.
void BM_raw_listing(benchmark::State& state) {
    const auto lines = state.range(0);
    const EventsJob job = job_with_lines(lines);
    auto logging = bed().factory->logging(bed().profile);
    // The filter comes from the gateway itself, with the job's uid, so the baseline selects by the
    // gateway's own rule.
    const std::string filter = GcpBatchSdkGateway::log_filter(bed().profile, job.uid);
    for (auto _ : state) {
        std::int64_t seen = 0;
        std::string token;
        // The first request has no token; each later one carries the token of the page before. A
        // missing or non-string nextPageToken leaves the token empty and ends the loop.
        do {
            JsonObject input{{"resourceNames", Json::array({Json("projects/" + bed().profile.project_id)})},
                             {"filter", Json(filter)},
                             {"orderBy", Json("timestamp asc")},
                             {"pageSize", Json(static_cast<std::int64_t>(GCP_EVENTS_PER_CALL))}};
            if (!token.empty()) input.emplace_back("pageToken", Json(token));
            const Json page = logging->list_entries(Json(std::move(input)));
            // A page may lack "entries" altogether, which counts as no lines.
            if (const Json* entries = page.find("entries")) seen += static_cast<std::int64_t>(entries->as_array().size());
            const Json* next = page.find("nextPageToken");
            token = next && next->is_string() ? next->as_string() : "";
        } while (!token.empty());
        // Checks that paging reached every line, so a listing cut short is not reported as a fast
        // one.
        if (seen != lines) state.SkipWithError("entries lost");
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

BENCHMARK(BM_gateway_events)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_raw_listing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the bed before any benchmark runs. The jobs are made later, at the start of the first
    // benchmark that needs each size.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const char* size : {"10000", "100000"}) {
        // The library builds a run's name from the argument, the iteration count and the real-time
        // flag. Changing any of these in the registrations means changing these strings too.
        const double ours = reporter.time_of(std::string("BM_gateway_events/") + size + "/iterations:3/real_time");
        const double raw = reporter.time_of(std::string("BM_raw_listing/") + size + "/iterations:3/real_time");
        // The comparison is printed when both times are positive, which also keeps the ratio from
        // dividing by zero.
        if (ours > 0 && raw > 0)
            std::printf("one events call over %6s lines: %8.0f ms, raw listing %8.0f ms, events/raw %.2f\n", size, ours,
                        raw, ours / raw);
    }
    benchmark::Shutdown();
    return 0;
}
