// quvela-pvc-transfer itself, over pipes as the exec channel runs it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/process.hpp"
#include "portable/base64.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "transfer/archive.hpp"
#include "transfer/line_stream.hpp"

namespace quvela::pvc {
namespace {

namespace fs = std::filesystem;
using quvela::testing::TempDir;
using quvela::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The whole of standard error for a refusal, final newline included, so an equality check also
// rules out extra lines. The name in brackets is the class of the error; OSError and
// JSONDecodeError appear further down.
constexpr std::string_view FAILED = "Quvela PVC transfer failed (ValueError).\n";

// status starts at -1, which no test expects, so an Outcome that was never filled in cannot pass
// for a success.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A missing directory counts as empty. The names are sorted because directory_iterator gives them
// in no set order, and the callers compare whole lists. Hidden names are included, but
// subdirectories are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Line ends are dropped and a final newline adds no empty line, so "a\nb\n" and "a\nb" both give a
// and b. A test that cares about the last newline must look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Encodes the JSON in the form the --selection argument takes: URL-safe base64 with the padding
// removed. For example {} encodes to "e30=" and becomes "e30", the literal passed in one case of
// ExitsAndTheirLines.
std::string selection(std::string_view json) {
    std::string text = base64_encode(json, Base64Alphabet::url);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// gtest builds a new fixture for each test, so each starts with its own temporary directory, an
// empty volume and a newly packed bundle.
class PvcTransferProgram : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in the order they are declared, so dir must stay above the paths
    // built from it.
    fs::path root = dir / "volume";
    fs::path bundle = dir / "bundle";
    std::string manifest_sha;
    fs::path archive = dir / "bundle.tar.gz";
    // Size and SHA-256 of the compressed archive, not of the files in it. Together with
    // manifest_sha they make up the identity that the receive commands are given.
    transfer::ArchiveDigest digest;

    void SetUp() override {
        fs::create_directories(root);
        // Incompressible data so that the archive spans several stream lines.
        std::mt19937 random(52);
        // With 120000 random bytes at 49152 bytes to a line, the stream has at least three data
        // lines. The tests that cut it after the first one need that room. The fixed seed makes
        // the bytes the same in each run.
        std::string noise(120000, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        write_file(bundle / "manifest.json", R"({"bundle":"demo"})");
        write_file(bundle / "inputs" / "noise.bin", noise);
        write_file(bundle / "run.py", "print('hi')\n");
        manifest_sha = sha256_file(bundle / "manifest.json");
        digest = transfer::create_archive(bundle, {"manifest.json", "inputs/noise.bin", "run.py"}, archive);
    }

    // Shared by launch and by the tests that spawn a child themselves. TMPDIR points into the
    // test's own directory, so working files left there would show up in the listing that ends the
    // send test.
    process::Options options(const std::vector<std::string>& arguments) const {
        process::Options o;
        o.executable = QUVELA_PVC_TRANSFER;
        o.arguments = arguments;
        o.standard_input = process::Stream::pipe();
        o.standard_output = process::Stream::pipe();
        o.standard_error = process::Stream::pipe();
        o.environment = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", dir.path().string()}};
        return o;
    }

    // Runs the program to its end with input as its standard input. The limit of 60 seconds turns
    // a hang into a failed test.
    Outcome launch(const std::vector<std::string>& arguments, std::string input = {}) const {
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        limits.input = std::move(input);
        const process::Completed done = process::run(options(arguments), limits);
        return {done.exit_status, done.output, done.error};
    }

    // The positions matter, because tests replace single values by index: 5 is the manifest hash
    // and 9 the archive hash. Those indexes hold only before the subcommand is inserted at the
    // front, which moves each entry up by one.
    std::vector<std::string> identity(const std::string& subpath) const {
        return {"--root", root.string(), "--subpath", subpath, "--manifest-sha256", manifest_sha,
                "--archive-size", std::to_string(digest.size), "--archive-sha256", digest.sha256};
    }
    // More than a query: the first call for a subpath also creates its marker under state_root,
    // and a call clears leftover working directories of that stage.
    Outcome status(const std::string& subpath) const {
        auto args = identity(subpath);
        args.insert(args.begin(), "receive-status");
        return launch(args);
    }
    Outcome receive(const std::string& subpath, const std::string& stream) const {
        auto args = identity(subpath);
        args.insert(args.begin(), "receive");
        return launch(args, stream);
    }

    // The stream of the bundle's archive from `offset`.
    std::string stream_from(std::int64_t offset) const {
        // Gathers the stream in memory. write adds nothing of its own, so the line ends have to be
        // part of the text it is handed.
        struct Collect : transfer::LineWriter {
            std::string text;
            void write(std::string_view line) override { text += line; }
            void flush() override {}
        } out;
        transfer::write_stream_archive(archive, out, offset);
        return out.text;
    }

    // Lies in the volume beside the stages, not inside them. It holds a marker for each upload
    // that has begun and a .partial file with the bytes kept so far.
    fs::path state_root() const { return root / ".quvela-upload"; }
};

TEST_F(PvcTransferProgram, SendWritesTheExactLinesOfItsArchive) {
    const fs::path stage = root / "runs" / "s1";
    write_file(stage / "result-manifest.json", "{}");
    write_file(stage / "outputs" / "b.pdb", std::string(60000, 'b'));
    write_file(stage / "outputs" / "A.log", "log");
    // This file and the .quvela-x directory below carry reserved names. Neither is in the member
    // list expected for include_all, so the test fails if one of them is sent.
    write_file(stage / ".quvela-stage.json", "{}");
    write_file(stage / "outputs" / ".quvela-x" / "inner", "reserved");
    std::mt19937 random(9);
    std::string noise(150000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    write_file(stage / "outputs" / "noise", noise);

    // Members are expected in byte order, so A.log comes before b.pdb. The second selection names
    // its files in reverse and one of them twice, yet each must be sent once and in sorted order.
    const struct {
        std::string selection;
        std::vector<std::string> members;
    } cases[] = {
        {R"({"include_all":true})", {"outputs/A.log", "outputs/b.pdb", "outputs/noise", "result-manifest.json"}},
        {R"({"include_all":false,"logical_names":["result-manifest.json","outputs/b.pdb","outputs/b.pdb"]})",
         {"outputs/b.pdb", "result-manifest.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        const Outcome sent = launch({"send", "--root", root.string(), "--subpath", "runs/s1", "--selection",
                                     selection(c.selection)});
        ASSERT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.err, "");
        // The same archive built here gives the same lines, byte for byte.
        transfer::create_archive(stage, c.members, dir / "expected.tar.gz");
        // Comparing the bytes works only while create_archive gives the same result for the same
        // members at any time. A clock time written into the archive would break it.
        const std::string expected_archive = read_bytes(dir / "expected.tar.gz");
        const std::vector<std::string> lines = lines_of(sent.out);
        // The header and END are the least a stream can have. This must be an ASSERT, since
        // front() and back() on an empty vector are undefined.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), R"({"schema_version":"1.0","size":)" + std::to_string(expected_archive.size()) +
                                     R"(,"sha256":")" + sha256_hex(expected_archive) + R"(","offset":0})");
        EXPECT_EQ(lines.back(), "END");
        // lines_of hides whether the last line was ended, so the newline after END is checked on
        // the raw output.
        EXPECT_EQ(sent.out.back(), '\n');
        std::string decoded;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            // A full line carries 49152 bytes, and 49152 / 3 * 4 = 65536 characters. The last data
            // line, at index size - 2, may be shorter and is left out: with five lines, 1 and 2
            // are checked and 3 is not.
            if (i + 2 < lines.size()) EXPECT_EQ(lines[i].size(), 65536u) << "line " << i;
            // Each line is decoded by itself and appended. That works because 49152 is a multiple
            // of 3, so a full line ends on a whole base64 group without padding.
            ASSERT_TRUE(base64_decode_append(lines[i], decoded));
        }
        EXPECT_EQ(decoded, expected_archive);
        write_file(dir / "sent.tar.gz", decoded);
        // Python's tarfile reads the result independently of the code under test. getnames keeps
        // archive order and would list directory entries too, so a match shows there are none.
        const std::string members = quvela::testing::python_output(
            "import sys, tarfile\nprint(' '.join(tarfile.open(sys.argv[1]).getnames()))", "", {(dir / "sent.tar.gz").string()});
        std::string wanted;
        for (const auto& m : c.members) wanted += (wanted.empty() ? "" : " ") + m;
        EXPECT_EQ(members, wanted + "\n");
    }
    // The first case's archive spans several data lines.
    EXPECT_GT(lines_of(launch({"send", "--root", root.string(), "--subpath", "runs/s1", "--selection",
                               selection(R"({"include_all":true})")})
                           .out)
                  .size(),
              4u);

