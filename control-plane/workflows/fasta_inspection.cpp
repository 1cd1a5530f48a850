/*
 * Supplies the explicit RecordIo instantiation that fasta.hpp declares as extern.
 */
#include "domain/record_impl.hpp"
#include "workflows/fasta.hpp"

template struct quvela::domain::RecordIo<quvela::workflows::FastaInspection>;
