// The transport's record state machine against our fake of the Globus CLI,
// which moves files between two local directories standing for collections.
#include <gtest/gtest.h>

#include <filesystem>

#include "compute/globus/transport.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/globus/fake_globus.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::globus {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

const Uuid SOURCE = Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111");
const Uuid DESTINATION = Uuid::parse_or_throw("22222222-2222-4222-8222-222222222222");

// Returns the message of a standard exception. "no error" differs from the messages expected
// below, so a call that wrongly succeeds fails its comparison as well.
template <class F>
std::string shown_failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class GlobusTransport : public ::testing::Test {
protected:
    // The order of these members matters. The fake, the client and the store take paths from those
    // declared before them, and destruction runs in reverse, so the directory is removed last.
    qt::TempDir dir;
    qt::FakeGlobus fake{dir.path() / "fake"};
    std::shared_ptr<GlobusCliClient> client = [this] {
        GlobusCliClient::Settings settings;
        settings.executable = fake.executable().string();
        return std::make_shared<GlobusCliClient>(settings);
    }();
    std::shared_ptr<GlobusTransferStore> store = std::make_shared<GlobusTransferStore>(dir.path() / "records");
    GlobusArtifactTransport transport{client, store};
    std::string content = "x,y\n1,2\n";

    void SetUp() override {
        // Each collection ties a local directory to a Globus path, so "/hpc/run/x.csv" stands for
        // hpc/run/x.csv below the temporary directory.
        fake.add_collection(SOURCE, dir.path() / "hpc", "/hpc");
        fake.add_collection(DESTINATION, dir.path() / "local", "/incoming");
        fs::create_directories(dir.path() / "hpc/run");
        files::write_atomic(dir.path() / "hpc/run/x.csv", content, {.sync = false});
    }

    // The id is that of generation 0 and depends on the name, so each name has a record of its
    // own. Size and digest come from content, 8 bytes, and not from the file on disk, so a test
    // that asks for another name must write the same content there.
    GlobusTransferRequest request(const std::string& name = "x.csv") const {
        GlobusTransferRequest r;
        r.transfer_id = globus_transfer_id(SOURCE, "/hpc/run/" + name, DESTINATION, "/incoming/" + name,
                                           static_cast<std::int64_t>(content.size()), sha256_hex(content), 0);
        r.source_collection = SOURCE;
        r.destination_collection = DESTINATION;
        r.source_path = "/hpc/run/" + name;
        r.destination_path = "/incoming/" + name;
        r.size_bytes = static_cast<std::int64_t>(content.size());
        r.sha256 = sha256_hex(content);
        return domain::build(r);
    }
    GlobusTransferRecord wait(const GlobusTransferRequest& r, double timeout = 30) const {
        return qt::run(transport.wait(r, 0.05, timeout));
    }
};

TEST_F(GlobusTransport, ATransferIsSubmittedOnceAndSucceedsWithTheExactItem) {
    fake.add_task_plan(Json::object({{"active_polls", 2}}));
    const GlobusTransferRequest r = request();
    const GlobusTransferRecord started = transport.start(r);
    EXPECT_EQ(started.state, TransferState::active);
    // Returning the stored record also means that nothing is submitted, which the count of one
    // transfer call below confirms.
    EXPECT_EQ(transport.start(r), started) << "a record with a task is returned as it is";
    const GlobusTransferRecord done = wait(r);
    EXPECT_EQ(done.state, TransferState::succeeded);
    EXPECT_EQ(done.task_id, started.task_id);
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_EQ(files::read_file(dir.path() / "local/x.csv"), content);
    // Every refresh inside the wait goes through start again, so these counts cover those rounds
    // as well as the two direct calls.
    EXPECT_EQ(fake.task_count(), 1u);
    EXPECT_EQ(fake.calls_of("transfer").size(), 1u);
    EXPECT_EQ(fake.calls_of("task", "generate-submission-id").size(), 1u);
    // Final: nothing more is asked of Globus.
    const std::size_t calls = fake.calls().size();
    EXPECT_EQ(wait(r), done);
    EXPECT_EQ(fake.calls().size(), calls);
}

TEST_F(GlobusTransport, ARecordLeftSubmittingIsSubmittedAgainWithItsSubmissionId) {
    // The service takes the transfer but its answer never arrives.
    fake.add_fault(Json::object({{"command", "transfer"}, {"after", true}, {"exit", 1}, {"times", 1}}));
    const GlobusTransferRequest r = request();
    // The exception leaves start after the record was created and before the task id was saved,
    // which is the state checked next.
    EXPECT_EQ(shown_failure([&] { transport.start(r); }), "Globus CLI command failed with exit code 1: no diagnostic");
    const GlobusTransferRecord left = *store->load(r.transfer_id);
    EXPECT_EQ(left.state, TransferState::submitting);
    EXPECT_EQ(left.task_id, std::nullopt);

    EXPECT_EQ(wait(r).state, TransferState::succeeded);
    const std::vector<Json> transfers = fake.calls_of("transfer");
    ASSERT_EQ(transfers.size(), 2u);
    // The id is taken from the record as it was before the second attempt, so both calls must
    // carry the one stored at first.
    for (const Json& call : transfers) EXPECT_EQ(call.at("argv").at(5), Json(left.submission_id));
    // The repeat does not ask for a new submission id, because start does so only when there is no
    // record.
    EXPECT_EQ(fake.calls_of("task", "generate-submission-id").size(), 1u);
    EXPECT_EQ(fake.task_count(), 1u) << "the repeat was recognised as the same submission";
}

