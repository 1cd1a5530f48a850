// The remote workspaces against a real OpenSSH server on 127.0.0.1: one
// suite, run once over SFTP and once over rsync, and what only one data path
// or the router has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "compute/resume/journals.hpp"
#include "compute/ssh/rsync_workspace.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/jump_host.hpp"
#include "support/ssh/sshd.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::ssh {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;
using quvela::testing::error_text;
using quvela::testing::PrivateSshd;

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string get(const fs::path& path) { return files::read_file(path); }

// The values repeat after 251 bytes, because 251 is prime and 31 is not a multiple of it. With
// seed 1 they start 7, 38, 69. A resume at a wrong offset therefore changes the content unless it
// is off by a multiple of 251.
std::string pattern_bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) % 251);
    return s;
}

// The workspaces of one server, built as the control plane builds them.
struct Workspaces {
    // The order of the members matters: both workspaces are built from the runner and the router
    // from both workspaces, and members are initialised in the order they are declared.
    explicit Workspaces(const PrivateSshd& sshd)
        : runner(std::make_shared<OpenSshRunner>(sshd.ssh_program().string())),
          sftp(std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string())),
          rsync(std::make_shared<RsyncSshWorkspace>(runner, sshd.rsync_program().string())),
          routed(sftp, rsync) {}
    std::shared_ptr<OpenSshRunner> runner;
    std::shared_ptr<OpenSshWorkspace> sftp;
    std::shared_ptr<RsyncSshWorkspace> rsync;
    RoutedSshWorkspace routed;
};

// Bytes moved over the data path of `mode` since the last call.
struct DataMoves {
    // The starting marks are the lengths of the server's logs when the object is created, so
    // create it just before the step to be measured. The reference has to stay the first member,
    // since the marks are read through it.
    const PrivateSshd& sshd;
    std::size_t sftp = sshd.sftp_batches().size(), rsync = sshd.rsync_runs().size();
    // Returns the log entries past the marks and then advances them. With a mark of 5 and 8
    // batches logged, entries 5 to 7 come back and the next call starts at 8.
    std::vector<std::string> since() {
        std::vector<std::string> out;
        auto batches = sshd.sftp_batches();
        auto runs = sshd.rsync_runs();
        for (std::size_t i = sftp; i < batches.size(); ++i) out.push_back("sftp " + batches[i]);
        // The version probe runs rsync but carries no file, so it is not counted as a move.
        for (std::size_t i = rsync; i < runs.size(); ++i)
            if (runs[i] != "--version") out.push_back("rsync " + runs[i]);
        sftp = batches.size();
        rsync = runs.size();
        return out;
    }
};

// Each test runs once per transfer mode through the router. The server is shared between tests, so
// a fake program put on it has to be removed again, while the local folder belongs to one test.
class WorkspaceSuite : public ::testing::TestWithParam<TransferMode> {
protected:
    PrivateSshd& sshd = qt::shared_sshd();
    Workspaces workspaces{sshd};
    qt::TempDir local;
    SshConnectionConfig connection = with_mode(sshd.connection());

    // Called while the members are being initialised, which works because it reads just the test
    // parameter and its own argument.
    SshConnectionConfig with_mode(SshConnectionConfig c) const {
        c.transfer_mode = GetParam();
        return c;
    }

    JobBundle bundle() {
        JobBundle b = testing_bundle(local / "bundles");
        return b;
    }
    // Makes a bundle of four files: the manifest, the entry script and the two inputs written
    // here. The move counts in the tests rest on this number, so another file here changes them.
    // The empty outputs folder adds no move.
    static JobBundle testing_bundle(const fs::path& bundles) {
        JobBundle b = compute::testing::script_bundle(bundles, "print('hello')\n");
        put(fs::path(b.root) / "inputs" / "data.bin", pattern_bytes(70000, 1));
        put(fs::path(b.root) / "inputs" / "nested" / "deeper" / "small.txt", "small\n");
        fs::create_directories(fs::path(b.root) / "outputs");
        return b;
    }

    std::string stage(const JobBundle& b, const ExtraFiles& extra = {}) {
        return qt::run(workspaces.routed.stage_bundle(b, connection, extra));
    }
    SyncResult fetch(const std::string& stage_dir, ArtifactSelection selection, const fs::path& destination) {
        return qt::run(workspaces.routed.fetch_files(connection, stage_dir, selection, destination));
    }
    static ArtifactSelection names(std::vector<std::string> n) {
        ArtifactSelection s;
        s.logical_names = std::move(n);
        return s;
    }
    // A file the remote job wrote, owned by the remote user.
    void remote_file(const std::string& path, const std::string& bytes) {
        // The whole parent folder changes owner, not just the file. For a file directly in the
        // stage, that folder is the stage directory itself.
        put(path, bytes);
        sshd.give_to_remote_user(fs::path(path).parent_path());
    }
};

