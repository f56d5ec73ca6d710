// base64 with padding: every length class of the last group, and bytes above 0x7F.
#include <gtest/gtest.h>

#include "base/base64.h"

namespace tessor {
namespace {

TEST(Base64, EncodesWithPadding) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"", ""},
              {"f", "Zg=="},
              {"fo", "Zm8="},
              {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="},
              {"fooba", "Zm9vYmE="},
              {"foobar", "Zm9vYmFy"},
              {"\xFF\xFE\xFD", "//79"},
              {"al ice:s:cret", "YWwgaWNlOnM6Y3JldA=="}};
  for (const auto& row : rows) EXPECT_EQ(base64_encode(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace tessor
