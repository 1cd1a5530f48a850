// The one place where the chemistry service's records are read, checked and written: one unit, so
// that the record headers are compiled once for all of them.
#include "api/chemistry/molecule_toolkit.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::chemistry::ChemistryCapability>;
template struct quvela::domain::RecordIo<quvela::chemistry::MoleculeAnalysis>;
