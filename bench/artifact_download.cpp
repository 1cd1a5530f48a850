// The verified artifact download of a 100 MiB file over real HTTP on
// loopback, beside nginx serving the same file with sendfile in the same
// run, both read by the same client (curl to /dev/null): the whole transfer
// and the first byte. The route hashes the file before it sends a byte, so
// its first byte waits for the digest: the machine's SHA-256 rate (the
// library's, over bytes already in memory) and the file hash's rate are
// printed beside it, with the load average before and after.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/server.hpp"
#include "core/digest.hpp"
#include "domain/records.hpp"
#include "core/files.hpp"
#include "persistence/repository.hpp"
#include "support/api/token.hpp"

// Writes one file of pseudo-random bytes into a temporary directory, times hashing it in several
// ways, then has curl fetch it in turn from an HTTP server inside this process and from an nginx
// child process. The digest of the in-memory bytes is the reference: the descriptor hash and the
// outside tools are checked against it, and the artifact record carries it. `main` runs the steps
// in order, with `fetch` turning curl's report into a `Transfer` and `Nginx` owning the baseline
// process. Both servers must be stopped before the directory they read from is removed.
extern char** environ;

namespace {

using namespace quvela;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// 100 << 20 is 104,857,600 bytes. `fetch` compares curl's byte count with it, and the fill loop in
// `main` relies on its being a multiple of 8.
constexpr std::size_t FILE_BYTES = std::size_t(100) << 20;
// With an odd count the median is one measured run: 9 / 2 = 4, the fifth smallest.
constexpr int RUNS = 9;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Takes its own copy, so the sort leaves the caller's order alone. The list must not be empty; an
// even count would give the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Output of a command line run to its end (stdout only).
std::string run_capture(const std::vector<std::string>& argv) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on descriptor 1 does
    // not carry the flag and stays open there.
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which outlive the spawn; the casts only
    // satisfy the C signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The `p` variant searches PATH, so callers can pass a bare name such as "curl".
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reading ends when the last write end closes, which is why the parent closed its own first.
    // Draining before the wait also matters: a child with more output than the pipe holds would
    // block and never exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // The wait reaps the child. Its exit status is not passed on, so callers judge success by the
    // text: `fetch` by status and size, `tool_ms` by the digest.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

struct Transfer {
    double first_byte_ms = 0;
    double total_ms = 0;
};

// One GET read by curl into /dev/null; aborts unless the whole file came
// with status 200.
Transfer fetch(const std::string& url, const std::vector<std::string>& headers) {
    // The order of the `-w` fields must match the order in which they are extracted below. curl
    // counts both times from the start of the request, so the first-byte time includes connecting
    // and whatever the server does before it answers.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w",
                                     "%{http_code} %{size_download} %{time_starttransfer} %{time_total}"};
    for (const std::string& h : headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    argv.push_back(url);
    std::istringstream in(run_capture(argv));
    // The zeros make empty output fail the check below, because a status of 0 is not 200.
    int code = 0;
    std::size_t size = 0;
    double first = 0, total = 0;
    in >> code >> size >> first >> total;
    if (code != 200 || size != FILE_BYTES) {
        std::fprintf(stderr, "%s: status %d, %zu bytes\n", url.c_str(), code, size);
        std::abort();
    }
    // curl reports seconds: 0.085 becomes 85 ms.
    return {first * 1e3, total * 1e3};
}

// The port is left at zero in the bind, so the kernel picks an unused one and `getsockname` reads
// it back. The socket is closed before returning so that nginx can bind the number itself.
unsigned short free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    ::close(s);
    return ntohs(address.sin_port);
}

