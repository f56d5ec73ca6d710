/*
 * Joins a name onto a path with a slash: "/tmp" and "a" give "/tmp/a", while "" and "a" give "a".
 */
#include "platform/paths.h"

namespace tessor::platform {

const char path_separator = '/';

void join_path(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace tessor::platform
