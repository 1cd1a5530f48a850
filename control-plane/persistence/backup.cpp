// Backup creation, file restore and the atomic JSON files beside the database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "file_checks.hpp"
#include "migration.hpp"
#include "portable/json.hpp"
#include "scrub.hpp"

namespace quvela::persistence {

namespace fs = std::filesystem;

namespace {

// `O_EXCL` fails if anything already has the name, even a dangling link, so no existing file is
// written over. The file has mode 0600 from its first moment, and the returned `Fd` owns the
// descriptor.
files::Fd create_exclusive(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw errno_error("cannot create", path, errno);
    return files::Fd(fd);
}

void sync_fd(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw errno_error("cannot sync", path, errno);
}

// The file was written through other descriptors, now closed. `fsync` flushes the file's data
// whoever wrote it, so a read-only descriptor will do.
void sync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw errno_error("cannot open", path, errno);
    files::Fd guard(fd);
    sync_fd(fd, path);
}

void set_mode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw errno_error("cannot set the mode of", path, errno);
}

// A temporary and the companions SQLite may have made beside it.
void remove_temporary(const fs::path& path) noexcept {
    // The empty suffix is the temporary itself. Errors are ignored because this also runs while
    // another exception is being handled, and after a successful rename the main file is already
    // gone.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        fs::remove(fs::path(path.string() + suffix), ignored);
    }
}

// UTC down to the microsecond in fixed-width fields, so that names sort by time: 2024-01-02
// 03:04:05.000006 gives `20240102T030405000006Z`.
std::string backup_stamp(const Time& now) {
    std::int64_t micros = now.micros();
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t fraction = micros % 1'000'000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1
    // microsecond gives 0 s and -1, corrected here to -1 s and 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    // Room for every field at any int's width: g++ sizes the format that way.
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(fraction));
    return buffer;
}

}  // namespace

std::string_view backup_purpose_text(BackupPurpose purpose) {
    return purpose == BackupPurpose::pre_migration ? "pre_migration" : "pre_rollback";
}

std::string file_sha256(const fs::path& path) {
    files::Fd fd(files::open_regular_nofollow(path));
    return sha256_descriptor(fd.get(), path).sha256;
}

void write_json_file(const fs::path& path, const Json& value) {
    // A bare file name has an empty parent path, for which there is no directory to create.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    JsonFormat format = JsonFormat::indent2();
    // Sorted keys make the text independent of the order in which the members were added.
    format.sort_keys = true;
    files::write_atomic(path, write_json(value, format) + "\n", files::AtomicWriteOptions{0600, true});
}

// `/data/app.db` gives `/data/app.db.backups`. Being next to the database, it is found from the
// path alone.
fs::path backup_directory(const fs::path& database) {
    return database.parent_path() / (database.filename().string() + ".backups");
}

