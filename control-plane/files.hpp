// Files that another process or a later start reads are replaced whole:
// written to an exclusively created temporary sibling, synced, renamed over
// the target, and the directory synced. Opens that must not follow symbolic
// links use O_NOFOLLOW and check what they opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace quvela::files {

struct AtomicWriteOptions {
    unsigned mode = 0600;
    bool sync = true;  // fsync the file and its directory
};

// Replace `path` with `content` in one rename. Refuses a target that is a
// symbolic link. Throws FileError; on failure the temporary is removed and the
// target is unchanged.
void write_atomic(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteOptions& options = {});

// Read a whole regular file without following a symbolic link at its last
// component. Throws FileError (a missing file included).
std::string read_file_nofollow(const std::filesystem::path& path);
// As above, but nullopt for a missing file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// Read a whole file (links followed).
std::string read_file(const std::filesystem::path& path);

// Open for reading without following links; returns the descriptor. Throws
// FileError when the path is a link or not a regular file.
int open_regular_nofollow(const std::filesystem::path& path);

// Create a directory (and parents) and give the last one mode 0700; refuses a
// symbolic link at the last component.
void ensure_private_directory(const std::filesystem::path& path);

// fsync a directory (errors ignored where the file system cannot).
void sync_directory(const std::filesystem::path& path);

// A hidden directory "." + name + "." + 32 random hexadecimal digits +
// ".partial" (mode 0700) in `parent`, where a tree is assembled before one
// rename publishes it whole. The object holds an exclusive lock on the
// directory for as long as it lives, so a partial directory whose lock can be
// taken was left by a process that died (locks end with their process), and
// remove_abandoned_partials may sweep it. Destroyed unpublished, it removes
// the directory with everything in it.
class PartialDirectory {
public:
    PartialDirectory(const std::filesystem::path& parent, std::string_view name);
    ~PartialDirectory();
    PartialDirectory(const PartialDirectory&) = delete;
    PartialDirectory& operator=(const PartialDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // One atomic rename that never replaces anything already at `target`:
    // false (errno EEXIST or ENOTEMPTY) when something is there, FileError
    // for any other failure.
    bool publish(const std::filesystem::path& target);

private:
    std::filesystem::path path_;
    int lock_ = -1;
    bool published_ = false;
};

// Removes every partial directory of `name` in `parent` (of any name when
// `name` is empty) that no live PartialDirectory holds. Errors are ignored:
// a sweep that fails is tried again at the next one.
void remove_abandoned_partials(const std::filesystem::path& parent, std::string_view name = {});

// RAII descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace quvela::files
