// Listings at scale over real HTTP on loopback: a page of the job list at
// 1k, 10k and 100k jobs, first and last, beside raw SQLite reading the same
// rows; the list read page after page at 100k, as the page's scrolling reads
// it; liveness answers while large listings run; a job's events at 1k, 10k
// and 100k beside the raw read of their payloads; the event stream of 10k
// and 100k events beside the same raw read, and liveness while four clients
// stream the 100k. Every figure is a ratio within this run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/app.hpp"
#include "api/server.hpp"
#include "domain/records.hpp"
#include "persistence/repository.hpp"
#include "persistence/rows.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/store_rows.hpp"
#include "support/api/http_client.hpp"
#include "support/api/token.hpp"

namespace {

using namespace quvela;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The median of the times (ms) that `runs` calls of `body` give.
double median_of(int runs, const std::function<double()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(body());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double median_ms(int runs, const std::function<void()>& body) {
    return median_of(runs, [&] {
        auto begin = Clock::now();
        body();
        return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    });
}

domain::RunSpec run_spec() {
    domain::RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    spec.mode = domain::ExecutionMode::demo;
    spec.parameters = Json::object({{"temperature_kelvin", 300}, {"steps", 5000}});
    return domain::build(spec);
}

// `jobs` jobs, three to a creation time (ties, as jobs made in one burst
// have), and one job with `events` events.
Uuid seed(const fs::path& database, int jobs, int events) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Transaction transaction(connection, persistence::TransactionMode::immediate);
    const std::int64_t base = 1765000000LL * 1'000'000;
    Uuid busy;
    for (int i = 0; i < jobs; ++i) {
        domain::RunSpec spec = run_spec();
        persistence::rows::insert_row(connection, persistence::row_of(spec));
        domain::Job job;
        job.project_id = spec.project_id;
        job.run_spec_id = spec.id;
        job.state = domain::JobState::draft;
        job.created_at = Time::from_utc_micros(base + (i / 3) * 1'000'000);
        job.updated_at = job.created_at;
        job = domain::build(job);
        persistence::rows::insert_row(connection, persistence::row_of(job));
        if (i == 0) busy = job.id;
    }
    for (int i = 1; i <= events; ++i) {
        domain::JobEvent event;
        event.job_id = busy;
        event.sequence = Nat(static_cast<std::uint64_t>(i));
        event.kind = "provider";
        event.message = "step " + std::to_string(i) + ": potential energy -1.2e5 kJ/mol, T = 300.1 K";
        event.provider_payload = Json::object({{"step", i}, {"phase", "production"}});
        persistence::rows::insert_row(connection, persistence::row_of(domain::build(event)));
    }
    transaction.commit();
    return busy;
}

// The raw read: the payloads of the jobs of row ids first_rowid and on, and
// of their run specifications, found by row id, with nothing parsed (a page
// of the list is `count` such rows: the newest are the last written).
void raw_jobs(const fs::path& database, std::int64_t first_rowid, std::int64_t count) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Statement statement = connection.prepare(
        "SELECT j.payload_json, r.payload_json FROM jobs AS j LEFT JOIN run_specs AS r ON r.id = j.run_spec_id "
        "WHERE j.rowid >= ? AND j.rowid < ?");
    statement.bind(1, first_rowid).bind(2, first_rowid + count);
    std::size_t bytes = 0;
    while (statement.step()) bytes += statement.text_view(0).size() + statement.text_view(1).size();
    if (bytes == 0) std::abort();
}

// The walk a page at `offset` takes from the newest job, with nothing read
// but the index: what a page costs when nothing is remembered.
void offset_walk(const fs::path& database, std::int64_t limit, std::int64_t offset) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Statement statement = connection.prepare(
        "SELECT rowid FROM jobs ORDER BY created_at DESC, rowid LIMIT ? OFFSET ?");
    statement.bind(1, limit).bind(2, offset);
    std::int64_t rows = 0;
    while (statement.step()) ++rows;
    if (rows != limit) std::abort();
}

// The raw read: the events' stored text copied out row after row into one
// buffer that is kept from read to read, as a server sending them keeps its
// own. Growing a fresh string of several MiB instead measures the first
// touch of new pages, which on a loaded virtual machine swings from a few
// to a hundred ms for the same rows.
void raw_events(const fs::path& database, const Uuid& job) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Statement statement =
        connection.prepare("SELECT payload_json FROM job_events WHERE job_id = ? ORDER BY sequence");
    statement.bind(1, job.str());
    static std::string out;
    out.clear();
    while (statement.step()) out += statement.text_view(0);
    if (out.empty()) std::abort();
}

// A seeded database in a directory of its own, removed when done.
struct Seeded {
    fs::path data;
    fs::path database;
    Uuid busy;

    Seeded(int jobs, int events) {
        data = fs::temp_directory_path() /
               ("quvela-bench-listing-" + std::to_string(::getpid()) + "-" + std::to_string(jobs));
        fs::create_directories(data);
        database = data / "quvela.db";
        // Created by the store, so that its schema is the store's own.
        { persistence::SQLiteRepository created(database); }
        busy = seed(database, jobs, events);
    }
    ~Seeded() { fs::remove_all(data); }
};

