// CORS as a real browser applies it: headless Chromium loads a page from
// the webview's http origin (quvela.localhost resolves to loopback, so a
// page server on 127.0.0.1:80 serves that origin) and makes a preflighted
// fetch with the bearer token; from another origin, or with a method the
// rules do not allow, the browser blocks the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/app.hpp"
#include "api/server.hpp"
#include "support/api/http_client.hpp"
#include "support/api/server_thread.hpp"
#include "support/api/token.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quvela::api {
namespace {

using ::testing::HasSubstr;

using testing::TEST_TOKEN;

// The port, method and token come from the URL's fragment, which a browser does not send to the
// page server. The Authorization header forces a preflight even for GET. The element ends as
// "status ..." when the script may read the answer, as "blocked ..." when fetch rejects, and stays
// "pending" if neither has happened by the time of the dump.
const char* PAGE = R"(<!doctype html><html><body><pre id="result">pending</pre><script>
const p = new URLSearchParams(location.hash.slice(1));
fetch(`http://127.0.0.1:${p.get('port')}/api/v1/version`,
      {method: p.get('method'), headers: {'Authorization': 'Bearer ' + p.get('token')}})
  .then(r => r.text().then(t => { document.getElementById('result').textContent = 'status ' + r.status + ' ' + t; }))
  .catch(e => { document.getElementById('result').textContent = 'blocked ' + e.name; });
</script></body></html>
)";

// Starts a program with empty input, its output in out_path and its error output dropped. The
// caller has to reap the returned process.
pid_t spawn(std::vector<std::string> argv, const std::string& out_path) {
    std::vector<char*> args;
    // These pointers reach into argv, taken by value so that the strings are writable and live
    // until the spawn call returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters because each load writes to the same dom.html: no text of an earlier page
    // may remain.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool wait_for(pid_t pid, Duration limit) {
    // A successful waitpid also reaps the child, so its pid must not be waited for again. True
    // means that it ended in time, whatever its exit status; past the limit it is killed and
    // reaped here.
    if (quvela::testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit)) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BrowserCors : public ::testing::Test {
protected:
    // GoogleTest runs TearDown even after a skip here, so it has to cope with a page server or API
    // server that was never started.
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        // The temporary stream closes at the end of this statement, so the page is fully written
        // before the server starts.
        std::ofstream(dir_ / "page.html") << PAGE;
        page_server_ = spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "80", "--directory",
                              dir_.path().string()},
                             (dir_ / "page-server.log").string());
        bool up = false;
        // Up to 200 attempts 25 ms apart, about five seconds of waiting. Where port 80 cannot be
        // bound, no connection succeeds and the test is skipped.
        for (int i = 0; i < 200 && !up; ++i) {
            int fd = testing::connect_loopback(80);
            up = fd >= 0;
            if (fd >= 0) ::close(fd);
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!up) GTEST_SKIP() << "cannot serve a page on 127.0.0.1:80";

        AppOptions options;
        options.launch_token = TEST_TOKEN;
        options.data_directory = dir_ / "data";
        app_ = create_app(std::move(options));
        server_ = std::make_unique<testing::ServerThread>(*app_);
    }

    void TearDown() override {
        server_.reset();
        // The guard keeps the initial -1 away from kill, which would take it as every process the
        // user may signal.
        if (page_server_ > 0) {
            ::kill(page_server_, SIGTERM);
            ::waitpid(page_server_, nullptr, 0);
        }
    }

    // The text the page's script left in its result element.
    std::string load(const std::string& origin, const std::string& method) {
        // A fresh profile for each load, so that no preflight answer or page cached by an earlier
        // one can decide the result.
        quvela::testing::TempDir profile;
        std::string url = origin + "/page.html#port=" + std::to_string(server_->port()) + "&method=" + method +
                          "&token=" + TEST_TOKEN;
        std::filesystem::path dom = dir_ / "dom.html";
        pid_t browser = spawn({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--user-data-dir=" + profile.path().string(),
                               "--virtual-time-budget=10000", "--dump-dom", url},
                              dom.string());
        EXPECT_TRUE(wait_for(browser, std::chrono::seconds(90)));
        std::string text = slurp(dom);
        std::size_t start = text.find("<pre id=\"result\">");
        // Without the element the whole dump is returned, so that the failed comparison shows what
        // the browser produced.
        if (start == std::string::npos) return text;
        // 17 is the length of the opening tag searched for above. If the closing tag is absent,
        // substr stops at the end of the text.
        start += 17;
        return text.substr(start, text.find("</pre>", start) - start);
    }

    // Declared first and so destroyed last: the application's data directory lies inside it.
    quvela::testing::TempDir dir_;
    pid_t page_server_ = -1;
    std::unique_ptr<Application> app_;
    std::unique_ptr<testing::ServerThread> server_;
};

// One test, so that ctest never runs two page servers on port 80 at once.
TEST_F(BrowserCors, AdmittedOriginOnlyAndAllowedMethodsOnly) {
    EXPECT_EQ(load("http://quvela.localhost", "GET"), R"(status 200 {"api":"v1","application":"0.1.0"})");
    // Same admitted origin, so the method alone causes the refusal: the preflight gets 400 and
    // fetch rejects with a TypeError.
    EXPECT_EQ(load("http://quvela.localhost", "PATCH"), "blocked TypeError");
    // The same page and method as in the first case, under another origin. Sharing the API's host
    // does not help, since the port is part of an origin.
    EXPECT_EQ(load("http://127.0.0.1", "GET"), "blocked TypeError");
}

}  // namespace
}  // namespace quvela::api