    // Refusals come before any stream line.
    const std::pair<std::string, std::string> refused[] = {
        {selection(R"({"logical_names":["outputs/missing"]})"), std::string(FAILED)},
        {selection(R"({"logical_names":["../s2/x"]})"), std::string(FAILED)},
        {selection(R"({"include_all":1})"), std::string(FAILED)},
        {selection("[1]"), std::string(FAILED)},
        {"not base64!", std::string(FAILED)},
    };
    // The five texts fail for different reasons: a file that is not there, a path that climbs out
    // of the stage, a number where a boolean belongs, JSON that is no object, and text that is not
    // base64. The answer is the same for each, and standard output must stay empty so that a
    // reader never sees the start of a stream.
    for (const auto& [text, line] : refused) {
        SCOPED_TRACE(text);
        const Outcome sent = launch({"send", "--root", root.string(), "--subpath", "runs/s1", "--selection", text});
        EXPECT_EQ(sent.status, 70);
        EXPECT_EQ(sent.out, "");
        EXPECT_EQ(sent.err, line);
    }
    // Its working space is gone.
    EXPECT_THAT(names_in(dir.path()), ElementsAre("bundle", "bundle.tar.gz", "expected.tar.gz", "sent.tar.gz", "volume"));
}

// Follows one upload from its first status call to a finished stage. Each step depends on the
// state left by the one before, so the steps cannot be reordered.
TEST_F(PvcTransferProgram, ACutReceiveResumesAtWhatItKept) {
    Outcome answer = status("runs/s1");
    ASSERT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "{\"ok\":true,\"complete\":false,\"offset\":0}\n");
    // The marker: canonical, private.
    const auto markers = names_in(state_root());
    ASSERT_EQ(markers.size(), 1u);
    // Compared as text, so the key order, the lack of spaces and the missing final newline are all
    // part of the format.
    EXPECT_EQ(read_bytes(state_root() / markers[0]),
              R"({"archive_sha256":")" + digest.sha256 + R"(","archive_size":)" + std::to_string(digest.size) +
                  R"(,"manifest_sha256":")" + manifest_sha + R"(","schema_version":"1.0","subpath":"runs/s1"})");
    struct stat st {};
    ASSERT_EQ(::stat((state_root() / markers[0]).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. 0600 lets the owner alone read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Cut after the first data line: that line stays.
    const std::vector<std::string> lines = lines_of(stream_from(0));
    ASSERT_GT(lines.size(), 3u);
    // Standard input ends here without END, as it does when a connection drops.
    answer = receive("runs/s1", lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(answer.status, 70);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, FAILED);
    answer = status("runs/s1");
    EXPECT_EQ(answer.out, "{\"ok\":true,\"complete\":false,\"offset\":49152}\n");

    // An offset that is not the partial's size is refused and leaves it.
    answer = receive("runs/s1", stream_from(1000));
    EXPECT_EQ(answer.status, 70);
    EXPECT_EQ(status("runs/s1").out, "{\"ok\":true,\"complete\":false,\"offset\":49152}\n");

    // Only the bytes after the first 49152 are sent now. The files below can match the bundle only
    // if they were joined correctly to the kept part.
    answer = receive("runs/s1", stream_from(49152));
    ASSERT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "{\"ok\":true,\"reused\":false}\n");
    const fs::path stage = root / "runs" / "s1";
    // .quvela-stage.json is not in the archive; the receiver adds it. It sorts first because a dot
    // comes before the letters.
    EXPECT_THAT(names_in(stage), ElementsAre(".quvela-stage.json", "inputs", "manifest.json", "run.py"));
    EXPECT_EQ(read_bytes(stage / "inputs" / "noise.bin"), read_bytes(bundle / "inputs" / "noise.bin"));
    // Unlike the marker, this record leaves out the subpath. That is why the one under runs/s2 can
    // be compared with it byte for byte at the end of the test.
    EXPECT_EQ(read_bytes(stage / ".quvela-stage.json"),
              R"({"archive_sha256":")" + digest.sha256 + R"(","archive_size":)" + std::to_string(digest.size) +
                  R"(,"manifest_sha256":")" + manifest_sha + R"(","schema_version":"1.0"})");
    // Once the stage is in place, both the marker and the partial are gone, and the next check
    // shows that no working directory stays beside it.
    EXPECT_THAT(names_in(state_root()), IsEmpty());
    EXPECT_THAT(names_in(root / "runs"), ElementsAre("s1"));

    // The stage now answers for itself.
    EXPECT_EQ(status("runs/s1").out, "{\"ok\":true,\"complete\":true,\"offset\":" + std::to_string(digest.size) + "}\n");
    // The empty input is enough because the finished stage already matches the identity, so no
    // stream is needed. Repeating a receive that succeeded is therefore harmless.
    EXPECT_EQ(receive("runs/s1", "").out, "{\"ok\":true,\"reused\":true}\n");
    // Another archive of the same bundle is another content.
    auto other = identity("runs/s1");
    // Index 9 is the archive hash, as long as the subcommand has not been inserted yet.
    other[9] = std::string(64, 'a');
    other.insert(other.begin(), "receive-status");
    answer = launch(other);
    EXPECT_EQ(answer.status, 70);
    EXPECT_EQ(answer.err, FAILED);

    // One-shot mode: no identity, the stream from its start.
    const Outcome once = launch({"receive", "--root", root.string(), "--subpath", "runs/s2", "--manifest-sha256",
                                 manifest_sha},
                                stream_from(0));
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out, "{\"ok\":true,\"reused\":false}\n");
    // This call was given no archive size or hash, yet its record must equal that of runs/s1. Both
    // values therefore have to come from the stream.
    EXPECT_EQ(read_bytes(root / "runs" / "s2" / ".quvela-stage.json"), read_bytes(stage / ".quvela-stage.json"));
}

