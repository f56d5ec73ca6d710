// The answers the stand-in application can give without a remote host: subnet arithmetic,
// password generation, a list of demo sessions and a screenshot image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessor::sim {

// IPv4 CIDR ("192.168.1.77/24") to network, broadcast, masks, host range and count.
Result<json::Document> subnet_details(std::string_view cidr);

struct PasswordRules {
  std::uint64_t length = 16;
  bool uppercase = true;
  bool lowercase = true;
  bool digits = true;
  bool symbols = true;
};

inline constexpr std::uint64_t password_length_limit = 4096;
inline constexpr std::string_view password_symbols = "!#$%&()*+,-./:;<=>?@[]^_{|}~";

// Reads `length`, `uppercase`, `lowercase`, `digits` and `symbols` from tool arguments (absent
// members keep their defaults); a clear failure for values of the wrong kind or range.
Result<PasswordRules> password_rules(const json::Value& arguments);
// Uniformly chosen characters from the enabled classes, each enabled class present at least
// once, from the kernel's random source.
Result<std::string> generate_password(const PasswordRules& rules);

struct DemoSession {
  std::string_view id;
  std::string_view kind;  // "ssh", "rdp" or "pty"
  std::string_view host;
  std::string_view user;
};
inline constexpr DemoSession demo_sessions[] = {
    {"demo-ssh-1", "ssh", "build.example.test", "deploy"},
    {"demo-rdp-1", "rdp", "desktop.example.test", "alice"},
    {"demo-pty-1", "pty", "localhost", "you"},
};
json::Document demo_session_list();

// A small valid PNG (RGB, zlib-compressed, CRC-checked chunks) of a terminal window.
std::string screenshot_png();

}  // namespace tessor::sim
