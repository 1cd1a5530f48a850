/*
 * Turns Batch job, task and pool operations into REST requests for one account. Paths are built
 * from encoded ids, url() adds the account address and API version, and send() adds headers and an
 * optional JSON body before the service client performs the request. get_task_file() bypasses
 * send() because it needs a range header and a reply cap, and returns the raw body instead of
 * parsed JSON. The object holds no state beyond the shared service client.
 */
#include "compute/cloud/azure/batch_client.hpp"

#include "portable/encoding.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::azure {
namespace {

std::string segment(const std::string& id) { return encoding::uri_encode(id, false); }

}  // namespace

AzureBatchClient::AzureBatchClient(std::shared_ptr<BatchServiceClient> service) : service_(std::move(service)) {}

std::string AzureBatchClient::url(const std::string& path) const {
    return service_->account_url() + path + "?api-version=" + std::string(BATCH_API_VERSION);
}

// A null body means no JSON is sent and no Content-Type is set. The pointer is read before the
// call returns, so callers can pass the address of their own argument.
https::Response AzureBatchClient::send(std::string method, const std::string& path, const Json* body) const {
    https::Request request;
    request.method = std::move(method);
    request.url = url(path);
    request.headers = {{"Accept", "application/json"}};
    if (body) {
        request.headers.emplace_back("Content-Type", std::string(BATCH_CONTENT_TYPE));
        request.body = write_json(*body, JsonFormat::compact_utf8());
    } else if (request.method != "GET") {
        // Delete and terminate carry an explicit empty body, while GET leaves the field unset.
        request.body = std::string();
    }
    return service_->send(std::move(request));
}

Json AzureBatchClient::get_pool(const std::string& pool_id) const {
    return parse_json(send("GET", "/pools/" + segment(pool_id)).body);
}

void AzureBatchClient::add_job(const Json& job) const { send("POST", "/jobs", &job); }

Json AzureBatchClient::get_job(const std::string& job_id) const {
    return parse_json(send("GET", "/jobs/" + segment(job_id)).body);
}

void AzureBatchClient::patch_job(const std::string& job_id, const Json& fields) const {
    send("PATCH", "/jobs/" + segment(job_id), &fields);
}

void AzureBatchClient::delete_job(const std::string& job_id) const { send("DELETE", "/jobs/" + segment(job_id)); }

void AzureBatchClient::add_task(const std::string& job_id, const Json& task) const {
    send("POST", "/jobs/" + segment(job_id) + "/tasks", &task);
}

Json AzureBatchClient::get_task(const std::string& job_id, const std::string& task_id) const {
    return parse_json(send("GET", "/jobs/" + segment(job_id) + "/tasks/" + segment(task_id)).body);
}

void AzureBatchClient::terminate_task(const std::string& job_id, const std::string& task_id) const {
    send("POST", "/jobs/" + segment(job_id) + "/tasks/" + segment(task_id) + "/terminate");
}

std::string AzureBatchClient::get_task_file(const std::string& job_id, const std::string& task_id,
                                            const std::string& file, std::uint64_t offset,
                                            std::uint64_t length) const {
    https::Request request;
    request.url = url("/jobs/" + segment(job_id) + "/tasks/" + segment(task_id) + "/files/" + segment(file));
    // Both ends of an HTTP byte range are inclusive, hence the minus one: offset 100 with length
    // 50 asks for bytes=100-149.
    request.headers = {{"ocp-range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)}};
    request.response_cap = static_cast<std::size_t>(length) + 1;
    return service_->send(std::move(request)).body;
}

}  // namespace quvela::compute::cloud::azure
