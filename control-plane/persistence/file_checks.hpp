// The file checks that the store's backup, maintenance lock, migration and
// rollback code share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"

namespace quvela::persistence {

// True when `path` itself is a symbolic link (it is not followed).
inline bool is_link_at(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace quvela::persistence
