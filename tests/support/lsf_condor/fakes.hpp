// The LSF and HTCondor login hosts of the scheduler tests: lsf_fake.py and
// condor_fake.py (ours; neither scheduler is packaged) installed on a private
// sshd as the commands the backends call, first on its remote PATH (these
// profiles name no command paths). Their jobs run as quvtest through the
// sshd, which stops whatever they leave behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ssh/sshd.hpp"

namespace quvela::testing {

class SchedulerFake {
public:
    // `script` is installed as one wrapper per command in the sshd's fakes.
    SchedulerFake(const PrivateSshd& sshd, const std::string& name, const std::filesystem::path& script,
                  const std::vector<std::string>& commands);

    const std::filesystem::path& state_directory() const { return state_; }
    // A fault file of the fake (see its header) with its content, or its removal.
    void inject(const std::string& name, const std::string& content) const;
    void clear(const std::string& name) const;
    // Each command run so far, "bjobs -noheader ..." and so on.
    std::vector<std::string> calls() const;
    std::size_t calls_starting(const std::string& prefix) const;

private:
    const PrivateSshd& sshd_;
    std::filesystem::path dir_;
    std::filesystem::path state_;
};

// bsub, bjobs, bhist, bkill, bqueues.
SchedulerFake install_lsf_fake(const PrivateSshd& sshd);
// condor_submit, condor_q, condor_history, condor_rm, condor_status.
SchedulerFake install_condor_fake(const PrivateSshd& sshd);

}  // namespace quvela::testing
