// The reading and writing of the Kubernetes records, compiled together.
#include "compute/kubernetes/contract.hpp"
#include "domain/record_impl.hpp"

// Instantiates RecordIo explicitly for the five Kubernetes record types, so that the template code
// their reading and writing needs is compiled in this one place from the implementation header.
template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesToleration>;
template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesProfileConfig>;
template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesStage>;
template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesDiscovery>;
template struct quvela::domain::RecordIo<quvela::compute::kubernetes::KubernetesJobSnapshot>;
