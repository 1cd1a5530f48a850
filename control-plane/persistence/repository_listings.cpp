// Reads that serve listings and diagnostic exports: each answers from one
// connection with a fixed number of statements, however many jobs it covers.
#include "repository.hpp"
#include "store_rows.hpp"

#include "domain/record_text.hpp"

namespace quvela::persistence {

using namespace domain;

namespace {

void check_page(std::int64_t limit, std::int64_t offset) {
    if (limit < 1 || limit > 1000) throw ArgumentError("limit must be between 1 and 1000");
    if (offset < 0) throw ArgumentError("offset cannot be negative");
}

// One page of jobs, newest first, jobs of one creation time in the order they
// were written: `columns` of each job `j` and, with `run_specs`, of its run
// specification `r` (null when it is missing). The walk over the skipped jobs
// reads the creation-time index alone (it holds the row id), never a job's
// row, so a deep page costs the page plus a short index walk, and no sort;
// the page is the outer loop, so its rows come in its order.
Statement job_page(Connection& connection, std::string_view columns, bool run_specs, std::int64_t limit,
                   std::int64_t offset) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM (SELECT rowid AS job_row FROM jobs ORDER BY created_at DESC, rowid LIMIT ? OFFSET ?) AS page "
           "CROSS JOIN jobs AS j ON j.rowid = page.job_row";
    if (run_specs) sql += " LEFT JOIN run_specs AS r ON r.id = j.run_spec_id";
    Statement statement = connection.prepare(sql);
    statement.bind(1, limit).bind(2, offset);
    return statement;
}

}  // namespace

std::vector<Job> SQLiteRepository::list_jobs(std::int64_t limit, std::int64_t offset) const {
    check_page(limit, offset);
    Connection connection = connect();
    // One snapshot for the page and its rows.
    Transaction transaction(connection, TransactionMode::deferred);
    std::vector<Job> out;
    out.reserve(static_cast<std::size_t>(limit));
    Statement row = job_page(connection, "j.payload_json", false, limit, offset);
    while (row.step()) out.push_back(read_text<Job>(row.text_view(0)));
    transaction.commit();
    return out;
}

std::vector<JobWithRunSpec> SQLiteRepository::list_jobs_with_run_specs(std::int64_t limit,
                                                                       std::int64_t offset) const {
    check_page(limit, offset);
    Connection connection = connect();
    Transaction transaction(connection, TransactionMode::deferred);
    Statement row = job_page(connection, "j.payload_json, r.payload_json", true, limit, offset);
    std::vector<JobWithRunSpec> out;
    while (row.step()) {
        JobWithRunSpec item{read_text<Job>(row.text_view(0)), std::nullopt};
        if (!row.is_null(1)) item.run_spec = read_text<RunSpec>(row.text_view(1));
        out.push_back(std::move(item));
    }
    transaction.commit();
    return out;
}

void SQLiteRepository::visit_job_page(std::int64_t limit, std::int64_t offset, const JobTextVisitor& visit) const {
    check_page(limit, offset);
    Connection connection = connect();
    Transaction transaction(connection, TransactionMode::deferred);
    Statement row = job_page(connection, "j.payload_json, r.id, r.payload_json", true, limit, offset);
    RunSpecSummaries& summaries = *run_spec_summaries_;
    constexpr std::size_t most_summaries = 1 << 16;
    std::string rewritten;
    while (row.step()) {
        std::string_view job = row.text_view(0);
        if (!domain::in_written_form<Job>(job)) {
            rewritten = to_json_text(read_text<Job>(job));
            job = rewritten;
        }
        std::optional<RunSpecSummary> summary;
        if (!row.is_null(1)) {
            const std::string_view run_spec_id = row.text_view(1);
            {
                std::lock_guard lock(summaries.mutex);
                auto found = summaries.by_id.find(run_spec_id);
                if (found != summaries.by_id.end()) summary = found->second;
            }
            if (!summary) {
                // A text in its written form is read, with every check, in
                // one pass over it; any other is read whole, as it always was.
                const std::string_view text = row.text_view(2);
                std::optional<RunSpec> run_spec = domain::read_written<RunSpec>(text);
                if (!run_spec) run_spec = read_text<RunSpec>(text);
                summary = RunSpecSummary{run_spec->mode, run_spec->workflow_id, run_spec->workflow_version};
                std::lock_guard lock(summaries.mutex);
                if (summaries.by_id.size() >= most_summaries) summaries.by_id.clear();
                summaries.by_id.emplace(std::string(run_spec_id), *summary);
            }
        }
        visit(job, summary ? &*summary : nullptr);
    }
    transaction.commit();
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
