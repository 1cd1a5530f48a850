// The PBS login host of the PBS backend's tests: pbs_fake.py (ours; Debian
// has no PBS) installed on the private sshd as three commands, qsub, qstat
// and qdel, outside the remote PATH so that profiles reach them through
// their absolute *_command paths. Its jobs run as quvtest through the sshd,
// which stops whatever they leave behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/ssh/sshd.hpp"

namespace quvela::testing {

class PbsFake {
public:
    explicit PbsFake(const PrivateSshd& sshd);

    std::filesystem::path qsub() const { return dir_ / "bin" / "qsub"; }
    std::filesystem::path qstat() const { return dir_ / "bin" / "qstat"; }
    std::filesystem::path qdel() const { return dir_ / "bin" / "qdel"; }
    const std::filesystem::path& state_directory() const { return state_; }

    // A fault file of pbs_fake.py (fail-qsub, fail-qstat, no-history,
    // comment, queue-seconds, hold) with its content, or its removal.
    void inject(const std::string& name, const std::string& content) const;
    void clear(const std::string& name) const;
    // Each command run so far, "qstat -f 1.quvpbs" and so on.
    std::vector<std::string> calls() const;

private:
    const PrivateSshd& sshd_;
    std::filesystem::path dir_;
    std::filesystem::path state_;
};

}  // namespace quvela::testing