// The copy is built under a temporary name, scrubbed, checked and synced before it is renamed, so
// the final name does not show a half-written backup. The metadata follows last, describing the
// finished file.
BackupFiles create_backup(const fs::path& database, Connection& source, int from_version,
                          int to_version, std::string_view app_version, BackupPurpose purpose) {
    const fs::path directory = backup_directory(database);
    if (is_link_at(directory))
        throw DatabaseMigrationError("Database backup directory must not be a symbolic link.");
    // This call accepts a link to a directory as an existing directory, so the link test is needed
    // before it and again after it.
    fs::create_directories(directory);
    if (is_link_at(directory))
        throw DatabaseMigrationError("Database backup directory must not be a symbolic link.");
    set_mode(directory, 0700);

    const Time now = utc_now();
    const std::string name = database.filename().string();
    // For example `app.db.pre_migration.v3-to-v4.20240102T030405000006Z.1a2b3c4d`. The eight
    // random hex digits keep apart two backups made in the same microsecond.
    const std::string stem = name + "." + std::string(backup_purpose_text(purpose)) + ".v" +
                             std::to_string(from_version) + "-to-v" + std::to_string(to_version) +
                             "." + backup_stamp(now) + "." + Uuid::random_v4().hex().substr(0, 8);
    const fs::path backup = directory / (stem + ".sqlite3");
    // In the same directory as the final name, so that the rename stays within one file system and
    // is atomic.
    const fs::path temporary = directory / ("." + stem + ".tmp");
    const fs::path metadata = directory / (stem + ".json");

    try {
        if (source.in_transaction()) {
            // The image as this connection's transaction sees it.
            std::string image = source.serialize();
            // A false return means that the name was already taken, hence the `EEXIST` given to
            // the error.
            if (!files::write_exclusive(temporary, image, 0600)) throw errno_error("cannot create", temporary, EEXIST);
        } else {
            files::Fd claim = create_exclusive(temporary);
            // Closes the descriptor before SQLite opens the file: on POSIX, closing any descriptor
            // of a file drops the process's locks on it, SQLite's included. The empty file left
            // behind is a valid empty database.
            claim = files::Fd();
            ConnectionSettings plain;
            // The file was just claimed, so if it has vanished the open should fail and not create
            // another one.
            plain.create = false;
            Connection target = Connection::open(temporary, plain);
            source.backup_into(target);
            target.close();
        }
        // A backup must not keep credentials that the live store redacts at
        // its next start.
        scrub_database_file(temporary);
        {
            // Checked after the scrub, so that the bytes tested are the ones kept. The scope
            // closes the connection before the file is synced and moved.
            Connection check = open_maintenance_connection(temporary, false);
            quick_check(check);
        }
        set_mode(temporary, 0600);
        // The contents must reach the disk before the rename makes them visible. The directory
        // sync after it does the same for the new name.
        sync_file(temporary);
        if (::rename(temporary.c_str(), backup.c_str()) != 0)
            throw errno_error("cannot move the backup into place at", backup, errno);
        files::sync_directory(directory);
    } catch (...) {
        remove_temporary(temporary);
        throw;
    }
    remove_temporary(temporary);

    // Digest and size are read from the file in its final place, after the scrub, so they match
    // what a later restore will find.
    const std::string digest = file_sha256(backup);
    const auto size = static_cast<long long>(fs::file_size(backup));
    write_json_file(metadata, Json::object({
                                  {"schema_version", std::string(REPORT_SCHEMA_VERSION)},
                                  {"kind", "quvela_database_backup"},
                                  {"purpose", std::string(backup_purpose_text(purpose))},
                                  {"database_name", name},
                                  {"backup_file", backup.filename().string()},
                                  {"from_schema_version", from_version},
                                  {"target_schema_version", to_version},
                                  {"app_version", std::string(app_version)},
                                  {"created_at_utc", iso_text(now)},
                                  {"size_bytes", size},
                                  {"sha256", digest},
                              }));
    return BackupFiles{backup, metadata};
}

// The database is not touched until a copy of the backup has been synced and has passed the check.
// An error up to then leaves it as it was, and the backup itself is only read.
void restore_file(const fs::path& database, const fs::path& backup) {
    const std::string name = database.filename().string();
    const fs::path directory = database.parent_path();
    const fs::path temporary =
        directory / ("." + name + "." + Uuid::random_v4().hex() + ".restore");
    try {
        files::copy_file_hashing(backup, temporary, 0600);
        set_mode(temporary, 0600);
        sync_file(temporary);
        {
            Connection check = open_maintenance_connection(temporary, false);
            quick_check(check);
        }
        // These belong to the database being replaced. A log left beside the restored file could
        // be taken for its own and replayed into it, so both go before the rename. Not finding
        // them is normal.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path companion = directory / (name + suffix);
            if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
                throw errno_error("cannot remove", companion, errno);
        }
        if (::rename(temporary.c_str(), database.c_str()) != 0)
            throw errno_error("cannot move the restored database into place at", database, errno);
        files::sync_directory(directory);
    } catch (...) {
        remove_temporary(temporary);
        throw;
    }
    // The temporary has become the database by now. What may remain are companions that the
    // check's connection made under the temporary's name.
    remove_temporary(temporary);
}

}  // namespace quvela::persistence
