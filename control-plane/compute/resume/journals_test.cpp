/*
 * These tests drive the download and upload journals over real files in temporary directories and
 * pin their behaviour byte for byte: returned states, refusal texts, journal contents and what is
 * left on disk. A download goes through prepare(), appends and finish(), either called directly or
 * through recover_resumable_download() with a fetch function that serves slices of an in-memory
 * payload. Two tests fork a child that dies partway through a transfer, after which the parent
 * inspects the files and resumes from them. The hook after_partial_sync and the file-scope
 * variables it fills are process-wide state, so a test that sets the hook in the parent must clear
 * it again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "compute/resume/journals.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "portable/json.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::ssh {
namespace {

namespace fs = std::filesystem;
using testing::error_text;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line may already read the file. Existing content is replaced.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string get(const fs::path& path) { return files::read_file(path); }

// 36 bytes long: offset 36 is the end of the artifact and 37 is the first offset out of bounds.
const std::string PAYLOAD = "0123456789abcdefghijklmnopqrstuvwxyz";

// Size and digest come from `bytes` itself, so a transfer of exactly these bytes verifies and one
// with other content does not.
TransferIdentity identity_of(const std::string& bytes, std::string source = "ssh://h:22/r/a.txt") {
    return {std::move(source), static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
}

// The exact text a journal must have: keys in alphabetical order and no white space. Tests compare
// it as a string, so a change in key order or formatting fails them even when the JSON means the
// same. The source goes in unescaped and must therefore hold no character that JSON would escape.
std::string journal_text(const ResumableDownload& d, std::int64_t written) {
    return R"({"bytes_written":)" + std::to_string(written) + R"(,"schema_version":"1.0","sha256":")" +
           d.identity().sha256 + R"(","size":)" + std::to_string(d.identity().size) + R"(,"source":")" +
           d.identity().source + R"("})";
}

TEST(TransferIdentity, Rules) {
    // Size 0 is allowed, and an upper-case digest is lowered on construction, so later comparisons
    // need not care about case.
    EXPECT_EQ(TransferIdentity("s", 0, std::string(64, 'A')).sha256, std::string(64, 'a'));
    EXPECT_EQ(error_text([] { TransferIdentity("", 1, std::string(64, 'a')); }),
              "ValueError: transfer source identity is invalid");
    // The explicit length 3 keeps the zero byte in the string; built from the literal alone it
    // would stop at "a", which is a valid source.
    EXPECT_EQ(error_text([] { TransferIdentity(std::string("a\0b", 3), 1, std::string(64, 'a')); }),
              "ValueError: transfer source identity is invalid");
    EXPECT_EQ(error_text([] { TransferIdentity("s", -1, std::string(64, 'a')); }),
              "ValueError: transfer size cannot be negative");
    EXPECT_EQ(error_text([] { TransferIdentity("s", 1, "abc"); }),
              "ValueError: transfer digest must be a hexadecimal SHA-256 value");
    // Part numbers start at 1, so 0 is refused although the other coordinates are fine.
    EXPECT_EQ(error_text([] { UploadPart(0, 0, 1, std::string(64, 'a'), "t"); }),
              "ValueError: upload part coordinates are invalid");
    EXPECT_EQ(error_text([] { UploadPart(1, 0, 1, std::string(64, 'a'), ""); }),
              "ValueError: upload provider tag is invalid");
    testing::TempDir dir;
    // The empty entry stands for the directory path with a trailing slash, which has no file name.
    // The other two end in "." and "..", which name directories and give nothing to derive the
    // partial and journal names from.
    for (std::string bad : {"", ".", "x/.."})
        EXPECT_EQ(error_text([&] { ResumableDownload(bad.empty() ? fs::path(dir.path().string() + "/") : dir / bad,
                                                     identity_of("x")); }),
                  "ValueError: transfer destination must name a file")
            << bad;
}

TEST(ResumableDownload, FileNamesBesideTheDestination) {
    testing::TempDir dir;
    ResumableDownload d(dir / "sub" / "a.txt", identity_of(PAYLOAD));
    // The expectation starts from the canonical directory because the temporary directory may
    // itself be reached through a link, and the download resolves its parent path. "sub" was not
    // created by the test.
    EXPECT_EQ(d.partial(), fs::canonical(dir.path()) / "sub" / ".a.txt.quvela.partial");
    EXPECT_EQ(d.journal(), fs::canonical(dir.path()) / "sub" / ".a.txt.quvela.transfer.json");
}

// prepare() over what may lie in the destination's directory.
TEST(ResumableDownload, PrepareStateTable) {
    // In the first three contents an empty optional means that nothing is placed there. In the
    // fields ending in _after it makes the loop skip that check.
    struct Case {
        std::string name;
        std::optional<std::string> destination, partial, journal;  // contents; "<dir>" a directory, "<link>" a link
        std::string expected;  // "offset N", "complete", or the refusal
        // What is left: destination, partial, journal contents (nullopt: absent).
        std::optional<std::string> destination_after = std::nullopt, partial_after = std::nullopt;
        std::optional<std::int64_t> journal_written_after = std::nullopt;
    };
    // Only a marker: the real text needs the identity of the download, which exists once the loop
    // has built it.
    const std::string J = "<journal>";  // a valid journal recording the partial file's length
    // For an owned partial file the resume offset is the smaller of its length and the journal's
    // number: 20 bytes with 10 recorded gives 10, and 5 bytes with 10 recorded gives 5. Both files
    // are then brought to that length. A destination that already matches wins over leftovers,
    // which are removed; one of equal size but other content is refused and kept.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, "offset 0", {}, {}, 0},
        {"journal only", {}, {}, J, "offset 0", {}, {}, 0},
        {"resumable", {}, PAYLOAD.substr(0, 10), J, "offset 10", {}, PAYLOAD.substr(0, 10), 10},
        // Bytes after the last recorded sync are not trusted: cut off.
        {"partial ahead of journal", {}, PAYLOAD.substr(0, 20), "<journal 10>", "offset 10", {}, PAYLOAD.substr(0, 10), 10},
        {"partial behind journal", {}, PAYLOAD.substr(0, 5), "<journal 10>", "offset 5", {}, PAYLOAD.substr(0, 5), 5},
        {"complete destination, leftovers", PAYLOAD, PAYLOAD.substr(0, 3), J, "complete", PAYLOAD},
        {"complete destination alone", PAYLOAD, {}, {}, "complete", PAYLOAD},
        {"same size other content", std::string(PAYLOAD.size(), 'x'), {}, {},
         "ValueError: existing destination does not match the requested artifact", std::string(PAYLOAD.size(), 'x')},
        {"destination directory", "<dir>", {}, {}, "ValueError: transfer destination is not a regular file"},
        {"unowned partial", {}, "abc", {}, "ValueError: unowned partial transfer exists without its journal", {}, "abc"},
        {"garbage journal", {}, {}, "{not json", "ValueError: transfer journal is invalid"},
        {"array journal", {}, {}, "[]", "ValueError: transfer journal must contain an object"},
        {"other identity", {}, {}, "<other>", "ValueError: transfer journal identity or schema does not match"},
        {"extra key", {}, {}, "<extra>", "ValueError: transfer journal identity or schema does not match"},
        {"partial too long", {}, PAYLOAD + "!", J, "ValueError: partial transfer exceeds the expected artifact size", {},
         PAYLOAD + "!"},
        {"partial directory", {}, "<dir>", J, "ValueError: partial transfer is not a regular file"},
        {"link at destination", "<link>", {}, {}, "ValueError: transfer path cannot be a symbolic link: "},
        {"link at partial", {}, "<link>", J, "ValueError: transfer path cannot be a symbolic link: "},
        {"link at journal", {}, {}, "<link>", "ValueError: transfer path cannot be a symbolic link: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        ResumableDownload d(dir / "a.txt", identity_of(PAYLOAD));
        // Links in the table point at this existing regular file, so a refusal must come from the
        // path being a link and not from a target that cannot be opened.
        put(dir / "elsewhere", "x");
        auto place = [&](const fs::path& path, const std::optional<std::string>& content) {
            if (!content) return;
            if (*content == "<dir>")
                fs::create_directory(path);
            else if (*content == "<link>")
                fs::create_symlink(dir / "elsewhere", path);
            else
                put(path, *content);
        };
        place(d.destination(), c.destination);
        place(d.partial(), c.partial);
        std::optional<std::string> journal = c.journal;
        // Without a partial file the journal records 0. For "<dir>" and "<link>" the number is
        // just the length of the marker, 5 or 6; those cases expect a refusal over the kind of
        // file, not over its length.
        if (journal == J) journal = journal_text(d, c.partial ? static_cast<std::int64_t>(c.partial->size()) : 0);
        if (journal == "<journal 10>") journal = journal_text(d, 10);
        // Same path and source, but the size and digest of "other", so the journal is well formed
        // and fails on identity alone.
        if (journal == "<other>") journal = journal_text(ResumableDownload(dir / "a.txt", identity_of("other")), 0);
        // Drops the closing brace and adds one more key, which leaves valid JSON whose known
        // fields all match.
        if (journal == "<extra>") journal = journal_text(d, 0).substr(0, journal_text(d, 0).size() - 1) + R"(,"x":1})";
        place(d.journal(), journal);

        std::string got;
        try {
            auto state = d.prepare();
            got = state.complete ? "complete" : "offset " + std::to_string(state.offset);
            if (state.complete) EXPECT_EQ(state.offset, static_cast<std::int64_t>(PAYLOAD.size()));
        } catch (const std::exception& e) {
            got = std::string(exception_kind_name(e)) + ": " + e.what();
        }
        // Compares only the beginning, because the refusals for links end with a path that differs
        // on each run.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
        if (c.destination_after) EXPECT_EQ(get(d.destination()), *c.destination_after);
        if (c.expected == "complete") {
            // symlink_status() looks at the entry itself, so even a dangling link left behind
            // would count as existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(d.partial())));
            EXPECT_FALSE(fs::exists(fs::symlink_status(d.journal())));
        }
        if (c.partial_after) EXPECT_EQ(get(d.partial()), *c.partial_after);
        if (c.journal_written_after) {
            EXPECT_EQ(get(d.journal()), journal_text(d, *c.journal_written_after));
        }
        // Refusals change nothing they were given.
        if (got.rfind("ValueError", 0) == 0 && journal && *journal != "<link>" && *journal != "<dir>")
            EXPECT_EQ(get(d.journal()), *journal);
    }
}

TEST(ResumableDownload, AppendAndFinish) {
    testing::TempDir dir;
    ResumableDownload d(dir / "a.txt", identity_of(PAYLOAD));
    EXPECT_EQ(d.prepare(), (ResumeState{0, false}));
    // Offsets outside 0 to 36 are out of bounds. Offset 5 is within them but is refused because
    // the partial file is still empty: an append may only continue at its end.
    EXPECT_EQ(error_text([&] { d.append(-1, "x"); }), "ValueError: transfer append offset is out of bounds");
    EXPECT_EQ(error_text([&] { d.append(37, "x"); }), "ValueError: transfer append offset is out of bounds");
    EXPECT_EQ(error_text([&] { d.append(5, "x"); }), "ValueError: transfer append offset does not match the partial file");
    EXPECT_EQ(d.append(0, PAYLOAD.substr(0, 30)), 30);
    // 30 + 7 is 37, one byte over the size. The refused call must write nothing, since the append
    // at offset 30 below still has to fit.
    EXPECT_EQ(error_text([&] { d.append(30, "1234567"); }),
              "ValueError: transfer content exceeds the expected artifact size");
    EXPECT_EQ(error_text([&] { d.finish(); }), "ValueError: partial transfer is not complete");
    // 30 bytes are far from a sync: nothing is recorded yet.
    EXPECT_EQ(get(d.journal()), journal_text(d, 0));
    // Reaching byte 36 completes the artifact, which forces the sync that the small amount alone
    // would not.
    EXPECT_EQ(d.append(30, PAYLOAD.substr(30)), 36);
    EXPECT_EQ(d.finish(), d.destination());
    EXPECT_EQ(get(d.destination()), PAYLOAD);
    EXPECT_FALSE(fs::exists(d.partial()));
    EXPECT_FALSE(fs::exists(d.journal()));
    EXPECT_EQ(d.prepare(), (ResumeState{36, true}));

    ResumableDownload corrupt(dir / "b.txt", identity_of(PAYLOAD));
    corrupt.prepare();
    // An append checks position and length but not content, so wrong bytes of the right size are
    // accepted here and caught only when finish() hashes the file.
    corrupt.append(0, std::string(PAYLOAD.size(), 'x'));
    EXPECT_EQ(error_text([&] { corrupt.finish(); }), "ValueError: completed transfer failed SHA-256 verification");
    EXPECT_FALSE(fs::exists(corrupt.destination()));
    corrupt.discard();
    EXPECT_FALSE(fs::exists(corrupt.partial()));
    EXPECT_FALSE(fs::exists(corrupt.journal()));

    // A zero-byte artifact: an empty partial file, nothing fetched, an empty result.
    ResumableDownload empty(dir / "empty", identity_of(""));
    EXPECT_EQ(empty.prepare(), (ResumeState{0, false}));
    // prepare() has to create this file itself, as no append will follow and finish() needs
    // something to rename.
    EXPECT_TRUE(fs::exists(empty.partial()));
    empty.finish();
    EXPECT_EQ(fs::file_size(empty.destination()), 0u);
}

std::string chunked_payload() {
    std::string bytes;
    // 20480 bytes, five chunks of 4096. The letters repeat every 26 bytes and 4096 is no multiple
    // of 26, so the five chunks start with different letters and a chunk written at the wrong
    // place changes the digest.
    for (int i = 0; i < 5 * 4096; ++i) bytes += static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

TEST(RecoverResumableDownload, ACrashBetweenPartialSyncAndJournalResumesAtTheLastRecordedChunk) {
    testing::TempDir dir;
    const std::string payload = chunked_payload();
    const std::int64_t chunk = 4096;
    // With the sync amount equal to the chunk size, each append of a full chunk syncs and records.
    ResumableDownload d(dir / "big.bin", identity_of(payload), chunk);
    // The child gets copies of all memory, so its hook and its cached journal length never reach
    // the parent; the two share only the files.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drives the journal itself (no worker threads after fork)
        // and dies inside the third append, after the partial file was synced
        // and before the journal recorded it.
        static int appends = 0;
        // The hook is a plain function pointer, so the lambda can capture nothing and counts in a
        // static variable. _exit() runs no destructors, which keeps the child from tearing down
        // the temporary directory the parent still needs.
        detail::after_partial_sync = [] {
            if (++appends == 3) ::_exit(0);
        };
        try {
            // This loop has no end of its own: the child leaves through the hook with status 0, or
            // through an exception with status 3.
            std::int64_t offset = d.prepare().offset;
            while (true) offset = d.append(offset, payload.substr(offset, chunk));
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Three chunks, 12288 bytes, are on disk but only 8192 are recorded, which is the state a
    // crash between the two steps leaves.
    EXPECT_EQ(fs::file_size(d.partial()), 3u * chunk);
    EXPECT_EQ(get(d.journal()), journal_text(d, 2 * chunk));

    std::vector<std::int64_t> offsets;
    FetchRange fetch = [&](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        offsets.push_back(offset);
        co_return payload.substr(offset, count);
    };
    auto result = testing::run(recover_resumable_download(d, fetch, chunk));
    // The third chunk is fetched again although its bytes had reached the file, so 20480 - 8192 =
    // 12288 bytes are transferred.
    EXPECT_EQ(result, (DownloadRecoveryResult{false, 3 * chunk, false}));
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{2 * chunk, 3 * chunk, 4 * chunk}));
    EXPECT_EQ(get(d.destination()), payload);
}

// The writer dies by SIGKILL with bytes written since its last sync. What
// a crash of the machine may leave there (here: zeros) must not be trusted:
// the resume fetches from the last synced length and ends verified, without
// a second pass.
TEST(RecoverResumableDownload, AKillBetweenSyncsResumesFromTheLastSyncedLength) {
    testing::TempDir dir;
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += static_cast<char>('a' + (i * 11) % 26);
    // Pieces do not divide the interval, so syncs fall on the first piece end at least 4096 bytes
    // after the last one: 5000, then 10000, because 9000 is only 4000 further. At 12000 just 2000
    // bytes are waiting.
    const std::int64_t interval = 4096, piece = 1000;
    ResumableDownload d(dir / "big.bin", identity_of(payload), interval);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Synced at 5000 and 10000; 11000 and 12000 only written.
        try {
            std::int64_t offset = d.prepare().offset;
            while (offset < 12000) offset = d.append(offset, payload.substr(offset, piece));
        } catch (...) {
            ::_exit(3);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An ordinary exit would mean an exception in the child (3) or that it outlived its own signal
    // (4).
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(fs::file_size(d.partial()), 12000u);
    EXPECT_EQ(get(d.journal()), journal_text(d, 10000));
    {
        // Opening for both reading and writing keeps the existing content; an output stream alone
        // would truncate the file. Its length stays 12000, so length gives no hint that the tail
        // is bad.
        std::fstream tail(d.partial(), std::ios::in | std::ios::out | std::ios::binary);
        tail.seekp(10000);
        tail << std::string(2000, '\0');
    }

    ResumableDownload resumed(dir / "big.bin", identity_of(payload), interval);
    std::vector<std::int64_t> offsets;
    FetchRange fetch = [&](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        offsets.push_back(offset);
        co_return payload.substr(offset, count);
    };
    auto result = testing::run(recover_resumable_download(resumed, fetch, 4000));
    // Reads of 4000 start at the recorded 10000, and the last one asks for only the 2000 bytes
    // left.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{10000, 14000, 18000}));
    // The false at the end matters: had the zeros been kept, the first pass would have failed
    // verification and started over from byte 0.
    EXPECT_EQ(result, (DownloadRecoveryResult{false, 10000, false}));
    EXPECT_EQ(sha256_file(resumed.destination()), sha256_hex(payload));
}

// At file scope because the hook below cannot capture local variables.
std::vector<std::int64_t> synced_lengths;
fs::path counted_partial;

// Many small pieces, as the volume transfer's 48 KiB lines: one sync per
// 8 MiB and one at the end, each recorded in the journal, and nothing else.
TEST(ResumableDownload, AppendsSyncByTheAmountAndAtTheEnd) {
    testing::TempDir dir;
    const std::int64_t line = 49152, size = 2 * DEFAULT_TRANSFER_CHUNK_BYTES + 100000;
    std::string payload(static_cast<std::size_t>(size), 'v');
    for (std::size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>('a' + i % 26);
    ResumableDownload d(dir / "volume.tar.gz", identity_of(payload));
    counted_partial = d.partial();
    synced_lengths.clear();
    // Measures the file at the moment of each sync, before the journal is written, so the lengths
    // can be compared with what the journal holds after the append.
    detail::after_partial_sync = [] {
        synced_lengths.push_back(static_cast<std::int64_t>(fs::file_size(counted_partial)));
    };
    std::int64_t offset = d.prepare().offset;
    // Starts at 0 because prepare() has already written a journal with that length.
    std::int64_t last_synced = 0;
    while (offset < size) {
        offset = d.append(offset, std::string_view(payload).substr(static_cast<std::size_t>(offset),
                                                                   static_cast<std::size_t>(std::min(line, size - offset))));
        if (!synced_lengths.empty()) last_synced = synced_lengths.back();
        // The journal holds the last synced length, never one beyond it.
        ASSERT_EQ(get(d.journal()), journal_text(d, last_synced)) << offset;
    }
    // The pointer is global, so left set it would keep recording for downloads in later tests of
    // this process.
    detail::after_partial_sync = nullptr;
    // Each sync comes after the first line that makes 8 MiB since the last.
    const std::int64_t first = (DEFAULT_TRANSFER_CHUNK_BYTES + line - 1) / line * line;
    // 8388608 / 49152 is about 170.7, so 171 lines are needed and `first` is 8404992. The second
    // sync comes at 16809984, and the remaining 67232 bytes are synced only because they end the
    // artifact.
    EXPECT_EQ(synced_lengths, (std::vector<std::int64_t>{first, 2 * first, size}));
    EXPECT_EQ(d.finish(), d.destination());
}

TEST(RecoverResumableDownload, CorruptFirstPassRestartsFromZeroAndSaysSo) {
    testing::TempDir dir;
    const std::string payload = chunked_payload();
    ResumableDownload d(dir / "big.bin", identity_of(payload));
    int pass_bytes = 0;
    FetchRange once_corrupt = [&](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        std::string bytes = payload.substr(offset, count);
        // Flips one bit of the first byte only while less than a full payload has been served.
        // When the second pass asks for offset 0, pass_bytes is already 20480 and the bytes go out
        // unchanged.
        if (pass_bytes < static_cast<int>(payload.size()) && offset == 0) bytes[0] ^= 1;
        pass_bytes += static_cast<int>(count);
        co_return bytes;
    };
    auto result = testing::run(recover_resumable_download(d, once_corrupt, 3000));
    // Both passes count towards the bytes moved, 2 * 20480 = 40960, not just the pass that
    // verified.
    EXPECT_EQ(result, (DownloadRecoveryResult{false, 2 * static_cast<std::int64_t>(payload.size()), true}));
    EXPECT_EQ(get(d.destination()), payload);
    // The destination now matches, so the same call reports completion with 0 bytes.
    EXPECT_EQ(testing::run(recover_resumable_download(d, once_corrupt, 3000)), (DownloadRecoveryResult{true, 0, false}));

    ResumableDownload e(dir / "never.bin", identity_of(payload));
    // Each reply has the requested length, so both passes run to the end and fail on the digest
    // alone. After the second failure the error reaches the caller and the working files are gone.
    FetchRange always_corrupt = [&](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        co_return std::string(count, 'x');
    };
    EXPECT_EQ(error_text([&] { testing::run(recover_resumable_download(e, always_corrupt, 8192)); }),
              "ValueError: completed transfer failed SHA-256 verification");
    EXPECT_FALSE(fs::exists(e.partial()));
    EXPECT_FALSE(fs::exists(e.journal()));
    EXPECT_FALSE(fs::exists(e.destination()));
}

TEST(RecoverResumableDownload, AShortReplyKeepsWhatWasAppended) {
    testing::TempDir dir;
    const std::string payload = chunked_payload();
    ResumableDownload d(dir / "big.bin", identity_of(payload));
    FetchRange short_second = [&](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        // The first read is answered in full and the second is one byte short, so the failure
        // comes with one good chunk of 4096 bytes already appended.
        co_return payload.substr(offset, offset == 0 ? count : count - 1);
    };
    EXPECT_EQ(error_text([&] { testing::run(recover_resumable_download(d, short_second, 4096)); }),
              "ValueError: ranged download returned an unexpected byte count");
    EXPECT_EQ(fs::file_size(d.partial()), 4096u);
    // Recorded although short of a sync's amount: the next call resumes there.
    EXPECT_EQ(get(d.journal()), journal_text(d, 4096));
    // A chunk size of 0 would never advance the offset, so it is refused.
    EXPECT_EQ(error_text([&] { testing::run(recover_resumable_download(d, short_second, 0)); }),
              "ValueError: download chunk size must be positive");
}

TEST(ResumableUpload, SessionAndParts) {
    testing::TempDir dir;
    const std::string payload(100, 'p');
    // The "journals" directory was not created by the test; it must exist by the time prepare()
    // writes the journal there.
    ResumableUpload upload(dir / "journals" / "obj.json", UploadIdentity("s3://b/k", 100, sha256_hex(payload)));
    EXPECT_EQ(upload.prepare(), UploadResumeState{});
    EXPECT_EQ(fs::status(upload.journal()).permissions() & fs::perms::all, fs::perms(0600));
    // The upper-case digest is deliberate: the journal text below must hold it in lower case.
    const UploadPart p1(1, 0, 50, std::string(64, 'A'), "etag-1");
    const UploadPart p2(2, 50, 50, std::string(64, 'b'), "etag-2");
    // Parts belong to one provider session, so none can be recorded until the journal names it.
    EXPECT_EQ(error_text([&] { upload.record_part(p1); }),
              "ValueError: upload session must be recorded before its parts");
    EXPECT_EQ(error_text([&] { upload.set_session(""); }), "ValueError: upload session is invalid");
    upload.set_session("session-1");
    EXPECT_EQ(error_text([&] { upload.set_session("session-2"); }),
              "ValueError: upload journal already belongs to another session");
    // Recorded in reverse order to show that the state and the journal sort parts by number,
    // whatever order they arrive in.
    upload.record_part(p2);
    auto state = upload.record_part(p1);
    EXPECT_EQ(state.parts, (std::vector<UploadPart>{p1, p2}));
    // Recording an identical part again changes nothing, so a caller may repeat it after an
    // interruption. The same number with another digest is a conflict, since the journal would
    // then describe two contents for one part.
    EXPECT_EQ(upload.record_part(p1), state);
    EXPECT_EQ(error_text([&] { upload.record_part(UploadPart(1, 0, 50, std::string(64, 'c'), "etag-1")); }),
              "ValueError: upload part record conflicts with existing journal state");
    // Offset 90 plus 11 bytes ends at 101, past the 100-byte payload.
    EXPECT_EQ(error_text([&] { upload.record_part(UploadPart(3, 90, 11, std::string(64, 'c'), "t")); }),
              "ValueError: upload part exceeds the payload size");
    const std::string text = get(upload.journal());
    EXPECT_EQ(text, R"({"destination":"s3://b/k","parts":[{"number":1,"offset":0,"provider_tag":"etag-1","sha256":")" +
                        std::string(64, 'a') + R"(","size":50},{"number":2,"offset":50,"provider_tag":"etag-2","sha256":")" +
                        std::string(64, 'b') + R"(","size":50}],"schema_version":"1.0","session_id":"session-1","sha256":")" +
                        sha256_hex(payload) + R"(","size":100})");

    // Journals that were edited, or written by something else.
    struct Case {
        std::string name, text, expected;
    };
    // Edits a fresh copy of the valid journal at the first match. The searched text must occur:
    // otherwise find() returns npos and replace() throws.
    auto replace = [&](std::string from, std::string to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Specific checks come before the canonical one: identity, session, then parts (50 + 51 is
    // 101, over the payload). The last two cases pass all of those and are refused because the
    // text is not what the journal would write for the same state: the digest would be lower case
    // and "z" would be absent.
    const std::vector<Case> cases = {
        {"garbage", "{", "upload journal is invalid"},
        {"other destination", replace("s3://b/k", "s3://b/other"), "upload journal identity or schema does not match"},
        {"session type", replace(R"("session-1")", "7"), "upload journal session is invalid"},
        {"parts not a list", replace(R"("parts":[)", R"("parts":"none","old":[)"),
         "upload journal parts are invalid"},
        {"part beyond payload", replace(R"("size":50}])", R"("size":51}])"), "upload journal parts are invalid"},
        {"part extra key", replace(R"("number":2,)", R"("number":2,"x":1,)"), "upload journal parts are invalid"},
        {"duplicate numbers", replace(R"("number":2,)", R"("number":1,)"), "upload journal contains duplicate part numbers"},
        {"upper-case digest", replace(std::string(64, 'b'), std::string(64, 'B')), "upload journal is not canonical"},
        {"extra key", replace(R"("size":100})", R"("size":100,"z":0})"), "upload journal is not canonical"},
    };
    for (const auto& c : cases) {
        put(upload.journal(), c.text);
        EXPECT_EQ(error_text([&] { upload.prepare(); }), "ValueError: " + c.expected) << c.name;
        // A refused journal is left exactly as found, neither repaired nor removed.
        EXPECT_EQ(get(upload.journal()), c.text) << c.name;
    }
    // The journal still holds the last edited text, which prepare() refuses; finish() removes it
    // all the same.
    upload.finish();
    EXPECT_FALSE(fs::exists(upload.journal()));
    // Nothing exists at the link's target here, so the check must look at the link itself rather
    // than follow it.
    fs::create_symlink(dir / "elsewhere", upload.journal());
    // 58 is the length of the expected text; the path that follows it varies.
    EXPECT_EQ(error_text([&] { upload.prepare(); }).substr(0, 58),
              "ValueError: upload journal path cannot be a symbolic link:");
    EXPECT_EQ(error_text([&] { ResumableUpload(dir.path() / "..", UploadIdentity("d", 0, std::string(64, 'a'))); }),
              "ValueError: upload journal must name a file");
}

}  // namespace
}  // namespace quvela::compute::ssh
