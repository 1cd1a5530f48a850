// The ESMFold API stand-in (esmfold_service.py beside this file) as a child
// of the test: a loopback port of the kernel's choice, the sequences it
// folded, and the URL a run's QUVELA_ESMFOLD_API_URL names. It ends with
// the test program, and by itself after its lifetime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "support/eventually.hpp"
#include "support/python.hpp"

namespace quvela::testing {

class EsmFoldStandIn {
public:
    explicit EsmFoldStandIn(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        process::Options options;
        options.executable = "setpriv";
        options.arguments = {"--pdeathsig=SIGTERM", python_executable(),
                             std::string(QUVELA_SOURCE_DIR) + "/tests/support/workflows/esmfold_service.py",
                             "--port-file", (dir_ / "port").string(), "--log", (dir_ / "folded.txt").string(),
                             "--lifetime", "1200"};
        options.standard_error = process::Stream::file(dir_ / "service.log");
        options.grouping = process::Grouping::process_group;
        child_ = process::Child::spawn(options);
        const Deadline deadline(std::chrono::seconds(60));
        while (!deadline.passed() && !std::filesystem::exists(dir_ / "port"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(dir_ / "port");
        in >> port_;
        if (!port_) ADD_FAILURE() << "the ESMFold API stand-in did not start";
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/foldSequence/v1/pdb/"; }
    // The environment entry that points a run at the stand-in.
    std::string setting() const { return "QUVELA_ESMFOLD_API_URL=" + url(); }

    // The sequences folded so far, in order.
    std::vector<std::string> folded() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "folded.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path dir_;
    process::Child child_;
    unsigned short port_ = 0;
};

}  // namespace quvela::testing