TEST_F(GlobusTransport, AFailedTaskFailsNowAndLaterWithoutAskingGlobus) {
    fake.add_task_plan(Json::object(
        {{"outcome", "fail"}, {"fatal_error", Json::object({{"code", "PERMISSION_DENIED"}, {"description", "no read"}})}}));
    const GlobusTransferRequest r = request();
    // The thrown text adds a prefix that the stored error below does not have.
    EXPECT_EQ(shown_failure([&] { wait(r); }), "Globus task failed: PERMISSION_DENIED: no read");
    const GlobusTransferRecord failed = *store->load(r.transfer_id);
    EXPECT_EQ(failed.state, TransferState::failed);
    EXPECT_EQ(failed.error, "PERMISSION_DENIED: no read");
    const std::size_t calls = fake.calls().size();
    // The second failure is built from the stored error alone, as the unchanged number of calls
    // shows.
    EXPECT_EQ(shown_failure([&] { wait(r); }), "Globus task failed: PERMISSION_DENIED: no read");
    EXPECT_EQ(fake.calls().size(), calls);
}

TEST_F(GlobusTransport, OutcomesOfTheTask) {
    struct Case {
        std::string outcome;
        std::string failure;  // empty: the wait ends normally
        TransferState state;
    };
    // The two success cases stay active because success_check throws before anything is saved. A
    // vanished task is caught in refresh and saved as failed, and a canceled one ends the wait
    // normally.
    const std::vector<Case> cases = {
        {"cancel", "", TransferState::canceled},
        {"duplicate-success", "Globus success did not contain exactly one requested transfer item",
         TransferState::active},
        {"no-success", "Globus success did not contain exactly one requested transfer item", TransferState::active},
        {"vanish", "Globus task failed: the Globus transfer service no longer knows task ", TransferState::failed},
    };
    for (const Case& c : cases) {
        fake.add_task_plan(Json::object({{"outcome", c.outcome}}));
        // A file name for each outcome gives each its own transfer id. With a shared name, the
        // canceled record of the first case would answer the second without a new task.
        const GlobusTransferRequest r = request(c.outcome + ".csv");
        files::write_atomic(dir.path() / "hpc/run" / (c.outcome + ".csv"), content, {.sync = false});
        std::string failure;
        try {
            // When the wait throws, this comparison is never made, so the state is checked again
            // on the stored record after the try block.
            EXPECT_EQ(wait(r).state, c.state) << c.outcome;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Only the beginning is compared, because the message for a vanished task ends with its
        // id.
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.outcome;
        // An empty expected text matches any message in the comparison above, so this check is
        // what catches an unexpected failure of the canceled case.
        EXPECT_EQ(failure.empty(), c.failure.empty()) << c.outcome << ": " << failure;
        EXPECT_EQ(store->load(r.transfer_id)->state, c.state) << c.outcome;
    }
}

TEST_F(GlobusTransport, TheDeadlineLeavesTheTaskActive) {
    // At 0.05 seconds between looks, a wait of 0.3 seconds has time for about seven, far fewer
    // than the polls planned here.
    fake.add_task_plan(Json::object({{"active_polls", 1000000}}));
    const GlobusTransferRequest r = request();
    EXPECT_EQ(shown_failure([&] { wait(r, 0.3); }), "Globus transfer did not finish before the deadline");
    // Running out of time writes nothing to the record, so another wait could take up the same
    // task.
    EXPECT_EQ(store->load(r.transfer_id)->state, TransferState::active);
    // The intervals are refused before the first look, zero as well as negative.
    EXPECT_EQ(shown_failure([&] { qt::run(transport.wait(r, 0, 1)); }), "poll and timeout intervals must be positive");
    EXPECT_EQ(shown_failure([&] { qt::run(transport.wait(r, 1, -1)); }), "poll and timeout intervals must be positive");
}

TEST_F(GlobusTransport, ARecordOfAnotherRequestIsRefused) {
    const GlobusTransferRequest r = request();
    transport.start(r);
    GlobusTransferRequest other = r;
    // The id stays the same while the size goes from 8 to 9 bytes, so the stored record is found
    // but its fingerprint differs.
    other.size_bytes += 1;
    EXPECT_EQ(shown_failure([&] { transport.start(other); }),
              "persisted Globus transfer identity does not match this request");
}

}  // namespace
}  // namespace quvela::compute::globus
