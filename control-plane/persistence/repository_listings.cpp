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

// Remembered positions; a full memory is emptied, so it costs at most this
// many keys, and a walk from a page nobody read before is only as long as
// the walk it always was.
constexpr std::size_t MOST_BOUNDARIES = 4096;

// One page of jobs: `columns` of each job `j` and, with `run_specs`, of its
// run specification `r` (null when it is missing), then the job's row id and
// creation time. The walk over the skipped jobs reads the creation-time index
// alone (it holds the row id), never a job's row, and no sort; the page is
// the outer loop, so its rows come in its order. Given the creation time and
// row id of a job, the walk starts at that job (included) instead of at the
// newest one: its creation time bounds the index range, and of the jobs
// written at that same time the ones before it in row order are passed over.
Statement job_page(Connection& connection, std::string_view columns, bool run_specs, std::int64_t limit,
                   std::int64_t offset, const std::string* from_created_at = nullptr, std::int64_t from_row = 0) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += ", page.job_row, page.job_created FROM (SELECT rowid AS job_row, created_at AS job_created FROM jobs";
    if (from_created_at) sql += " WHERE created_at <= ?3 AND (created_at < ?3 OR rowid >= ?4)";
    sql += " ORDER BY created_at DESC, rowid LIMIT ?1 OFFSET ?2) AS page CROSS JOIN jobs AS j ON j.rowid = page.job_row";
    if (run_specs) sql += " LEFT JOIN run_specs AS r ON r.id = j.run_spec_id";
    Statement statement = connection.prepare(sql);
    statement.bind(1, limit).bind(2, offset);
    if (from_created_at) statement.bind(3, *from_created_at).bind(4, from_row);
    return statement;
}

std::int64_t data_version(Connection& connection) {
    Statement statement = connection.prepare("PRAGMA data_version");
    statement.step();
    return statement.int64(0);
}

}  // namespace

void SQLiteRepository::read_job_page(std::int64_t limit, std::int64_t offset, std::string_view columns,
                                     int column_count, bool run_specs,
                                     const std::function<void(Statement&)>& row) const {
    check_page(limit, offset);
    JobPageReader& reader = *job_page_reader_;
    std::unique_lock lock(reader.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another page is being read on the remembering connection (on
        // another thread, or by a visitor that lists again): this one walks
        // from the newest job on a connection of its own.
        Connection connection = connect();
        Transaction transaction(connection, TransactionMode::deferred);
        Statement page = job_page(connection, columns, run_specs, limit, offset);
        while (page.step()) row(page);
        transaction.commit();
        return;
    }
    if (!reader.connection.is_open() || reader.connection.stale()) {
        // Data versions of two connections say nothing about each other.
        reader.boundaries.clear();
        reader.data_version = -1;
        reader.connection = session();
    }
    Connection& connection = reader.connection;
    // One snapshot for the page, its rows and the positions it relies on.
    Transaction transaction(connection, TransactionMode::deferred);
    const std::int64_t version = data_version(connection);
    if (version != reader.data_version) {
        reader.boundaries.clear();
        reader.data_version = version;
    }
    const JobPageReader::Key* from = nullptr;
    std::int64_t from_position = 0;
    if (offset > 0) {
        auto after = reader.boundaries.upper_bound(offset);
        if (after != reader.boundaries.begin()) {
            --after;
            from_position = after->first;
            from = &after->second;
        }
    }
    Statement page = from ? job_page(connection, columns, run_specs, limit, offset - from_position,
                                     &from->created_at, from->row)
                          : job_page(connection, columns, run_specs, limit, offset);
    std::int64_t count = 0;
    JobPageReader::Key first, last;
    while (page.step()) {
        row(page);
        last.row = page.int64(column_count);
        last.created_at.assign(page.text_view(column_count + 1));
        if (count++ == 0) first = last;
    }
    // Only a page read whole is remembered.
    if (count > 0) {
        if (reader.boundaries.size() + 2 > MOST_BOUNDARIES) reader.boundaries.clear();
        reader.boundaries.insert_or_assign(offset, std::move(first));
        reader.boundaries.insert_or_assign(offset + count - 1, std::move(last));
    }
    transaction.commit();
}

std::vector<Job> SQLiteRepository::list_jobs(std::int64_t limit, std::int64_t offset) const {
    std::vector<Job> out;
    if (limit > 0 && limit <= 1000) out.reserve(static_cast<std::size_t>(limit));
    read_job_page(limit, offset, "j.payload_json", 1, false,
                  [&](Statement& row) { out.push_back(read_text<Job>(row.text_view(0))); });
    return out;
}

std::vector<JobWithRunSpec> SQLiteRepository::list_jobs_with_run_specs(std::int64_t limit,
                                                                       std::int64_t offset) const {
    std::vector<JobWithRunSpec> out;
    read_job_page(limit, offset, "j.payload_json, r.payload_json", 2, true, [&](Statement& row) {
        JobWithRunSpec item{read_text<Job>(row.text_view(0)), std::nullopt};
        if (!row.is_null(1)) item.run_spec = read_text<RunSpec>(row.text_view(1));
        out.push_back(std::move(item));
    });
    return out;
}

void SQLiteRepository::visit_job_page(std::int64_t limit, std::int64_t offset, const JobTextVisitor& visit) const {
    RunSpecSummaries& summaries = *run_spec_summaries_;
    constexpr std::size_t most_summaries = 1 << 16;
    std::string rewritten;
    read_job_page(limit, offset, "j.payload_json, r.id, r.payload_json", 3, true, [&](Statement& row) {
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
    });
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
