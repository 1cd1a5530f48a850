/*
 * Puts a Python script behind qsub, qstat and qdel wrappers in a bin directory of its own. Tests
 * steer it through files in the state directory, whose path each wrapper passes first, and read
 * its call log from there.
 */
#include "support/pbs/pbs_fake.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quvela::testing {

namespace fs = std::filesystem;

namespace {
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("pbs fake: cannot write " + path.string());
    fs::permissions(path, perms);
}
}  // namespace

PbsFake::PbsFake(const PrivateSshd& sshd) : sshd_(sshd), dir_(sshd.directory() / "pbs"), state_(dir_ / "state") {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(state_);
    fs::copy_file(QUVELA_PBS_FAKE_SCRIPT, dir_ / "pbs_fake.py", fs::copy_options::overwrite_existing);
    for (const char* command : {"qsub", "qstat", "qdel"})
        write_file(dir_ / "bin" / command,
                   "#!/bin/sh\nexec /usr/bin/python3 " + (dir_ / "pbs_fake.py").string() + " " + state_.string() + " " +
                       command + " \"$@\"\n",
                   fs::perms(0755));
    // Comes last, so that the script, the wrappers and the state directory all exist when they are
    // handed over.
    sshd_.give_to_remote_user(dir_);
}

void PbsFake::inject(const std::string& name, const std::string& content) const {
    write_file(state_ / name, content, fs::perms(0644));
    sshd_.give_to_remote_user(state_ / name);
}

// Removing a file that is not there is no error, so clearing twice does no harm.
void PbsFake::clear(const std::string& name) const { fs::remove(state_ / name); }

std::vector<std::string> PbsFake::calls() const {
    // Before a log exists the open fails, the loop reads nothing and the list is empty.
    std::ifstream in(state_ / "calls");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace quvela::testing
