/*
 * Runs the proxy script as a child process and learns its port from the first line it prints.
 * After that the object and the script share only the directory: the script's record of tunnels is
 * read from there afresh at each call of tunnels().
 */
#include "support/cloud/connect_proxy.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "core/files.hpp"
#include "support/eventually.hpp"

namespace quvela::cloud::testing {

namespace fs = std::filesystem;

ConnectProxy::ConnectProxy(const fs::path& dir, std::vector<std::string> routes, std::optional<std::string> credentials)
    : dir_(dir) {
    fs::create_directories(dir_);
    process::Options options;
    // The proxy ends with the test program, even one that aborts.
    options.executable = "setpriv";
    // Port 0 lets the system pick a free port, so several proxies can run at once; the script
    // reports the one it got.
    options.arguments = {"--pdeathsig=SIGTERM", QUVELA_TEST_PYTHON,
                         std::string(QUVELA_TEST_SUPPORT_CLOUD_DIR) + "/connect_proxy.py", "--dir", dir_.string(),
                         "--port", "0"};
    for (const std::string& route : routes) options.arguments.insert(options.arguments.end(), {"--route", route});
    if (credentials) options.arguments.insert(options.arguments.end(), {"--credentials", *credentials});
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::file(dir_ / "proxy.log");
    options.grouping = process::Grouping::process_group;
    child_ = process::Child::spawn(options);
    std::string line;
    const quvela::testing::Deadline deadline(std::chrono::seconds(60));
    while (!deadline.passed()) {
        // Waits at most 200 milliseconds at a time so that the deadline is checked even if the
        // script prints nothing. Reading single bytes stops right at the newline, and the end of
        // the output ends the loop too.
        pollfd p{child_.standard_output().get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        if (::read(child_.standard_output().get(), &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    // The number starts after the five characters of "port ", so "port 40123" gives 40123.
    if (line.starts_with("port "))
        port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
    else
        ADD_FAILURE() << "the CONNECT proxy did not start: " << line;
}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Json> ConnectProxy::tunnels() const {
    std::vector<Json> out;
    std::string text;
    try {
        text = files::read_file(dir_ / "tunnels.jsonl");
    } catch (const FileError&) {
        // The file is missing until a tunnel is recorded, which counts as none.
        return out;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

}  // namespace quvela::cloud::testing
