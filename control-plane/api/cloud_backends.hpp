// The default backends of the cloud batch and Kubernetes types, one row per
// type. A row's builder makes its provider's client factory, once per
// application, and the backend whose gateway and workspace share it. Building
// reads no credential and opens no connection: the factories start with
// empty client caches and reach the provider on first use.
#pragma once

#include <memory>
#include <span>

#include "domain/enums.hpp"
#include "jobs/collaborators.hpp"

namespace quvela::api {

using CloudBackendBuilder = std::shared_ptr<compute::ComputeBackend> (*)();

struct CloudBackendRow {
    domain::ComputeBackendType type;
    // nullptr while the provider is not in this build: the type then stays
    // out of the backend map, so its profiles validate as
    // "adapter.not_implemented" and no run of it is ever called ready.
    CloudBackendBuilder build = nullptr;
};

// aws_batch, gcp_batch, azure_batch and kubernetes, in that order.
std::span<const CloudBackendRow> cloud_backend_rows();

// Puts the backend of every row that has a builder into `backends`.
void add_cloud_backends(jobs::BackendMap& backends);

}  // namespace quvela::api