// A completed connect shows that something listens on the port; the connection is closed without a
// request.
bool accepts(unsigned short port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// A private nginx in the foreground, one process, serving `root` with
// sendfile; stopped by its id.
class Nginx {
public:
    // The port is chosen in the initializer because the configuration text below has to name it.
    Nginx(const fs::path& prefix, const fs::path& root) : port_(free_port()) {
        fs::create_directories(prefix / "logs");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before nginx starts. With the daemon and master process off, the spawned id
        // is the serving process itself, which the destructor depends on. The temp paths keep
        // nginx's working files under `prefix`.
        std::ofstream(prefix / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (prefix / "nginx.pid").string()
            << ";\nerror_log " << (prefix / "logs/error.log").string()
            << ";\nevents { worker_connections 64; }\nhttp {\n  sendfile on;\n  tcp_nopush on;\n"
            << "  access_log off;\n  client_body_temp_path " << (prefix / "body").string()
            << ";\n  proxy_temp_path " << (prefix / "proxy").string() << ";\n  fastcgi_temp_path "
            << (prefix / "fastcgi").string() << ";\n  uwsgi_temp_path " << (prefix / "uwsgi").string()
            << ";\n  scgi_temp_path " << (prefix / "scgi").string() << ";\n  server {\n    listen 127.0.0.1:"
            << port_ << ";\n    root " << root.string() << ";\n  }\n}\n";
        // Named strings, because the argument array holds pointers into them until the spawn
        // returns.
        const std::string conf = (prefix / "nginx.conf").string();
        const std::string dir = prefix.string() + "/";
        std::vector<char*> argv = {const_cast<char*>("/usr/sbin/nginx"), const_cast<char*>("-p"),
                                   const_cast<char*>(dir.c_str()), const_cast<char*>("-c"),
                                   const_cast<char*>(conf.c_str()), const_cast<char*>("-e"),
                                   const_cast<char*>("stderr"), nullptr};
        // An id of 0 means nothing was started; the wait below, `running` and the destructor all
        // test for it.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Polls up to 500 times, 10 ms apart, so about 5 seconds at the longest. Running out of
        // tries raises no error here; the caller asks `running`.
        for (int i = 0; pid_ != 0 && i < 500 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waiting after the signal reaps the process and ensures it has ended before `main` deletes
    // its directory.
    ~Nginx() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Connects again instead of trusting the id alone, since a process that started and then
    // exited over its configuration still has one.
    bool running() const { return pid_ != 0 && accepts(port_); }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_ = 0;
};

// Decimal megabytes, not MiB: 104,857,600 bytes in 100 ms is 104.8576 / 0.1, about 1049 MB/s. The
// time must not be zero.
double megabytes_per_second(std::size_t bytes, double ms) { return static_cast<double>(bytes) / 1e6 / (ms / 1e3); }

}  // namespace

int main() {
    // The process id keeps runs at the same time out of each other's directories.
    const fs::path data = fs::temp_directory_path() / ("quvela-bench-download-" + std::to_string(::getpid()));
    const fs::path root = data / "artifacts";
    fs::create_directories(root / "run");
    const fs::path file = root / "run" / "trajectory.bin";
    {
        std::string content(FILE_BYTES, '\0');
        // The fixed seed gives the same bytes, and so the same digest, on each run.
        std::mt19937_64 random(66);
        // Fills eight bytes a step, 13,107,200 words in all.
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + i, &word, 8);
        }
        files::write_atomic(file, content);
    }
    const std::string before = load_average();

    // The machine's SHA-256 over bytes in memory, and the file's digest as
    // the route computes it (the file is in the page cache for both).
    double memory_ms = 0, file_ms = 0;
    std::string digest;
    {
        // Loaded before the clock starts, so the in-memory figure contains no file reading.
        const std::string bytes = files::read_file(file);
        std::vector<double> memory, on_file;
        for (int i = 0; i < 5; ++i) {
            auto begin = BenchClock::now();
            digest = sha256_hex(bytes);
            memory.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - begin).count());
            begin = BenchClock::now();
            // The open falls inside the timed span; the close does not, as `fd` lives until the
            // end of the loop body.
            files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            // A digest that differs from the in-memory one would make the comparison meaningless,
            // so the run stops.
            if (sha256_descriptor(fd.get()).sha256 != digest) std::abort();
            on_file.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - begin).count());
        }
        memory_ms = median(memory);
        file_ms = median(on_file);
    }
    // The same file hashed by the machine's own tools, each a process of its
    // own reading the cached file: coreutils' sha256sum and OpenSSL's dgst
    // (the library the route's hash uses). Their start is in the figure.
    auto tool_ms = [&](const std::vector<std::string>& argv) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            auto begin = BenchClock::now();
            const std::string out = run_capture(argv);
            times.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - begin).count());
            if (out.find(digest) == std::string::npos) std::abort();
        }
        return median(times);
    };
    const double sha256sum_ms = tool_ms({"sha256sum", file.string()});
    const double openssl_ms = tool_ms({"openssl", "dgst", "-sha256", "-r", file.string()});

    // The records are made in order of reference: the attempt names the job and the profile, and
    // the artifact names the job and the attempt.
    auto store = std::make_shared<persistence::SQLiteRepository>(data / "quvela.db");
    domain::ComputeProfile profile;
    profile.name = "this computer";
    profile.backend_type = domain::ComputeBackendType::local;
    profile = domain::build(profile);
    store->save_compute_profile(profile);
    domain::RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    spec.mode = domain::ExecutionMode::demo;
    const domain::Job job = store->create_job(domain::build(spec));
    persistence::NewAttempt new_attempt;
    new_attempt.job_id = job.id;
    new_attempt.profile_id = profile.id;
    new_attempt.idempotency_key = "job:" + job.id.str() + ":bench";
    const domain::JobAttempt attempt = store->create_attempt(new_attempt);
    domain::Artifact artifact;
    artifact.job_id = job.id;
    artifact.attempt_id = attempt.id;
    artifact.logical_name = "outputs/trajectory.bin";
    artifact.artifact_type = "trajectory";
    artifact.media_type = "application/octet-stream";
    // Size and digest are those of the real file, so the record agrees with what is on disk.
    artifact.size_bytes = static_cast<std::int64_t>(FILE_BYTES);
    artifact.sha256 = digest;
    artifact.local_uri = "file://" + file.string();
    artifact.sync_state = domain::ArtifactSyncState::verified;
    artifact = domain::build(artifact);
    store->save_artifact(artifact);

    api::AppOptions options;
    options.repository = store;
    options.launch_token = api::testing::TEST_TOKEN;
    // The same directory that nginx gets as its root, so both servers read one file.
    options.artifact_root = root;
    auto app = api::create_app(std::move(options));
    api::ServerOptions server_options;
    // Port 0 lets the system choose; the address built below asks the server which port it got.
    server_options.port = 0;
    server_options.handle_signals = false;
    api::HttpServer server(*app, server_options);
    // The thread uses `server` by reference, so it has to be joined before `server` is destroyed.
    std::thread serving([&] { server.run(); });
    const std::string ours = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/jobs/" + job.id.str() +
                             "/artifacts/" + artifact.id.str() + "/download";
    const std::vector<std::string> auth = {"Authorization: Bearer " + api::testing::TEST_TOKEN};

    int status = 0;
    {
        // The enclosing block ends nginx's life before the cleanup at the end of `main`.
        Nginx nginx(data / "nginx", root);
        if (!nginx.running()) {
            std::printf("nginx did not start (tools/install-deps --tests installs it); no baseline\n");
            // Only the exit status records the missing baseline; the server is still stopped and
            // the directory removed below.
            status = 1;
        } else {
            const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/run/trajectory.bin";
            // One fetch from each whose times are thrown away, so that first-use costs stay out of
            // the medians.
            fetch(ours, auth);
            fetch(theirs, {});
            std::vector<double> our_total, our_first, their_total, their_first;
            // The two servers alternate, so a change in the machine's load during the runs falls
            // on both.
            for (int i = 0; i < RUNS; ++i) {
                Transfer a = fetch(ours, auth);
                Transfer b = fetch(theirs, {});
                our_total.push_back(a.total_ms);
                our_first.push_back(a.first_byte_ms);
                their_total.push_back(b.total_ms);
                their_first.push_back(b.first_byte_ms);
            }
            const double ot = median(our_total), of = median(our_first);
            const double nt = median(their_total), nf = median(their_first);
            // The second load average is read as this argument is evaluated, after the last
            // transfer.
            std::printf("100 MiB artifact, median of %d (load before %s, after %s):\n", RUNS, before.c_str(),
                        load_average().c_str());
            std::printf("  download %.1f ms (%.0f MB/s), nginx sendfile %.1f ms (%.0f MB/s): %.2fx nginx\n", ot,
                        megabytes_per_second(FILE_BYTES, ot), nt, megabytes_per_second(FILE_BYTES, nt), ot / nt);
            // Both rates cover the same bytes, so their ratio is the inverse ratio of the times:
            // 50 ms in memory and 62.5 ms from the file print as 0.80x. A last figure near 1 means
            // the first byte costs little beyond the digest.
            std::printf("  first byte %.1f ms, nginx %.2f ms; SHA-256 in memory %.1f ms (%.0f MB/s), of the file "
                        "%.1f ms (%.0f MB/s, %.2fx the memory rate); first byte %.2fx the file's digest\n",
                        of, nf, memory_ms, megabytes_per_second(FILE_BYTES, memory_ms), file_ms,
                        megabytes_per_second(FILE_BYTES, file_ms), memory_ms / file_ms, of / file_ms);
            std::printf("  the file hashed by sha256sum %.1f ms (%.0f MB/s), by openssl dgst %.1f ms (%.0f MB/s); "
                        "the file's digest takes %.2fx openssl's time\n",
                        sha256sum_ms, megabytes_per_second(FILE_BYTES, sha256sum_ms), openssl_ms,
                        megabytes_per_second(FILE_BYTES, openssl_ms), file_ms / openssl_ms);
            // What hashing the whole file before its first byte leaves: the
            // digest at the memory rate, then nginx's own send.
            std::printf("  floor while the digest comes first: %.1f ms + nginx %.1f ms = %.2fx nginx\n", memory_ms,
                        nt, (memory_ms + nt) / nt);
        }
    }
    // The stop request comes before the join, which waits for `run` to return; destroying a thread
    // that is still joinable would terminate the program.
    server.request_stop();
    serving.join();
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, so a failed cleanup
    // leaves the exit status as it was.
    fs::remove_all(data, ignored);
    return status;
}
