// Transfer requests, their fingerprint, the Globus path rule, the record file
// and its store.
#include <gtest/gtest.h>

#include <filesystem>

#include "compute/globus/records.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::globus {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// The baseline has already passed domain::build, so a later refusal comes from the one field a
// test changes. encrypt_data is left at its default, which the expected JSON below shows to be
// true.
GlobusTransferRequest request() {
    GlobusTransferRequest r;
    r.transfer_id = Uuid::parse_or_throw("0b3c0f0e-8a8e-5b53-9b8d-3d8f4b0c1a2b");
    r.source_collection = Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111");
    r.destination_collection = Uuid::parse_or_throw("22222222-2222-4222-8222-222222222222");
    r.source_path = "/hpc/R/A-F/outputs/x.csv";
    r.destination_path = "/incoming/artifacts/J/A/outputs/x.csv";
    r.size_bytes = 42;
    r.sha256 = std::string(64, 'b');
    return domain::build(r);
}

TEST(GlobusRequest, FingerprintIsTheCanonicalJsonWithoutTheTransferId) {
    const GlobusTransferRequest base = request();
    // The keys stand in alphabetical order with no spaces, and the size is a bare number. Stored
    // records carry this digest and are compared with a newly computed one, so a change in key
    // order or spacing would make existing records look like those of other requests.
    const std::string expected = sha256_hex(
        R"({"destination_collection":"22222222-2222-4222-8222-222222222222",)"
        R"("destination_path":"/incoming/artifacts/J/A/outputs/x.csv","encrypt_data":true,)"
        R"("sha256":")" + std::string(64, 'b') +
        R"(","size_bytes":42,"source_collection":"11111111-1111-4111-8111-111111111111",)"
        R"("source_path":"/hpc/R/A-F/outputs/x.csv"})");
    EXPECT_EQ(fingerprint(base), expected);

    GlobusTransferRequest other_id = base;
    other_id.transfer_id = Uuid::random_v4();
    EXPECT_EQ(fingerprint(other_id), expected);
    GlobusTransferRequest upper = base;
    upper.sha256 = std::string(64, 'B');
    // The digest is brought to lower case by domain::build: 64 times 'B' goes in and the
    // fingerprint equals that of 64 times 'b'.
    EXPECT_EQ(fingerprint(domain::build(upper)), expected);

    // Each copy differs from the base in one field, and is fingerprinted without another build, so
    // a match would mean that the field is left out of the digest.
    std::vector<GlobusTransferRequest> changed(6, base);
    changed[0].size_bytes = 43;
    changed[1].sha256 = std::string(64, 'c');
    changed[2].source_path = "/hpc/R/A-F/outputs/y.csv";
    changed[3].destination_path = "/incoming/y.csv";
    changed[4].source_collection = Uuid::parse_or_throw("33333333-3333-4333-8333-333333333333");
    changed[5].encrypt_data = false;
    for (const GlobusTransferRequest& c : changed) EXPECT_NE(fingerprint(c), expected);

    // Non-ASCII text is escaped as \u sequences.
    GlobusTransferRequest accented = base;
    accented.source_path = "/hpc/caf\xc3\xa9";
    EXPECT_EQ(fingerprint(accented),
              sha256_hex(R"({"destination_collection":"22222222-2222-4222-8222-222222222222",)"
                         R"("destination_path":"/incoming/artifacts/J/A/outputs/x.csv","encrypt_data":true,)"
                         R"("sha256":")" + std::string(64, 'b') +
                         R"(","size_bytes":42,"source_collection":"11111111-1111-4111-8111-111111111111",)"
                         R"("source_path":"/hpc/caf\u00e9"})"));
}

