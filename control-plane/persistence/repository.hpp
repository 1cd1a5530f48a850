// SQLiteRepository: the job store over one database file. Construction
// brings the file to CURRENT_SCHEMA_VERSION; every operation then opens its
// own connection, runs in its own transaction and closes it before returning,
// so no connection or lock outlives an operation.
#pragma once

#include <filesystem>

#include "migration.hpp"
#include "sqlite.hpp"

namespace quvela::persistence {

struct RepositoryOptions {
    MigrationOptions migration;
};

class SQLiteRepository {
public:
    // 1. creates the parent directory; 2. migrates under the maintenance
    // lock (keeping the outcome); 3. scrubs stored provider payloads.
    explicit SQLiteRepository(std::filesystem::path path, const RepositoryOptions& options = {});

    const std::filesystem::path& path() const { return path_; }
    const MigrationOutcome& migration_outcome() const { return migration_outcome_; }
    // Highest applied version; 0 for an empty history.
    int schema_version() const;

protected:
    // Foreign keys on, write-ahead log, 30 s busy wait, autocommit.
    Connection connect() const;

private:
    void scrub_provider_payloads();

    std::filesystem::path path_;
    MigrationOutcome migration_outcome_;
};

}  // namespace quvela::persistence