TEST_P(WorkspaceSuite, StagesThePlannedDirectoryAndReusesIt) {
    const JobBundle b = bundle();
    const ExtraFiles extra = {{"run.sh", "#!/bin/sh\nexec python3 workflow/entrypoint.py\n"},
                              {"adapter/submit.txt", "submit"}};
    // The plan gives the directory before anything is staged, which lets the test compare the
    // address that staging returns with one worked out separately.
    const RemoteStagePlan plan = plan_remote_stage(b, connection, extra);
    DataMoves moves{sshd};
    const std::string stage_dir = stage(b, extra);
    EXPECT_EQ(stage_dir, plan.remote_root);
    EXPECT_EQ(moves.since().size(), 6u);  // manifest, entry script, two inputs, two adapter files
    EXPECT_EQ(get(fs::path(stage_dir) / "inputs" / "data.bin"), pattern_bytes(70000, 1));
    EXPECT_EQ(get(fs::path(stage_dir) / "inputs" / "nested" / "deeper" / "small.txt"), "small\n");
    EXPECT_EQ(get(fs::path(stage_dir) / "run.sh"), extra[0].second);
    EXPECT_EQ(get(fs::path(stage_dir) / "adapter" / "submit.txt"), "submit");
    // An empty folder of the bundle is there too (HTCondor transfers it by name).
    EXPECT_TRUE(fs::is_directory(fs::path(stage_dir) / "outputs"));
    // A stage is put together in a hidden sibling folder named after the first 32 characters of
    // its fingerprint. Once the stage is complete, that folder must be gone.
    EXPECT_FALSE(fs::exists(fs::path(stage_dir).parent_path() / (".stage-" + plan.staging_fingerprint.substr(0, 32))));

    // The same bundle and files again: nothing moves.
    EXPECT_EQ(stage(b, extra), stage_dir);
    EXPECT_EQ(moves.since(), std::vector<std::string>{});

    // Another adapter file: another directory; the old one stays.
    const ExtraFiles changed = {{"run.sh", "#!/bin/sh\nexit 0\n"}, {"adapter/submit.txt", "submit"}};
    // The fingerprint covers the content of the extra files as well as the manifest, and part of
    // it ends the directory name. A new run.sh therefore gets its own directory and cannot disturb
    // a job still using the old one.
    const std::string second = stage(b, changed);
    EXPECT_NE(second, stage_dir);
    EXPECT_TRUE(fs::exists(stage_dir));
    EXPECT_EQ(second, plan_remote_stage(b, connection, changed).remote_root);
}

TEST_P(WorkspaceSuite, AStageThatDiffersOrLacksItsManifestIsRebuilt) {
    const JobBundle b = bundle();
    const std::string stage_dir = stage(b);
    // Created after the first staging, so its four transfers are not counted below.
    DataMoves moves{sshd};
    put(fs::path(stage_dir) / "manifest.json", "tampered");
    EXPECT_EQ(stage(b), stage_dir);
    // Four moves mean that the unchanged files are sent again too: a finished stage whose manifest
    // differs is rebuilt whole, not patched.
    EXPECT_EQ(moves.since().size(), 4u);
    EXPECT_EQ(get(fs::path(stage_dir) / "manifest.json"), get(b.manifest_path));

    fs::remove(fs::path(stage_dir) / "manifest.json");
    // Without its manifest a directory does not count as a finished stage. The stray file shows
    // that the rebuild replaces the directory instead of writing over what is there.
    put(fs::path(stage_dir) / "stray.txt", "left over");
    EXPECT_EQ(stage(b), stage_dir);
    EXPECT_EQ(moves.since().size(), 4u);
    EXPECT_FALSE(fs::exists(fs::path(stage_dir) / "stray.txt"));
}

TEST_P(WorkspaceSuite, AnInterruptedStageResumesFileByFile) {
    const JobBundle b = bundle();
    const RemoteStagePlan plan = plan_remote_stage(b, connection, {});
    // This has to be the same name the workspace derives, or the planted files would be ignored
    // and the test would see four full transfers instead of three.
    const fs::path assembly = fs::path(plan.remote_root).parent_path() / (".stage-" + plan.staging_fingerprint.substr(0, 32));
    const fs::path root = b.root;
    // What a stage that died part way left: one file complete, one short,
    // one longer than the bundle's.
    put(assembly / "manifest.json", get(root / "manifest.json"));
    // The first 30000 of 70000 bytes are correct, so the file can be continued instead of being
    // sent again.
    put(assembly / "inputs" / "data.bin", pattern_bytes(70000, 1).substr(0, 30000));
    put(assembly / "workflow" / "entrypoint.py", get(root / "workflow" / "entrypoint.py") + "# longer");
    // The planted files belong to the test's user at first. The remote user has to own them, and
    // the folder around them, to append, replace and move them.
    sshd.give_to_remote_user(fs::path(plan.remote_root).parent_path());

    DataMoves moves{sshd};
    EXPECT_EQ(stage(b), plan.remote_root);
    // The manifest was already complete in the assembly folder, so it is the one file of the four
    // that does not move.
    auto moved = moves.since();
    ASSERT_EQ(moved.size(), 3u);  // the short file resumed, the longer one and the missing one sent anew
    std::string all;
    for (const auto& m : moved) all += m + "\n";
    // The log shows how the short file was continued: SFTP uses reput and rsync uses --append.
    // Sending the file anew would give the same content, so the content check alone could not tell
    // the two apart.
    if (GetParam() == TransferMode::sftp) {
        EXPECT_NE(all.find("sftp reput \"" ), std::string::npos) << all;
        EXPECT_NE(all.find("data.bin\""), std::string::npos) << all;
    } else {
        EXPECT_NE(all.find("--append -- "), std::string::npos) << all;
    }
    // The right content shows that the remaining 40000 bytes were put after the first 30000.
    EXPECT_EQ(get(fs::path(plan.remote_root) / "inputs" / "data.bin"), pattern_bytes(70000, 1));
    EXPECT_EQ(get(fs::path(plan.remote_root) / "workflow" / "entrypoint.py"), get(root / "workflow" / "entrypoint.py"));
}

