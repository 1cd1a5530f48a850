/*
 * Runs one scenario on real files in a temporary directory, where each step relies on the tree and
 * the links that the earlier steps left. It builds a transport from a linked source root and a "~"
 * destination root, moves the link, then makes one good copy and three refused ones. After a
 * refusal it looks at the destination root for leftovers.
 */
#include "compute/resume/local_filesystem_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs_guards.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute {
namespace {

namespace fs = std::filesystem;

using quvela::testing::run;

TEST(LocalFilesystemTransport, RootsAreFixedWhenBuiltAndCopiesAreVerified) {
    quvela::testing::TempDir dir;
    fs::create_directories(dir / "real-src/out");
    fs::create_directories(dir / "real-dst");
    std::ofstream(dir / "real-src/out/a.txt") << "abc";
    fs::create_symlink(dir / "real-src", dir / "src-link");
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string old = saved ? saved : "";
    setenv("HOME", dir.path().c_str(), 1);
    // HOME points at the temporary directory only while the constructor runs, so "~/real-dst" must
    // become an absolute path here and not at the first copy.
    LocalFilesystemTransport transport({.source_root = dir / "src-link", .destination_root = "~/real-dst"});
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
    EXPECT_EQ(transport.source_root(), dir / "real-src");
    EXPECT_EQ(transport.destination_root(), dir / "real-dst");

    // Moving the link afterwards does not move the root.
    fs::remove(dir / "src-link");
    // Were the root looked up again at copy time, it would now be real-dst and the next copy would
    // be refused as outside it.
    fs::create_symlink(dir / "real-dst", dir / "src-link");
    // The digest is that of "abc" in upper case, so this also covers the lowering before the
    // compare.
    SyncResult result = run(transport.copy_verified(dir / "real-src/out/a.txt", dir / "real-dst/copy/a.txt",
                                                    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_EQ(result.transferred, std::vector<std::string>{(dir / "real-dst/copy/a.txt").string()});
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.bytes_transferred, 3);
    EXPECT_THROW(run(transport.copy_verified(dir / "real-src/out/a.txt", dir / "real-dst/b.txt", std::string(64, '0'))),
                 ChecksumMismatchError);
    EXPECT_FALSE(fs::exists(dir / "real-dst/b.txt"));
    // No temporary is left beside the refused copy.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "real-dst")) left.push_back(entry.path().filename().string());
    // The listing is not recursive, so the earlier good copy shows only as its directory.
    EXPECT_EQ(left, std::vector<std::string>{"copy"});
    // A link inside the source root that leads out of it is refused.
    fs::create_symlink(dir / "real-dst/copy/a.txt", dir / "real-src/out/leak.txt");
    EXPECT_THROW(run(transport.copy_verified(dir / "real-src/out/leak.txt", dir / "real-dst/d.txt")),
                 PathOutsideRootError);
    EXPECT_FALSE(fs::exists(dir / "real-dst/d.txt"));
    // The link now leads to real-dst, so this names the existing real-dst/copy/a.txt, which lies
    // outside the fixed source root.
    EXPECT_THROW(run(transport.copy_verified(dir / "src-link/copy/a.txt", dir / "real-dst/c.txt")),
                 PathOutsideRootError);
}

}  // namespace
}  // namespace quvela::compute
