#include "api/cloud_backends.hpp"

#include "compute/protocol/backend_protocol.hpp"
#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/aws/workspace.hpp"
#include "compute/cloud/azure/gateway.hpp"
#include "compute/cloud/azure/workspace.hpp"
#include "compute/cloud/backend.hpp"
#include "compute/cloud/gcp/gateway.hpp"
#include "compute/cloud/gcp/workspace.hpp"
#include "compute/kubernetes/backend.hpp"
#include "compute/kubernetes/gateway.hpp"
#include "compute/kubernetes/pvc_workspace.hpp"

#ifdef QUVELA_TEST_SEAMS
#include <cstdlib>
#endif

namespace quvela::api {

namespace {

using domain::ComputeBackendType;

// The log settling margin. The tests' build of the program takes a shorter
// one from the given variable (QUVELA_TEST_AWS_LOG_SETTLING_SECONDS,
// QUVELA_TEST_GCP_LOG_SETTLING_SECONDS), so that its end to end tests need
// not wait a minute for every job's last lines.
compute::cloud::GatewayTiming gateway_timing([[maybe_unused]] const char* variable) {
    compute::cloud::GatewayTiming timing;
#ifdef QUVELA_TEST_SEAMS
    if (const char* seconds = std::getenv(variable); seconds && *seconds)
        timing.settling_margin = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::atof(seconds)));
#endif
    return timing;
}

// One AWS client factory serves the Batch gateway and the S3 workspace.
std::shared_ptr<compute::ComputeBackend> aws_batch_backend() {
    auto clients = std::make_shared<compute::cloud::aws::AwsSdkClientFactory>();
    return std::make_shared<compute::cloud::AwsBatchBackend>(
        std::make_shared<compute::cloud::aws::AwsBatchSdkGateway>(
            clients, gateway_timing("QUVELA_TEST_AWS_LOG_SETTLING_SECONDS")),
        std::make_shared<compute::cloud::aws::AwsS3Workspace>(clients));
}

// One Google Cloud client factory serves the Batch gateway and the Cloud
// Storage workspace.
std::shared_ptr<compute::ComputeBackend> gcp_batch_backend() {
    auto clients = std::make_shared<compute::cloud::gcp::GoogleCloudClientFactory>();
    return std::make_shared<compute::cloud::GcpBatchBackend>(
        std::make_shared<compute::cloud::gcp::GcpBatchSdkGateway>(
            clients, gateway_timing("QUVELA_TEST_GCP_LOG_SETTLING_SECONDS")),
        std::make_shared<compute::cloud::gcp::GcsWorkspace>(clients));
}

// One Azure client factory (and its one credential) serves the Batch gateway
// and the Blob workspace.
std::shared_ptr<compute::ComputeBackend> azure_batch_backend() {
    auto clients = std::make_shared<compute::cloud::azure::AzureSdkClientFactory>();
    return std::make_shared<compute::cloud::AzureBatchBackend>(
        std::make_shared<compute::cloud::azure::AzureBatchSdkGateway>(clients),
        std::make_shared<compute::cloud::azure::AzureBlobWorkspace>(clients));
}

// One Kubernetes client factory serves the API gateway and the exec transfer
// under the volume workspace.
std::shared_ptr<compute::ComputeBackend> kubernetes_backend() {
    namespace k8s = compute::kubernetes;
    auto clients = std::make_shared<k8s::OfficialKubernetesClientFactory>();
    return std::make_shared<k8s::KubernetesBackend>(
        std::make_shared<k8s::KubernetesSdkGateway>(clients),
        std::make_shared<k8s::KubernetesPvcWorkspace>(std::make_shared<k8s::KubernetesExecPvcTransfer>(clients)));
}

// Each provider fills in its own row, and only that one:
//   aws_batch    AwsBatchBackend over AwsBatchSdkGateway and AwsS3Workspace, one AwsSdkClientFactory
//   gcp_batch    GcpBatchBackend over GcpBatchSdkGateway and GcsWorkspace, one GoogleCloudClientFactory
//   azure_batch  AzureBatchBackend over AzureBatchSdkGateway and AzureBlobWorkspace, one AzureSdkClientFactory
//   kubernetes   KubernetesBackend over KubernetesSdkGateway and a KubernetesPvcWorkspace over a
//                KubernetesExecPvcTransfer, one OfficialKubernetesClientFactory
constexpr CloudBackendRow ROWS[] = {
    {ComputeBackendType::aws_batch, aws_batch_backend},
    {ComputeBackendType::gcp_batch, gcp_batch_backend},
    {ComputeBackendType::azure_batch, azure_batch_backend},
    {ComputeBackendType::kubernetes, kubernetes_backend},
};

}  // namespace

std::span<const CloudBackendRow> cloud_backend_rows() { return ROWS; }

void add_cloud_backends(jobs::BackendMap& backends) {
    for (const CloudBackendRow& row : ROWS)
        if (row.build) backends[row.type] = row.build();
}

}  // namespace quvela::api