TEST_P(WorkspaceSuite, FetchSkipsCompleteFilesAndResumesPartialOnes) {
    const JobBundle b = bundle();
    const std::string stage_dir = stage(b);
    const std::string result = pattern_bytes(200000, 3);
    remote_file(stage_dir + "/outputs/result.bin", result);
    remote_file(stage_dir + "/outputs/empty.txt", "");
    remote_file(stage_dir + "/result-manifest.json", "{}");
    const fs::path out = local / "artifacts";

    DataMoves moves{sshd};
    auto first = fetch(stage_dir, names({"result-manifest.json", "outputs/result.bin", "outputs/empty.txt"}), out);
    EXPECT_EQ(first.transferred.size(), 3u);
    EXPECT_TRUE(first.skipped.empty());
    // 200000 bytes for the result, 2 for the manifest text "{}" and 0 for the empty file.
    EXPECT_EQ(first.bytes_transferred, 200002);
    EXPECT_TRUE(first.verified);
    EXPECT_EQ(get(out / "outputs" / "result.bin"), result);
    EXPECT_EQ(fs::file_size(out / "outputs" / "empty.txt"), 0u);
    EXPECT_EQ(moves.since().size(), 2u);  // the empty file needs no transfer

    auto again = fetch(stage_dir, names({"outputs/result.bin"}), out);
    // The fetch reports resolved paths, so the expected one is resolved as well. Otherwise a
    // temporary folder reached through a symbolic link would make the comparison fail.
    EXPECT_EQ(again.skipped, std::vector<std::string>{(fs::canonical(out) / "outputs" / "result.bin").string()});
    EXPECT_EQ(again.bytes_transferred, 0);
    EXPECT_EQ(moves.since(), std::vector<std::string>{});

    // A download that was cut off part way resumes after its bytes.
    fs::remove(out / "outputs" / "result.bin");
    // The source address is part of a download's identity and its scheme depends on the transfer
    // mode. It has to match, character for character, what the fetch builds, or the partial file
    // is refused instead of resumed.
    const std::string source = (GetParam() == TransferMode::sftp ? "ssh://" : "rsync+ssh://") +
                               std::string("quvtest@127.0.0.1:") + std::to_string(sshd.port()) + stage_dir +
                               "/outputs/result.bin";
    ResumableDownload partial(out / "outputs" / "result.bin",
                              TransferIdentity(source, static_cast<std::int64_t>(result.size()), sha256_hex(result)));
    partial.prepare();
    // Writes the first 120000 bytes at offset 0 and then records them, which leaves the state of a
    // download cut off at that point.
    partial.append(0, result.substr(0, 120000));
    partial.record_partial();
    auto resumed = fetch(stage_dir, names({"outputs/result.bin"}), out);
    // Just the rest counts: 200000 minus the 120000 bytes already there.
    EXPECT_EQ(resumed.bytes_transferred, 80000);
    EXPECT_EQ(get(out / "outputs" / "result.bin"), result);
    auto moved = moves.since();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find(GetParam() == TransferMode::sftp ? "sftp reget " : "--append"), std::string::npos)
        << moved[0];
}

