// The program's version, set once in CMakeLists.txt (project(... VERSION)).
#pragma once

#include <string_view>

namespace tessor {

inline constexpr std::string_view version = TESSOR_VERSION;

}  // namespace tessor
