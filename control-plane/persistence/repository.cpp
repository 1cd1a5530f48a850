/*
 * Brings the file into shape before any operation can use it: the directory, the migration and the
 * payload scrub come first, and the pool is made after them. While the scrub runs `connections_`
 * is still null, so nothing called from there may use `session()`; `connect()` needs just the
 * path. The shared reader objects are created empty.
 */
#include "repository.hpp"

#include "core/version.hpp"

namespace quvela::persistence {

namespace fs = std::filesystem;

namespace {

// The loop, the pool's threads, the lease worker and the event streams each
// hold at most one at a time.
constexpr std::size_t KEPT_CONNECTIONS = 8;

}  // namespace

SQLiteRepository::SQLiteRepository(fs::path path, const RepositoryOptions& options)
    : path_(std::move(path)), clock_(options.clock ? options.clock : system_clock()) {
    if (!path_.parent_path().empty()) fs::create_directories(path_.parent_path());
    migration_outcome_ = migrate_database(path_, migrations(), APP_VERSION, options.migration);
    scrub_provider_payloads();
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    connections_ = std::make_shared<ConnectionPool>(path_, settings, KEPT_CONNECTIONS);
    PooledConnection first = session();
    event_reader_ = std::make_shared<EventReader>();
    run_spec_summaries_ = std::make_shared<RunSpecSummaries>();
    job_page_reader_ = std::make_shared<JobPageReader>();
}

Connection SQLiteRepository::connect() const {
    ConnectionSettings settings;
    settings.write_ahead_log = true;
    return Connection::open(path_, settings);
}

int SQLiteRepository::schema_version() const {
    PooledConnection connection = session();
    Statement statement = connection.prepare("SELECT MAX(version) FROM schema_migrations");
    // MAX over an empty table still returns one row, holding NULL, so the null test gives the 0.
    if (!statement.step() || statement.is_null(0)) return 0;
    return static_cast<int>(statement.int64(0));
}

}  // namespace quvela::persistence