TEST_P(WorkspaceSuite, FetchAllTakesEveryFileOfTheStage) {
    const JobBundle b = bundle();
    const std::string stage_dir = stage(b, {{"run.sh", "#!/bin/sh\n"}});
    remote_file(stage_dir + "/outputs/r.txt", "r");
    ArtifactSelection all;
    // No names are given; the flag alone selects the files.
    all.include_all = true;
    auto result = fetch(stage_dir, all, local / "all");
    // The four files of the bundle, run.sh and the job's r.txt.
    EXPECT_EQ(result.transferred.size(), 6u);
    EXPECT_EQ(get(local / "all" / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(get(local / "all" / "inputs" / "nested" / "deeper" / "small.txt"), "small\n");
    EXPECT_EQ(get(local / "all" / "outputs" / "r.txt"), "r");
}

TEST_P(WorkspaceSuite, AResultThatNeverVerifiesFailsAndLeavesNoPartialFile) {
    const JobBundle b = bundle();
    const std::string stage_dir = stage(b);
    remote_file(stage_dir + "/outputs/bad.txt", "what the job wrote");
    // The host reports a digest the bytes never have.
    sshd.add_fake_program("sha256sum",
                          "#!/bin/sh\ncase \"$2\" in */bad.txt) echo " + std::string(64, '0') +
                              " \"$2\";; *) exec /usr/bin/sha256sum \"$@\";; esac\n");
    // Each data path does its own check and has its own wording, so the expected text depends on
    // the mode.
    const std::string expected = GetParam() == TransferMode::sftp ? "SshError: artifact checksum or size mismatch for outputs/bad.txt"
                                                                  : "SshError: rsync artifact checksum mismatch for outputs/bad.txt";
    EXPECT_EQ(error_text([&] { fetch(stage_dir, names({"outputs/bad.txt"}), local / "out"); }), expected);
    // The server is shared, so the fake goes before the next test can meet it.
    sshd.remove_fake_program("sha256sum");
    // The folder for the result was created, but neither the file nor a partial copy may stay in
    // it, or a later reader could take unverified bytes for a result.
    EXPECT_TRUE(fs::is_empty(local / "out" / "outputs"));
}

TEST_P(WorkspaceSuite, RefusalsBeforeAnythingRuns) {
    const JobBundle b = bundle();
    DataMoves moves{sshd};
    EXPECT_EQ(error_text([&] { stage(b, {{"manifest.json", "x"}}); }),
              "ValueError: extra staging file would replace bundle content: manifest.json");
    // The name of a folder in the bundle is refused just like the name of a file, since a file put
    // there would take the place of the folder.
    EXPECT_EQ(error_text([&] { stage(b, {{"inputs", "x"}}); }),
              "ValueError: extra staging file would replace bundle content: inputs");
    EXPECT_EQ(error_text([&] { stage(b, {{"../x", "x"}}); }), "ValueError: unsafe relative workspace path: '../x'");
    JobBundle wrong = b;
    // A well-formed digest that does not match, so the refusal comes from comparing it with the
    // manifest and not from its format.
    wrong.manifest_sha256 = std::string(64, 'a');
    EXPECT_EQ(error_text([&] { stage(wrong); }), "ValueError: bundle manifest checksum mismatch");
    fs::create_symlink("/etc/passwd", fs::path(b.root) / "inputs" / "link");
    // Compares the first 38 characters, which end just before the part of the message that this
    // test leaves open.
    EXPECT_EQ(error_text([&] { stage(b); }).substr(0, 38), "UnsafeSymlinkError: bundle contains a ");
    // The link has to go, or the staging at the end of this test would be refused as well.
    fs::remove(fs::path(b.root) / "inputs" / "link");
    // Three targets that are not children of the root: the root itself, an outside folder, and a
    // path that merely begins with the same characters. For a root /r the last is /rx/y, which a
    // plain prefix comparison would accept.
    for (const std::string& target : {connection.remote_root, std::string("/tmp"), connection.remote_root + "x/y"})
        EXPECT_EQ(error_text([&] { qt::run(workspaces.routed.cleanup_directory(connection, target)); }),
                  "ValueError: remote operation must target a child of the configured remote root")
            << target;
    EXPECT_EQ(moves.since(), std::vector<std::string>{});
    // The same bundle and connection succeed once the bad input is gone, which shows that the
    // refusals above came from that input.
    const std::string stage_dir = stage(b);
    EXPECT_TRUE(qt::run(workspaces.routed.cleanup_directory(connection, stage_dir)));
    EXPECT_FALSE(fs::exists(stage_dir));
}

TEST_P(WorkspaceSuite, AChangedHostKeyIsReportedAsSuch) {
    const JobBundle b = bundle();
    // Staged while the host key still matches, so that the fetch and the cleanup below have a real
    // directory to work on.
    const std::string stage_dir = stage(b);
    qt::TempDir keys;
    // The stream is a temporary that closes at the end of the statement, so the key is on disk
    // before ssh reads the file.
    std::ofstream(keys / "known_hosts") << sshd.foreign_known_hosts_line();
    connection.known_hosts_file = (keys / "known_hosts").string();
    // Staging, fetching and cleaning up have to give the same clear error, not a general
    // connection failure.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { stage(b); }, [&] { fetch(stage_dir, names({"manifest.json"}), local / "o"); },
             [&] { qt::run(workspaces.routed.cleanup_directory(connection, stage_dir)); }})
        EXPECT_EQ(error_text(attempt),
                  "SshHostKeyError: SSH host key changed. Connection is blocked. Verify the new fingerprint with the "
                  "site administrator before updating known_hosts.");
    // The blocked cleanup must not have removed anything.
    EXPECT_TRUE(fs::exists(stage_dir));
}

TEST_P(WorkspaceSuite, StagesAndFetchesBehindAJumpHost) {
    qt::JumpHostClient client(sshd);
    // The runner starts the client's program as its ssh, which is how the runs examined at the end
    // are recorded.
    auto runner = std::make_shared<OpenSshRunner>(client.program());
    RoutedSshWorkspace routed(std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string()),
                              std::make_shared<RsyncSshWorkspace>(runner, sshd.rsync_program().string()));
    SshConnectionConfig jumped = connection;
    // The folder and the file name both contain a space, so the path arrives whole only if each
    // layer of ssh and rsync options quotes it.
    jumped.known_hosts_file = client.known_hosts("key files/known hosts").string();
    jumped.proxy_jump = "jumphost";
    const JobBundle b = bundle();
    const std::string stage_dir = qt::run(routed.stage_bundle(b, jumped, {}));
    remote_file(stage_dir + "/outputs/result.txt", "from behind the jump host\n");
    const SyncResult fetched = qt::run(routed.fetch_files(jumped, stage_dir, names({"outputs/result.txt"}), local / "back"));
    EXPECT_TRUE(fetched.verified);
    EXPECT_EQ(get(local / "back" / "outputs" / "result.txt"), "from behind the jump host\n");
    // Every data path went through the checked hop.
    std::size_t hops = 0;
    // Each run that contains the forwarding option adds one. With -W, ssh connects its input and
    // output to the given host and port, which is how the jump host carries the inner connection.
    for (const std::string& run : client.runs()) hops += run.find(" -W [127.0.0.1]:") != std::string::npos;
    EXPECT_GT(hops, 0u);
}

