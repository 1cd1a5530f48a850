// The Azure Batch REST operations the gateway uses, on the Batch service
// client of clients.hpp (bearer tokens of the Batch scope): Get Pool, Add,
// Get, Patch and Delete Job, Add, Get and Terminate Task, and Get Task File
// of one byte range ("ocp-range"). Answers are the service's JSON; a
// refused call raises https::ProviderHttpError, classed by errors.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compute/cloud/azure/clients.hpp"
#include "portable/json.hpp"

namespace quvela::compute::cloud::azure {

// The REST version our Batch requests speak.
inline constexpr std::string_view BATCH_API_VERSION = "2022-10-01.16.0";
inline constexpr std::string_view BATCH_CONTENT_TYPE = "application/json; odata=minimalmetadata";

class AzureBatchClient {
public:
    explicit AzureBatchClient(std::shared_ptr<BatchServiceClient> service);

    Json get_pool(const std::string& pool_id) const;
    void add_job(const Json& job) const;
    Json get_job(const std::string& job_id) const;
    void patch_job(const std::string& job_id, const Json& fields) const;
    // Accepted: the service deletes the job in the background, and Get Job
    // answers 404 once it is gone.
    void delete_job(const std::string& job_id) const;
    void add_task(const std::string& job_id, const Json& task) const;
    Json get_task(const std::string& job_id, const std::string& task_id) const;
    void terminate_task(const std::string& job_id, const std::string& task_id) const;
    // The bytes of one task file from `offset`, at most `length` of them
    // (the reply's cap is one byte more, so an over-long answer fails as
    // too large); 404 for a missing file and 416 for a range past its end
    // are refusals like any other.
    std::string get_task_file(const std::string& job_id, const std::string& task_id, const std::string& file,
                              std::uint64_t offset, std::uint64_t length) const;

private:
    std::string url(const std::string& path) const;
    https::Response send(std::string method, const std::string& path, const Json* body = nullptr) const;

    std::shared_ptr<BatchServiceClient> service_;
};

}  // namespace quvela::compute::cloud::azure
