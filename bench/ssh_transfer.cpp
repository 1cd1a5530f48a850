// Staging over loopback SSH to a private sshd (tests/support/ssh): 1, 100 and
// 1,000 small files and one 1 GiB file, over SFTP and over rsync, beside
// `scp -r` and `rsync -a` of the same tree in the same run, with the number of
// ssh and sftp processes each staged file cost; one ssh round trip, and what
// the staging cases that did not run would take by it; and the ranged
// download recovery on a 1 GiB file beside sha256sum of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>

#include "compute/resume/journals.hpp"
#include "compute/ssh/rsync_workspace.hpp"
#include "core/digest.hpp"
#include "support/bench.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/run_loop.hpp"
#include "support/ssh/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute::ssh;
using quvela::compute::JobBundle;

// Held in 64 bits because it gets multiplied by the iteration count: three rounds come to
// 3,221,225,472 bytes, which a 32-bit int cannot hold.
constexpr std::int64_t BIG_BYTES = std::int64_t{1} << 30;
// Shares the argument with the file counts, so 0 can't mean an empty bundle, and benchmark names
// for this case contain "/0/".
constexpr int BIG_FILE = 0;  // the argument that stands for one 1 GiB file

// A file that does not exist yet fails to open and counts as 0, which is what the ssh counter
// looks like before the first ssh run.
int count_lines(const fs::path& path) {
    std::ifstream in(path);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// Member order matters: the counter path is built from dir, and start(), called from the
// constructor body, needs sshd, dir and ssh_counter already initialised. The destructor body
// removes dir before the members, sshd among them, are destroyed.
struct Peer {
    explicit Peer(bool sharing) : sshd(options(sharing)) { start(); }
    static testing::SshdOptions options(bool sharing) {
        testing::SshdOptions o;
        o.connection_sharing = sharing;
        return o;
    }
    testing::PrivateSshd sshd;
    fs::path dir = bench::make_bench_dir();
    fs::path ssh_counter = dir / "ssh-runs";
    std::shared_ptr<OpenSshRunner> runner;
    std::shared_ptr<OpenSshWorkspace> sftp;
    std::shared_ptr<RsyncSshWorkspace> rsync;
    // Bundles already made, by file count. Map nodes don't move, so a reference handed out by
    // bundle() stays good when another size is added later.
    std::map<int, JobBundle> bundles;

    void start() {
        const fs::path wrapper = dir / "ssh";
        // Stands in for ssh and appends one line to ssh_counter per start, then exec replaces the
        // shell, so the caller gets the exit status and streams of the real ssh. The stream is a
        // temporary, closed at the end of this statement, so the script is complete before it can
        // be run.
        std::ofstream(wrapper) << "#!/bin/sh\necho run >> " << ssh_counter.string() << "\nexec "
                               << sshd.ssh_program().string() << " \"$@\"\n";
        fs::permissions(wrapper, fs::perms(0755));
        runner = std::make_shared<OpenSshRunner>(wrapper.string());
        // Both workspaces get the runner built on the wrapper, so ssh commands they run through it
        // are counted whichever mode is used. The sftp runs are tallied separately, from the
        // sshd's own list of batches.
        sftp = std::make_shared<OpenSshWorkspace>(runner, sshd.sftp_program().string());
        rsync = std::make_shared<RsyncSshWorkspace>(runner, "rsync");
    }
    ~Peer() { fs::remove_all(dir); }

    // A bundle of `files` files of 1 KiB beside its manifest and entry
    // script, or (BIG_FILE) of one 1 GiB file.
    const JobBundle& bundle(int files) {
        auto found = bundles.find(files);
        // Writing 1 GiB or 1,000 files is paid once per peer; later benchmarks of the same size on
        // that peer copy the very same tree.
        if (found != bundles.end()) return found->second;
        JobBundle b = compute::testing::script_bundle(dir / ("bundle-" + std::to_string(files)), "print(1)\n");
        fs::create_directories(fs::path(b.root) / "inputs");
        if (files == BIG_FILE) {
            bench::write_random_file(fs::path(b.root) / "inputs" / "big.bin", BIG_BYTES);
        } else {
            // The letter depends on the index: f0.txt is all 'a', f25.txt all 'z', and f26.txt
            // starts again at 'a'.
            for (int i = 0; i < files; ++i)
                std::ofstream(fs::path(b.root) / "inputs" / ("f" + std::to_string(i) + ".txt"))
                    << std::string(1024, static_cast<char>('a' + i % 26));
        }
        return bundles.emplace(files, b).first->second;
    }
    std::string target() const { return "quvtest@127.0.0.1"; }
};

// Built on first use, so a filtered run that needs no unshared connection starts no sshd for it.
// Callers fetch it before their timed loop, which keeps server start-up out of the measurements.
Peer& peer() {
    static Peer p(false);
    return p;
}

// The same server with the user's configuration sharing one connection.
Peer& shared_peer() {
    static Peer p(true);
    return p;
}

// ssh and sftp processes per staged file, by transfer mode and file count,
// of the staging cases this run measured.
std::map<std::string, std::map<int, double>>& processes_per_file() {
    // Filled by stage_with and read by main after the benchmarks have run. The inner map is
    // ordered by file count, which main relies on to find the largest measured case.
    static std::map<std::string, std::map<int, double>> measured;
    return measured;
}

// The big case passes 0 as its argument, so its count is set to 1 by hand. Throughput in bytes is
// reported for that case alone; the small-file cases are about cost per file.
void report_sizes(benchmark::State& state, int files) {
    state.counters["files"] = files == BIG_FILE ? 1 : files;
    if (files == BIG_FILE) state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

// Times stage_bundle through the routed workspace and takes process counts before and after it.
// Between the sftp and rsync benchmarks the transfer mode on the connection is the one input that
// differs.
void stage_with(benchmark::State& state, TransferMode mode, bool sharing = false) {
    Peer& p = sharing ? shared_peer() : peer();
    const int files = static_cast<int>(state.range(0));
    // A copy, since attempt_id is overwritten in the loop and the cached bundle must stay as it
    // was made.
    JobBundle b = p.bundle(files);
    auto connection = p.sshd.connection();
    connection.transfer_mode = mode;
    RoutedSshWorkspace routed(p.sftp, p.rsync);
    int ssh_runs = 0, sftp_runs = 0;
    for (auto _ : state) {
        b.attempt_id = Uuid::random_v4();  // a new stage directory each time
        // The log and the batch list keep growing over all benchmarks on this peer, round trips
        // included, so the difference is what counts: 40 lines before and 244 after means 204 ssh
        // runs for this staging.
        const int ssh_before = count_lines(p.ssh_counter);
        const auto sftp_before = p.sshd.sftp_batches().size();
        const std::string stage = testing::run(routed.stage_bundle(b, connection, {}));
        ssh_runs += count_lines(p.ssh_counter) - ssh_before;
        sftp_runs += static_cast<int>(p.sshd.sftp_batches().size() - sftp_before);
        // The returned stage path can be deleted as a local directory because the sshd runs on
        // this machine. The clean-up is kept out of the time.
        state.PauseTiming();
        fs::remove_all(stage);
        state.ResumeTiming();
    }
    // Each staged file of the bundle, its manifest and entry script counted.
    const double staged = static_cast<double>(state.iterations()) * ((files == BIG_FILE ? 1 : files) + 2);
    // One staging of 100 files counts 102 staged files, so 204 ssh runs give 2.0 per file. For the
    // 1 GiB case the divisor is 3.
    state.counters["ssh_per_file"] = ssh_runs / staged;
    state.counters["sftp_per_file"] = sftp_runs / staged;
    // Runs with a shared connection are left out, because main multiplies these figures by the
    // round trip measured without sharing.
    if (!sharing)
        processes_per_file()[mode == TransferMode::sftp ? "sftp" : "rsync"][files] = (ssh_runs + sftp_runs) / staged;
    report_sizes(state, files);
}

// One `true` over ssh through the runner: the cost of each connection the
// staging makes, for projecting the cases too long to run.
void round_trip(benchmark::State& state, Peer& p) {
    // The runner goes through the counting wrapper here too, so the measured trip includes the
    // same small shell overhead as the ssh commands of a staging.
    const auto connection = p.sshd.connection();
    for (auto _ : state) {
        SshCommand command;
        command.argv = {"true"};
        testing::run(p.runner->run(connection, command));
    }
}

void BM_ssh_round_trip(benchmark::State& state) { round_trip(state, peer()); }
void BM_ssh_round_trip_shared(benchmark::State& state) { round_trip(state, shared_peer()); }

void BM_stage_sftp(benchmark::State& state) { stage_with(state, TransferMode::sftp); }
void BM_stage_rsync(benchmark::State& state) { stage_with(state, TransferMode::rsync); }
void BM_stage_sftp_shared(benchmark::State& state) { stage_with(state, TransferMode::sftp, true); }
void BM_stage_rsync_shared(benchmark::State& state) { stage_with(state, TransferMode::rsync, true); }

void BM_scp_r(benchmark::State& state) {
    Peer& p = peer();
    const int files = static_cast<int>(state.range(0));
    const JobBundle& b = p.bundle(files);
    const fs::path remote = p.sshd.remote_root() / "scp";
    for (auto _ : state) {
        // Runs the plain scp program outside the counting wrapper, so its connections do not enter
        // the per-file figures. The port option is a capital -P for scp, unlike ssh.
        bench::run_quietly({"scp", "-q", "-r", "-F", p.sshd.client_config().string(), "-o",
                            "UserKnownHostsFile=" + p.sshd.known_hosts().string(), "-P", std::to_string(p.sshd.port()),
                            b.root, p.target() + ":" + remote.string()});
        state.PauseTiming();
        // With the target still there, scp -r would put the tree in a subdirectory of it instead
        // of creating it afresh.
        fs::remove_all(remote);
        state.ResumeTiming();
    }
    report_sizes(state, files);
}

void BM_rsync_a(benchmark::State& state) {
    Peer& p = peer();
    const int files = static_cast<int>(state.range(0));
    const JobBundle& b = p.bundle(files);
    const fs::path remote = p.sshd.remote_root() / "rsync";
    // rsync splits this string into the command it starts for the connection, so the options are
    // those of ssh, with a lower-case -p for the port.
    const std::string shell = p.sshd.ssh_program().string() + " -o UserKnownHostsFile=" +
                              p.sshd.known_hosts().string() + " -p " + std::to_string(p.sshd.port());
    for (auto _ : state) {
        // The slash after the source root copies the contents and not the directory itself. -a
        // would also carry owner and group over, which the two --no options switch off.
        bench::run_quietly({"rsync", "-a", "--no-owner", "--no-group", "-e", shell, b.root + "/",
                            p.target() + ":" + remote.string() + "/"});
        state.PauseTiming();
        // rsync skips files whose size and time already match, so a target left in place would
        // make a later round transfer almost nothing.
        fs::remove_all(remote);
        state.ResumeTiming();
    }
    report_sizes(state, files);
}

// --------------------------------------------------------- download recovery

struct BigFile {
    fs::path dir = bench::make_bench_dir();
    fs::path source = dir / "source.bin";
    std::string digest;
    BigFile() {
        bench::write_random_file(source, BIG_BYTES);
        digest = sha256_file(source);
    }
    ~BigFile() { fs::remove_all(dir); }
};

// Both the recovery and the sha256sum benchmark read this one file. Whichever comes first pays for
// writing and hashing it, before its timed loop begins.
BigFile& big_file() {
    static BigFile f;
    return f;
}

void BM_recover_resumable_download(benchmark::State& state) {
    BigFile& f = big_file();
    const int fd = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    // Serves a range from the local file in place of a remote. The descriptor is captured in the
    // lambda object, so ranged has to outlive the coroutines it starts; it does, being declared
    // outside the loop.
    FetchRange ranged = [fd](std::int64_t offset, std::int64_t count) -> boost::asio::awaitable<std::string> {
        std::string bytes(static_cast<std::size_t>(count), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            // pread may return less than asked. For 8 bytes at offset 100, a first read of 5 is
            // followed by one for 3 bytes at offset 105.
            ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
            // Zero means end of file and would otherwise loop forever; a negative value is a read
            // error. Both end the transfer with an exception.
            if (n <= 0) throw std::runtime_error("short read");
            done += static_cast<std::size_t>(n);
        }
        co_return bytes;
    };
    for (auto _ : state) {
        ResumableDownload download(f.dir / "copy.bin", TransferIdentity("file://source.bin", BIG_BYTES, f.digest));
        auto result = testing::run(recover_resumable_download(download, ranged, DEFAULT_TRANSFER_CHUNK_BYTES));
        // A round that moved fewer bytes would look faster than it was, so the whole run is
        // stopped rather than a wrong rate reported.
        if (result.bytes_transferred != BIG_BYTES) std::abort();
        state.PauseTiming();
        // The next round has to start without a finished copy at the destination, or it would not
        // measure a full transfer.
        fs::remove(download.destination());
        state.ResumeTiming();
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

void BM_sha256sum(benchmark::State& state) {
    BigFile& f = big_file();
    for (auto _ : state) bench::run_quietly({"sha256sum", f.source.string()});
    state.SetBytesProcessed(state.iterations() * BIG_BYTES);
}

// The fixed single iteration and real time become part of the benchmark name, as in
// "BM_scp_r/100/iterations:1/real_time". main looks results up by that exact text, so a change
// here must be made there as well.
void staged_sizes(benchmark::internal::Benchmark* b) {
    for (int files : {1, 100, 1000, BIG_FILE}) b->Arg(files);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

// Staging without connection sharing opens a connection per file: 1,000
// files take many minutes, so that case runs only when QUVELA_BENCH_LONG=1
// asks for it (tools/run-benchmarks); otherwise it is projected below from
// the largest case measured.
void unshared_staged_sizes(benchmark::internal::Benchmark* b) {
    const char* long_cases = std::getenv("QUVELA_BENCH_LONG");
    // An unset variable gives a null pointer, tested before the comparison. Values other than
    // exactly "1", such as "yes", leave the long case out.
    const bool with_long = long_cases && std::string_view(long_cases) == "1";
    for (int files : {1, 100, 1000, BIG_FILE})
        if (files != 1000 || with_long) b->Arg(files);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

// The 20 here, like the 3 further down, is spelled out again in main's lookups.
BENCHMARK(BM_ssh_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_stage_sftp)->Apply(unshared_staged_sizes);
BENCHMARK(BM_stage_rsync)->Apply(unshared_staged_sizes);
BENCHMARK(BM_ssh_round_trip_shared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_stage_sftp_shared)->Apply(staged_sizes);
BENCHMARK(BM_stage_rsync_shared)->Apply(staged_sizes);
BENCHMARK(BM_scp_r)->Apply(staged_sizes);
BENCHMARK(BM_rsync_a)->Apply(staged_sizes);
BENCHMARK(BM_recover_resumable_download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-10s %14s %14s %14s %14s   (ms; stage / scp -r, stage / rsync -a)\n", "files", "stage sftp",
                "stage rsync", "scp -r", "rsync -a");
    for (int files : {1, 100, 1000, BIG_FILE}) {
        const std::string arg = "/" + std::to_string(files) + "/iterations:1/real_time";
        const double s = reporter.time_of("BM_stage_sftp" + arg), r = reporter.time_of("BM_stage_rsync" + arg),
                     scp = reporter.time_of("BM_scp_r" + arg), ra = reporter.time_of("BM_rsync_a" + arg);
        // A time of 0 stands for a benchmark that did not run, for example because of a filter; a
        // size with no results at all gets no row.
        if (s == 0 && r == 0 && scp == 0 && ra == 0) continue;
        // A case this run left out shows as "-", and so does its ratio.
        auto cell = [](double ms) { return ms > 0 ? std::to_string(static_cast<long long>(ms + 0.5)) : "-"; };
        // Needs both times, which also rules out division by zero: 1500 ms against 500 ms gives
        // "3.0", and a missing side gives "-".
        auto ratio = [](double a, double b) {
            char text[32] = "-";
            if (a > 0 && b > 0) std::snprintf(text, sizeof text, "%.1f", a / b);
            return std::string(text);
        };
        std::printf("%-10s %14s %14s %14s %14s   sftp/scp %s  rsync/rsync-a %s\n",
                    files == BIG_FILE ? "1 GiB" : std::to_string(files).c_str(), cell(s).c_str(), cell(r).c_str(),
                    cell(scp).c_str(), cell(ra).c_str(), ratio(s, scp).c_str(), ratio(r, ra).c_str());
    }
    // A staging case left out of this run, projected from the process count
    // per staged file of the largest measured case of the same mode and the
    // round trip measured now.
    const double round_trip = reporter.time_of("BM_ssh_round_trip/iterations:20/real_time");
    if (round_trip > 0) {
        std::printf("ssh round trip %.0f ms\n", round_trip);
        for (const auto& [mode, counts] : processes_per_file()) {
            if (counts.empty()) continue;
            // The last key is the largest count measured. BIG_FILE is 0 and sorts first, so the 1
            // GiB case is picked only if no other size ran.
            const auto& [measured_files, per_file] = *counts.rbegin();
            const std::string name = mode == "sftp" ? "BM_stage_sftp" : "BM_stage_rsync";
            const double measured = reporter.time_of(name + "/" + std::to_string(measured_files) + "/iterations:1/real_time");
            for (int files : {100, 1000}) {
                // Projection goes upwards only: counts that were measured, or lie below the
                // measured one, are skipped.
                if (counts.count(files) || files <= measured_files) continue;
                const double processes = per_file * (files + 2);
                // Two estimates. With 2.0 processes per file, 1,000 files need 2,004 processes,
                // about 301 s at a 150 ms trip. Scaling instead from a measured 30,000 ms for 100
                // files gives 30 s times 1002/102, about 295 s.
                std::printf("stage %s %d files: projected %.0f processes, %.0f s at the round trip, %.0f s scaled "
                            "from %d files\n",
                            mode.c_str(), files, processes, processes * round_trip / 1e3,
                            measured * (files + 2) / (measured_files + 2) / 1e3, measured_files);
            }
        }
    }
    // With the user's connection sharing on: the same staging beside it.
    const double shared_trip = reporter.time_of("BM_ssh_round_trip_shared/iterations:20/real_time");
    for (int files : {1, 100, 1000}) {
        const std::string arg = "/" + std::to_string(files) + "/iterations:1/real_time";
        const double s = reporter.time_of("BM_stage_sftp" + arg), shared = reporter.time_of("BM_stage_sftp_shared" + arg);
        const double r = reporter.time_of("BM_stage_rsync" + arg), rshared = reporter.time_of("BM_stage_rsync_shared" + arg);
        if (shared > 0 || rshared > 0)
            std::printf("connection sharing, %d files: stage sftp %.0f ms (without %s), stage rsync %.0f ms (without "
                        "%s)\n",
                        files, shared, s > 0 ? std::to_string(static_cast<long long>(s)).c_str() : "-", rshared,
                        r > 0 ? std::to_string(static_cast<long long>(r)).c_str() : "-");
    }
    if (shared_trip > 0) std::printf("ssh round trip with connection sharing %.1f ms\n", shared_trip);
    const double recover = reporter.time_of("BM_recover_resumable_download/iterations:3/real_time"),
                 sum = reporter.time_of("BM_sha256sum/iterations:3/real_time");
    // Times are in milliseconds and MB means 1e6 bytes: 2,000 ms for the recovery is 537 MB/s,
    // 1,000 ms for sha256sum is 1,074 MB/s. The ratio divides the times the other way round, so
    // 0.50 says the recovery ran at half the speed.
    if (recover > 0 && sum > 0)
        std::printf("recover_resumable_download %.0f MB/s, sha256sum %.0f MB/s, ratio %.2f\n",
                    BIG_BYTES / (recover / 1e3) / 1e6, BIG_BYTES / (sum / 1e3) / 1e6, sum / recover);
    benchmark::Shutdown();
    return 0;
}
