// The remote workspace under the promises every stage workspace keeps, over
// SFTP and over rsync, against a real OpenSSH server on 127.0.0.1.
#include <memory>

#include "compute/ssh/rsync_workspace.hpp"
#include "support/compute/workspace_conformance_suite.hpp"
#include "support/file_text.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/sshd.hpp"

namespace quvela::compute::ssh {
namespace {

namespace fs = std::filesystem;
using compute::testing::Tampering;
using compute::testing::WorkspaceConformance;
using compute::testing::WorkspaceConformanceParam;
using compute::testing::WorkspaceHarness;
using quvela::testing::PrivateSshd;
using quvela::testing::run;

// Drives the routed workspace for the shared suite. The server is shared with other tests, while
// the connection settings, the stage address and the list of faked programs belong to one harness.
class SshWorkspaceHarness final : public WorkspaceHarness {
public:
    SshWorkspaceHarness(TransferMode mode, const fs::path& scratch)
        : sshd_(quvela::testing::shared_sshd()), scratch_(scratch), connection_(sshd_.connection()) {
        connection_.transfer_mode = mode;
        restart();
    }
    // A fake program left on the shared server would make later tests read wrong digests or sizes,
    // so it is taken away even when a test ends early.
    ~SshWorkspaceHarness() override { stop_tampering(); }

    std::string stage(const JobBundle& bundle) override {
        stage_dir_ = run(workspace_->stage_bundle(bundle, connection_, {}));
        return stage_dir_;
    }
    // Replaces the runner and both workspaces but keeps the connection and the stage address, so
    // whatever works afterwards cannot depend on memory held by the old objects.
    void restart() override {
        auto runner = std::make_shared<OpenSshRunner>(sshd_.ssh_program().string());
        workspace_ = std::make_unique<RoutedSshWorkspace>(
            std::make_shared<OpenSshWorkspace>(runner, sshd_.sftp_program().string()),
            std::make_shared<RsyncSshWorkspace>(runner, sshd_.rsync_program().string()));
    }
    // The server runs on this machine, so the stage is read straight from disk. Before the first
    // staging there is no address and the result is empty.
    std::map<std::string, std::string> stored() override {
        if (stage_dir_.empty()) return {};
        return compute::testing::stored_files(stage_dir_);
    }
    std::string stored_name_of(const std::string& path) const override { return path; }
    std::string selection_name_of(const std::string& name) const override { return "outputs/" + name; }
    // The test process writes the file, then hands the folder to the remote user, as if the job
    // had written it there.
    std::string put_output(const std::string& name, const std::string& bytes) override {
        const fs::path outputs = fs::path(stage_dir_) / "outputs";
        quvela::testing::write_file(outputs / name, bytes);
        sshd_.give_to_remote_user(outputs);
        return selection_name_of(name);
    }
    // The scripts find the path in the second argument of sha256sum and the fourth of stat. If the
    // workspace changed those command lines, the real program would answer and the tampering would
    // have no effect.
    void tamper(const std::string& name, Tampering how) override {
        // The host misreports the file: a digest or a size the bytes that
        // arrive never have.
        if (how == Tampering::content)
            fake("sha256sum", "case \"$2\" in */" + name + ") echo " + std::string(64, '0') +
                                  " \"$2\";; *) exec /usr/bin/sha256sum \"$@\";; esac");
        else
            fake("stat", "case \"$4\" in */" + name + ") echo 7;; *) exec /usr/bin/stat \"$@\";; esac");
    }
    void stop_tampering() override {
        for (const std::string& program : faked_) sshd_.remove_fake_program(program);
        faked_.clear();
    }
    SyncResult fetch(const ArtifactSelection& selection, const fs::path& destination) override {
        return run(workspace_->fetch_files(connection_, stage_dir_, selection, destination));
    }
    bool cleanup() override { return run(workspace_->cleanup_directory(connection_, stage_dir_)); }
    // The stage directory is all a persisted submission holds: nothing to restore.
    bool restores_stages() const override { return false; }
    void take_back(const std::string& address) override {
        run(workspace_->fetch_files(connection_, address, {}, scratch_ / "taken-back"));
    }
    // These are the root's parent side, the root itself, a path that starts with the root but
    // climbs out through "..", and a stage under a sibling root.
    std::vector<std::string> foreign_addresses() const override {
        const std::string root = connection_.remote_root;
        return {"/tmp", root, root + "/../elsewhere", fs::path(root).parent_path().string() + "/other-root/stage"};
    }

private:
    void fake(const std::string& program, const std::string& body) {
        sshd_.add_fake_program(program, "#!/bin/sh\n" + body + "\n");
        faked_.push_back(program);
    }

    PrivateSshd& sshd_;
    fs::path scratch_;
    SshConnectionConfig connection_;
    std::unique_ptr<RoutedSshWorkspace> workspace_;
    std::string stage_dir_;
    std::vector<std::string> faked_;
};

// The suite calls the factory after this function has returned, so the mode is captured by value.
WorkspaceConformanceParam data_path(TransferMode mode) {
    return {std::string(domain::to_text(mode)),
            [mode](const fs::path& scratch) { return std::make_unique<SshWorkspaceHarness>(mode, scratch); }};
}

INSTANTIATE_TEST_SUITE_P(Ssh, WorkspaceConformance,
                         ::testing::Values(data_path(TransferMode::sftp), data_path(TransferMode::rsync)),
                         WorkspaceConformanceParam::name_of);

}  // namespace
}  // namespace quvela::compute::ssh
