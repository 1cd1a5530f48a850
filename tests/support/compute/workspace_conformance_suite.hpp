// What every stage workspace promises alike (the object stores of the
// managed-batch backends, the Kubernetes volume, the SSH data paths), as one
// parameterised GoogleTest suite beside the backend contract suite: staging
// twice gives the same stage; a fetch brings copies verified by size and
// SHA-256, refuses a delivery that disagrees with what the stage vouches for
// and leaves nothing under its name; cleanup removes every object; a stage
// is taken back after a restart from its own address only.
//
// A workspace's tests instantiate it with a harness over its real peer or
// stand-in:
//
//   INSTANTIATE_TEST_SUITE_P(S3, WorkspaceConformance,
//       ::testing::Values(WorkspaceConformanceParam{"s3", [](const std::filesystem::path& scratch) {
//           return std::make_unique<S3Harness>(scratch);
//       }}),
//       WorkspaceConformanceParam::name_of);
//
// and link the target quvela_test_support_workspace_conformance.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::testing {

// How a harness makes a fetch receive something other than what the stage
// vouches for.
enum class Tampering {
    // Other bytes of the same size.
    content,
    // More or fewer bytes than the stage announces.
    size,
};

// What the suite needs of one workspace under test. Every operation runs to
// its end before it returns; one harness holds one stage identity.
class WorkspaceHarness {
public:
    virtual ~WorkspaceHarness() = default;
    // Stages `bundle`; the stage's address (its URI, or its remote directory).
    virtual std::string stage(const JobBundle& bundle) = 0;
    // A new workspace object, as after a restart of the control plane: the
    // stage contexts held in memory are gone, the stage is not.
    virtual void restart() = 0;
    // Every object or file the stage holds, by its name below the stage, to
    // the SHA-256 of its bytes; empty when nothing is left.
    virtual std::map<std::string, std::string> stored() = 0;
    // The name stored() gives the staged copy of bundle file `path`.
    virtual std::string stored_name_of(const std::string& path) const = 0;
    // The name a selection gives output `name` (the fetched copy's path
    // below the destination).
    virtual std::string selection_name_of(const std::string& name) const = 0;
    // Leaves an output as the job writes it, with whatever record of its
    // digest the job keeps beside it there; its selection name.
    virtual std::string put_output(const std::string& name, const std::string& bytes) = 0;
    // Makes every fetch of output `name` receive what disagrees with what
    // the stage vouches for.
    virtual void tamper(const std::string& name, Tampering how) = 0;
    // Ends what tamper() set up beyond the output itself.
    virtual void stop_tampering() {}
    virtual SyncResult fetch(const ArtifactSelection& selection, const std::filesystem::path& destination) = 0;
    virtual bool cleanup() = 0;
    // Whether the workspace keeps a context for each stage, which a restart
    // loses and take_back() restores before a fetch or cleanup may run.
    virtual bool restores_stages() const = 0;
    // Takes the stage back from a persisted `address`, as after a restart:
    // a restore where the workspace keeps contexts, else a first operation
    // on the address that moves nothing. Throws when it refuses it.
    virtual void take_back(const std::string& address) = 0;
    // Addresses that are not this stage's under the workspace's
    // configuration: another store, another prefix, another stage, a path
    // that leaves the stage's root.
    virtual std::vector<std::string> foreign_addresses() const = 0;
};

struct WorkspaceConformanceParam {
    std::string name;
    std::function<std::unique_ptr<WorkspaceHarness>(const std::filesystem::path& scratch)> make;
    static std::string name_of(const ::testing::TestParamInfo<WorkspaceConformanceParam>& info) {
        return info.param.name;
    }
};

class WorkspaceConformance : public ::testing::TestWithParam<WorkspaceConformanceParam> {
protected:
    void SetUp() override;
    void TearDown() override;

    WorkspaceHarness& harness() { return *harness_; }
    // A small bundle below the scratch directory: its manifest and
    // bundle_files(), under a new directory each call.
    JobBundle bundle();
    static const std::map<std::string, std::string>& bundle_files();

    quvela::testing::TempDir scratch_;
    std::unique_ptr<WorkspaceHarness> harness_;
};

}  // namespace quvela::compute::testing
