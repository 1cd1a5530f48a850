// The job list (1000 jobs) and the event stream (10,000 events) over real
// HTTP on loopback, each beside raw SQLite reading the same rows' stored
// text in the same run: what the store, the views, the JSON and the HTTP
// layer add on top of the database. The answers are read as a client that
// keeps nothing reads them, so that the figures are the server's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
using quvela::api::testing::TEST_TOKEN;

double median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto begin = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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

// 1000 jobs with their run specifications, and one succeeded job with
// 10,000 events, written in one transaction.
Uuid seed(const std::filesystem::path& database) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Transaction transaction(connection, persistence::TransactionMode::immediate);
    auto add_job = [&](domain::JobState state) {
        domain::RunSpec spec = run_spec();
        persistence::rows::insert_row(connection, persistence::row_of(spec));
        domain::Job job;
        job.project_id = spec.project_id;
        job.run_spec_id = spec.id;
        job.state = state;
        job = domain::build(job);
        persistence::rows::insert_row(connection, persistence::row_of(job));
        return job;
    };
    for (int i = 0; i < 999; ++i) add_job(domain::JobState::draft);
    domain::Job busy = add_job(domain::JobState::succeeded);
    for (int i = 1; i <= 10000; ++i) {
        domain::JobEvent event;
        event.job_id = busy.id;
        event.sequence = Nat(static_cast<std::uint64_t>(i));
        event.kind = "provider";
        event.message = "step " + std::to_string(i) + ": potential energy -1.2e5 kJ/mol, T = 300.1 K";
        event.provider_payload = Json::object({{"step", i}, {"phase", "production"}});
        persistence::rows::insert_row(connection, persistence::row_of(domain::build(event)));
    }
    transaction.commit();
    return busy.id;
}

// The raw reads: the stored text of the rows, with nothing parsed.
void raw_jobs(const std::filesystem::path& database) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Statement statement = connection.prepare(
        "SELECT j.payload_json, r.payload_json FROM jobs AS j LEFT JOIN run_specs AS r ON r.id = j.run_spec_id "
        "ORDER BY j.created_at DESC LIMIT 1000");
    std::string out;
    while (statement.step()) {
        out += statement.text_view(0);
        out += statement.text_view(1);
    }
}

// The raw read: the events' stored text copied out row after row into one
// buffer that is kept from read to read, as a server sending them keeps its
// own. Growing a fresh string of several MiB instead measures the first
// touch of new pages, which on a loaded virtual machine swings from a few
// to a hundred ms for the same rows.
void raw_events(const std::filesystem::path& database, const Uuid& job) {
    persistence::Connection connection = persistence::Connection::open(database, {});
    persistence::Statement statement =
        connection.prepare("SELECT payload_json FROM job_events WHERE job_id = ? ORDER BY sequence");
    statement.bind(1, job.str());
    static std::string out;
    out.clear();
    while (statement.step()) out += statement.text_view(0);
    if (out.empty()) std::abort();
}

}  // namespace

int main() {
    std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("quvela-bench-jobs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    auto store = std::make_shared<persistence::SQLiteRepository>(data / "quvela.db");
    Uuid busy = seed(store->path());

    api::AppOptions options;
    options.repository = store;
    options.launch_token = TEST_TOKEN;
    auto app = api::create_app(std::move(options));
    api::ServerOptions server_options;
    server_options.port = 0;
    server_options.handle_signals = false;
    api::HttpServer server(*app, server_options);
    std::thread serving([&] { server.run(); });
    const unsigned short port = server.port();
    const api::testing::HeaderList auth = api::testing::auth();

    const int runs = 9;
    std::size_t listed_bytes = 0, streamed_bytes = 0;
    double raw_list = median_ms(runs, [&] { raw_jobs(store->path()); });
    double http_list = median_ms(runs, [&] {
        listed_bytes = api::testing::request_drained(port, "/api/v1/jobs?limit=1000", auth).bytes;
    });
    double raw_event_read = median_ms(runs, [&] { raw_events(store->path(), busy); });
    double http_stream = median_ms(runs, [&] {
        streamed_bytes =
            api::testing::request_drained(port, "/api/v1/jobs/" + busy.str() + "/events/stream?follow=false", auth)
                .bytes;
    });

    server.request_stop();
    serving.join();
    std::filesystem::remove_all(data);

    std::printf("median of %d runs each:\n", runs);
    std::printf("  list 1000 jobs:  raw SQLite %.1f ms, GET /api/v1/jobs %.1f ms (%zu bytes): %.2fx raw\n", raw_list,
                http_list, listed_bytes, http_list / raw_list);
    std::printf("  10,000 events:   raw SQLite %.1f ms, event stream %.1f ms (%zu bytes): %.2fx raw\n",
                raw_event_read, http_stream, streamed_bytes, http_stream / raw_event_read);
    return 0;
}
