// Random bytes from the operating system's cryptographic source.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace tessor::platform {

// Fills the buffer; the failure is the system's error text.
Result<bool> fill_random(void* buffer, std::size_t size);

}  // namespace tessor::platform
