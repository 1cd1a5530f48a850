// The one unit where the SSH area's records are read, checked and written.
#include "compute/ssh/connection.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::compute::ssh::SshConnectionConfig>;
template struct quvela::domain::RecordIo<quvela::compute::ssh::SshTransferProfileFields>;
template struct quvela::domain::RecordIo<quvela::compute::ssh::SshCommandResult>;

#include "compute/ssh/workstation.hpp"
template struct quvela::domain::RecordIo<quvela::compute::ssh::SshWorkstationProfileConfig>;
