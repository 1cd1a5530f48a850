#include "compute/cloud/gcp/clients.hpp"

#include "compute/cloud/gcp/errors.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::gcp {

std::string batch_host(std::string_view region) { return std::string(region) + "-batch.googleapis.com"; }

GoogleTransport::GoogleTransport(std::shared_ptr<const https::Client> http,
                                 std::shared_ptr<ApplicationDefaultCredentials> credentials)
    : http_(std::move(http)), credentials_(std::move(credentials)) {}

https::Response GoogleTransport::send(https::Request request) const {
    request.headers.emplace_back("Authorization", "Bearer " + credentials_->access_token());
    if (!request.service_code) request.service_code = google_service_code;
    return http_->perform(request);
}

GoogleServiceClient::GoogleServiceClient(std::shared_ptr<GoogleTransport> transport, std::string host,
                                         std::string scope)
    : transport_(std::move(transport)), base_url_("https://" + host), scope_(std::move(scope)) {}

Json GoogleServiceClient::call_json(std::string method, const std::string& target, const std::optional<Json>& body,
                                    https::Repeat repeat) const {
    https::Request request;
    request.method = std::move(method);
    request.url = base_url_ + target;
    request.repeat = repeat;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = write_json(*body, JsonFormat::compact_utf8());
    }
    const https::Response response = transport_->send(std::move(request));
    if (response.body.empty()) return Json::object();
    return parse_json(response.body);
}

namespace {

std::string query_value(std::string_view value) { return signing::uri_encode(value, false); }

}  // namespace

Json BatchClient::create_job(const std::string& parent, const std::string& job_id, const std::string& request_id,
                             const Json& job) const {
    return call_json("POST", "/v1/" + parent + "/jobs?jobId=" + query_value(job_id) +
                                 "&requestId=" + query_value(request_id),
                     job, https::Repeat::never);
}

Json BatchClient::get_job(const std::string& name) const { return call_json("GET", "/v1/" + name, std::nullopt); }

Json BatchClient::list_jobs(const std::string& parent, int page_size) const {
    return call_json("GET", "/v1/" + parent + "/jobs?pageSize=" + std::to_string(page_size), std::nullopt);
}

Json BatchClient::cancel_job(const std::string& name) const {
    return call_json("POST", "/v1/" + name + ":cancel", Json::object());
}

Json BatchClient::delete_job(const std::string& name) const {
    return call_json("DELETE", "/v1/" + name, std::nullopt);
}

Json BatchClient::get_operation(const std::string& name) const {
    return call_json("GET", "/v1/" + name, std::nullopt);
}

Json LoggingClient::list_entries(const Json& request) const {
    return call_json("POST", "/v2/entries:list", request, https::Repeat::safe);
}

GoogleCloudClientFactory::GoogleCloudClientFactory(std::shared_ptr<const https::Client> http,
                                                   CredentialEnvironment environment)
    : transport_(std::make_shared<GoogleTransport>(
          http, std::make_shared<ApplicationDefaultCredentials>(http, std::move(environment)))) {}

namespace {

template <typename C>
std::shared_ptr<C> cached_client(std::map<std::string, std::shared_ptr<C>>& cache, const std::string& key,
                                 const std::shared_ptr<GoogleTransport>& transport, std::string host) {
    auto& slot = cache[key];
    if (!slot) slot = std::make_shared<C>(transport, std::move(host), key);
    return slot;
}

}  // namespace

std::shared_ptr<BatchClient> GoogleCloudClientFactory::batch(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(batch_, profile.region, transport_, batch_host(profile.region));
}

std::shared_ptr<StorageClient> GoogleCloudClientFactory::storage(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(storage_, profile.project_id, transport_, std::string(STORAGE_HOST));
}

std::shared_ptr<LoggingClient> GoogleCloudClientFactory::logging(const GcpBatchProfileConfig& profile) {
    std::lock_guard lock(mutex_);
    return cached_client(logging_, profile.project_id, transport_, std::string(LOGGING_HOST));
}

std::size_t GoogleCloudClientFactory::cached() const {
    std::lock_guard lock(mutex_);
    return batch_.size() + storage_.size() + logging_.size();
}

}  // namespace quvela::compute::cloud::gcp
