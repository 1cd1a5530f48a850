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
//       ::testing::Values(workspace_param<S3Harness>("s3")),
//       WorkspaceConformanceParam::name_of);
//
// and link the target quvela_test_support_workspace_conformance. A harness
// over a workspace that keeps a context per stage starts from
// StageContextHarness, one over an object store from ObjectStoreHarness.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "core/digest.hpp"
#include "support/run_loop.hpp"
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

// The parameter of a `Harness` made from the scratch directory, or from
// nothing where it needs none.
template <class Harness>
WorkspaceConformanceParam workspace_param(std::string name) {
    return {std::move(name), [](const std::filesystem::path& scratch) -> std::unique_ptr<WorkspaceHarness> {
                if constexpr (std::is_constructible_v<Harness, const std::filesystem::path&>)
                    return std::make_unique<Harness>(scratch);
                else
                    return std::make_unique<Harness>();
            }};
}

// Every regular file below `root`, by its path relative to `root`, to the
// SHA-256 of its bytes; empty when `root` does not exist.
std::map<std::string, std::string> stored_files(const std::filesystem::path& root);

// What the harnesses of the workspaces that keep a context per stage (the
// object stores and the Kubernetes volume) do alike: every operation goes to
// `Workspace` with the one stage and profile the harness holds. The harness
// fills profile_ and sets workspace_ in restart().
template <class Workspace, class Stage, class Profile>
class StageContextHarness : public WorkspaceHarness {
public:
    std::string stage(const JobBundle& bundle) override {
        stage_ = quvela::testing::run(workspace_->stage_bundle(bundle, profile_, stage_id_));
        return stage_.uri;
    }
    SyncResult fetch(const ArtifactSelection& selection, const std::filesystem::path& destination) override {
        return quvela::testing::run(workspace_->fetch_files(stage_, selection, destination));
    }
    bool cleanup() override { return quvela::testing::run(workspace_->cleanup_stage(stage_)); }
    bool restores_stages() const override { return true; }
    void take_back(const std::string& address) override {
        Stage persisted = stage_;
        persisted.uri = address;
        read_address(persisted, address);
        workspace_->restore_stage(persisted, profile_);
    }

protected:
    // What a persisted stage holds besides its address that it takes from
    // the address.
    virtual void read_address(Stage&, const std::string&) const {}

    Profile profile_;
    Uuid stage_id_ = Uuid::random_v4();
    std::unique_ptr<Workspace> workspace_;
    Stage stage_;
};

// What the harnesses of the object stores do alike: the stage's objects
// below quvela/stages/<stage id>/, the bundle's under bundle/, each output
// under outputs/ as the job leaves it, with the SHA-256 it records in the
// object's metadata. The store's own calls are the harness's.
template <class Workspace, class Stage, class Profile>
class ObjectStoreHarness : public StageContextHarness<Workspace, Stage, Profile> {
public:
    std::map<std::string, std::string> stored() override {
        const std::string below = prefix() + "/";
        std::map<std::string, std::string> out;
        for (const std::string& object : list(below)) out[object.substr(below.size())] = sha256_hex(read(object));
        return out;
    }
    std::string stored_name_of(const std::string& path) const override { return "bundle/" + path; }
    std::string selection_name_of(const std::string& name) const override { return name; }
    std::string put_output(const std::string& name, const std::string& bytes) override {
        write(output_object(name), bytes, sha256_hex(bytes));
        return selection_name_of(name);
    }
    void tamper(const std::string& name, Tampering how) override {
        // Other bytes under the name, the digest the job recorded kept.
        const std::string object = output_object(name);
        std::string changed = read(object);
        const std::string recorded = recorded_sha256(object);
        if (how == Tampering::content)
            changed[changed.size() / 2] ^= 0x01;
        else
            changed += "x";
        write(object, changed, recorded);
    }

protected:
    std::string prefix() const { return "quvela/stages/" + this->stage_id_.str(); }
    std::string output_object(const std::string& name) const { return prefix() + "/outputs/" + name; }

    // The name of every object that begins with `prefix`, over every page
    // of the listing.
    virtual std::vector<std::string> list(const std::string& prefix) = 0;
    virtual std::string read(const std::string& object) = 0;
    // The SHA-256 the metadata of `object` records.
    virtual std::string recorded_sha256(const std::string& object) = 0;
    // Writes `object` with `sha256` as the digest its metadata records.
    virtual void write(const std::string& object, const std::string& bytes, const std::string& sha256) = 0;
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
