// The JSON value is the portable layer's (portable/json.hpp); the control
// plane's includes of this header move to that one with the kernel's move
// into core/, and this header goes then.
#pragma once

#include "portable/json.hpp"
