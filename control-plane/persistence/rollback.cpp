/*
 * Puts a backup back in the place of a database file, as a function and as a command line. The
 * command turns its arguments into paths and calls restore_database_backup, which takes two locks,
 * compares the backup with its metadata, copies the current file aside and then swaps the backup
 * in. The order matters: the copy exists before the replacement, so a failed final check can bring
 * the earlier state back. Failures travel as exceptions, which the command turns into exit
 * statuses.
 */
#include "rollback.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include "core/files.hpp"
#include "core/version.hpp"
#include "file_checks.hpp"
#include "portable/json.hpp"

namespace quvela::persistence {

namespace fs = std::filesystem;

namespace {

// lstat looks at the path itself, so a symbolic link counts as no plain file, just like a
// directory or a missing path.
bool is_plain_file_at(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A missing key and a value of another type both give false. The comparison is exact, including
// letter case.
bool text_equals(const Json& metadata, std::string_view key, std::string_view expected) {
    const Json* value = metadata.find(key);
    return value && value->is_string() && value->as_string() == expected;
}

// The metadata's from_schema_version as an integer; -1 when missing and
// nullopt when it is no integer at all (which then cannot match).
std::optional<long long> metadata_version(const Json& metadata) {
    const Json* value = metadata.find("from_schema_version");
    if (!value) return -1;
    try {
        // An integer, a boolean as 1 or 0, integer text and a double are accepted. A double of 4.9
        // gives 4, because the cast drops the fraction.
        if (value->is_int64()) return value->as_int64();
        if (value->is_bool()) return value->as_bool() ? 1 : 0;
        if (value->is_string()) {
            std::string text = value->as_string();
            Json parsed = Json::integer_from_text(text);
            if (parsed.is_int64()) return parsed.as_int64();
        }
        if (value->is_double()) {
            double d = value->as_double();
            // The range test precedes the cast, since converting a double that long long cannot
            // hold is undefined. NaN fails it.
            if (d >= -1e15 && d <= 1e15) return static_cast<long long>(d);
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

// The larger of the recorded maximum and the backup's version goes to applied_versions, and the
// last entry of its list is the answer. A maximum of 5 with a backup at 4 passes 5. An empty list
// gives the clamped maximum.
int current_database_version(Connection& connection, int backup_version) {
    std::int64_t hint = 0;
    {
        Statement statement = connection.prepare("SELECT MAX(version) FROM schema_migrations");
        if (statement.step() && !statement.is_null(0)) hint = statement.int64(0);
    }
    // Clamping in 64 bits keeps the cast to int from changing the value: -3 becomes 0, and
    // 5000000000 becomes 1000000000.
    int target = static_cast<int>(std::clamp<std::int64_t>(hint, 0, 1'000'000'000));
    std::vector<int> versions = applied_versions(connection, std::max(target, backup_version));
    return versions.empty() ? target : versions.back();
}

}  // namespace

fs::path default_backup_metadata_path(const fs::path& backup) {
    fs::path metadata = backup;
    metadata.replace_extension(".json");
    return metadata;
}

// The backup's contents are checked under both locks, which are held until the return and so cover
// the replacement and its undo. The outcome names the safety backup, with which a second call can
// reverse this one.
MigrationOutcome restore_database_backup(const fs::path& database, const fs::path& backup,
                                         const std::optional<fs::path>& metadata_argument,
                                         std::string_view app_version,
                                         const RollbackOptions& options) {
    const fs::path metadata_path =
        metadata_argument ? *metadata_argument : default_backup_metadata_path(backup);
    // A link is refused before a lock is taken on its path. The plain-file test below would refuse
    // it too, but with the message for missing files.
    if (is_link_at(database) || is_link_at(backup) || is_link_at(metadata_path))
        throw DatabaseMigrationError("Database rollback paths must not be symbolic links.");

    DatabaseMaintenanceLock lock(database, options.lock);
    // A serving control plane keeps connections to the file; replacing the
    // file under them would lose their writes.
    std::optional<DatabaseServiceLock> service = try_exclusive_database_service_lock(database);
    if (!service)
        throw DatabaseMigrationError(
            "The database is in use by a running Quvela control plane; close the desktop app "
            "before rolling back.");

    if (!is_plain_file_at(database) || !is_plain_file_at(backup) || !is_plain_file_at(metadata_path))
        throw DatabaseMigrationError("Database, backup, and backup metadata must all exist.");

    Json metadata;
    try {
        metadata = parse_json(files::read_file_nofollow(metadata_path));
    } catch (const std::exception&) {
        throw DatabaseMigrationError("Backup metadata is unreadable.");
    }
    // Names are compared without their directories: files moved elsewhere still match, while
    // renaming the database or the backup makes this fail.
    if (!metadata.is_object() || !text_equals(metadata, "schema_version", REPORT_SCHEMA_VERSION) ||
        !text_equals(metadata, "kind", "quvela_database_backup") ||
        !text_equals(metadata, "database_name", database.filename().string()) ||
        !text_equals(metadata, "backup_file", backup.filename().string()))
        throw DatabaseMigrationError("Backup metadata does not match the database.");
    if (!text_equals(metadata, "sha256", file_sha256(backup)))
        throw DatabaseMigrationError("Backup checksum verification failed.");
    const Json* size = metadata.find("size_bytes");
    // The size must be a JSON integer, so "4096" as a string fails. Comparing digits as text
    // avoids narrowing a huge number.
    if (!size || !size->is_integer() || size->integer_text() != std::to_string(fs::file_size(backup)))
        throw DatabaseMigrationError("Backup size verification failed.");
    const int backup_version = schema_version_of_file(backup);
    // Both sides are optionals, so nullopt from a malformed version equals no real version. A
    // missing entry counts as -1 and passes just when the file itself reports -1.
    if (metadata_version(metadata) != std::optional<long long>(backup_version))
        throw DatabaseMigrationError("Backup schema version does not match metadata.");

    BackupFiles safety;
    int current_version = 0;
    {
        Connection connection = open_maintenance_connection(database, false);
        // Keeps other connections from writing between the integrity check, the reading of the
        // version and the copy, so the three describe one state.
        Transaction transaction(connection, TransactionMode::exclusive);
        quick_check(connection);
        current_version = current_database_version(connection, backup_version);
        safety = create_backup(database, connection, current_version, backup_version, app_version,
                               BackupPurpose::pre_rollback);
        // The transaction served as a lock and has nothing to commit. The end of the block
        // destroys the connection before restore_file replaces the file.
        transaction.rollback();
    }

    restore_file(database, backup);

    bool verified = false;
    // A result whose version cannot be read counts the same as one with the wrong version: both
    // lead to the undo below.
    try {
        verified = schema_version_of_file(database) == backup_version;
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) {
        // The error below is thrown once the undo has returned. If the undo itself throws, that
        // exception reaches the caller instead.
        restore_file(database, safety.backup);
        throw DatabaseMigrationError(
            "Rollback verification failed; the pre-rollback database was restored.");
    }

    MigrationOutcome outcome{MigrationStatus::restored, current_version, backup_version,
                             safety.backup, safety.metadata, {}};
    outcome.report_path = write_report(database, outcome, app_version);
    return outcome;
}

// ---- Command line

namespace {

constexpr std::string_view PROGRAM = "quvela-control-plane --database-rollback";
constexpr std::string_view USAGE =
    "usage: quvela-control-plane --database-rollback [-h] [--probe] [--database DATABASE]\n"
    "       [--backup BACKUP] [--metadata METADATA] [--execute]\n";
constexpr std::string_view HELP_BODY =
    "\n"
    "Restore a checksum-bound Quvela pre-migration backup. The desktop app must be closed.\n"
    "\n"
    "options:\n"
    "  -h, --help           show this help message and exit\n"
    "  --probe              Report packaged rollback capability without reading or writing a\n"
    "                       database.\n"
    "  --database DATABASE  the database file to replace\n"
    "  --backup BACKUP      the backup file to restore\n"
    "  --metadata METADATA  the backup's metadata file (default: the backup path with .json\n"
    "                       in place of its last extension)\n"
    "  --execute            Required acknowledgement that the current database will be\n"
    "                       replaced.\n";

// Not derived from std::exception; its own handler in database_rollback_command turns it into exit
// status 2 instead of 1.
struct UsageError {
    std::string message;
};

struct RollbackArguments {
    bool help = false;
    bool probe = false;
    bool execute = false;
    std::optional<std::string> database;
    std::optional<std::string> backup;
    std::optional<std::string> metadata;
};

RollbackArguments parse_arguments(const std::vector<std::string>& args) {
    RollbackArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inline_value;
        if (option.rfind("--", 0) == 0) {
            // The first equals sign splits, so --database=a=b gives the value a=b. The value is
            // taken before the name is cut, because cutting shortens the string that holds both.
            auto equals = option.find('=');
            if (equals != std::string::npos) {
                inline_value = option.substr(equals + 1);
                option = option.substr(0, equals);
            }
        }
        auto flag = [&](bool& target) {
            if (inline_value) throw UsageError{"argument " + option + ": ignored explicit argument '" + *inline_value + "'"};
            target = true;
        };
        // Takes the inline text, even when empty, or else the next argument. A next argument such
        // as --execute is refused as a value, while a lone - is accepted. A value with a leading
        // dash needs the form --backup=-x.
        auto value = [&](std::optional<std::string>& target) {
            if (inline_value) {
                target = *inline_value;
                return;
            }
            if (i + 1 >= args.size() || (args[i + 1].rfind("-", 0) == 0 && args[i + 1].size() > 1))
                throw UsageError{"argument " + option + ": expected one argument"};
            target = args[++i];
        };
        if (option == "-h" || option == "--help") flag(parsed.help);
        else if (option == "--probe") flag(parsed.probe);
        else if (option == "--execute") flag(parsed.execute);
        else if (option == "--database") value(parsed.database);
        else if (option == "--backup") value(parsed.backup);
        else if (option == "--metadata") value(parsed.metadata);
        else throw UsageError{"unrecognized arguments: " + args[i]};
    }
    return parsed;
}

// The path as Python's pathlib writes it: "." components and repeated or
// trailing slashes dropped, so that the printed paths match the given form.
std::string pathlib_form(std::string_view text) {
    if (text.empty()) return ".";
    std::string prefix;
    // Exactly two leading slashes are kept, while three or more shrink to one: //a stays //a, and
    // ///a becomes /a.
    if (text.rfind("//", 0) == 0 && text.rfind("///", 0) != 0) prefix = "//";
    else if (text.front() == '/') prefix = "/";
    std::vector<std::string> parts;
    std::size_t start = 0;
    // For a//./b/ the empty parts and the single dot are dropped, which leaves a/b. A .. component
    // is kept. The loop ends once start has passed the end of the text.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    std::string result = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
    return result.empty() ? "." : result;
}

JsonFormat output_format() {
    JsonFormat format = JsonFormat::python_default();
    format.sort_keys = true;
    return format;
}

Json path_or_null(const std::optional<fs::path>& path) {
    if (!path) return nullptr;
    return path->string();
}

}  // namespace

// Problems with the arguments give status 2, and exceptions from the replacement give 1. Help wins
// over the probe, and both answer before the required options are checked, but after the whole
// list has been parsed.
int database_rollback_command(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    RollbackArguments parsed;
    try {
        parsed = parse_arguments(args);
        if (parsed.help) {
            out << USAGE << HELP_BODY;
            out.flush();
            return 0;
        }
        if (parsed.probe) {
            out << write_json(Json::object({{"capability", "quvela_database_rollback"},
                                            {"schema_version", "1.0"}}),
                              output_format())
                << "\n";
            out.flush();
            return 0;
        }
        if (!parsed.database || !parsed.backup)
            throw UsageError{"--database and --backup are required for database replacement"};
        if (!parsed.execute) throw UsageError{"--execute is required for database replacement"};
    } catch (const UsageError& usage) {
        err << USAGE << PROGRAM << ": error: " << usage.message << "\n";
        err.flush();
        return 2;
    }

    try {
        std::optional<fs::path> metadata;
        if (parsed.metadata) metadata = fs::path(pathlib_form(*parsed.metadata));
        MigrationOutcome outcome = restore_database_backup(
            fs::path(pathlib_form(*parsed.database)), fs::path(pathlib_form(*parsed.backup)),
            metadata, APP_VERSION);
        out << write_json(Json::object({
                              {"from_schema_version", outcome.from_version},
                              {"pre_rollback_backup", path_or_null(outcome.backup_path)},
                              {"report", path_or_null(outcome.report_path)},
                              {"restored_schema_version", outcome.to_version},
                              {"status", std::string(migration_status_text(outcome.status))},
                          }),
                          output_format())
            << "\n";
        out.flush();
        return 0;
    } catch (const std::exception& error) {
        err << exception_kind_name(error) << ": " << error.what() << "\n";
        err.flush();
        return 1;
    }
}

}  // namespace quvela::persistence
