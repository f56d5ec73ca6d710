// parse_value on arbitrary short bytes, with every property of value_checks.h. Long texts have a
// target of their own (fuzz_parse_value_large), so that this one stays fast.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessor::fuzz::check_value_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
