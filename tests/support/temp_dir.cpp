/*
 * Makes a uniquely named directory for a test and deletes it with its contents when the object
 * goes out of scope.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace quvela::testing {

std::filesystem::path memory_backed_root() {
    return std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                     : std::filesystem::temp_directory_path();
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "quvela-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the parent, so paths that code under test has canonicalized compare equal
    // to path().
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    // Each filesystem call here takes an error code, since a destructor must not throw.
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The bits are added before the iterator steps on and opens the directory, so nested
        // locked ones are reached too. Links are passed over because permissions() would change
        // what they point to.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quvela::testing
