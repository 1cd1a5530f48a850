// A private temporary directory removed with everything in it at the end of
// a test.
#pragma once

#include <filesystem>

namespace quvela::testing {

// /dev/shm where there is one, else the system's temporary directory: for
// data whose syncs (a journal line, a store commit) would otherwise be what a
// test or a benchmark measures on a busy disk.
std::filesystem::path memory_backed_root();

class TempDir {
public:
    // Below the system's temporary directory, or below `parent`.
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace quvela::testing
