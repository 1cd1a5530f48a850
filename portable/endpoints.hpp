// The providers' public endpoint domains that the managed-batch profiles and
// the cloud worker both judge host names by or reach. Header-only, with no
// other dependency, so that the worker program includes the same definition.
#pragma once

#include <string_view>

namespace quvela::endpoints {

// AWS service hosts: SERVICE.REGION.amazonaws.com, and in the China
// partition (regions "cn-...") SERVICE.REGION.amazonaws.com.cn.
inline constexpr std::string_view AWS_ENDPOINT_DOMAIN = "amazonaws.com";
inline constexpr std::string_view AWS_CHINA_ENDPOINT_DOMAIN = "amazonaws.com.cn";

// Azure Batch accounts: ACCOUNT.REGION.batch.azure.com.
inline constexpr std::string_view AZURE_BATCH_ENDPOINT_DOMAIN = "batch.azure.com";
// Azure Blob accounts: ACCOUNT.blob.core.windows.net.
inline constexpr std::string_view AZURE_BLOB_ENDPOINT_DOMAIN = "blob.core.windows.net";
// Microsoft Entra ID: the token authority, and the resources whose tokens
// the Storage and Batch services take (a scope is the resource and ".default").
inline constexpr std::string_view AZURE_AUTHORITY_HOST = "login.microsoftonline.com";
inline constexpr std::string_view AZURE_STORAGE_RESOURCE = "https://storage.azure.com/";
inline constexpr std::string_view AZURE_BATCH_RESOURCE = "https://batch.core.windows.net/";
// Google service accounts: NAME@PROJECT.iam.gserviceaccount.com.
inline constexpr std::string_view GCP_SERVICE_ACCOUNT_DOMAIN = "iam.gserviceaccount.com";

}  // namespace quvela::endpoints
