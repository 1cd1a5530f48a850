// Reads that serve listings and diagnostic exports: each answers from one
// connection with a fixed number of statements, however many jobs it covers.
#include "repository.hpp"
#include "store_rows.hpp"

namespace quvela::persistence {

using namespace domain;

namespace {

void check_page(std::int64_t limit, std::int64_t offset) {
    if (limit < 1 || limit > 1000) throw ArgumentError("limit must be between 1 and 1000");
    if (offset < 0) throw ArgumentError("offset cannot be negative");
}

// The row ids of one page of jobs, newest first; jobs of one creation time in
// the order they were written. The walk over the skipped jobs reads the
// creation-time index alone (it holds the row id), never a job's row, so a
// deep page costs the page plus a short index walk, and no sort.
std::vector<std::int64_t> job_page(Connection& connection, std::int64_t limit, std::int64_t offset) {
    Statement statement = connection.prepare(
        "SELECT rowid FROM jobs ORDER BY created_at DESC, rowid LIMIT ? OFFSET ?");
    statement.bind(1, limit).bind(2, offset);
    std::vector<std::int64_t> page;
    page.reserve(static_cast<std::size_t>(limit));
    while (statement.step()) page.push_back(statement.int64(0));
    return page;
}

}  // namespace

std::vector<Job> SQLiteRepository::list_jobs(std::int64_t limit, std::int64_t offset) const {
    check_page(limit, offset);
    Connection connection = connect();
    // One snapshot for the page and its rows.
    Transaction transaction(connection, TransactionMode::deferred);
    std::vector<Job> out;
    Statement row = connection.prepare("SELECT payload_json FROM jobs WHERE rowid = ?");
    for (std::int64_t id : job_page(connection, limit, offset)) {
        row.bind(1, id);
        if (row.step()) out.push_back(read_text<Job>(row.text(0)));
        row.reset();
    }
    transaction.commit();
    return out;
}

std::vector<JobWithRunSpec> SQLiteRepository::list_jobs_with_run_specs(std::int64_t limit,
                                                                       std::int64_t offset) const {
    check_page(limit, offset);
    Connection connection = connect();
    Transaction transaction(connection, TransactionMode::deferred);
    Statement row = connection.prepare(
        "SELECT j.payload_json, r.payload_json FROM jobs AS j "
        "LEFT JOIN run_specs AS r ON r.id = j.run_spec_id WHERE j.rowid = ?");
    std::vector<JobWithRunSpec> out;
    for (std::int64_t id : job_page(connection, limit, offset)) {
        row.bind(1, id);
        if (row.step()) {
            JobWithRunSpec item{read_text<Job>(row.text(0)), std::nullopt};
            if (!row.is_null(1)) item.run_spec = read_text<RunSpec>(row.text(1));
            out.push_back(std::move(item));
        }
        row.reset();
    }
    transaction.commit();
    return out;
}

StoreSummary SQLiteRepository::summarize(std::int64_t job_limit, std::int64_t event_limit) const {
    if (job_limit < 0 || event_limit < 0) throw ArgumentError("limits cannot be negative");
    Connection connection = connect();
    // One snapshot: counts and events agree with each other.
    Transaction transaction(connection, TransactionMode::deferred);
    StoreSummary summary;
    auto count = [&](const char* sql, std::optional<std::int64_t> bound = std::nullopt) {
        Statement statement = connection.prepare(sql);
        if (bound) statement.bind(1, *bound);
        statement.step();
        return statement.int64(0);
    };
    summary.project_count = count("SELECT COUNT(*) FROM projects");
    summary.compute_profile_count = count("SELECT COUNT(*) FROM compute_profiles");
    summary.job_count = count("SELECT COUNT(*) FROM (SELECT 1 FROM jobs LIMIT ?)", job_limit);
    // The stored times are UTC ISO texts, whose text order is their time
    // order ("+" sorts before the "." of a fraction).
    Statement events = connection.prepare(
        "SELECT payload_json FROM ("
        " SELECT e.payload_json, e.created_at, e.id FROM job_events AS e"
        " WHERE e.job_id IN (SELECT id FROM jobs ORDER BY created_at DESC, rowid LIMIT ?)"
        " ORDER BY e.created_at DESC, e.id DESC LIMIT ?"
        ") ORDER BY created_at, id");
    events.bind(1, job_limit).bind(2, event_limit);
    summary.events = rows::read_all<JobEvent>(events);
    transaction.commit();
    return summary;
}

}  // namespace quvela::persistence
