/*
 * Exercises the archive and line stream code against real files in a temporary directory. Archives
 * are made by create_archive or by python3's tarfile, then read back by extract_archive, by tar
 * and by Python, so that writer and reader do not merely agree with each other. Streams are fed
 * from memory through StringSource and LineReader into read_stream_archive. Refusals are compared
 * by their exact message, and the files left on disk are checked as well. A last test mutates
 * valid archives and streams with a seeded generator and accepts only results or known error
 * kinds.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "portable/base64.hpp"
#include "portable/sha256.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"
#include "transfer/transfer_io.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"
#include "transfer/transfer_io.hpp"

namespace quvela::transfer {
namespace {

namespace fs = std::filesystem;
using quvela::testing::TempDir;
using quvela::testing::write_file;

// A missing file reads as "" just like an empty one, so a test that must tell them apart asks
// fs::exists as well.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The message of the transfer error `call` throws ("" when it throws none).
template <class Call>
std::string refusal(Call&& call) {
    // Only WorkerError is turned into text. Any other exception passes through and fails the test,
    // so a refusal of the wrong type cannot look like a match.
    try {
        call();
    } catch (const worker::WorkerError& error) {
        return error.what();
    }
    return "";
}

// Sorted, because directory iteration has no fixed order. Directories are left out, so a tree of
// empty directories gives an empty list, as does a missing one.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) names.push_back(entry.path().lexically_relative(dir).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string gzip_bytes(std::string_view raw) {
    z_stream z {};
    // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
    // instead of its own.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The output has the size deflateBound promises to be enough, so a single call with Z_FINISH
    // must reach the end of the stream.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Two dots matter only as a whole component: "..a" and "a.." pass while ".." and "a/.." do not.
// The name with a NUL needs its explicit length of 3; built from the bare literal it would end at
// "a" and be accepted.
TEST(PathRule, RefusesEveryNameThatIsNotNormalAndRelative) {
    const struct {
        std::string_view name;
        bool accepted;
    } cases[] = {
        {"manifest.json", true}, {"outputs/result.pdb", true}, {"a/b/c", true}, {"..a", true}, {"a..", true},
        {"", false}, {".", false}, {"..", false}, {"/a", false}, {"a/", false}, {"a//b", false}, {"a/./b", false},
        {"./a", false}, {"a/..", false}, {"a/../b", false}, {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(refusal([&] { check_safe_relative(c.name); }),
                  c.accepted ? "" : "PVC transfer path must be normalized and relative");
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// with the archive counter at 0.
class TransferArchives : public ::testing::Test {
protected:
    TempDir dir;

    // An archive written by python3's tarfile: `members` as [name, type]
    // pairs ("file", "dir", "link", "negative": a pax size below 0), each
    // file holding its name.
    fs::path python_archive(const std::string& members_json) {
        // Numbered, so that several archives made in one test do not overwrite each other.
        const fs::path out = dir / ("py" + std::to_string(counter_++) + ".tar.gz");
        // tarfile is used because create_archive cannot be asked for such members. For "negative"
        // the ordinary header says 0 bytes and the pax record says -5, and a reader that honours
        // pax records takes the latter.
        quvela::testing::python_output(R"(
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
    for name, kind in json.loads(sys.stdin.read()):
        info = tarfile.TarInfo(name)
        data = name.encode()
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            data = b""
        elif kind == "negative":
            info.pax_headers = {"size": "-5"}
            data = b""
        elif kind == "link":
            info.type = tarfile.SYMTYPE
            info.linkname = "/etc/passwd"
            data = b""
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
)",
                                       members_json, {out.string()});
        return out;
    }

private:
    int counter_ = 0;
};

TEST_F(TransferArchives, SameFilesGiveTheSameBytesThatTarAndPythonRead) {
    const fs::path src = dir / "src";
    // The name is 8 + 120 + 4 = 132 bytes long. The classic tar name field holds 100, and
    // splitting at the only slash still leaves 124, so this member needs an extended header.
    const std::string long_name = "outputs/" + std::string(120, 'l') + ".txt";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"manifest.json", "{}"}, {"B.txt", "upper"}, {"a.txt", std::string(70000, 'a')},
        {long_name, "long"}, {"outputs/\xc3\xa9t\xc3\xa9.dat", "accents"}, {"outputs/empty", ""},
    };
    for (const auto& [name, content] : files) write_file(src / name, content);
    fs::permissions(src / "B.txt", fs::perms(0750));
    // Out of order and with "a.txt" twice: the archive must come out sorted and with six members,
    // whatever the order of the request.
    const std::vector<std::string> names = {"outputs/empty", "manifest.json", "B.txt", "a.txt", long_name,
                                            "outputs/\xc3\xa9t\xc3\xa9.dat", "a.txt"};
    const ArchiveDigest first = create_archive(src, names, dir / "one.tar.gz");
    const ArchiveDigest second = create_archive(src, names, dir / "two.tar.gz");
    const std::string bytes = read_bytes(dir / "one.tar.gz");
    // The bytes are compared as well as the digests, so neither the output's name nor the moment
    // of writing may leak into the archive.
    EXPECT_EQ(bytes, read_bytes(dir / "two.tar.gz"));
    EXPECT_EQ(first.sha256, second.sha256);
    EXPECT_EQ(first.size, static_cast<std::int64_t>(bytes.size()));
    // gzip: no name, time 0.
    ASSERT_GE(bytes.size(), 10u);
    // The length is given because the expected bytes contain NULs, at which a plain literal would
    // be cut off.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));

    // Debian's tar: members in code-point order, owners and times zeroed.
    process::Options tar;
    tar.executable = "tar";
    // With --utc, time 0 prints as 1970-01-01 00:00 in any zone. The UTF-8 locale set below makes
    // tar print the accented name as it is and not as octal escapes.
    tar.arguments = {"--utc", "-tzvf", (dir / "one.tar.gz").string()};
    tar.standard_output = process::Stream::pipe();
    tar.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    const process::Completed listed = process::run(tar);
    ASSERT_EQ(listed.exit_status, 0);
    // "B.txt" comes before "a.txt" because capitals have the lower code points; a locale's
    // collation could order them the other way. The 0750 set on B.txt shows up as rwxr-x---.
    EXPECT_EQ(listed.output,
              "-rwxr-x--- 0/0               5 1970-01-01 00:00 B.txt\n"
              "-rw-r--r-- 0/0           70000 1970-01-01 00:00 a.txt\n"
              "-rw-r--r-- 0/0               2 1970-01-01 00:00 manifest.json\n"
              "-rw-r--r-- 0/0               0 1970-01-01 00:00 outputs/empty\n"
              "-rw-r--r-- 0/0               4 1970-01-01 00:00 " + long_name + "\n"
              "-rw-r--r-- 0/0               7 1970-01-01 00:00 outputs/\xc3\xa9t\xc3\xa9.dat\n");
    // python3's tarfile agrees on every field and on the bytes.
    const std::string seen = quvela::testing::python_output(R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as tar:
    for m in tar.getmembers():
        data = tar.extractfile(m).read()
        print(m.name, oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname), m.mtime, m.type, len(data), data[:5])
)",
                                                            "", {(dir / "one.tar.gz").string()});
    // The sizes are those of the data actually read, followed by its first five bytes, hence
    // "accen" for "accents". Type b'0' is a regular file, also for the long and the accented name.
    EXPECT_EQ(seen,
              "B.txt 0o750 0 0 '' '' 0 b'0' 5 b'upper'\n"
              "a.txt 0o644 0 0 '' '' 0 b'0' 70000 b'aaaaa'\n"
              "manifest.json 0o644 0 0 '' '' 0 b'0' 2 b'{}'\n"
              "outputs/empty 0o644 0 0 '' '' 0 b'0' 0 b''\n" +
                  long_name + " 0o644 0 0 '' '' 0 b'0' 4 b'long'\n"
                  "outputs/\xc3\xa9t\xc3\xa9.dat 0o644 0 0 '' '' 0 b'0' 7 b'accen'\n");

    // Our reader gives the same files back.
    const auto targets = extract_archive(dir / "one.tar.gz", dir / "out");
    // Seven names were asked for and one was a repeat, so six come back, in archive order. The
    // expected path is made canonical because the targets are resolved paths and the temporary
    // directory may itself be reached through a link.
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets.front(), fs::canonical(dir / "out") / "B.txt");
    for (const auto& [name, content] : files) EXPECT_EQ(read_bytes(dir / "out" / name), content) << name;
}

TEST_F(TransferArchives, CreationRefusesLinksEscapesAndEmptySelections) {
    const fs::path src = dir / "src";
    write_file(src / "a", "a");
    write_file(dir / "outside", "secret");
    fs::create_symlink(dir / "outside", src / "link");
    // "up" leads to the parent of src, so "up/outside" names an existing regular file. Its refusal
    // therefore comes from where the path resolves to and not from a missing file.
    fs::create_directory_symlink(dir.path(), src / "up");
    fs::create_directories(src / "sub");
    const struct {
        std::vector<std::string> names;
        std::string message;
    } cases[] = {
        {{}, "PVC transfer archive selection is empty or too large"},
        {{"a", "../outside"}, "PVC transfer path must be normalized and relative"},
        {{"link"}, "PVC transfer source is missing or symbolic: link"},
        {{"missing"}, "PVC transfer source is missing or symbolic: missing"},
        {{"sub"}, "PVC transfer source is missing or symbolic: sub"},
        {{"up/outside"}, "PVC transfer source escapes the workspace: up/outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusal([&] { create_archive(src, c.names, dir / "x.tar.gz"); }), c.message);
    }
    // The link itself is the reason for refusal, as the destination here and as the source root
    // below. It may dangle, since no case above produced x.tar.gz.
    fs::create_symlink(dir / "x.tar.gz", dir / "linked.tar.gz");
    EXPECT_EQ(refusal([&] { create_archive(src, {"a"}, dir / "linked.tar.gz"); }),
              "PVC transfer archive destination cannot be symbolic");
    EXPECT_EQ(refusal([&] { create_archive(dir / "linked.tar.gz", {"a"}, dir / "y.tar.gz"); }),
              "PVC transfer source root cannot be symbolic");
}

// Nearly every case puts a valid "a" before the bad member. An extraction that wrote members as it
// met them would leave "a" behind, so the empty directory shows that the whole inventory is
// checked first. Names the library keeps for itself are refused at any depth, with the same
// message as duplicates and non-files.
TEST_F(TransferArchives, ExtractionRefusesBadMembersBeforeWritingAnything) {
    const struct {
        std::string members;
        std::string message;
    } cases[] = {
        {R"([["a", "file"], [".quvela-stage.json", "file"]])", "PVC transfer archive contains duplicate or non-file entries"},
        {R"([["a", "file"], ["sub/.quvela-extract-1", "file"]])", "PVC transfer archive contains duplicate or non-file entries"},
        {R"([["a", "file"], ["d", "dir"]])", "PVC transfer archive contains duplicate or non-file entries"},
        {R"([["a", "file"], ["l", "link"]])", "PVC transfer archive contains duplicate or non-file entries"},
        {R"([["a", "file"], ["b", "file"], ["a", "file"]])", "PVC transfer archive contains duplicate or non-file entries"},
        {R"([["a", "file"], ["../up", "file"]])", "PVC transfer path must be normalized and relative"},
        {R"([["a", "file"], ["/abs", "file"]])", "PVC transfer path must be normalized and relative"},
        {R"([["a", "file"], ["x//y", "file"]])", "PVC transfer path must be normalized and relative"},
        {R"([["a", "file"], ["n", "negative"]])", "PVC transfer archive contains a negative file size"},
        {R"([])", "PVC transfer archive inventory is empty or too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const fs::path archive = python_archive(c.members);
        const fs::path out = dir / "out";
        // Starts each case without leftovers, so that the listing afterwards speaks for this
        // archive alone.
        fs::remove_all(out);
        EXPECT_EQ(refusal([&] { extract_archive(archive, out); }), c.message);
        EXPECT_THAT(files_below(out), ::testing::IsEmpty());
    }

    // A link in the destination that leads out of it.
    fs::create_directories(dir / "linked" / "dest");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked" / "dest" / "away");
    // "away" points out of the destination and "new" does not exist yet, so the escape shows only
    // when the existing part of the path is resolved. The harmless "a" must not be written either,
    // although it comes first.
    EXPECT_EQ(refusal([&] { extract_archive(python_archive(R"([["a", "file"], ["away/new/x", "file"]])"),
                                            dir / "linked" / "dest"); }),
              "PVC transfer archive escapes the destination");
    EXPECT_THAT(files_below(dir / "elsewhere"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "linked" / "dest" / "a"));

    // Not a regular file, a link as the destination.
    EXPECT_EQ(refusal([&] { extract_archive(dir.path(), dir / "x"); }), "PVC transfer archive must be a regular non-symbolic file");
    EXPECT_EQ(refusal([&] { extract_archive(python_archive(R"([["a", "file"]])"), dir / "linked" / "dest" / "away"); }),
              "PVC transfer destination cannot be symbolic");
}

TEST_F(TransferArchives, ExtractionGoesThroughItsOwnSiblingsAndClearsStaleOnes) {
    // A copy left by a killed extraction, and members whose names the
    // helper's earlier sibling scheme (".NAME.partial") would have met.
    const fs::path out = dir / "out";
    // Lies in "outputs", a directory the archive writes into, and has to be gone after the
    // extraction.
    write_file(out / "outputs" / ".quvela-extract-0123456789abcdef", "stale");
    write_file(out / "x", "old");
    const auto targets =
        extract_archive(python_archive(R"([[".x.partial", "file"], ["x", "file"], ["outputs/y", "file"]])"), out);
    EXPECT_EQ(targets.size(), 3u);
    // The member ".x.partial" survives next to "x", so writing "x" neither used nor cleared that
    // name. The stale copy is missing from the list.
    EXPECT_THAT(files_below(out), ::testing::ElementsAre(".x.partial", "outputs/y", "x"));
    EXPECT_EQ(read_bytes(out / "x"), "x");
    // The default mode of a new file, not the member's.
    struct stat st {};
    ASSERT_EQ(::stat((out / "outputs" / "y").c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

class CollectingWriter : public LineWriter {
public:
    // Holds copies, as a view is good only for the duration of the call. Joined in order, the
    // lines are the whole stream again.
    std::vector<std::string> lines;
    int flushes = 0;
    void write(std::string_view line) override { lines.emplace_back(line); }
    void flush() override { ++flushes; }
};

class StringSource : public ByteSource {
public:
    explicit StringSource(std::string text) : text_(std::move(text)) {}
    std::size_t read_some(char* data, std::size_t size) override {
        // Short reads of varying size, as a pipe gives them.
        const std::size_t n = std::min({size, text_.size() - at_, std::size_t{1} + (at_ * 7919) % 70000});
        std::memcpy(data, text_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

TEST_F(TransferArchives, StreamReadingChecksEveryLineAndTheWhole) {
    const std::string abc_sha = sha256_hex("ABC");
    // Size and offset are pasted in as text, so a case can hold any number without passing through
    // an integer type.
    const auto header = [](std::string_view size, std::string_view sha, std::string_view offset = "0") {
        return R"({"schema_version":"1.0","size":)" + std::string(size) + R"(,"sha256":")" + std::string(sha) +
               R"(","offset":)" + std::string(offset) + "}\n";
    };
    // The payloads are base64: QUJD is "ABC", QQ== "A", QkM= "BC", Qw== "C" and QUJDRA== "ABCD",
    // one byte over the declared 3. A stream that breaks off or turns invalid keeps what was
    // already received, so it can be resumed, while one that ends properly but fails verification
    // loses its file: QUJE is "ABD", of the right size but the wrong checksum, and QUI= is only
    // "AB". A header refused for its own values creates no file. 8193 blanks are one more than
    // HEADER_LINE_LIMIT, and 1099511627777 is 2^40 + 1.
    const struct {
        std::string partial;  // there before the stream ("-" for none)
        std::string stream;
        std::string message;  // "" when it is received
        std::string kept;     // the destination afterwards ("-" for none)
    } cases[] = {
        {"-", header("3", abc_sha) + "QUJD\nEND\n", "", "ABC"},
        {"-", header("3", abc_sha) + "QQ==\r\n  QkM=\t\nEND", "", "ABC"},
        {"AB", header("3", abc_sha, "2") + "Qw==\nEND\n", "", "ABC"},
        {"ABC", header("3", abc_sha, "3") + "END\n", "", "ABC"},
        {"AB", header("3", abc_sha, "1") + "QkM=\nEND\n", "PVC transfer resume offset does not match the remote partial", "AB"},
        {"-", header("3", abc_sha) + "QUJDRA==\nEND\n", "PVC transfer stream exceeds its declared size", ""},
        {"-", header("3", abc_sha) + "QUJD\n", "PVC transfer stream ended before its terminator", "ABC"},
        {"-", header("3", abc_sha) + "QQ==\nQkM\nEND\n", "PVC transfer stream contains invalid base64", "A"},
        {"-", header("3", abc_sha) + "QUJE\nEND\n", "PVC transfer stream failed size or checksum verification", "-"},
        {"-", header("3", abc_sha) + "QUI=\nEND\n", "PVC transfer stream failed size or checksum verification", "-"},
        {"-", header("3", abc_sha, "4") + "END\n", "PVC transfer stream size or checksum is invalid", "-"},
        {"-", header("1099511627777", abc_sha) + "END\n", "PVC transfer stream size or checksum is invalid", "-"},
        {"-", header("3", "abc") + "END\n", "PVC transfer stream size or checksum is invalid", "-"},
        {"-", R"({"size":3})" "\nEND\n", "PVC transfer stream header is invalid", "-"},
        {"-", "", "PVC transfer stream header is missing or too large", "-"},
        {"-", std::string(8193, ' '), "PVC transfer stream header is missing or too large", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream.substr(0, 100));
        const fs::path destination = dir / "partial";
        // The partial of the previous case would otherwise be taken for this one's.
        fs::remove(destination);
        if (c.partial != "-") write_file(destination, c.partial);
        StringSource source(c.stream);
        // The reader keeps a reference to the source, so the source is declared first and outlives
        // it.
        LineReader reader(source);
        EXPECT_EQ(refusal([&] { read_stream_archive(reader, destination); }), c.message);
        // "-" needs its own check, since read_bytes gives "" for a missing file too.
        if (c.kept == "-") EXPECT_FALSE(fs::exists(destination));
        else EXPECT_EQ(read_bytes(destination), c.kept);
    }
    // The upload identity binds the header.
    StringSource source(header("3", abc_sha) + "QUJD\nEND\n");
    LineReader reader(source);
    EXPECT_EQ(refusal([&] { read_stream_archive(reader, dir / "p", {std::int64_t{4}, std::nullopt, false}); }),
              "PVC transfer stream size does not match the upload identity");
}

TEST_F(TransferArchives, BoundedFuzzOfTheReaders) {
    // Mutated archives and streams end in a transfer error or in a result
    // that verifies, never in anything else (the sanitizers watch memory).
    write_file(dir / "src" / "manifest.json", "{\"x\":1}");
    write_file(dir / "src" / "outputs" / "data", std::string(3000, 'd'));
    create_archive(dir / "src", {"manifest.json", "outputs/data"}, dir / "good.tar.gz");
    const std::string good = read_bytes(dir / "good.tar.gz");
    std::string raw;
    {
        // Unpacks the archive to its bare tar bytes. Mutated there and compressed anew, they carry
        // a correct gzip checksum, so the damage reaches the tar reader instead of being caught at
        // the gzip layer.
        gzFile in = gzopen((dir / "good.tar.gz").c_str(), "rb");
        char buffer[4096];
        for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
        gzclose(in);
    }
    CollectingWriter writer;
    write_stream_archive(dir / "good.tar.gz", writer);
    std::string stream;
    for (const auto& line : writer.lines) stream += line;

    // The fixed seed gives the same sequence of numbers on every run, so a failing round can be
    // repeated.
    std::mt19937 random(20261217);
    const auto mutate = [&](std::string bytes) {
        // Cuts the bytes short, overwrites one to four of them, or inserts a run of 1 to 600 equal
        // bytes. The input must not be empty, as its size is the divisor; the parameter is a copy,
        // so the originals stay intact for the next round.
        switch (random() % 3) {
            case 0: bytes.resize(random() % bytes.size()); break;
            case 1:
                for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i)
                    bytes[random() % bytes.size()] = static_cast<char>(random());
                break;
            default: bytes.insert(random() % bytes.size(), std::string(1 + random() % 600, static_cast<char>(random())));
        }
        return bytes;
    };
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
        const bool tar_level = round % 2 == 0;
        // Even rounds damage the tar inside an intact gzip wrapper, odd rounds the compressed file
        // itself.
        write_file(dir / "fuzz.tar.gz", tar_level ? gzip_bytes(mutate(raw)) : mutate(good));
        fs::remove_all(dir / "fuzzed");
        try {
            extract_archive(dir / "fuzz.tar.gz", dir / "fuzzed");
            ++accepted;
        } catch (const worker::WorkerError& error) {
            // An exception of another type is not caught and ends the test as a failure; a
            // WorkerError must have one of these kinds.
            EXPECT_THAT(std::string(error.kind()), ::testing::AnyOf("ValueError", "ReadError", "OSError")) << error.what();
        }
        StringSource source(mutate(stream));
        LineReader reader(source);
        try {
            // "received" is not removed between rounds. The unmutated header has offset 0 and so
            // starts from scratch, but a mutated offset may meet the partial an earlier round
            // left.
            const ArchiveDigest got = read_stream_archive(reader, dir / "received");
            EXPECT_EQ(read_bytes(dir / "received").size(), static_cast<std::size_t>(got.size));
        } catch (const worker::WorkerError& error) {
            // The list differs from the one above: a damaged header line can fail as JSON, and no
            // gzip or tar is parsed here, so ReadError is not expected.
            EXPECT_THAT(std::string(error.kind()), ::testing::AnyOf("ValueError", "JSONDecodeError", "OSError"))
                << error.what();
        }
    }
    // Counts successful extractions only. Without it, a reader that refused every archive would
    // pass all rounds.
    EXPECT_GT(accepted, 0);  // some mutations (of file data) stay valid archives
}

}  // namespace
}  // namespace quvela::transfer
