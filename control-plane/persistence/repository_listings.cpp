// Reads that serve listings and diagnostic exports: each answers from one
// connection with a fixed number of statements, however many jobs it covers.
#include "repository.hpp"
#include "store_rows.hpp"

namespace quvela::persistence {

using namespace domain;

std::vector<JobWithRunSpec> SQLiteRepository::list_jobs_with_run_specs(std::int64_t limit,
                                                                       std::int64_t offset) const {
    if (limit < 1 || limit > 1000) throw ArgumentError("limit must be between 1 and 1000");
    if (offset < 0) throw ArgumentError("offset cannot be negative");
    Connection connection = connect();
    Statement statement = connection.prepare(
        "SELECT j.payload_json, r.payload_json FROM jobs AS j "
        "LEFT JOIN run_specs AS r ON r.id = j.run_spec_id "
        "ORDER BY j.created_at DESC LIMIT ? OFFSET ?");
    statement.bind(1, limit).bind(2, offset);
    std::vector<JobWithRunSpec> out;
    while (statement.step()) {
        JobWithRunSpec item{read_text<Job>(statement.text(0)), std::nullopt};
        if (!statement.is_null(1)) item.run_spec = read_text<RunSpec>(statement.text(1));
        out.push_back(std::move(item));
    }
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
        " WHERE e.job_id IN (SELECT id FROM jobs ORDER BY created_at DESC LIMIT ?)"
        " ORDER BY e.created_at DESC, e.id DESC LIMIT ?"
        ") ORDER BY created_at, id");
    events.bind(1, job_limit).bind(2, event_limit);
    summary.events = rows::read_all<JobEvent>(events);
    transaction.commit();
    return summary;
}

}  // namespace quvela::persistence