TEST(GlobusRequest, PathsAndFieldRules) {
    GlobusTransferRequest r = request();
    // The doubled slash, the "." step and the trailing slash all go. A ".." is refused below
    // instead of being resolved to "/etc".
    r.source_path = "/data//run/./out/";
    EXPECT_EQ(domain::build(r).source_path, "/data/run/out");
    // The third path needs its explicit length of 8, which covers "/data/", the NUL and "x". Built
    // from the literal alone, the string would stop at the NUL and become "/data/".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/data/../etc", "Globus paths must be normalized and cannot traverse"},
        {"data/run", "Globus paths must be absolute POSIX paths"},
        {std::string("/data/\0x", 8), "Globus paths must be absolute POSIX paths"},
    };
    for (const auto& [path, message] : refused) {
        r.source_path = path;
        EXPECT_NE(qt::error_text([&] { domain::build(r); }).find(message), std::string::npos) << path;
    }
    // Starting again from the baseline matters, since r still holds the last refused path and
    // would fail for that reason.
    r = request();
    r.destination_collection = r.source_collection;
    EXPECT_NE(qt::error_text([&] { domain::build(r); }).find("source and destination Globus collections must differ"),
              std::string::npos);
    r = request();
    r.sha256 = "xyz";
    // For the digest and the negative size only the refusal counts, not its wording.
    EXPECT_NE(qt::error_text([&] { domain::build(r); }), "no error");
    r = request();
    r.size_bytes = -1;
    EXPECT_NE(qt::error_text([&] { domain::build(r); }), "no error");
}

TEST(GlobusStore, RecordsAreWholeFilesInFieldOrder) {
    qt::TempDir dir;
    // Neither directory level exists yet. The check that follows runs before any record is
    // written, so it is the constructor that must create both.
    const GlobusTransferStore store(dir.path() / "deep" / "globus-transfers");
    EXPECT_TRUE(fs::is_directory(dir.path() / "deep" / "globus-transfers"));
    const GlobusTransferRequest r = request();
    // A transfer with no record is an ordinary answer, not an error.
    EXPECT_EQ(store.load(r.transfer_id), std::nullopt);

    GlobusTransferRecord record;
    record.transfer_id = r.transfer_id;
    record.request_fingerprint = fingerprint(r);
    record.submission_id = "6c0d2b8e-2f39-4b35-8ac6-2f7df1f7c7a1";
    record.created_at = "2026-12-16T08:00:00+00:00";
    record.updated_at = record.created_at;
    EXPECT_TRUE(store.create(record));
    record.state = TransferState::active;
    record.task_id = "9b7c2a64-3d3c-4c59-9a51-0d7f5b0f3e21";
    // A second first record never replaces the one there.
    EXPECT_FALSE(store.create(record));
    EXPECT_EQ(store.load(r.transfer_id)->state, TransferState::submitting);
    // Unlike create, save replaces what is there, and doing it twice leaves the same single file.
    store.save(record);
    store.save(record);
    EXPECT_EQ(store.load(r.transfer_id), record);

    // The listing must hold nothing but the record, so no temporary file of the three writes may
    // remain.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store.root())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{r.transfer_id.str() + ".json"});
    // The bytes are compared exactly. The order is that of the fields, not the alphabetical one of
    // the fingerprint, and an unset error is written as null instead of being left out.
    EXPECT_EQ(files::read_file(store.record_path(r.transfer_id)),
              R"({"transfer_id":")" + r.transfer_id.str() + R"(","request_fingerprint":")" + fingerprint(r) +
                  R"(","submission_id":"6c0d2b8e-2f39-4b35-8ac6-2f7df1f7c7a1",)"
                  R"("task_id":"9b7c2a64-3d3c-4c59-9a51-0d7f5b0f3e21","state":"active",)"
                  R"("created_at":"2026-12-16T08:00:00+00:00","updated_at":"2026-12-16T08:00:00+00:00","error":null})");

    // A damaged or foreign file fails its validation.
    files::write_atomic(store.record_path(r.transfer_id), R"({"transfer_id":"x"})");
    // This text is valid JSON but no valid record, whereas the next one does not parse at all.
    // Neither may be reported as an absent record, which would let a second transfer start.
    EXPECT_THROW(store.load(r.transfer_id), ValidationError);
    files::write_atomic(store.record_path(r.transfer_id), "{not json");
    EXPECT_THROW(store.load(r.transfer_id), ValueError);
}

}  // namespace
}  // namespace quvela::compute::globus
