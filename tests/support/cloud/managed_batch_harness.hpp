// The backend contract's harness for a managed batch backend (its real
// gateway and workspace) against a stand-in whose fake batch service runs
// each job with the worker of this build: the profile, one of a region the
// backend refuses, and bundles whose jobs write outputs that the worker
// uploads. A provider's harness sets its stand-in up and builds the backend
// in restart(); nothing survives a restart but what the stand-in holds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compute/cloud/backend.hpp"
#include "compute/managed/log_settling.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/temp_dir.hpp"

namespace quvela::cloud::testing {

class ManagedBatchHarness : public compute::testing::BackendHarness {
public:
    // `provider` as in "finished in AWS Batch"; `config` the profile's.
    ManagedBatchHarness(domain::ComputeBackendType type, const std::string& provider, Json config)
        : type_(type), outputs_{{"result.txt", "finished in " + provider + "\n"}, {"nested/data.txt", "1 2 3\n"}} {
        profile_.name = "contract " + std::string(domain::to_text(type));
        profile_.backend_type = type;
        profile_.config = std::move(config);
        profile_ = domain::build(profile_);
    }
    domain::ComputeBackendType type() const override { return type_; }
    compute::ComputeBackend& backend() override { return *backend_; }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        p.config = p.config.with("region", Json("two words"));
        return std::pair{p, "config.region"};
    }
    compute::JobBundle finishing_bundle() override {
        return compute::testing::writing_bundle(home_.path() / "bundles", outputs_);
    }
    compute::JobBundle long_running_bundle() override {
        return compute::testing::working_bundle(home_.path() / "bundles");
    }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return outputs_; }

    // Lines are numbered once a quarter of a second old: the stand-ins'
    // logs show them at once.
    static compute::cloud::GatewayTiming quick_logs() {
        compute::cloud::GatewayTiming timing;
        timing.settling_margin = std::chrono::milliseconds(250);
        return timing;
    }
    // The suite's parameter that makes a harness of type H.
    template <class H>
    static compute::testing::BackendContractParam param(std::string name) {
        return {std::move(name), [](boost::asio::io_context&) -> std::unique_ptr<compute::testing::BackendHarness> {
                    return std::make_unique<H>();
                }};
    }

protected:
    quvela::testing::TempDir home_;
    std::unique_ptr<compute::ComputeBackend> backend_;

private:
    domain::ComputeBackendType type_;
    std::vector<std::pair<std::string, std::string>> outputs_;
    domain::ComputeProfile profile_;
};

}  // namespace quvela::cloud::testing
