// Standard base64 (RFC 4648 alphabet, with padding): proxy credentials and the stand-in
// application's screenshot.
#pragma once

#include <string>
#include <string_view>

namespace tessor {

std::string base64_encode(std::string_view bytes);

}  // namespace tessor
