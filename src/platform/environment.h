// Environment variables as Unicode text.
#pragma once

#include <optional>
#include <string>

namespace tessor::platform {

// The variable's value as UTF-8; nullopt when it is absent or its value is not valid Unicode
// (invalid UTF-8 here, an unpaired surrogate in the UTF-16 environment of Windows).
std::optional<std::string> environment_variable(const char* name);

// Sets (or with nullopt removes) a variable of this process, for tests; `value` is UTF-8.
void set_environment_variable(const char* name, const std::optional<std::string>& value);

}  // namespace tessor::platform
