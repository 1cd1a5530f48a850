// Writing a test's input files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace quvela::testing {

// Writes `content` to `path`, replacing what was there, after creating the
// parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace quvela::testing
