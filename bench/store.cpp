// The job store's hot paths against raw SQLite doing the same rows on one
// kept connection, in the same run: provider events per second, one at a
// time and as a monitor takes a backlog in (through the orchestrator's event
// sink), the claim's latency and a list of 10,000 events (the events route's
// listing text, page by page, and beside it the records read with every
// check); each with and without a second reader connection open (which keeps
// the write-ahead log alive between operations). Counters: store and raw
// rates and their ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "domain/records.hpp"
#include "jobs/orchestrator.hpp"
#include "persistence/repository.hpp"
#include "persistence/sqlite.hpp"
#include "support/compute/unused_backend.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quvela;
using namespace quvela::domain;
using namespace quvela::persistence;
using Clock = std::chrono::steady_clock;

// A fresh database holding one job, taken as far as submitted, with one attempt. This setup leaves
// the job with events 1 to 3, and the benchmarks below count on that number when they list or add
// events.
struct Bench {
    fs::path dir;
    std::unique_ptr<SQLiteRepository> repo;
    Job job;
    JobAttempt attempt;
    Connection reader;

    explicit Bench(bool second_reader) {
        // The random part of the name gives each instance its own database, so rows from an
        // earlier benchmark cannot slow down or mix with a later one.
        dir = fs::temp_directory_path() / ("quvela-bench-store-" + Uuid::random_v4().hex());
        fs::create_directories(dir);
        repo = std::make_unique<SQLiteRepository>(dir / "quvela.db");
        ComputeProfile profile;
        profile.name = "bench";
        profile = build(profile);
        repo->save_compute_profile(profile);
        RunSpec spec;
        spec.project_id = Uuid::random_v4();
        spec.workflow_id = "basic_md";
        spec.workflow_version = "1";
        job = repo->create_job(build(spec));
        // The job is moved through the states one at a time, and the returned record replaces the
        // old one so that job reflects the last transition.
        for (JobState s : {JobState::validating, JobState::staging, JobState::submitted})
            job = repo->transition_job(job.id, s, {.event_kind = "state", .target_profile_id = profile.id});
        attempt = repo->create_attempt({job.id, profile.id, ComputeBackendType::local,
                                        "job:" + job.id.str() + ":attempt:1"});
        if (second_reader) {
            reader = raw();
            // SQLite does not really open the database until something is read, so this query is
            // what makes the second connection count. The statement ends with the block and the
            // connection then sits idle.
            Statement s = reader.prepare("SELECT COUNT(*) FROM jobs");
            s.step();
        }
    }
    ~Bench() {
        // Both connections are closed before the directory goes, since SQLite still works on its
        // log files at the last close. The error code overload keeps a failed removal from
        // throwing out of the destructor.
        reader.close();
        repo.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    Connection raw() const {
        ConnectionSettings settings;
        settings.write_ahead_log = true;
        return Connection::open(dir / "quvela.db", settings);
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both sides did the same number of operations. For 1,000 of them in 2 s by the store and 0.5 s
// raw, the rates are 500 and 2,000 per second and the time ratio is 4.0, so above 1 means the
// store is slower.
void report(benchmark::State& state, double store_seconds, double raw_seconds, std::int64_t ops) {
    state.counters["store_per_s"] = static_cast<double>(ops) / store_seconds;
    state.counters["raw_per_s"] = static_cast<double>(ops) / raw_seconds;
    state.counters["store_over_raw_time"] = store_seconds / raw_seconds;
}

// Store and raw take turns within an iteration, so both write to a table of nearly the same size
// throughout. The library's own time covers both halves; the counters hold the split.
void BM_RecordProviderEvent(benchmark::State& state) {
    Bench bench(state.range(0) != 0);
    std::uint64_t sequence = 0;
    double store_seconds = 0, raw_seconds = 0;
    std::int64_t ops = 0;
    Connection raw = bench.raw();
    // Prepared once and reused, so the raw side pays for no SQL compilation inside the loop.
    Statement insert = raw.prepare(
        "INSERT INTO job_events (id, job_id, attempt_id, sequence, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    // Writes the payload back unchanged: the row is still updated, so the raw transaction covers
    // the attempt as well as the event, without altering what the store reads next.
    Statement update = raw.prepare("UPDATE job_attempts SET payload_json = payload_json WHERE id = ?");
    for (auto _ : state) {
        auto start = Clock::now();
        // The provider sequence goes up by one per iteration, starting at 1, so no event repeats
        // an earlier one.
        ProviderEventResult result = bench.repo->record_provider_event(
            {.job_id = bench.job.id,
             .attempt_id = bench.attempt.id,
             .provider_sequence = Nat(++sequence),
             .provider_job_id = "4242",
             .kind = "provider_log",
             .state = JobState::running});
        store_seconds += seconds_since(start);

        start = Clock::now();
        raw.execute("BEGIN IMMEDIATE");
        // These rows go into the same table under the same job. Negating the sequence, 1 to -1 and
        // so on, keeps them clear of the positive numbers the store gives out.
        insert.bind(1, Uuid::random_v4().str())
            .bind(2, bench.job.id.str())
            .bind(3, bench.attempt.id.str())
            .bind(4, -static_cast<std::int64_t>(sequence))
            .bind(5, to_json_text(*result.event))
            .bind(6, "2025-03-01T09:15:02+00:00");
        insert.run();
        // A statement that has been run must be reset before SQLite accepts new bindings for it.
        insert.reset();
        update.bind(1, bench.attempt.id.str());
        update.run();
        update.reset();
        raw.execute("COMMIT");
        raw_seconds += seconds_since(start);
        ++ops;
    }
    report(state, store_seconds, raw_seconds, ops);
}


// Hands a prepared backlog to the sink as the local backend does: bounded
// batches, one per read of its journal.
class BacklogBackend : public compute::testing::UnusedBackend {
public:
    explicit BacklogBackend(std::vector<compute::BackendEvent> backlog) : backlog_(std::move(backlog)) {}
    asio::awaitable<void> restore_submission(compute::Submission, ComputeProfile) override { co_return; }
    // Ignores the position it is asked to start from and replays the whole backlog from the
    // beginning; the stream ends when this returns.
    asio::awaitable<void> stream_events(compute::Submission, Integer,
                                        compute::EventSink sink) override {
        constexpr std::size_t read_size = 1024;
        // A backlog of 20,000 goes out as 19 batches of 1,024 and a last one of 544, which the
        // std::min below cuts to size.
        for (std::size_t next = 0; next < backlog_.size(); next += read_size) {
            auto last = std::min(backlog_.size(), next + read_size);
            std::vector<compute::BackendEvent> batch(backlog_.begin() + static_cast<std::ptrdiff_t>(next),
                                                     backlog_.begin() + static_cast<std::ptrdiff_t>(last));
            // The sink is awaited before the next batch is built, so one batch is in flight at a
            // time. Batches are copies, and backlog_ itself stays whole.
            co_await sink(std::move(batch));
        }
    }

private:
    std::vector<compute::BackendEvent> backlog_;
};

// A backlog of output lines through the orchestrator's monitor and sink into
// the store, against inserting the same rows and updating the attempt once in
// one transaction on a kept connection.
void BM_IngestBacklogThroughSink(benchmark::State& state) {
    const std::int64_t count = 20'000;
    double store_seconds = 0, raw_seconds = 0;
    std::int64_t ops = 0;
    for (auto _ : state) {
        // A new database per iteration, so a later round does not write into a table already
        // holding 20,000 events. Its set-up lies outside the two stopwatches that feed the
        // counters.
        Bench bench(state.range(0) != 0);
        // Gives the attempt the same provider job id that the backlog events carry, before the
        // orchestrator is asked to resume the job.
        bench.repo->update_attempt_provider(bench.attempt.id, {.staged_job_id = Uuid::random_v4(),
                                                               .provider_job_id = "local-bench",
                                                               .submitted_at = utc_now()});
        std::vector<compute::BackendEvent> backlog;
        for (std::int64_t i = 1; i <= count; ++i) {
            compute::BackendEvent e;
            e.sequence = Nat(static_cast<std::uint64_t>(i));
            e.provider_job_id = "local-bench";
            e.kind = compute::BackendEventKind::stdout_text;
            e.message = "step " + std::to_string(i) + " potential energy -1234.5678 kJ/mol";
            backlog.push_back(e);
        }
        auto backend = std::make_shared<BacklogBackend>(backlog);
        jobs::Orchestrator orchestrator(*bench.repo, nullptr, {{ComputeBackendType::local, backend}},
                                        bench.dir / "artifacts");
        asio::io_context loop;
        // The coroutine captures by reference, which holds because the loop runs to its end while
        // the orchestrator and this lambda are still in scope.
        auto monitor = [&]() -> asio::awaitable<void> {
            co_await orchestrator.resume(bench.job.id);
            co_await orchestrator.wait(bench.job.id);
        };
        auto start = Clock::now();
        auto done = asio::co_spawn(loop, monitor(), asio::use_future);
        // The loop runs on this thread, so it must finish before the future is read; waiting first
        // would block for good. get() then rethrows anything the monitor threw.
        loop.run();
        done.get();
        store_seconds += seconds_since(start);
        // Listing after sequence 3 passes over the events from the set-up, leaving exactly the
        // backlog to compare with count.
        std::vector<JobEvent> stored = bench.repo->list_events(bench.job.id, Nat(3));
        if (static_cast<std::int64_t>(stored.size()) != count) state.SkipWithError("events were lost");

        // The same rows, as raw inserts.
        Connection raw = bench.raw();
        Statement insert = raw.prepare(
            "INSERT INTO job_events (id, job_id, attempt_id, sequence, payload_json, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        Statement update = raw.prepare("UPDATE job_attempts SET payload_json = payload_json WHERE id = ?");
        std::vector<std::string> payloads;
        // Serialised before the clock starts, so the raw time is that of SQLite alone and not of
        // building the JSON.
        for (const JobEvent& e : stored) payloads.push_back(to_json_text(e));
        start = Clock::now();
        raw.execute("BEGIN IMMEDIATE");
        std::int64_t sequence = 0;
        for (const std::string& payload : payloads) {
            insert.bind(1, Uuid::random_v4().str())
                .bind(2, bench.job.id.str())
                .bind(3, bench.attempt.id.str())
                .bind(4, -(++sequence))
                .bind(5, payload)
                .bind(6, "2025-03-01T09:15:02+00:00");
            insert.run();
            insert.reset();
        }
        update.bind(1, bench.attempt.id.str());
        update.run();
        raw.execute("COMMIT");
        raw_seconds += seconds_since(start);
        ops += count;
    }
    report(state, store_seconds, raw_seconds, ops);
    state.counters["store_over_raw_rate"] = raw_seconds / store_seconds;
}

// The database has a single job, so store and raw claim the same row over and over. The lease has
// to be free again at the end of each half for the next claim to find it.
void BM_ClaimNext(benchmark::State& state) {
    Bench bench(state.range(0) != 0);
    double store_seconds = 0, raw_seconds = 0;
    std::int64_t ops = 0;
    Connection raw = bench.raw();
    for (auto _ : state) {
        auto start = Clock::now();
        std::optional<JobLease> lease = bench.repo->claim_next("bench");
        store_seconds += seconds_since(start);
        // Released outside the stopwatch: only the claim is measured, but without the release the
        // job would still be leased in the next iteration.
        bench.repo->release_lease(lease->job.id, "bench");

        start = Clock::now();
        raw.execute("BEGIN IMMEDIATE");
        Statement select = raw.prepare(
            "SELECT id, payload_json FROM jobs WHERE state IN ('validating', 'staging', 'submitted') "
            "AND (lease_expires_at IS NULL OR lease_expires_at <= '2025-03-01T09:15:02+00:00') "
            "ORDER BY created_at LIMIT 1");
        select.step();
        std::string id = select.text(0);
        // Lets go of the select while its result row is still open, before the update and the
        // commit; the id has been copied out by then.
        select = Statement();
        // Leaves the expiry NULL, which the select above accepts as unclaimed, so the raw claim
        // does not shut out its own next round.
        Statement claim = raw.prepare("UPDATE jobs SET lease_owner = 'raw', lease_expires_at = NULL WHERE id = ?");
        claim.bind(1, id);
        claim.run();
        raw.execute("COMMIT");
        raw_seconds += seconds_since(start);
        ++ops;
    }
    // Average per claim in microseconds: 0.3 s over 1,000 claims is 300.
    state.counters["store_latency_us"] = store_seconds / static_cast<double>(ops) * 1e6;
    state.counters["raw_latency_us"] = raw_seconds / static_cast<double>(ops) * 1e6;
    state.counters["store_over_raw_time"] = store_seconds / raw_seconds;
}

void BM_ListEvents10000(benchmark::State& state) {
    Bench bench(state.range(0) != 0);
    {
        // 10,000 events in one transaction of rows the store itself made.
        JobEvent model = bench.repo->list_events(bench.job.id).front();
        Connection raw = bench.raw();
        raw.execute("BEGIN IMMEDIATE");
        Statement insert = raw.prepare(
            "INSERT INTO job_events (id, job_id, attempt_id, sequence, payload_json, created_at) "
            "VALUES (?, ?, NULL, ?, ?, ?)");
        // Starts at 4 because the set-up already made events 1 to 3; the 9,997 rows added here
        // bring the total to 10,000.
        for (std::int64_t seq = 4; seq <= 10'000; ++seq) {
            // Id and sequence are changed in the record as well as in the columns, so the stored
            // JSON agrees with its row when the full read below checks it.
            JobEvent event = model;
            event.id = Uuid::random_v4();
            event.sequence = Nat(static_cast<std::uint64_t>(seq));
            insert.bind(1, event.id.str())
                .bind(2, bench.job.id.str())
                .bind(3, seq)
                .bind(4, to_json_text(event))
                .bind(5, "2025-03-01T09:15:02+00:00");
            insert.run();
            insert.reset();
        }
        raw.execute("COMMIT");
    }
    double store_seconds = 0, records_seconds = 0, raw_seconds = 0;
    std::int64_t ops = 0;
    Connection raw = bench.raw();
    for (auto _ : state) {
        // The events route's listing: the stored text in rounds, spliced.
        auto start = Clock::now();
        std::string listing = "[";
        std::size_t listed = 0;
        // The last sequence of one page is the cursor for the next, and a page that is not full
        // ends the loop. If the total were an exact multiple of the page size, one more, empty
        // page would be fetched.
        for (Nat cursor;;) {
            EventListingPage page = bench.repo->list_events_json(
                bench.job.id, cursor, static_cast<std::int64_t>(EVENT_LISTING_PAGE), listing);
            listed += page.count;
            cursor = page.last_sequence;
            if (page.count < EVENT_LISTING_PAGE) break;
        }
        listing += ']';
        store_seconds += seconds_since(start);
        // Makes the compiler treat the text as used, so the work of building it cannot be dropped.
        benchmark::DoNotOptimize(listing.data());
        state.counters["listing_bytes"] = static_cast<double>(listing.size());
        if (listed != 10'000) state.SkipWithError("wrong event count");

        // The records themselves, every field read and checked.
        start = Clock::now();
        // No cursor is given, so this returns the whole list in one call, timed separately from
        // the text listing above.
        std::vector<JobEvent> events = bench.repo->list_events(bench.job.id);
        records_seconds += seconds_since(start);
        if (events.size() != 10'000) state.SkipWithError("wrong event count");

        start = Clock::now();
        // Compiled within the timed part. The rows are read in order and their lengths added up,
        // but no joined text is built, so this is the floor that both store listings are held
        // against.
        Statement select = raw.prepare(
            "SELECT payload_json FROM job_events WHERE job_id = ? AND sequence > 0 ORDER BY sequence");
        select.bind(1, bench.job.id.str());
        std::size_t bytes = 0;
        while (select.step()) bytes += select.text(0).size();
        benchmark::DoNotOptimize(bytes);
        raw_seconds += seconds_since(start);
        ++ops;
    }
    report(state, store_seconds, raw_seconds, ops);
    state.counters["store_over_raw_rate"] = raw_seconds / store_seconds;
    // The records' speed as a share of raw: 0.5 s for the records against 0.1 s raw gives 0.2.
    state.counters["records_over_raw_rate"] = raw_seconds / records_seconds;
}

}  // namespace

// The argument reaches the benchmark as range(0): 0 without the second reader, 1 with it. The
// iteration count is fixed because the table grows as it runs, by 2,000 events over 1,000
// iterations, store and raw together.
BENCHMARK(BM_RecordProviderEvent)->ArgName("second_reader")->Arg(0)->Arg(1)->Iterations(1000);
BENCHMARK(BM_IngestBacklogThroughSink)->ArgName("second_reader")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimNext)->ArgName("second_reader")->Arg(0)->Arg(1)->Iterations(1000);
BENCHMARK(BM_ListEvents10000)->ArgName("second_reader")->Arg(0)->Arg(1)->Iterations(10);

BENCHMARK_MAIN();