TEST_F(PvcTransferProgram, AStreamThatFailsItsChecksumDeletesThePartial) {
    ASSERT_EQ(status("runs/s1").status, 0);
    // The declared identity, other bytes of the same size.
    std::string forged = read_bytes(archive);
    // Flips one bit in the middle byte. The size stays as declared, so a check of the length alone
    // would let the archive through.
    forged[forged.size() / 2] ^= 1;
    // Keeps the genuine header, so the forged data is announced with the right size, hash and
    // offset 0.
    std::string stream = lines_of(stream_from(0))[0] + "\n";
    // Cuts the data at the same chunk size as a real stream, so the lines are well formed and only
    // their content is wrong. substr shortens the last piece by itself.
    for (std::size_t at = 0; at < forged.size(); at += transfer::CHUNK_BYTES)
        stream += base64_encode(std::string_view(forged).substr(at, transfer::CHUNK_BYTES)) + "\n";
    stream += "END\n";
    const Outcome answer = receive("runs/s1", stream);
    EXPECT_EQ(answer.status, 70);
    EXPECT_EQ(answer.err, FAILED);
    EXPECT_EQ(names_in(state_root()).size(), 1u);  // the marker alone
    // The offset is back at 0. Had the bad bytes been kept, each later resume would build on them
    // and fail the same checksum.
    EXPECT_EQ(status("runs/s1").out, "{\"ok\":true,\"complete\":false,\"offset\":0}\n");
    EXPECT_FALSE(fs::exists(root / "runs" / "s1"));

    // A bundle whose manifest is not the one named.
    auto args = identity("runs/s1");
    // Index 5 is the manifest hash, replaced before the insert below shifts the entries. The
    // stream sent with it is the unaltered one.
    args[5] = std::string(64, 'b');
    args.insert(args.begin(), "receive");
    EXPECT_EQ(launch(args, stream_from(0)).err, FAILED);
    EXPECT_FALSE(fs::exists(root / "runs" / "s1"));
}

