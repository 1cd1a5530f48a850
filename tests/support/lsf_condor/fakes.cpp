/*
 * Installs a scheduler script under a private sshd, with one shell wrapper per command that runs
 * it. Each wrapper passes the state directory and its own command name ahead of the caller's
 * arguments, so one script can answer for all of them. That directory links test and script:
 * inject and clear place and remove files in it, and calls reads back its log.
 */
#include "support/lsf_condor/fakes.hpp"

#include <fstream>
#include <stdexcept>

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {
void write_fake_file(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, since buffered text may be written only now and a failed flush
    // would otherwise pass unseen.
    out.close();
    if (!out) throw std::runtime_error("scheduler fake: cannot write " + path.string());
    fs::permissions(path, perms);
}
}  // namespace

SchedulerFake::SchedulerFake(const PrivateSshd& sshd, const std::string& name, const fs::path& script,
                             const std::vector<std::string>& commands)
    : sshd_(sshd), dir_(sshd.directory() / name), state_(dir_ / "state") {
    // A fresh state per fake: job numbers and faults of earlier tests go.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::create_directories(state_);
    fs::copy_file(script, dir_ / script.filename(), fs::copy_options::overwrite_existing);
    sshd_.give_to_remote_user(dir_);
    for (const std::string& command : commands)
        sshd_.add_fake_program(command, "#!/bin/sh\nexec /usr/bin/python3 " + (dir_ / script.filename()).string() +
                                            " " + state_.string() + " " + command + " \"$@\"\n");
}

void SchedulerFake::inject(const std::string& name, const std::string& content) const {
    write_fake_file(state_ / name, content, fs::perms(0644));
    // The constructor's hand-over came before this file existed, so it needs its own.
    sshd_.give_to_remote_user(state_ / name);
}

void SchedulerFake::clear(const std::string& name) const { fs::remove(state_ / name); }

std::vector<std::string> SchedulerFake::calls() const {
    std::ifstream in(state_ / "calls");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::size_t SchedulerFake::calls_starting(const std::string& prefix) const {
    std::size_t n = 0;
    // Searching back from position 0 can match only at the start: "bjobs" counts "bjobs -noheader"
    // but not "bhist bjobs".
    for (const std::string& call : calls()) n += call.rfind(prefix, 0) == 0;
    return n;
}

SchedulerFake install_lsf_fake(const PrivateSshd& sshd) {
    return SchedulerFake(sshd, "lsf", QUVELA_LSF_FAKE_SCRIPT, {"bsub", "bjobs", "bhist", "bkill", "bqueues"});
}

SchedulerFake install_condor_fake(const PrivateSshd& sshd) {
    return SchedulerFake(sshd, "condor", QUVELA_CONDOR_FAKE_SCRIPT,
                         {"condor_submit", "condor_q", "condor_history", "condor_rm", "condor_status"});
}

}  // namespace quvela::testing