// The service over a seeded database, as a start of the program has it.
struct Served {
    std::shared_ptr<persistence::SQLiteRepository> store;
    std::unique_ptr<api::Application> app;
    std::unique_ptr<api::HttpServer> server;
    std::thread serving;
    unsigned short port = 0;

    explicit Served(const Seeded& seeded) {
        store = std::make_shared<persistence::SQLiteRepository>(seeded.database);
        api::AppOptions options;
        options.repository = store;
        options.launch_token = api::testing::TEST_TOKEN;
        app = api::create_app(std::move(options));
        api::ServerOptions server_options;
        server_options.port = 0;
        server_options.handle_signals = false;
        server = std::make_unique<api::HttpServer>(*app, server_options);
        serving = std::thread([this] { server->run(); });
        port = server->port();
    }
    ~Served() {
        server->request_stop();
        serving.join();
        server.reset();
        app.reset();
        store.reset();
    }
    // The bytes after the answer's header (chunk framing included), read as
    // a client that keeps nothing reads them.
    std::size_t get(const std::string& target) {
        api::testing::Drained reply = api::testing::request_drained(port, target, api::testing::auth());
        if (reply.status != 200) std::abort();
        return reply.bytes;
    }
};

// Liveness latencies (ms) while `clients` threads each ask for `target`
// again and again; with no clients, idle.
std::pair<double, double> liveness_during(Served& served, int clients, const std::string& target) {
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int i = 0; i < clients; ++i)
        load.emplace_back([&] {
            while (!done) served.get(target);
        });
    if (clients > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        auto begin = Clock::now();
        served.get("/api/v1/health/live");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto& t : load) t.join();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

