#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quvela {
namespace {

// Failure texts of system calls are read by users and matched by tests
// across the tree: one form, the C library's words for the error.
TEST(ErrnoError, NamesTheOperationThePathAndTheError) {
    EXPECT_EQ(errno_message("cannot create pipe", EMFILE), "cannot create pipe: Too many open files");
    const FileError error = errno_error("cannot open", "/data/a b.txt", ENOENT);
    EXPECT_STREQ(error.what(), "cannot open /data/a b.txt: No such file or directory");
    EXPECT_EQ(exception_kind_name(error), "FileError");
}

}  // namespace
}  // namespace quvela
