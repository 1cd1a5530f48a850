#include "api/cloud_backends.hpp"

#include "compute/backend_protocol.hpp"

namespace quvela::api {

namespace {

using domain::ComputeBackendType;

// Each provider fills in its own row, and only that one:
//   aws_batch    AwsBatchBackend over AwsBatchSdkGateway and AwsS3Workspace, one AwsSdkClientFactory
//   gcp_batch    GcpBatchBackend over GcpBatchSdkGateway and GcsWorkspace, one GoogleCloudClientFactory
//   azure_batch  AzureBatchBackend over AzureBatchSdkGateway and AzureBlobWorkspace, one AzureSdkClientFactory
//   kubernetes   KubernetesBackend over KubernetesSdkGateway and a KubernetesPvcWorkspace over a
//                KubernetesExecPvcTransfer, one OfficialKubernetesClientFactory
constexpr CloudBackendRow ROWS[] = {
    {ComputeBackendType::aws_batch, nullptr},
    {ComputeBackendType::gcp_batch, nullptr},
    {ComputeBackendType::azure_batch, nullptr},
    {ComputeBackendType::kubernetes, nullptr},
};

}  // namespace

std::span<const CloudBackendRow> cloud_backend_rows() { return ROWS; }

void add_cloud_backends(jobs::BackendMap& backends) {
    for (const CloudBackendRow& row : ROWS)
        if (row.build) backends[row.type] = row.build();
}

}  // namespace quvela::api
