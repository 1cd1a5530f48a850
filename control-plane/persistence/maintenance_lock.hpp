// Exclusion between processes that rewrite the database file as a whole.
//
// The maintenance lock ("." + N + ".schema.lock" beside database N) is held by
// a migration or a rollback for the whole of its work. Its JSON content names
// the holder, but ownership is the flock(LOCK_EX) that the holder keeps on the
// file's descriptor: a lock file whose flock can be taken has no live holder,
// whatever its content says, so two waiters can never both judge it stale and
// a reused process id never blocks a start.
//
// The service lock ("." + N + ".service.lock") is held shared by a serving
// control plane for its lifetime; the offline rollback takes it exclusively
// and refuses to replace a file that a running service still uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/duration.hpp"
#include "core/files.hpp"

namespace quvela::persistence {

struct MaintenanceLockOptions {
    Duration wait{30000};
    Duration poll{50};
};

std::filesystem::path maintenance_lock_path(const std::filesystem::path& database);
std::filesystem::path service_lock_path(const std::filesystem::path& database);

class DatabaseMaintenanceLock {
public:
    // Waits up to options.wait for a live holder, then raises
    // DatabaseMigrationError "Another Quvela process is performing database
    // maintenance.". A symbolic link at the lock path is refused.
    explicit DatabaseMaintenanceLock(const std::filesystem::path& database,
                                     const MaintenanceLockOptions& options = {});
    ~DatabaseMaintenanceLock();
    DatabaseMaintenanceLock(const DatabaseMaintenanceLock&) = delete;
    DatabaseMaintenanceLock& operator=(const DatabaseMaintenanceLock&) = delete;

    // Removes the lock file when it still carries this holder's token, then
    // drops the flock. Idempotent.
    void release() noexcept;
    const std::filesystem::path& path() const { return path_; }
    const std::string& token() const { return token_; }

private:
    std::filesystem::path path_;
    std::string token_;
    files::Fd fd_;
};

class DatabaseServiceLock {
public:
    DatabaseServiceLock(DatabaseServiceLock&&) noexcept = default;
    DatabaseServiceLock& operator=(DatabaseServiceLock&&) noexcept = default;
    const std::filesystem::path& path() const { return path_; }

private:
    friend DatabaseServiceLock hold_database_service_lock(const std::filesystem::path&,
                                                          const MaintenanceLockOptions&);
    friend std::optional<DatabaseServiceLock> try_exclusive_database_service_lock(
        const std::filesystem::path&);
    DatabaseServiceLock(std::filesystem::path path, files::Fd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    files::Fd fd_;
};

// For a serving control plane, before it opens the store: a shared hold for
// as long as the returned object lives. Waits up to options.wait while a
// rollback holds the lock, then raises DatabaseMigrationError.
DatabaseServiceLock hold_database_service_lock(const std::filesystem::path& database,
                                               const MaintenanceLockOptions& options = {});
// For the offline rollback: an exclusive hold, or nullopt at once when any
// service holds the lock.
std::optional<DatabaseServiceLock> try_exclusive_database_service_lock(
    const std::filesystem::path& database);

}  // namespace quvela::persistence
