// The one place where ChemistryCapability is read, checked and written.
#include "api/chemistry/molecule_toolkit.hpp"
#include "domain/record_impl.hpp"

template struct quvela::domain::RecordIo<quvela::chemistry::ChemistryCapability>;