// Which parts run: `--benchmark_filter=REGEX` over their names ("jobs/1000",
// "jobs/100000", "events/10000", ...); all of them without one.
bool wanted(const std::optional<std::regex>& filter, const std::string& name) {
    return !filter || std::regex_search(name, *filter);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::regex> filter;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view option = "--benchmark_filter=";
        if (arg.starts_with(option)) filter.emplace(std::string(arg.substr(option.size())));
    }
    const int runs = 5;
    std::printf("job list, one page of 1000 (median of %d):\n", runs);
    for (int jobs : {1000, 10000, 100000}) {
        if (!wanted(filter, "jobs/" + std::to_string(jobs))) continue;
        Seeded seeded(jobs, jobs == 100000 ? 100000 : 0);
        const std::int64_t last_offset = jobs - 1000;
        const std::string first = "/api/v1/jobs?limit=1000";
        const std::string last = "/api/v1/jobs?limit=1000&offset=" + std::to_string(last_offset);
        // Each page beside the raw read of its own rows: the first page holds
        // the newest jobs, the last the oldest.
        double raw_first = median_ms(runs, [&] { raw_jobs(seeded.database, jobs - 999, 1000); });
        double raw_last = median_ms(runs, [&] { raw_jobs(seeded.database, 1, 1000); });
        // A page read for the first time by a service just started meets run
        // specifications it has not read yet; each such read is made by a
        // service of its own, so that its median, like the raw read's, is
        // that of several reads alike. The later reads find the summaries
        // kept.
        auto unseen = [&](const std::string& target) {
            return median_of(runs, [&, target] {
                // The service's start and its first answer are not part of
                // the figure.
                Served fresh(seeded);
                fresh.get("/api/v1/health/live");
                auto begin = std::chrono::steady_clock::now();
                fresh.get(target);
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
            });
        };
        double unseen_first = unseen(first);
        double unseen_last = unseen(last);
        Served served(seeded);
        std::size_t bytes = 0;
        served.get(first);
        served.get(last);
        double http_first = median_ms(runs, [&] { bytes = served.get(first); });
        double http_last = median_ms(runs, [&] { served.get(last); });
        std::printf("  %6d jobs: raw %.2f / %.2f ms, first page %.1f ms (%zu bytes, %.1fx raw), last page %.1f ms "
                    "(%.1fx raw, %.2fx the first page); first reads of them %.1f / %.1f ms (%.1fx / %.1fx raw)\n",
                    jobs, raw_first, raw_last, http_first, bytes, http_first / raw_first, http_last,
                    http_last / raw_last, http_last / http_first, unseen_first, unseen_last,
                    unseen_first / raw_first, unseen_last / raw_last);
        // The store's own read of the last page, without HTTP: by a store
        // just opened, and again by the same store.
        auto store_read = [](persistence::SQLiteRepository& store, std::int64_t offset) {
            std::size_t bytes = 0;
            store.visit_job_page(1000, offset, [&](std::string_view job, const persistence::RunSpecSummary*) {
                bytes += job.size();
            });
            if (bytes == 0) std::abort();
        };
        double store_unseen = median_of(runs, [&] {
            persistence::SQLiteRepository fresh(seeded.database);
            auto begin = std::chrono::steady_clock::now();
            store_read(fresh, last_offset);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        });
        double store_seen = median_ms(runs, [&] { store_read(*served.store, last_offset); });
        std::printf("          store's read of the last page: first %.2f ms (%.1fx raw), later %.2f ms (%.1fx raw)\n",
                    store_unseen, store_unseen / raw_last, store_seen, store_seen / raw_last);
        if (jobs == 100000) {
            // The page's scrolling: pages of 100, each from where the one
            // before ended, through the whole list, beside the walk a page
            // at the end takes from the newest job.
            std::vector<double> pages;
            for (std::int64_t offset = 0; offset < jobs; offset += 100)
                pages.push_back(median_ms(1, [&] {
                    std::size_t seen = 0;
                    served.store->visit_job_page(100, offset, [&](std::string_view, const persistence::RunSpecSummary*) {
                        ++seen;
                    });
                    if (seen != 100) std::abort();
                }));
            auto mean = [](auto begin, auto end) { return std::accumulate(begin, end, 0.0) / double(end - begin); };
            const double scroll_first = mean(pages.begin(), pages.begin() + 50);
            const double scroll_last = mean(pages.end() - 50, pages.end());
            const double walk_last = median_ms(runs, [&] { offset_walk(seeded.database, 100, jobs - 100); });
            // The same last pages with a job's state moved before each: any
            // commit leaves nothing remembered, so each walks from the start.
            std::vector<double> moved;
            const std::vector<domain::Job> newest = served.store->list_jobs(50, 0);
            for (std::int64_t i = 0; i < 50; ++i) {
                served.store->transition_job(newest[static_cast<std::size_t>(i)].id, domain::JobState::validating);
                const std::int64_t offset = jobs - 100 * (50 - i);
                moved.push_back(median_ms(1, [&] {
                    served.store->visit_job_page(100, offset, [](std::string_view, const persistence::RunSpecSummary*) {});
                }));
            }
            std::printf("  scrolling 1000 pages of 100: first 50 %.2f ms, last 50 %.2f ms a page (%.2fx); a plain walk "
                        "to the last page %.2f ms (%.1fx the last pages); the last 50 with a state moved before each "
                        "%.2f ms (%.1fx)\n",
                        scroll_first, scroll_last, scroll_last / scroll_first, walk_last, walk_last / scroll_last,
                        mean(moved.begin(), moved.end()), mean(moved.begin(), moved.end()) / scroll_last);
            auto idle = liveness_during(served, 0, last);
            auto busy = liveness_during(served, 4, last);
            std::printf("  liveness: idle median %.2f ms max %.2f ms; with 4 clients on the last page at 100k "
                        "median %.2f ms max %.2f ms\n",
                        idle.first, idle.second, busy.first, busy.second);
            const std::string events = "/api/v1/jobs/" + seeded.busy.str() + "/events";
            double raw_e = median_ms(3, [&] { raw_events(seeded.database, seeded.busy); });
            std::size_t event_bytes = 0;
            double http_e = median_ms(3, [&] { event_bytes = served.get(events); });
            std::printf("  100,000 events: raw %.1f ms, GET events %.1f ms (%zu bytes): %.2fx raw\n", raw_e, http_e,
                        event_bytes, http_e / raw_e);
            auto during = liveness_during(served, 2, events);
            std::printf("  liveness with 2 clients reading 100,000 events: median %.2f ms max %.2f ms\n",
                        during.first, during.second);
            const std::string stream = events + "/stream?follow=false";
            std::size_t stream_bytes = 0;
            double sse = median_ms(3, [&] { stream_bytes = served.get(stream); });
            std::printf("  SSE of 100,000 events: raw %.1f ms, stream %.1f ms (%zu bytes): %.2fx raw\n", raw_e, sse,
                        stream_bytes, sse / raw_e);
            auto streaming = liveness_during(served, 4, stream);
            std::printf("  liveness with 4 clients streaming 100,000 events: median %.2f ms max %.2f ms (idle median "
                        "%.2f ms max %.2f ms)\n",
                        streaming.first, streaming.second, idle.first, idle.second);
        }
    }
    for (int events : {1000, 10000}) {
        if (!wanted(filter, "events/" + std::to_string(events))) continue;
        Seeded seeded(3, events);
        Served served(seeded);
        const std::string target = "/api/v1/jobs/" + seeded.busy.str() + "/events";
        double raw = median_ms(runs, [&] { raw_events(seeded.database, seeded.busy); });
        std::size_t bytes = 0;
        double http = median_ms(runs, [&] { bytes = served.get(target); });
        std::printf("  %6d events: raw %.2f ms, GET events %.2f ms (%zu bytes): %.2fx raw\n", events, raw, http, bytes,
                    http / raw);
        if (events == 10000) {
            std::size_t sse_bytes = 0;
            double sse = median_ms(runs, [&] { sse_bytes = served.get(target + "/stream?follow=false"); });
            std::printf("  SSE of 10,000 events: raw %.2f ms, stream %.2f ms (%zu bytes): %.2fx raw\n", raw, sse,
                        sse_bytes, sse / raw);
        }
    }
    return 0;
}