INSTANTIATE_TEST_SUITE_P(DataPaths, WorkspaceSuite, ::testing::Values(TransferMode::sftp, TransferMode::rsync),
                         [](const auto& info) { return std::string(domain::to_text(info.param)); });

// ------------------------------------------------------------- one server each

// A control plane killed in the middle of a staging leaves its local copy of
// the bundle in the temporary location. The next staging removes such a
// copy once it has stayed unchanged for an hour and no live staging holds
// it; a copy that a live staging holds, or a recent one, stays.
TEST(SftpWorkspace, TheNextStagingSweepsTheCopyAKilledStagingLeft) {
    PrivateSshd& sshd = qt::shared_sshd();
    Workspaces workspaces{sshd};
    qt::TempDir local;
    // A temporary location of this test's own: the sweep looks only there.
    const fs::path temporary = local / "tmp";
    fs::create_directories(temporary);
    const char* saved = std::getenv("TMPDIR");
    // Copies the text, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);
    // Puts the variable back when the test leaves the scope, also after a failed ASSERT, which
    // returns early. A variable that was not set before is removed rather than set to an empty
    // text.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) ::setenv("TMPDIR", value->c_str(), 1);
            else ::unsetenv("TMPDIR");
        }
    } restore{previous};

    // Builds a leftover copy and then sets its age. The order matters: creating an entry in a
    // folder updates the folder's modification time, so a time set earlier would be lost.
    auto leftover = [&](const std::string& name, std::chrono::hours age) {
        const fs::path dir = temporary / name;
        put(dir / "bundle" / "inputs" / "data.bin", pattern_bytes(4096, 3));
        const auto when = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
        return dir;
    };
    // The four folders differ in one condition each: this one is old and unheld, the next is old
    // but locked, the third is recent and the last has another prefix. The sweep may take just the
    // first.
    const fs::path abandoned = leftover("quvela-ssh-stage-Ab12Cd", std::chrono::hours(2));
    const fs::path held = leftover("quvela-ssh-stage-Ef34Gh", std::chrono::hours(2));
    const fs::path recent = leftover("quvela-ssh-stage-Ij56Kl", std::chrono::hours(0));
    const fs::path unrelated = leftover("quvela-other-Mn78Op", std::chrono::hours(2));
    // The lock belongs to this open directory and lasts until the descriptor closes at the end of
    // the test. A flock taken through a separate open conflicts with it even within one process,
    // so the sweep sees the folder as held.
    files::Fd lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    JobBundle b = compute::testing::script_bundle(local / "bundles", "print('hello')\n");
    SshConnectionConfig connection = sshd.connection();
    connection.transfer_mode = TransferMode::sftp;
    // Staging is what starts the sweep; no separate call exists in this test.
    qt::run(workspaces.routed.stage_bundle(b, connection, {{"run.sh", "echo hi\n"}}));

    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held / "bundle" / "inputs" / "data.bin"));
    EXPECT_TRUE(fs::exists(recent / "bundle" / "inputs" / "data.bin"));
    EXPECT_TRUE(fs::exists(unrelated));
    // Listing the whole folder also shows that the staging removed its own temporary copy. The
    // names are sorted because directory iteration has no fixed order.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temporary)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"quvela-other-Mn78Op", "quvela-ssh-stage-Ef34Gh",
                                              "quvela-ssh-stage-Ij56Kl"}));
}

// Kept apart from the main suite because its test needs a server of its own, one that lacks
// programs the other tests use.
class FallbackSuite : public ::testing::TestWithParam<TransferMode> {};

