// The text of a member of a request line as it stands there, for a value that goes back to the
// host byte for byte (a progress token): the reader keeps a number as its value, and writing it
// again could change its form (1E2, -0, 18446744073709551616).
#pragma once

#include <initializer_list>
#include <string_view>

namespace tessor::json {

// In `line`, a request that parse_request has read (an object, or the array form whose fourth
// element is params), the value of `params`, then of each member of `path` within it, as it
// stands, without the white space around it. Where a name occurs twice in an object the last
// one counts, as for the reader. Empty when a member on the way is missing or not an object.
// The names are ASCII (they are compared with the line's names as escapes decode them).
std::string_view request_params_member_text(std::string_view line,
                                            std::initializer_list<std::string_view> path);

}  // namespace tessor::json
