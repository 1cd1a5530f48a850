// The cloud batch and Kubernetes rows of the default backend map, built the
// way the desktop service builds them: a real store, the worker enabled, an
// empty HOME, credential files of every provider within reach, and nothing
// may be read, written or connected to while the application is assembled.
#include <gtest/gtest.h>

#include <boost/core/demangle.hpp>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "api/app.hpp"
#include "api/cloud_backends.hpp"
#include "api/route_helpers.hpp"
#include "compute/protocol/backend_protocol.hpp"
#include "compute/cloud/backend.hpp"
#include "core/files.hpp"
#include "persistence/repository.hpp"
#include "support/api/token.hpp"
#include "support/chemistry/fake_interpreter.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::api {
namespace {

namespace fs = std::filesystem;
using chemistry::testing::ScopedEnv;
using domain::ComputeBackendType;

// Where each provider would look for credentials if it looked: files and
// folders that exist, outside HOME, so that opening one is seen.
struct CredentialPlace {
    std::string variable;
    std::string name;
    bool folder;
};
const std::vector<CredentialPlace> CREDENTIAL_PLACES = {
    {"AWS_SHARED_CREDENTIALS_FILE", "aws-credentials", false},
    {"AWS_CONFIG_FILE", "aws-config", false},
    {"GOOGLE_APPLICATION_CREDENTIALS", "gcp-credentials.json", false},
    {"CLOUDSDK_CONFIG", "gcloud", true},
    {"AZURE_CONFIG_DIR", "azure", true},
    {"KUBECONFIG", "kubeconfig", false},
};

// An empty HOME (the XDG folders fall back to it) and the credential places
// above, for the life of one build.
class DesktopLikeEnvironment {
public:
    DesktopLikeEnvironment() {
        fs::create_directory(home());
        fs::create_directory(credentials());
        for (const CredentialPlace& place : CREDENTIAL_PLACES) {
            const fs::path path = credentials() / place.name;
            if (place.folder)
                fs::create_directory(path);
            else
                files::write_atomic(path, "[default]\n", {.sync = false});
            env_.push_back(std::make_unique<ScopedEnv>(place.variable, path.string()));
        }
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            env_.push_back(std::make_unique<ScopedEnv>(variable, std::nullopt));
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path credentials() const { return dir_ / "credentials"; }
    fs::path database() const { return dir_ / "data" / "quvela.db"; }

    std::unique_ptr<Application> build() const {
        fs::create_directories(database().parent_path());
        AppOptions options;
        options.repository = std::make_shared<persistence::SQLiteRepository>(database());
        options.launch_token = testing::TEST_TOKEN;
        options.enable_worker = true;
        return create_app(std::move(options));
    }

private:
    quvela::testing::TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Every event inotify reports below the watched folders, by name.
class Watch {
public:
    // Throws when a folder cannot be watched: a watch that is not there
    // would see nothing and prove nothing.
    explicit Watch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        for (const fs::path& folder : folders) {
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS);
            if (wd < 0) {
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "inotify_add_watch " + folder.string());
            }
            names_[wd] = folder;
        }
    }
    ~Watch() { ::close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::vector<std::string> events() const {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                seen.push_back((names_.at(event->wd) / (event->len ? event->name : "")).string());
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_;
    std::map<int, fs::path> names_;
};

std::string class_of(const std::shared_ptr<compute::ComputeBackend>& backend) {
    if (!backend) return "none";
    const compute::ComputeBackend& object = *backend;
    return boost::core::demangle(typeid(object).name());
}

TEST(DefaultBackends, EachCloudTypeHasItsRowAndBuildingTouchesNoFile) {
    struct Row {
        ComputeBackendType type;
        // The class that serves the type, "none" while its provider is not
        // in this build.
        std::string backend;
    };
    const std::vector<Row> rows = {
        {ComputeBackendType::aws_batch, "quvela::compute::cloud::AwsBatchBackend"},
        {ComputeBackendType::gcp_batch, "quvela::compute::cloud::GcpBatchBackend"},
        {ComputeBackendType::azure_batch, "quvela::compute::cloud::AzureBatchBackend"},
        {ComputeBackendType::kubernetes, "quvela::compute::kubernetes::KubernetesBackend"},
    };
    std::vector<ComputeBackendType> listed;
    for (const CloudBackendRow& row : cloud_backend_rows()) listed.push_back(row.type);
    std::vector<ComputeBackendType> expected;
    for (const Row& row : rows) expected.push_back(row.type);
    EXPECT_EQ(listed, expected);

    DesktopLikeEnvironment environment;
    std::unique_ptr<Application> app;
    {
        const Watch watch({environment.home(), environment.credentials()});
        app = environment.build();
        EXPECT_EQ(watch.events(), std::vector<std::string>{}) << "assembly reached into HOME or a credential file";
    }
    EXPECT_TRUE(fs::is_empty(environment.home()));

    for (const Row& row : rows) {
        const std::string type(domain::to_text(row.type));
        SCOPED_TRACE(type);
        const auto found = app->state().backends.find(row.type);
        const std::shared_ptr<compute::ComputeBackend> backend =
            found == app->state().backends.end() ? nullptr : found->second;
        EXPECT_EQ(class_of(backend), row.backend);
        if (const auto* managed = dynamic_cast<const compute::cloud::ManagedBatchBackend*>(backend.get()))
            EXPECT_EQ(managed->backend_type(), row.type);

        // What a user sees for a profile of the type with nothing filled in:
        // the backend's own complaint, or that there is no backend.
        domain::ComputeProfile profile;
        profile.name = type;
        profile.backend_type = row.type;
        const compute::ValidationReport report =
            quvela::testing::run(validate_profile_contract(app->state(), profile));
        ASSERT_FALSE(report.issues.empty());
        EXPECT_FALSE(report.ok());
        EXPECT_EQ(report.issues.front().code, backend ? type + ".profile_config" : "adapter.not_implemented");
    }
}

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the socket filter knows no system call numbers of this architecture"
#endif

// Kills the process at its first socket() or connect(): a process that lives
// on has opened no connection of any kind, loopback and Unix sockets
// (a keyring's message bus) included.
void forbid_sockets() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        std::_Exit(3);
}

TEST(DefaultBackends, BuildingOpensNoSocket) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DesktopLikeEnvironment environment;
            forbid_sockets();
            environment.build().reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "a death by SIGSYS is a socket opened while the application was assembled";
}

// The filter itself: a child that opens a socket under it dies, so the test
// above can fail.
TEST(DefaultBackends, TheSocketFilterStopsALoopbackConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            forbid_sockets();
            ::socket(AF_INET, SOCK_STREAM, 0);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGSYS), "");
}

}  // namespace
}  // namespace quvela::api
