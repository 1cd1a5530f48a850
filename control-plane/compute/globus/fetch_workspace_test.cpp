// The Globus fetch workspace against a real OpenSSH server on 127.0.0.1 (for
// the listing and the remote checksums) and our fake of the Globus CLI,
// whose source collection is the server's remote root and whose destination
// collection is a local folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "compute/globus/transport.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/globus/fake_globus.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::globus {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// The two collections must have different IDs, because a transfer request whose source and
// destination collections are equal is rejected.
const Uuid HPC = Uuid::parse_or_throw("11111111-1111-4111-8111-111111111111");
const Uuid DESK = Uuid::parse_or_throw("22222222-2222-4222-8222-222222222222");

// Joins both halves of a fetch: SSH for looking at the remote side and the fake CLI for moving the
// bytes. The members depend on each other from top to bottom, so their declaration order must be
// kept.
class GlobusFetch : public ::testing::Test {
protected:
    // A reference to a server shared between tests, so each test works in a run folder of its own
    // below the remote root.
    qt::PrivateSshd& sshd = qt::shared_sshd();
    qt::TempDir dir;
    qt::FakeGlobus fake{dir.path() / "fake"};
    std::shared_ptr<ssh::OpenSshWorkspace> control = std::make_shared<ssh::OpenSshWorkspace>(
        std::make_shared<ssh::OpenSshRunner>(sshd.ssh_program().string()), sshd.sftp_program().string());
    // Both the CLI and the record store point into this test's temporary folder, so no transfer
    // record carries over from one test to another. The lambda reads `fake` and `dir`, which must
    // therefore be declared earlier.
    std::shared_ptr<GlobusArtifactTransport> transport = [this] {
        GlobusCliClient::Settings settings;
        settings.executable = fake.executable().string();
        return std::make_shared<GlobusArtifactTransport>(
            std::make_shared<GlobusCliClient>(settings),
            std::make_shared<GlobusTransferStore>(dir.path() / "globus-transfers"));
    }();
    // The last number is the time limit for a fetch. It is generous here, and one test below
    // builds a second workspace with a much smaller one.
    GlobusArtifactFetchWorkspace workspace{control, transport, 0.05, 60};
    // The stage R/A-F below the remote root; the local mapping root q.
    std::string run = Uuid::random_v4().str();
    // The random run name keeps tests apart on the shared server and also appears in the expected
    // Globus source path.
    fs::path stage = sshd.remote_root() / run / "attempt-0123456789abcdef";
    fs::path mapping = dir.path() / "q";
    fs::path destination = mapping / "artifacts" / "J" / "A";

    // The source collection covers the same folder the SSH server exposes, so the file that is
    // listed and hashed over SSH is the very file the fake transfers.
    void SetUp() override {
        fake.add_collection(HPC, sshd.remote_root(), "/hpc");
        fake.add_collection(DESK, mapping, "/incoming");
        put("outputs/x.csv", "x,y\n1,2\n");
        put("result-manifest.json", "{}");
    }
    // Removes this test's run folder only, since the remote root belongs to the shared server.
    void TearDown() override { fs::remove_all(sshd.remote_root() / run); }

    void put(const std::string& name, const std::string& bytes) const {
        fs::create_directories((stage / name).parent_path());
        files::write_atomic(stage / name, bytes, {.mode = 0644, .sync = false});
        // Ownership is handed over after writing and from the run folder downwards, because the
        // folders and the file have just been created by the test's own user.
        sshd.give_to_remote_user(sshd.remote_root() / run);
    }