TEST_F(PvcTransferProgram, LeftoversOfAnInterruptedReceiveGoWithItsStage) {
    // Working directories of receives whose Pod was deleted under them, and
    // those of other stages whose ids begin alike.
    for (const char* name : {"quvela-pvc-receive-s1-AbC123", "quvela-pvc-receive-s1-x-AbC123",
                             "quvela-pvc-receive-s10-AbC123", "quvela-pvc-receive-s1-AbC1234"})
        write_file(root / "runs" / name / "extracted" / "manifest.json", "{}");
    // Only quvela-pvc-receive-s1-AbC123 is absent from this list: the stage id, a hyphen and six
    // characters. The ids s1-x and s10 are other stages, and AbC1234 has seven characters. The
    // order is that of names_in.
    const auto others = std::vector<std::string>{"quvela-pvc-receive-s1-AbC1234", "quvela-pvc-receive-s1-x-AbC123",
                                                 "quvela-pvc-receive-s10-AbC123"};
    ASSERT_EQ(status("runs/s1").status, 0);
    EXPECT_EQ(names_in(root / "runs"), others);

    // Zz9Zz9 has six characters again, so this directory counts as a leftover of s1. This time
    // cleanup has to remove it.
    write_file(root / "runs" / "quvela-pvc-receive-s1-Zz9Zz9" / "bundle.tar.gz", "x");
    ASSERT_EQ(launch({"cleanup", "--root", root.string(), "--subpath", "runs/s1"}).out, "{\"ok\":true}\n");
    EXPECT_EQ(names_in(root / "runs"), others);

    // A receive clears them too; interrupted while it waits for the stream,
    // it leaves none of its own and keeps what it had.
    ASSERT_EQ(status("runs/s1").status, 0);
    // Written after the status call on purpose. That call clears leftovers as well, and only in
    // this order does the check below show that receive does so itself.
    write_file(root / "runs" / "quvela-pvc-receive-s1-Zz9Zz9" / "bundle.tar.gz", "x");
    auto args = identity("runs/s1");
    args.insert(args.begin(), "receive");
    // Spawned directly because launch would wait for the end. The test keeps standard input open,
    // so the child sits waiting for more of the stream.
    process::Child child = process::Child::spawn(options(args));
    const std::string first = lines_of(stream_from(0))[0] + "\n" + lines_of(stream_from(0))[1] + "\n";
    // Header and line together are a little over 65536 bytes, the usual capacity of a Linux pipe,
    // so this write may block until the child reads. A short write fails the test.
    ASSERT_EQ(::write(child.standard_input().get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Size of the first file whose name ends in .partial, a suffix of eight characters, or 0 while
    // there is none. It is polled because the child creates the file in its own time.
    const auto partial = [&] {
        for (const auto& name : names_in(state_root()))
            if (name.size() > 8 && name.substr(name.size() - 8) == ".partial") return fs::file_size(state_root() / name);
        // Must have exactly the type file_size returns, or the lambda's return type cannot be
        // deduced.
        return std::uintmax_t{0};
    };
    // The signal has to wait until the chunk is on disk. Sent earlier, it could stop the child
    // before anything was kept, and the offset at the end would be 0.
    ASSERT_TRUE(quvela::testing::eventually([&] { return partial() == transfer::CHUNK_BYTES; }));
    child.signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. An interruption is not
    // reported as a failure, so standard error stays empty.
    EXPECT_EQ(child.wait(), 130);
    EXPECT_EQ(process::read_capped(child.standard_error().get(), 4096, nullptr), "");
    EXPECT_EQ(names_in(root / "runs"), others);
    EXPECT_EQ(status("runs/s1").out, "{\"ok\":true,\"complete\":false,\"offset\":49152}\n");
}

TEST_F(PvcTransferProgram, CleanupRemovesItsStageAndItsUploadStateAlone) {
    ASSERT_EQ(status("runs/s1").status, 0);
    ASSERT_EQ(status("runs/s2").status, 0);
    write_file(root / "runs" / "s1" / "x", "x");
    // Two status calls have made two markers, although s2 has no stage directory yet.
    ASSERT_EQ(names_in(state_root()).size(), 2u);
    const Outcome done = launch({"cleanup", "--root", root.string(), "--subpath", "runs/s1"});
    EXPECT_EQ(done.out, "{\"ok\":true}\n");
    EXPECT_FALSE(fs::exists(root / "runs" / "s1"));
    EXPECT_EQ(names_in(state_root()).size(), 1u);
    // A missing stage still loses its state; an unreadable marker of another
    // stage fails the call after the stage is gone.
    write_file(root / "runs" / "s2" / "x", "x");
    // Not complete JSON, and tied to neither stage. That the call below fails over it shows that
    // cleanup looks through the markers of the whole volume.
    write_file(state_root() / "broken.json", "{");
    const Outcome failed = launch({"cleanup", "--root", root.string(), "--subpath", "runs/s2"});
    EXPECT_EQ(failed.status, 70);
    EXPECT_EQ(failed.err, FAILED);
    // Exit status 70 from cleanup therefore does not mean that the stage is still there.
    EXPECT_FALSE(fs::exists(root / "runs" / "s2"));
}

// Pins down three exit codes: 0 for success, 2 with a usage text for arguments that cannot be
// parsed, and 70 with one line for requests that are parsed but refused.
TEST_F(PvcTransferProgram, ExitsAndTheirLines) {
    const std::string root_text = root.string();
    fs::create_directories(dir / "outside");
    // The link points out of the volume, so the case with runs-link/s1 checks that a subpath is
    // not followed through it.
    fs::create_directory_symlink(dir / "outside", root / "runs-link");
    // "ten" is no number and ends with 2, while -1 and 1099511627777, one more than 2^40, do parse
    // and end with 70. Cleaning up a stage that does not exist is a success, but a missing root
    // gives OSError.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // exact, or a prefix when it ends with "*"
        std::string err;
    } cases[] = {
        {{"--help"}, 0, "usage: quvela-pvc-transfer [-h] {serve,receive,receive-status,send,cleanup} ...*", ""},
        {{"cleanup", "--root", root_text, "--subpath", "runs/none"}, 0, "{\"ok\":true}\n", ""},
        {{}, 2, "", "usage: quvela-pvc-transfer [-h]*"},
        {{"unpack"}, 2, "", "usage: quvela-pvc-transfer [-h]*"},
        {{"cleanup", "--root", root_text}, 2, "", "usage: quvela-pvc-transfer cleanup*"},
        {{"cleanup", "--root", root_text, "--subpath", "a", "--extra", "x"}, 2, "", "usage: quvela-pvc-transfer cleanup*"},
        {{"receive-status", "--root", root_text, "--subpath", "a", "--manifest-sha256", "x", "--archive-size", "ten",
          "--archive-sha256", "x"},
         2, "", "usage: quvela-pvc-transfer receive-status*"},
        {{"cleanup", "--root", root_text, "--subpath", "runs-link/s1"}, 70, "", std::string(FAILED)},
        {{"cleanup", "--root", root_text, "--subpath", "runs//s1"}, 70, "", std::string(FAILED)},
        {{"cleanup", "--root", (dir / "missing").string(), "--subpath", "s1"}, 70, "",
         "Quvela PVC transfer failed (OSError).\n"},
        {{"send", "--root", root_text, "--subpath", "runs/none", "--selection", "e30"}, 70, "", std::string(FAILED)},
        {{"receive-status", "--root", root_text, "--subpath", "s", "--manifest-sha256", "x", "--archive-size", "-1",
          "--archive-sha256", std::string(64, 'a')},
         70, "", std::string(FAILED)},
        {{"receive-status", "--root", root_text, "--subpath", "s", "--manifest-sha256", "x", "--archive-size",
          "1099511627777", "--archive-sha256", std::string(64, 'a')},
         70, "", std::string(FAILED)},
        {{"receive-status", "--root", root_text, "--subpath", "s", "--manifest-sha256", "x", "--archive-size", "5",
          "--archive-sha256", "abc"},
         70, "", std::string(FAILED)},
    };
    // rfind with position 0 can only match at the start, which makes it a prefix test. An empty
    // expectation has no star and so demands empty output.
    const auto matches = [](const std::string& got, const std::string& wanted) {
        if (!wanted.empty() && wanted.back() == '*') return got.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0;
        return got == wanted;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Outcome done = launch(c.arguments);
        EXPECT_EQ(done.status, c.status);
        EXPECT_TRUE(matches(done.out, c.out)) << done.out;
        EXPECT_TRUE(matches(done.err, c.err)) << done.err;
    }

    // Headers refused before anything is written.
    ASSERT_EQ(status("runs/s1").status, 0);
    const std::string sha = digest.sha256, size = std::to_string(digest.size);
    // Size and hash are the declared ones except where a stream tests them. The last two open with
    // a header that agrees with the identity and go wrong in the data: QUJD is sound base64 for
    // ABC but ends in \r\n, and QU JD has a space inside.
    const std::string streams[] = {
        "",
        std::string(8193, ' ') + "\n",
        "{\"schema_version\":\"2.0\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}\nEND\n",
        "{\"schema_version\":\"1.0\",\"size\":true,\"sha256\":\"" + sha + "\"}\nEND\n",
        "{\"schema_version\":\"1.0\",\"size\":" + size + ",\"sha256\":\"" + sha + "\",\"offset\":-1}\nEND\n",
        "{\"schema_version\":\"1.0\",\"size\":" + size + ",\"sha256\":\"" + std::string(64, 'c') + "\"}\nEND\n",
        "{\"schema_version\":\"1.0\",\"size\":1,\"sha256\":\"" + sha + "\"}\nEND\n",
        "{\"schema_version\":\"1.0\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}\nQUJD\r\n",
        "{\"schema_version\":\"1.0\",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}\nQU JD\nEND\n",
    };
    for (const auto& stream : streams) {
        // Cut to 120 characters to keep the 8193 blanks out of the failure message.
        SCOPED_TRACE(stream.substr(0, 120));
        const Outcome done = receive("runs/s1", stream);
        EXPECT_EQ(done.status, 70);
        EXPECT_EQ(done.out, "");
        // MatchesRegex must match the whole text, so extra output fails it. Either error name will
        // do here; only the "not json" line below is held to JSONDecodeError.
        EXPECT_THAT(done.err, ::testing::MatchesRegex("Quvela PVC transfer failed \\((ValueError|JSONDecodeError)\\)\\.\n"));
    }
    EXPECT_EQ(receive("runs/s1", "not json\n").err, "Quvela PVC transfer failed (JSONDecodeError).\n");

    // serve ends only by a signal.
    process::Child serving = process::Child::spawn(options({"serve"}));
    // False means the process was still running after 200 milliseconds, so it did not exit by
    // itself at the start.
    EXPECT_FALSE(serving.wait_for(std::chrono::milliseconds(200)));
    serving.signal(SIGINT);
    EXPECT_EQ(serving.wait(), 130);
}

TEST_F(PvcTransferProgram, RunsAloneInAnEmptyRoot) {
    // Static: nothing but the binary itself in the root it runs in.
    fs::create_directories(dir / "jail" / "volume");
    // copy_file carries the permission bits over, so the copy can be executed. A dynamically
    // linked binary would not start in the jail, since its loader and libraries are not there.
    fs::copy_file(QUVELA_PVC_TRANSFER, dir / "jail" / "helper");
    // Without root the test fails instead of being skipped, so a run that lacks the privilege is
    // noticed.
    ASSERT_EQ(::geteuid(), 0u) << "chroot needs root, as the tests run here and in CI";
    // The first argument is for chroot; /helper and /volume are paths as seen from inside the
    // jail. TMPDIR still names a directory that does not exist in there, so cleanup has to manage
    // without it.
    process::Options o = options({(dir / "jail").string(), "/helper", "cleanup", "--root", "/volume", "--subpath", "runs/x"});
    // Replaces the program that options() filled in. This is also why launch cannot be used here.
    o.executable = "/usr/sbin/chroot";
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(60);
    const process::Completed done = process::run(o, limits);
    EXPECT_EQ(done.exit_status, 0) << done.error;
    EXPECT_EQ(done.output, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace quvela::pvc