TEST_P(FallbackSuite, DigestAndSizeFallBackWhenTheHostLacksGnuTools) {
    // The server ends with the test, so neither the missing sha256sum nor the fake stat below has
    // to be undone. That stat answers the BSD form by asking the real one and fails for other
    // arguments.
    qt::PrivateSshd sshd({.missing_programs = {"sha256sum"}});
    // A BSD stat: -f %z, and no -c.
    sshd.add_fake_program("stat",
                          "#!/bin/sh\nif [ \"$1\" = -f ] && [ \"$2\" = %z ]; then exec /usr/bin/stat -c %s \"$4\"; fi\n"
                          "echo 'stat: illegal option -- c' >&2\nexit 1\n");
    Workspaces workspaces(sshd);
    qt::TempDir local;
    auto connection = sshd.connection();
    connection.transfer_mode = GetParam();
    // Checks the premise first: if the host still found sha256sum, the test would pass without
    // using the fallback.
    SshCommand which;
    which.argv = {"sh", "-c", "command -v sha256sum || echo none"};
    EXPECT_EQ(qt::run(workspaces.runner->run(connection, which)).stdout_text, "none\n");

    JobBundle b = compute::testing::script_bundle(local / "bundles", "print(1)\n");
    const std::string stage_dir = qt::run(workspaces.routed.stage_bundle(b, connection, {}));
    // The digest and size helpers are called on the SFTP workspace in both modes; the transfer
    // mode matters for the staging and the fetch around them.
    EXPECT_EQ(qt::run(workspaces.sftp->remote_digest(connection, stage_dir + "/manifest.json", std::nullopt)),
              b.manifest_sha256);
    EXPECT_EQ(qt::run(workspaces.sftp->remote_size(connection, stage_dir + "/manifest.json")),
              static_cast<std::int64_t>(fs::file_size(b.manifest_path)));
    // The fetch has to get through its own checks on the same limited host, so the fallbacks are
    // tried inside a full transfer as well.
    ArtifactSelection selection;
    selection.logical_names = {"workflow/entrypoint.py"};
    auto fetched = qt::run(workspaces.routed.fetch_files(connection, stage_dir, selection, local / "out"));
    EXPECT_EQ(fetched.transferred.size(), 1u);
    EXPECT_EQ(get(local / "out" / "workflow" / "entrypoint.py"), "print(1)\n");
}

INSTANTIATE_TEST_SUITE_P(DataPaths, FallbackSuite, ::testing::Values(TransferMode::sftp, TransferMode::rsync),
                         [](const auto& info) { return std::string(domain::to_text(info.param)); });

// ------------------------------------------------------------------- rsync only

TEST(RsyncWorkspace, ProtocolParsing) {
    // The number after "protocol version" counts, not the release number 3.2.7 that comes before
    // it.
    EXPECT_EQ(parse_rsync_protocol("rsync  version 3.2.7  protocol version 31\nCopyright"), 31);
    // Upper and lower case are treated alike and a colon may stand before the number; the next
    // case allows several colons mixed with spaces and tabs.
    EXPECT_EQ(parse_rsync_protocol("something PROTOCOL VERSION: 29"), 29);
    EXPECT_EQ(parse_rsync_protocol("protocol version::  \t30"), 30);
    EXPECT_EQ(error_text([] { parse_rsync_protocol("rsync version 3.2.7"); }),
              "ValueError: rsync version output does not contain a protocol version");
}

// Needs no server: it compares the exact command text that rsync gets as its remote shell.
TEST(RsyncWorkspace, RemoteShellQuotesTheRunnersOptions) {
    RsyncSshWorkspace rsync;
    SshConnectionConfig c;
    c.host = "h1";
    c.remote_root = "/r";
    EXPECT_EQ(rsync.remote_shell(domain::build(c)),
              "ssh -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=15 -p 22");
    // A path with a space needs two layers of quotes: double quotes for ssh, which splits option
    // values at spaces, and single quotes around them for the splitting of the whole command.
    c.known_hosts_file = "/keys dir/known_hosts";
    c.proxy_jump = "jump";
    // The proxy command is a quoted command inside a quoted option, so each of its own single
    // quotes becomes '"'"': close the quote, add a quoted quote, open it again. The inner ssh
    // repeats the host key options, so the jump host is checked as strictly as the target.
    EXPECT_EQ(rsync.remote_shell(domain::build(c)),
              "ssh -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=15 -o "
              "'UserKnownHostsFile=\"/keys dir/known_hosts\"' -o 'ProxyCommand='\"'\"'ssh'\"'\"' '\"'\"'-o'\"'\"' "
              "'\"'\"'StrictHostKeyChecking=yes'\"'\"' '\"'\"'-o'\"'\"' '\"'\"'BatchMode=yes'\"'\"' '\"'\"'-o'\"'\"' "
              "'\"'\"'ConnectTimeout=15'\"'\"' '\"'\"'-o'\"'\"' '\"'\"'UserKnownHostsFile=\"/keys dir/known_hosts\"'\"'\"' "
              "-W '\"'\"'[%h]:%p'\"'\"' '\"'\"'jump'\"'\"'' -p 22");
}

