// The domain kernel in one include: the records and enumerations every
// subsystem shares and the job state machine.
#pragma once

#include "domain/enums.hpp"
#include "domain/record.hpp"
#include "domain/records.hpp"
#include "domain/state_machine.hpp"
