// The one place where MoleculeDescriptors is read, checked and written.
#include "domain/record_impl.hpp"
#include "domain/records.hpp"

template struct quvela::domain::RecordIo<quvela::domain::MoleculeDescriptors>;
