// The worker's command line: the options, the encoded form, the choice of
// store by the stage URI, the one error line and the exit statuses.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "stage.hpp"

namespace quvela::worker {

// The stores this build carries: a client for a location, or nothing when
// the store's client library is not in it.
using StoreFactory = std::function<std::unique_ptr<ObjectStore>(const StageLocation&)>;

int entry_main(const std::vector<std::string>& arguments, const StoreFactory& stores, std::ostream& out,
               std::ostream& err);

}  // namespace quvela::worker