TEST(RsyncWorkspace, AnOldRemoteRsyncIsRefusedBeforeAnyDataMoves) {
    auto& sshd = qt::shared_sshd();
    Workspaces workspaces(sshd);
    qt::TempDir local;
    auto connection = sshd.connection();
    connection.transfer_mode = TransferMode::rsync;
    JobBundle b = compute::testing::script_bundle(local / "bundles", "print(1)\n");
    // The stage has to exist before rsync is faked, so that the refused fetch has a real file to
    // ask for.
    const std::string stage_dir =
        qt::run(workspaces.sftp->stage_bundle(b, sshd.connection(), {}));  // staged over SFTP first
    // The extra file gives this plan another directory than the stage above, so the check at the
    // end can tell that the refused staging created nothing.
    const auto plan = plan_remote_stage(b, connection, {{"run.sh", "x"}});

    DataMoves moves{sshd};
    // The fake answers whatever it is asked with protocol 28, one below the lowest version
    // accepted.
    sshd.add_fake_program("rsync", "#!/bin/sh\necho 'rsync  version 2.6.3  protocol version 28'\n");
    EXPECT_EQ(error_text([&] { qt::run(workspaces.routed.stage_bundle(b, connection, {{"run.sh", "x"}})); }),
              "SshError: rsync protocol 29 or newer is required");
    ArtifactSelection selection;
    selection.logical_names = {"manifest.json"};
    EXPECT_EQ(error_text([&] { qt::run(workspaces.routed.fetch_files(connection, stage_dir, selection, local / "o")); }),
              "SshError: rsync protocol 29 or newer is required");
    // A version text without a protocol number is a different failure from one that is too old,
    // and it has its own message.
    sshd.add_fake_program("rsync", "#!/bin/sh\necho 'rsync version 9'\n");
    EXPECT_EQ(error_text([&] { qt::run(workspaces.routed.fetch_files(connection, stage_dir, selection, local / "o")); }),
              "SshError: rsync capability probe returned an invalid version");
    sshd.remove_fake_program("rsync");
    EXPECT_EQ(moves.since(), std::vector<std::string>{});
    // The probe comes before any preparation, so neither the remote directory nor the local file
    // exists after a refusal.
    EXPECT_FALSE(fs::exists(plan.remote_root));
    EXPECT_FALSE(fs::exists(local / "o" / "manifest.json"));
    EXPECT_TRUE(qt::run(workspaces.routed.cleanup_directory(connection, stage_dir)));
}

TEST(RsyncWorkspace, AStageIsReusedAcrossDataPaths) {
    auto& sshd = qt::shared_sshd();
    Workspaces workspaces(sshd);
    qt::TempDir local;
    auto sftp_connection = sshd.connection();
    auto rsync_connection = sshd.connection();
    rsync_connection.transfer_mode = TransferMode::rsync;
    const ExtraFiles extra = {{"run.sh", "#!/bin/sh\n"}};
    // Runs both orders, since reuse has to work whichever data path made the stage.
    for (auto [first, second] : {std::pair{sftp_connection, rsync_connection}, std::pair{rsync_connection, sftp_connection}}) {
        JobBundle b = compute::testing::script_bundle(local / "bundles", "print(2)\n");
        const std::string staged = qt::run(workspaces.routed.stage_bundle(b, first, extra));
        // Counts from after the first staging, so the empty result speaks for the second one
        // alone.
        DataMoves moves{sshd};
        // The address is the same for both connections, so the directory name does not depend on
        // the transfer mode.
        EXPECT_EQ(qt::run(workspaces.routed.stage_bundle(b, second, extra)), staged);
        EXPECT_EQ(moves.since(), std::vector<std::string>{});
    }
}

TEST(RsyncWorkspace, ADownloadBegunOverSftpIsNotContinuedOverRsync) {
    auto& sshd = qt::shared_sshd();
    Workspaces workspaces(sshd);
    qt::TempDir local;
    auto connection = sshd.connection();
    JobBundle b = compute::testing::script_bundle(local / "bundles", "print(3)\n");
    const std::string stage_dir = qt::run(workspaces.routed.stage_bundle(b, connection, {}));
    const std::string bytes = get(b.manifest_path);
    // Size and digest are those of the real file; the scheme is what differs, since a download
    // over rsync is known by rsync+ssh.
    ResumableDownload begun(local / "out" / "manifest.json",
                            TransferIdentity("ssh://quvtest@127.0.0.1:" + std::to_string(sshd.port()) + stage_dir +
                                                 "/manifest.json",
                                             static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)));
    begun.prepare();
    begun.append(0, bytes.substr(0, 3));
    // Switched after the download was begun, so the rsync fetch meets a journal written for the
    // other source.
    connection.transfer_mode = TransferMode::rsync;
    ArtifactSelection selection;
    selection.logical_names = {"manifest.json"};
    EXPECT_EQ(error_text([&] { qt::run(workspaces.routed.fetch_files(connection, stage_dir, selection, local / "out")); }),
              "ValueError: transfer journal identity or schema does not match");
    // The refusal leaves the three bytes where they were, so the download that owns them can still
    // go on.
    EXPECT_EQ(fs::file_size(begun.partial()), 3u);
}

TEST(RoutedWorkspace, GlobusFetchWithoutItsWorkspaceIsRefused) {
    Workspaces workspaces(qt::shared_sshd());
    auto connection = qt::shared_sshd().connection();
    // The fetch mode is separate from the transfer mode. This router was built with the SFTP and
    // rsync workspaces alone, so it has nothing to hand the fetch to.
    connection.artifact_fetch_mode = ArtifactFetchMode::globus;
    ArtifactSelection selection;
    selection.logical_names = {"x"};
    EXPECT_EQ(error_text([&] {
                  qt::run(workspaces.routed.fetch_files(connection, connection.remote_root + "/a", selection, "/tmp/x"));
              }),
              "RuntimeError: Globus artifact fetch is not configured");
    // Comparing addresses shows that the router hands out the very workspace it was given. The
    // Globus fetch mode, still set here, does not affect this choice.
    EXPECT_EQ(&workspaces.routed.selected(connection), workspaces.sftp.get());
    connection.transfer_mode = TransferMode::rsync;
    EXPECT_EQ(&workspaces.routed.selected(connection), workspaces.rsync.get());
}

