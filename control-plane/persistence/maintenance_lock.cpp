/*
 * Excludes processes from one another with flock on two files beside the database. To take the
 * maintenance lock, the constructor creates its file exclusively, locks it, confirms the path
 * still names it and only then writes the JSON. If a file is already there, it tries that file's
 * flock to learn whether a holder lives, removes the file if none does, and starts over. The
 * service lock file is opened or created and left in place, so shared and exclusive takers meet on
 * the same file. Waiting is by polling until a deadline, and the descriptor kept in each lock
 * object is what holds the flock.
 */
#include "maintenance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/uuid.hpp"
#include "file_checks.hpp"
#include "migration.hpp"
#include "portable/json.hpp"

namespace quvela::persistence {

namespace fs = std::filesystem;

namespace {

// True when `fd` is the very file that `path` names now (not an earlier file
// of the same name that has been removed meanwhile).
bool names_same_file(int fd, const fs::path& path) {
    // A failed stat counts as a different file, so a path that has just been removed sends the
    // caller round again. lstat examines a link itself, so a link pointing at the locked file does
    // not match.
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0) return false;
    if (::lstat(path.c_str(), &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

void write_all(int fd, std::string_view bytes) {
    if (const int error = files::write_all_or_error(fd, bytes))
        throw FileError(errno_message("cannot write database maintenance lock", error));
}

std::string lock_content(const std::string& token) {
    JsonFormat format = JsonFormat::python_default();
    format.sort_keys = true;
    // Of these fields only the token is read back here, by release().
    Json content = Json::object({
        {"created_at_utc", utc_time_text()},
        {"process_id", static_cast<long long>(::getpid())},
        {"schema_version", std::string(REPORT_SCHEMA_VERSION)},
        {"token", token},
    });
    return write_json(content, format) + "\n";
}

}  // namespace

fs::path maintenance_lock_path(const fs::path& database) {
    return database.parent_path() / ("." + database.filename().string() + ".schema.lock");
}

fs::path service_lock_path(const fs::path& database) {
    return database.parent_path() / ("." + database.filename().string() + ".service.lock");
}

DatabaseMaintenanceLock::DatabaseMaintenanceLock(const fs::path& database,
                                                 const MaintenanceLockOptions& options)
    : path_(maintenance_lock_path(database)), token_(Uuid::random_v4().hex()) {
    // Fixed once, so the retries share one allowance instead of each starting a new one.
    const SteadyTime deadline = steady_clock_now() + options.wait;
    for (;;) {
        // O_EXCL lets exactly one process create the file. It also fails with EEXIST on a symbolic
        // link, which the lstat below then reports.
        int created = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600);
        if (created >= 0) {
            files::Fd fd(created);
            // A waiter may have opened the new file before we locked it and
            // judged it stale; it then removes it, and the path check fails.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                // Saved at once, because the unlink below may overwrite errno.
                int error = errno;
                // A waiter has the flock and will remove this file itself, so it is left alone and
                // creation is tried again.
                if (error == EWOULDBLOCK) continue;
                ::unlink(path_.c_str());
                throw errno_error("cannot lock database maintenance lock", path_, error);
            }
            // Without this check the flock could be on a removed file while another process
            // creates and locks a new one at the path, and both would believe they hold the lock.
            if (names_same_file(fd.get(), path_)) {
                // The destructor does not run when a constructor throws, so a half-written lock
                // file has to be removed here.
                try {
                    write_all(fd.get(), lock_content(token_));
                    if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", path_, errno);
                } catch (...) {
                    ::unlink(path_.c_str());
                    throw;
                }
                fd_ = std::move(fd);
                return;
            }
            // Leaving the scope closes the descriptor of the file that is no longer at the path.
            continue;
        }
        if (errno != EEXIST) throw errno_error("cannot create database maintenance lock", path_, errno);

        struct stat status {};
        if (::lstat(path_.c_str(), &status) != 0) {
            // The holder let go between the failed creation and this look, so try to create again
            // without sleeping.
            if (errno == ENOENT) continue;
            throw errno_error("cannot inspect database maintenance lock", path_, errno);
        }
        if (S_ISLNK(status.st_mode))
            throw DatabaseMigrationError("Database maintenance lock must not be a symbolic link.");

        // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW catches a link put
        // there after the lstat.
        int opened = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (opened < 0) {
            if (errno == ENOENT) continue;
            if (errno == ELOOP)
                throw DatabaseMigrationError(
                    "Database maintenance lock must not be a symbolic link.");
        } else {
            files::Fd existing(opened);
            struct stat opened_status {};
            // Something other than a regular file is not removed; it is waited for like a live
            // holder until the deadline.
            if (::fstat(existing.get(), &opened_status) == 0 && S_ISREG(opened_status.st_mode) &&
                ::flock(existing.get(), LOCK_EX | LOCK_NB) == 0) {
                // Nobody holds it: its holder ended without removing it. Only
                // the holder of the flock removes the file, so this removal
                // cannot hit a lock that another process has just taken.
                if (names_same_file(existing.get(), path_)) ::unlink(path_.c_str());
                continue;
            }
        }
        // Checked before sleeping, so a wait of zero gives up at the first live holder, though a
        // stale file is still cleared first.
        if (steady_clock_now() >= deadline)
            throw DatabaseMigrationError("Another Quvela process is performing database maintenance.");
        std::this_thread::sleep_for(options.poll);
    }
}

DatabaseMaintenanceLock::~DatabaseMaintenanceLock() { release(); }

void DatabaseMaintenanceLock::release() noexcept {
    // The descriptor is set only by a completed constructor and emptied below, which makes a
    // second call do nothing.
    if (!fd_) return;
    try {
        auto content = files::read_file_if_exists(path_);
        if (content) {
            Json parsed = parse_json(*content);
            const Json* token = parsed.find("token");
            if (token && token->is_string() && token->as_string() == token_)
                ::unlink(path_.c_str());
        }
    } catch (...) {
        // Another token, unreadable or not JSON: not ours to remove.
    }
    // Dropped after the removal: while the flock is held no waiter can judge the file stale and
    // put its own in its place.
    fd_ = files::Fd();
}

namespace {

files::Fd open_service_lock(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            throw DatabaseMigrationError("Database service lock must not be a symbolic link.");
        throw errno_error("cannot open database service lock", path, errno);
    }
    // Owned before the check, so the throw below closes it.
    files::Fd result(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        throw DatabaseMigrationError("Database service lock must be a regular file.");
    return result;
}

}  // namespace

DatabaseServiceLock hold_database_service_lock(const fs::path& database,
                                               const MaintenanceLockOptions& options) {
    fs::path path = service_lock_path(database);
    files::Fd fd = open_service_lock(path);
    const SteadyTime deadline = steady_clock_now() + options.wait;
    // The same descriptor is retried, since the service lock file is not replaced between holders.
    // An interrupted call counts as busy and sleeps too.
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw errno_error("cannot lock database service lock", path, errno);
        if (steady_clock_now() >= deadline)
            throw DatabaseMigrationError(
                "The database is being restored by another Quvela process.");
        std::this_thread::sleep_for(options.poll);
    }
    return DatabaseServiceLock(std::move(path), std::move(fd));
}

std::optional<DatabaseServiceLock> try_exclusive_database_service_lock(const fs::path& database) {
    fs::path path = service_lock_path(database);
    files::Fd fd = open_service_lock(path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Any other hold, shared or exclusive, ends here; returning closes the descriptor just
        // opened.
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw errno_error("cannot lock database service lock", path, errno);
    }
    return DatabaseServiceLock(std::move(path), std::move(fd));
}

}  // namespace quvela::persistence
