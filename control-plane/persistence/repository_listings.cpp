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

// The check of a stored job's text (its own namespace: the store's files
// compile together).
namespace job_text {

// A JSON string value with nothing escaped in it, at `at`: its content, and
// `at` moved past its closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t begin = at + 1;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return text.substr(begin, i - begin);
        }
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    return std::nullopt;
}

bool literal(std::string_view text, std::size_t& at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
}

// The one form a Uuid is written in: lower-case hexadecimal, hyphenated
// 8-4-4-4-12 (any other form that reads as one is written otherwise).
bool canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool canonical_time(std::string_view text) {
    try {
        return Time::parse(text).isoformat() == text;
    } catch (const Error&) {
        return false;
    }
}

// Whether a stored job is exactly what writing the record it reads as gives
// back: its fields in declaration order, each value in the one form it is
// written in. Such a text reads with every check passing (a job has no
// checks across its fields), so it can be served as it stands.
bool in_written_form(std::string_view text) {
    std::size_t at = 0;
    auto string_field = [&](std::string_view key, auto&& valid) {
        if (!literal(text, at, key)) return false;
        std::optional<std::string_view> value = plain_string(text, at);
        return value && valid(*value);
    };
    auto uuid_field = [&](std::string_view key) { return string_field(key, canonical_uuid); };
    auto time_field = [&](std::string_view key) { return string_field(key, canonical_time); };
    static const std::string version = "{\"schema_version\":\"" + std::string(SCHEMA_VERSION) + "\"";
    if (!literal(text, at, version)) return false;
    if (!uuid_field(",\"id\":") || !uuid_field(",\"project_id\":") || !uuid_field(",\"run_spec_id\":"))
        return false;
    if (!literal(text, at, ",\"target_profile_id\":")) return false;
    if (!literal(text, at, "null")) {
        std::optional<std::string_view> profile = plain_string(text, at);
        if (!profile || !canonical_uuid(*profile)) return false;
    }
    if (!string_field(",\"state\":", [](std::string_view state) { return enum_from_text<JobState>(state).has_value(); }))
        return false;
    if (!time_field(",\"created_at\":") || !time_field(",\"updated_at\":")) return false;
    return literal(text, at, "}") && at == text.size();
}

}  // namespace job_text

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

void SQLiteRepository::visit_job_page(std::int64_t limit, std::int64_t offset, const JobTextVisitor& visit) const {
    check_page(limit, offset);
    Connection connection = connect();
    Transaction transaction(connection, TransactionMode::deferred);
    Statement row = connection.prepare(
        "SELECT j.payload_json, r.id, r.payload_json FROM jobs AS j "
        "LEFT JOIN run_specs AS r ON r.id = j.run_spec_id WHERE j.rowid = ?");
    RunSpecSummaries& summaries = *run_spec_summaries_;
    constexpr std::size_t most_summaries = 1 << 16;
    std::string rewritten;
    for (std::int64_t id : job_page(connection, limit, offset)) {
        row.bind(1, id);
        if (row.step()) {
            std::string_view job = row.text_view(0);
            if (!job_text::in_written_form(job)) {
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
                    RunSpec run_spec = read_text<RunSpec>(row.text_view(2));
                    summary = RunSpecSummary{run_spec.mode, run_spec.workflow_id, run_spec.workflow_version};
                    std::lock_guard lock(summaries.mutex);
                    if (summaries.by_id.size() >= most_summaries) summaries.by_id.clear();
                    summaries.by_id.emplace(std::string(run_spec_id), *summary);
                }
            }
            visit(job, summary ? &*summary : nullptr);
        }
        row.reset();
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
