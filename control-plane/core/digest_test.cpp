/*
 * Checks the digests against known values and against Python's hashlib, for bytes in memory, files
 * by path and open descriptors. Temporary directories supply the inputs, and also the read
 * failures: a directory can be opened read-only but not read.
 */
#include "core/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using quvela::testing::write_file;

TEST(Sha256, BytesFedInPiecesGiveTheDigestOfTheWhole) {
    EXPECT_EQ(sha256_hex(""), EMPTY_SHA256);
    EXPECT_EQ(sha256_hex("abc"), ABC_SHA256);
    Sha256 pieces;
    pieces.update("a");
    // An empty piece in the middle must leave the state as it was.
    pieces.update("");
    pieces.update(std::string_view("bc"));
    EXPECT_EQ(pieces.hex(), ABC_SHA256);
}

TEST(Sha256File, MatchesPythonHashlibForEveryChunkSize) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(sha256_file(dir / "empty"), EMPTY_SHA256);
    write_file(dir / "abc", "abc");
    EXPECT_EQ(sha256_file(dir / "abc"), ABC_SHA256);

    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937_64 random(7);
    // The 17 extra bytes leave a short last chunk: after three full chunks of 1 MiB, or after
    // 49152 chunks of 64 bytes. The 8 MiB chunk is larger than the whole file.
    std::string bytes(3 * 1048576 + 17, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    write_file(dir / "random.bin", bytes);
    const std::string expected = testing::python_output(
        "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(), end='')",
        {}, {(dir / "random.bin").string()});
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{64}, std::size_t{4093}, std::size_t{8} << 20})
        EXPECT_EQ(sha256_file(dir / "random.bin", chunk), expected) << chunk;
    EXPECT_EQ(sha256_hex(bytes), expected);
}

TEST(Sha256File, OpenFailuresPassToTheCaller) {
    TempDir dir;
    EXPECT_THROW(sha256_file(dir / "missing"), FileError);
    EXPECT_THROW(sha256_file(dir.path()), FileError);  // a directory cannot be read
    // The file does not exist either; the chunk size is checked first, so ArgumentError is thrown
    // and not FileError.
    EXPECT_THROW(sha256_file(dir / "x", 0), ArgumentError);
}

TEST(Sha256Descriptor, ReadsFromTheStartAndLeavesTheOffsetAlone) {
    TempDir dir;
    write_file(dir / "abc", "abc");
    files::Fd fd(::open((dir / "abc").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // With the offset at 2, a plain read would see only "c" and give another digest and a size of
    // 1.
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
    // The same descriptor serves all three passes, so a pass that moved the offset would show in
    // the check after the loop.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, SHA256_CHUNK_BYTES}) {
        const DescriptorDigest digest = sha256_descriptor(fd.get(), dir / "abc", chunk);
        EXPECT_EQ(digest.size, 3);
        EXPECT_EQ(digest.sha256, ABC_SHA256);
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
}

TEST(Sha256Descriptor, AReadFailureNamesThePath) {
    TempDir dir;
    // Opening succeeds and the read then fails, without relying on file permissions, which would
    // not stop a test run as root.
    files::Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    try {
        sha256_descriptor(fd.get(), dir.path());
        FAIL() << "a directory was read";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace quvela
