// Builds handed to the worker pool from the event loop, as the orchestrator
// and the review routes hand them off.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/async.hpp"
#include "compute/protocol/contract.hpp"
#include "domain/records.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"
#include "workflows/bundle_builder.hpp"

namespace quvela::workflows {
namespace {

namespace fs = std::filesystem;

// Four coroutines on one loop hand a build of the same run to offload. At least one must succeed,
// and those that do must agree on the manifest digest.
TEST(BundleBuilderOffload, ConcurrentBuildsOfOneRunOnThePoolEndWithOneBundle) {
    quvela::testing::TempDir dir;
    {
        std::ofstream(dir / "protein.pdb") << std::string(4 << 20, 'A');
    }
    const domain::RunSpec run =
        testing::basic_md_run(domain::ExecutionMode::demo, "file://" + (dir / "protein.pdb").string());
    const BundleBuilder builder(dir / "bundles");

    asio::io_context loop;
    // loop.run() executes the coroutines on this same thread, so this id marks the event loop when
    // the worker ids are compared.
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::string> digests;
    std::vector<std::string> failures;
    std::set<std::thread::id> workers;
    std::mutex workers_lock;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                try {
                    auto work = [&] {
                        std::lock_guard<std::mutex> hold(workers_lock);
                        workers.insert(std::this_thread::get_id());
                        return builder.build(run);
                    };
                    const compute::JobBundle bundle = co_await offload(std::move(work));
                    digests.push_back(bundle.manifest_sha256);
                } catch (const std::exception& e) {
                    // asio::detached drops an exception that leaves the coroutine, so a failure is
                    // recorded here or lost to the assertions.
                    failures.push_back(e.what());
                }
            },
            asio::detached);
    }
    loop.run();
    // A build on the loop thread would stall other work on the loop while it hashes and copies.
    EXPECT_EQ(workers.count(loop_thread), 0u);
    ASSERT_FALSE(digests.empty());
    EXPECT_EQ(std::set<std::string>(digests.begin(), digests.end()).size(), 1u);
    // Failing to rename its partial directory into place is the one error a build may report here.
    for (const auto& failure : failures) EXPECT_NE(failure.find("cannot move bundle into place"), std::string::npos) << failure;
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir / "bundles")) entries.push_back(e.path().filename().string());
    // The exact listing also shows that no ".partial" directory outlives the builds, whether they
    // succeeded or failed.
    EXPECT_EQ(entries, std::vector<std::string>{run.id.str()});
}

}  // namespace
}  // namespace quvela::workflows