// -------------------------------------------------------------------- planning

TEST(StagePlan, FingerprintAndNames) {
    const std::string zeros(64, '0');
    // A fixed value on purpose: the fingerprint is part of the directory names on the host, so
    // another way to compute it would stop existing stages from being found.
    EXPECT_EQ(staging_fingerprint(zeros, {{"run.sh", "abc"}}),
              "bcff934042f22057057c100a6e6e33118e8d3de222fbf1a813d3598c659f0e6b");
    std::string zero_bytes(32, '\0');
    // Upper and lower case hex name the same digest, so they have to lead to the same stage.
    EXPECT_EQ(staging_fingerprint(std::string(64, 'A'), {}), staging_fingerprint(std::string(64, 'a'), {}));
    // With no extra files the fingerprint is the hash of the 32 bytes that the hex text stands
    // for, not of its 64 characters.
    EXPECT_EQ(staging_fingerprint(zeros, {}), sha256_hex(zero_bytes));
    EXPECT_EQ(error_text([] { staging_fingerprint("abc", {}); }), "ValueError: manifest_sha256 must be a SHA-256 digest");
    ExtraFiles many;
    // 33 files are one too many; taking one away below gives exactly 32, which is accepted.
    for (int i = 0; i < 33; ++i) many.push_back({"f" + std::to_string(i), ""});
    EXPECT_EQ(error_text([&] { staging_fingerprint(zeros, many); }),
              "ValueError: a remote stage cannot add more than 32 adapter files");
    many.pop_back();
    EXPECT_EQ(error_text([&] { staging_fingerprint(zeros, many); }), "no error");
    // 1048576 bytes is exactly 1 MiB and is accepted; one byte more is refused.
    EXPECT_EQ(error_text([&] { staging_fingerprint(zeros, {{"big", std::string(1048576, 'x')}}); }), "no error");
    EXPECT_EQ(error_text([&] { staging_fingerprint(zeros, {{"big", std::string(1048577, 'x')}}); }),
              "ValueError: adapter staging file exceeds 1 MiB: big");

    JobBundle b;
    b.run_spec_id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    b.id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
    b.manifest_sha256 = zeros;
    SshConnectionConfig c;
    c.host = "h";
    c.remote_root = "/scratch/q";
    // The path is the root, the run specification's id, then the bundle's id joined to the first
    // 16 characters of the fingerprint checked above.
    EXPECT_EQ(plan_remote_stage(b, c, {{"run.sh", "abc"}}).remote_root,
              "/scratch/q/11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222-bcff934042f22057");
    b.attempt_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    // With an attempt id, that id takes the place of the bundle's. The last part starts at 48: 11
    // characters for "/scratch/q/", 36 for the first id and one slash. The 37 compared are the
    // second id and its dash.
    EXPECT_EQ(plan_remote_stage(b, c, {}).remote_root.substr(48, 37), "33333333-3333-4333-8333-333333333333-");

    // Empty parts and single dots are dropped, so different spellings of a path give the same
    // parts.
    EXPECT_EQ(safe_relative_path("./a//b/./c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
    EXPECT_EQ(safe_relative_path("\xc3\xa9t\xc3\xa9"), std::vector<std::string>{"\xc3\xa9t\xc3\xa9"});
    // The case "./." is refused because nothing is left after its dots are dropped. A ".." is
    // refused even where it would stay inside the folder, as in a/../b.
    for (std::string bad : {"", "/abs", "a/../b", "./.", "a b", "a:b"})
        EXPECT_EQ(error_text([&] { safe_relative_path(bad); }), "ValueError: unsafe relative workspace path: '" + bad + "'");
    // Unicode letters pass here and are refused on the host side.
    EXPECT_EQ(error_text([] { remote_child("/r", safe_relative_path("\xc3\xa9")); }).substr(0, 22), "UnsafeRemotePathError:");
    // The space stays as it is inside the quotes, while each double quote and backslash gets a
    // backslash before it.
    EXPECT_EQ(sftp_quote("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
    // SFTP reads its batch line by line, so a newline in a path would end the command and start
    // another.
    EXPECT_EQ(error_text([] { sftp_quote("a\nb"); }), "ValueError: SFTP paths cannot contain control characters");
}

TEST(StagePlan, RemoteHashingTimeScalesWithSize) {
    SshConnectionConfig c;
    c.connect_timeout_seconds = 15;
    // Without a known size there is nothing to scale by, so the connect timeout stands alone.
    EXPECT_EQ(remote_digest_timeout_seconds(c, std::nullopt), 15);
    // A small file still adds a whole second: 15 + 1.
    EXPECT_EQ(remote_digest_timeout_seconds(c, 1000), 16);
    // 8,000,000,000 bytes add 400 seconds, which is one second for each 20,000,000 bytes.
    EXPECT_EQ(remote_digest_timeout_seconds(c, 8'000'000'000), 15 + 400);
}

}  // namespace
}  // namespace quvela::compute::ssh