    // Adds the Globus mapping to the plain SSH connection. Each side has a collection path that
    // stands for a real folder: /hpc for the remote root, and /incoming for the local mapping
    // folder.
    ssh::SshConnectionConfig connection() const {
        ssh::SshConnectionConfig c = sshd.connection();
        c.artifact_fetch_mode = ssh::ArtifactFetchMode::globus;
        c.globus_source_collection = HPC;
        c.globus_source_path_root = "/hpc";
        c.globus_destination_collection = DESK;
        c.globus_destination_path_root = "/incoming";
        c.globus_destination_filesystem_root = mapping.string();
        return domain::build(c);
    }
    // An empty list asks for everything the stage offers. `with` swaps in another workspace while
    // the connection, stage and destination stay the same.
    SyncResult fetch(std::vector<std::string> names, const GlobusArtifactFetchWorkspace* with = nullptr) const {
        ArtifactSelection selection;
        if (names.empty())
            selection.include_all = true;
        else
            selection.logical_names = std::move(names);
        const GlobusArtifactFetchWorkspace& used = with ? *with : workspace;
        return qt::run(used.fetch_files(connection(), stage.string(), domain::build(selection), destination));
    }
    std::string failure(std::vector<std::string> names) const {
        try {
            fetch(std::move(names));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
    std::vector<std::string> transfer_sources() const {
        std::vector<std::string> out;
        for (const Json& call : fake.calls_of("transfer")) out.push_back(call.at("argv").at(1).as_string());
        return out;
    }
};

// Three fetches in a row: one named file, then everything, then everything again. Together they
// show that a file already in place is not moved twice.
TEST_F(GlobusFetch, PathsAreMappedFilesVerifiedAndASecondFetchCreatesNoTask) {
    const SyncResult one = fetch({"outputs/x.csv"});
    EXPECT_EQ(one.transferred, std::vector<std::string>{(destination / "outputs/x.csv").string()});
    EXPECT_TRUE(one.skipped.empty());
    EXPECT_TRUE(one.verified);
    // The content "x,y\n1,2\n" is two lines of four bytes each, hence 8.
    EXPECT_EQ(one.bytes_transferred, 8);
    EXPECT_EQ(files::read_file(destination / "outputs/x.csv"), "x,y\n1,2\n");
    const std::vector<Json> transfers = fake.calls_of("transfer");
    ASSERT_EQ(transfers.size(), 1u);
    const Json& argv = transfers[0].at("argv");
    // The part of the stage path below the remote root is kept and put after /hpc. The destination
    // below is mapped in the same way, with /incoming replacing the local mapping folder.
    EXPECT_EQ(argv.at(1), Json(HPC.str() + ":/hpc/" + run + "/attempt-0123456789abcdef/outputs/x.csv"));
    EXPECT_EQ(argv.at(2), Json(DESK.str() + ":/incoming/artifacts/J/A/outputs/x.csv"));
    // Argument 10 is the value after "--external-checksum", so the digest of the remote content is
    // known before the transfer is submitted.
    EXPECT_EQ(argv.at(10), Json(sha256_hex("x,y\n1,2\n")));
    EXPECT_EQ(argv.at(15), Json("--encrypt-data"));

    // Everything: the file already here is skipped without a Globus call.
    const SyncResult all = fetch({});
    EXPECT_EQ(all.skipped, std::vector<std::string>{(destination / "outputs/x.csv").string()});
    EXPECT_EQ(all.transferred, std::vector<std::string>{(destination / "result-manifest.json").string()});
    const std::size_t calls = fake.calls().size();
    const SyncResult again = fetch({});
    EXPECT_EQ(again.skipped.size(), 2u);
    EXPECT_TRUE(again.transferred.empty());
    // Counts every CLI call, not just transfers: when all files are present, the CLI is not
    // started at all.
    EXPECT_EQ(fake.calls().size(), calls);
    EXPECT_EQ(fake.task_count(), 2u);
}

// A stored record of an earlier attempt must not block a new one. Each part brings a file to a
// dead end and expects the next fetch to deliver it.
TEST_F(GlobusFetch, AFailedVanishedOrLostTransferIsTransferredAgainOnTheNextFetch) {
    put("outputs/failed.csv", "failed\n");
    put("outputs/vanished.csv", "vanished\n");
    // The plan covers one task only, so the retry that follows runs normally and succeeds.
    fake.add_task_plan(Json::object(
        {{"outcome", "fail"},
         {"fatal_error", Json::object({{"code", "ENDPOINT_ERROR"}, {"description", "collection is paused"}})}}));
    EXPECT_EQ(failure({"outputs/failed.csv"}), "Globus task failed: ENDPOINT_ERROR: collection is paused");
    const SyncResult retried = fetch({"outputs/failed.csv"});
    EXPECT_EQ(retried.transferred.size(), 1u);
    EXPECT_EQ(files::read_file(destination / "outputs/failed.csv"), "failed\n");

    fake.add_task_plan(Json::object({{"outcome", "vanish"}}));
    // Only the start of the message is compared, because it goes on with a task ID that the test
    // does not know in advance.
    EXPECT_EQ(failure({"outputs/vanished.csv"}).rfind(
                  "Globus task failed: the Globus transfer service no longer knows task ", 0),
              0u);
    EXPECT_EQ(fetch({"outputs/vanished.csv"}).transferred.size(), 1u);

    // A download removed here after its transfer succeeded comes again.
    EXPECT_EQ(fetch({"outputs/x.csv"}).transferred.size(), 1u);
    // The record still says the transfer succeeded, but the file is gone. The next fetch has to go
    // by the missing file.
    fs::remove(destination / "outputs/x.csv");
    EXPECT_EQ(fetch({"outputs/x.csv"}).transferred.size(), 1u);
    EXPECT_EQ(files::read_file(destination / "outputs/x.csv"), "x,y\n1,2\n");
    // Two tasks for each of the three files: the first attempt and its repeat.
    EXPECT_EQ(fake.task_count(), 6u);
}

TEST_F(GlobusFetch, ATransferStillRunningIsFollowedNeverRepeated) {
    fake.add_task_plan(Json::object({{"active_polls", 12}}));
    // Shares the transport, and with it the record store, with the normal workspace. That is how
    // the later fetch can find the task this one leaves behind.
    GlobusArtifactFetchWorkspace impatient{control, transport, 0.05, 0.2};
    EXPECT_THROW(fetch({"outputs/x.csv"}, &impatient), TimeoutError);
    const SyncResult later = fetch({"outputs/x.csv"});
    EXPECT_EQ(later.transferred.size(), 1u);
    // One task and one transfer command over both fetches prove that the second waited for the
    // running task instead of submitting another.
    EXPECT_EQ(fake.task_count(), 1u);
    EXPECT_EQ(transfer_sources().size(), 1u);
}

// Each call spoils one input and expects the refusal before the CLI is started, as the empty call
// log at the end confirms.
TEST_F(GlobusFetch, RefusedBeforeAnyTransfer) {
    ssh::SshConnectionConfig plain = sshd.connection();
    ArtifactSelection names;
    names.logical_names = {"outputs/x.csv"};
    names = domain::build(names);
    auto refused = [&](const ssh::SshConnectionConfig& c, const std::string& remote, const fs::path& local) {
        try {
            qt::run(workspace.fetch_files(c, remote, names, local));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(refused(plain, stage.string(), destination), "Globus artifact mapping is incomplete");
    EXPECT_EQ(refused(connection(), stage.string(), dir.path() / "elsewhere"),
              "artifact destination is outside the configured Globus filesystem root");
    // The remote root itself is refused just like a path outside it: only something below the root
    // is a valid stage.
    EXPECT_EQ(refused(connection(), sshd.remote_root().string(), destination),
              "remote operation must target a child of the configured remote root");
    EXPECT_EQ(refused(connection(), "/etc", destination),
              "remote operation must target a child of the configured remote root");
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace quvela::compute::globus
