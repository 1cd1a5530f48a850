// The contract rules every compute backend follows, as one parameterised
// GoogleTest suite. A backend's tests instantiate it with a harness that
// builds the backend, its profiles and two kinds of bundle:
//
//   INSTANTIATE_TEST_SUITE_P(Local, BackendContract,
//       ::testing::Values(BackendContractParam{"local", [](asio::io_context& loop) {
//           return std::make_unique<LocalHarness>(loop);
//       }}),
//       BackendContractParam::name_of);
//
// and link the target quvela_test_support_backend_contract.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::testing {

// What the suite needs of one backend under test.
class BackendHarness {
public:
    virtual ~BackendHarness() = default;
    virtual ComputeBackendType type() const = 0;
    // The backend object under test; replaced by restart().
    virtual ComputeBackend& backend() = 0;
    // A new backend object, as after a restart of the control plane: the
    // in-memory contexts are gone, the jobs at the provider are not.
    virtual void restart() = 0;
    // A valid, enabled profile of this backend's type.
    virtual domain::ComputeProfile profile() = 0;
    // A profile whose configuration fails the backend's own check, with the
    // dotted field the report must name ("config" or "config.<setting>"), or
    // nothing when the backend has no configuration to get wrong.
    virtual std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() {
        return std::nullopt;
    }
    // A compiled bundle whose job ends by itself in "succeeded", leaving
    // finishing_outputs() under its stage. Each call gives a new bundle.
    virtual JobBundle finishing_bundle() = 0;
    // Relative name to content of what the finishing job writes.
    virtual std::vector<std::pair<std::string, std::string>> finishing_outputs() = 0;
    // A compiled bundle whose job runs until it is canceled.
    virtual JobBundle long_running_bundle() = 0;
    // Whether a stream from a cursor hands over again the events above it,
    // as a backend does that reads a journal kept at the provider. A backend
    // that polls a state numbers the changes it sees from the cursor on: a
    // resumed stream of a finished job holds its end only.
    virtual bool replays_events() const { return true; }
    // Whether restore_submission itself refuses unfit metadata; a backend
    // that reads the metadata only when it is used refuses it at the first
    // call after the restore instead (ValueError).
    virtual bool restore_reads_metadata() const { return true; }
    // Whether a fetch's bytes_transferred counts the fetched files' own
    // bytes; a backend that fetches them packed counts what it received of
    // the pack.
    virtual bool counts_file_bytes() const { return true; }
    // Submission metadata that restore_submission must refuse; by default
    // the metadata without its first required key.
    virtual Json unfit_metadata(const Json& metadata);
};

struct BackendContractParam {
    std::string name;
    std::function<std::unique_ptr<BackendHarness>(asio::io_context&)> make;
    static std::string name_of(const ::testing::TestParamInfo<BackendContractParam>& info) {
        return info.param.name;
    }
};

class BackendContract : public ::testing::TestWithParam<BackendContractParam> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one operation to completion on the suite's event loop.
    template <class T>
    T run(asio::awaitable<T> operation) {
        return quvela::testing::run(loop_, std::move(operation));
    }

    ComputeBackend& backend() { return harness_->backend(); }
    BackendHarness& harness() { return *harness_; }
    ComputeBackendType type() const { return harness_->type(); }
    std::string type_text() const { return std::string(domain::to_text(type())); }

    // Stage and submit a bundle with the harness's profile.
    std::pair<StagedJob, Submission> launch(const JobBundle& bundle);
    // Polls status until it is terminal (bounded); returns the last status.
    BackendStatus wait_terminal(const Submission& submission);
    // Every event the stream hands over from `cursor` on.
    std::vector<BackendEvent> events(const Submission& submission, Integer cursor);
    // The submission as the orchestrator rebuilds it from a stored attempt.
    static Submission persisted(const Submission& submission);

    asio::io_context loop_;
    std::unique_ptr<BackendHarness> harness_;
    quvela::testing::TempDir scratch_;
};

}  // namespace quvela::compute::testing
