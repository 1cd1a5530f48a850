/*
 * Exercises copy_verified_file on real files in a temporary directory: successful copies, a digest
 * mismatch, refused paths and concurrent writers. The fixture gives each test a source root
 * holding one seven-byte file and an empty destination root. Besides the result or error text, the
 * tests list the files left below the destination, which is how a forgotten temporary would be
 * noticed.
 */
#include "verified_copy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "fs_guards.hpp"
#include "support/error_text.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute {
namespace {

namespace fs = std::filesystem;

using quvela::testing::write_file;

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string, so
// a missing copy fails the comparison with its expected text.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir`, relative, sorted: temporaries would show here.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) names.push_back(e.path().lexically_relative(dir).string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

using quvela::testing::failure;

class VerifiedCopyTest : public ::testing::Test {
protected:
    quvela::testing::TempDir dir;
    fs::path src() const { return dir / "src"; }
    fs::path dst() const { return dir / "dst"; }
    void SetUp() override {
        write_file(src() / "out/result.bin", "payload");
        fs::create_directories(dst());
    }
    // Leaving out the digest passes an empty optional, which makes the copy hash the source
    // itself.
    VerifiedCopy copy(const fs::path& s, const fs::path& d, std::optional<std::string> expected = {}) {
        return copy_verified_file(src(), dst(), s, d, expected);
    }
};

TEST_F(VerifiedCopyTest, CopiesIntoNewParentsAndReportsTheDestination) {
    const std::string digest = sha256_file(src() / "out/result.bin");
    // The four cases are no digest, an empty one, the lower-case digest and the same digest in
    // upper case; all must succeed alike.
    for (std::optional<std::string> expected :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{digest},
          std::optional<std::string>{[&] { std::string u = digest; for (char& c : u) c = std::toupper(c); return u; }()}}) {
        // Removing the whole tree makes each round create both parent directories again.
        fs::remove_all(dst() / "a");
        VerifiedCopy result = copy(src() / "out/result.bin", dst() / "a/b/result.bin", expected);
        EXPECT_EQ(result.destination, dst() / "a/b/result.bin");
        EXPECT_EQ(result.bytes, 7u);
        EXPECT_EQ(get(dst() / "a/b/result.bin"), "payload");
        EXPECT_EQ(files_below(dst()), std::vector<std::string>{"a/b/result.bin"});
    }
}

TEST_F(VerifiedCopyTest, WrongDigestLeavesTheDestinationAndNoTemporary) {
    write_file(dst() / "result.bin", "previous verified content");
    // The digest is given as 64 upper-case letters but expected in the message in lower case,
    // since it is folded before it is compared and reported.
    const std::string wrong(64, 'A');
    EXPECT_EQ(failure<ChecksumMismatchError>([&] { copy(src() / "out/result.bin", dst() / "result.bin", wrong); }),
              "checksum mismatch for result.bin: expected " + std::string(64, 'a') + ", got " +
                  sha256_file(src() / "out/result.bin"));
    // The mismatch is found before the rename, so the earlier file keeps its contents.
    EXPECT_EQ(get(dst() / "result.bin"), "previous verified content");
    EXPECT_EQ(files_below(dst()), std::vector<std::string>{"result.bin"});
}

TEST_F(VerifiedCopyTest, RefusedSourcesAndDestinations) {
    // The link lies inside the source root but leads outside it, so a path through it must be
    // refused by where it resolves, not by how it is spelled.
    fs::create_symlink(dir / "elsewhere", src() / "escape");
    write_file(dir / "elsewhere/f", "x");
    write_file(dir / "outside.bin", "x");
    // A directory passes the root check but is not a regular file, so it gets the same message as
    // a missing path.
    EXPECT_EQ(failure<FileError>([&] { copy(src() / "out", dst() / "x"); }),
              "file not found: " + (src() / "out").string());
    EXPECT_EQ(failure<FileError>([&] { copy(src() / "missing", dst() / "x"); }),
              "file not found: " + (src() / "missing").string());
    // The root itself is refused with a different message from a path outside it, for the source
    // here and for the destination below.
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src(), dst() / "x"); }),
              "path must be a child of the configured root: " + src().string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(dir / "outside.bin", dst() / "x"); }),
              "path escapes configured root: " + (dir / "outside.bin").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "escape/f", dst() / "x"); }),
              "path escapes configured root: " + (src() / "escape/f").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "out/result.bin", dst() / "../x"); }),
              "path escapes configured root: " + (dst() / "../x").string());
    EXPECT_EQ(failure<PathOutsideRootError>([&] { copy(src() / "out/result.bin", dst()); }),
              "path must be a child of the configured root: " + dst().string());
    // A destination that is a directory cannot be replaced by a file.
    fs::create_directories(dst() / "taken/inner");
    // Here the copy and its digest check succeed and only the rename fails, so this also covers
    // removal of a finished temporary.
    EXPECT_THROW(copy(src() / "out/result.bin", dst() / "taken"), FileError);
    // Only non-directories are listed, so taken/inner does not appear and an empty list means that
    // no refused copy left a file.
    EXPECT_EQ(files_below(dst()), std::vector<std::string>{});
    // This is where the destination with ".." would have landed.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(VerifiedCopyTest, ConcurrentCopiesToOneDestinationEndWithOneWholeFile) {
    // A fixed seed gives the same file contents on every run.
    std::mt19937 random(11);
    // The sizes differ, 3145728 and 2097152 bytes, and reading either takes time, which gives the
    // copies a chance to overlap.
    std::string a(3 << 20, '\0'), b(2 << 20, '\0');
    for (char& c : a) c = static_cast<char>(random());
    for (char& c : b) c = static_cast<char>(random());
    write_file(src() / "a.bin", a);
    write_file(src() / "b.bin", b);
    const std::string digest_a = sha256_file(src() / "a.bin");
    const std::string digest_b = sha256_file(src() / "b.bin");
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                // Odd i copies a.bin and even i copies b.bin, so two threads of each compete for
                // the one name.
                copy(src() / (i % 2 ? "a.bin" : "b.bin"), dst() / "shared.bin");
            });
        for (auto& t : threads) t.join();
        // Whichever rename came last decides the contents. Either digest is right, but a mixture
        // of the two files would match neither.
        const std::string digest = sha256_file(dst() / "shared.bin");
        EXPECT_TRUE(digest == digest_a || digest == digest_b) << round;
        EXPECT_EQ(files_below(dst()), std::vector<std::string>{"shared.bin"});
    }
}

}  // namespace
}  // namespace quvela::compute
