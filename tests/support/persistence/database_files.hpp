// Helpers shared by the store's tests: schema fixtures made by the engine's
// own scripts, file inspection, and running a real program.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "persistence/migration.hpp"
#include "persistence/schema.hpp"
#include "persistence/sqlite.hpp"
#include "support/programs.hpp"
#include "core/version.hpp"

namespace quvela::persistence::testing {

namespace fs = std::filesystem;

// The first `version` scripts of the real schema.
inline MigrationScripts scripts_up_to(int version) {
    MigrationScripts scripts;
    for (const auto& [v, script] : migrations())
        if (v <= version) scripts.emplace(v, script);
    return scripts;
}

// A database at `version` made by the engine from the real scripts, with a
// project row when version 2 or later so that restores can be told apart.
inline void make_fixture(const fs::path& database, int version) {
    if (version == 0) return;
    migrate_database(database, scripts_up_to(version), APP_VERSION);
    if (version >= 2) {
        // Through the store's own settings, so the file is in WAL mode as in use.
        ConnectionSettings settings;
        settings.write_ahead_log = true;
        Connection connection = Connection::open(database, settings);
        connection.execute(
            "INSERT INTO projects (id, name, payload_json, created_at, updated_at) VALUES "
            "('00000000-0000-4000-8000-000000000001', 'fixture', '{}', "
            "'2025-03-01T09:15:02+00:00', '2025-03-01T09:15:02+00:00')");
    }
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

inline std::vector<std::pair<int, std::string>> history_rows(const fs::path& database) {
    Connection connection = open_maintenance_connection(database, false);
    Statement statement =
        connection.prepare("SELECT version, applied_at FROM schema_migrations ORDER BY version");
    std::vector<std::pair<int, std::string>> rows;
    while (statement.step())
        rows.emplace_back(static_cast<int>(statement.int64("version")), statement.text("applied_at"));
    return rows;
}

inline std::vector<fs::path> files_in(const fs::path& directory) {
    std::vector<fs::path> found;
    if (!fs::exists(directory)) return found;
    for (const auto& entry : fs::directory_iterator(directory)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

struct ProgramResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Runs `program` with `args` in `cwd`; standard output and error go to files
// so that neither pipe can fill up.
inline ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& cwd, const fs::path& scratch) {
    const fs::path out_path = scratch / ".program-out";
    const fs::path err_path = scratch / ".program-err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProgramResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_bytes(out_path);
    result.err = read_bytes(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

inline fs::path control_plane_binary() { return quvela::testing::control_plane_program(); }

}  // namespace quvela::persistence::testing
