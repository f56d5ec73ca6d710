// Local answers of the stand-in application. Passwords come from the system's random source with
// rejection sampling, so no character is more likely than another; the PNG is built by hand with
// zlib.
#include "local_tools.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/random.h"

namespace tessor::sim {

namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&&.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// Opens each error text of subnet_details. It ends in a colon and a space so that the caller can
// append the reason directly.
std::string invalid_cidr(std::string_view cidr) {
  std::string out = "Invalid CIDR ";
  out += quoted(cidr);
  out += ": ";
  return out;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// A decimal number without sign or leading zeros (which some tools read as octal), at most
// `limit`.
bool parse_decimal(std::string_view text, std::uint32_t limit, std::uint32_t& out) {
  // Ten digits can hold every 32-bit number, and the cap keeps the 64-bit sum below from
  // overflowing. "0" passes, while "" and "01" are refused.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The limit is checked before narrowing to 32 bits, and `out` keeps its old value on failure.
  if (value > limit) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    // The first three numbers must have a dot after them and the fourth must not: "1.2.3" fails at
    // its third number, "1.2.3.4.5" at its fourth.
    if ((part < 3) != (dot != std::string_view::npos)) {
      return fail("an IPv4 address has four numbers separated by dots");
    }
    std::uint32_t octet = 0;
    if (!parse_decimal(text.substr(0, dot), 255, octet)) {
      return fail(quoted(text.substr(0, dot)) +
                  " is not a number from 0 to 255 (without leading zeros)");
    }
    address = (address << 8) | octet;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return address;
}

// One uniformly chosen integer below `bound` (bound > 0).
Result<std::uint32_t> random_below(std::uint32_t bound) {
  // Values at or above the largest multiple of `bound` are drawn again, so that every
  // remainder is equally likely.
  const std::uint64_t range = std::uint64_t{1} << 32;
  // For a bound of 10, 2^32 % 10 is 6, so the top six values are drawn again. For a power of two
  // this is 2^32 itself, which needs the 64-bit type.
  const std::uint64_t accept_below = range - range % bound;
  for (;;) {
    std::uint32_t value = 0;
    if (auto filled = platform::fill_random(&value, sizeof value); !filled.ok()) {
      return fail("the system's random source failed: " + filled.error());
    }
    if (value < accept_below) return static_cast<std::uint32_t>(value % bound);
  }
}

Result<bool> boolean_argument(const json::Value& arguments, std::string_view name, bool fallback) {
  const json::Value* value = json::get_member(arguments, name);
  // An explicit null counts as absent. Any other type that is not a boolean, such as 1 or "true",
  // is an error and not converted.
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_boolean()) return fail(quoted(name) + " must be true or false");
  return value->as_boolean();
}

// Appends one PNG chunk: data length, type, data, checksum. The numbers are written highest byte
// first, whatever the byte order of the machine.
void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  auto append_u32 = [&](std::uint32_t n) {
    png.push_back(static_cast<char>(n >> 24));
    png.push_back(static_cast<char>((n >> 16) & 0xff));
    png.push_back(static_cast<char>((n >> 8) & 0xff));
    png.push_back(static_cast<char>(n & 0xff));
  };
  append_u32(static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the checksum covers the type and the data but not
  // the length.
  std::size_t crc_start = png.size();
  png.append(type);
  png.append(data);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + crc_start),
                   static_cast<uInt>(png.size() - crc_start));
  append_u32(static_cast<std::uint32_t>(crc));
}

}  // namespace

Result<json::Document> subnet_details(std::string_view cidr) {
  // Splits at the first slash. A second one ends up in the prefix text, where parse_decimal
  // refuses it as a non-digit.
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    return fail(invalid_cidr(cidr) +
                "expected an IPv4 address and a prefix length, e.g. 192.168.1.0/24");
  }
  auto address = parse_ipv4(cidr.substr(0, slash));
  if (!address.ok()) {
    return fail(invalid_cidr(cidr) + address.error());
  }
  std::uint32_t prefix = 0;
  if (!parse_decimal(cidr.substr(slash + 1), 32, prefix)) {
    return fail(invalid_cidr(cidr) + "the prefix length must be a number from 0 to 32");
  }
  // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For /26 the
  // shift is 6 and the mask is 255.255.255.192.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = address.value() & mask;
  const std::uint32_t last = network | ~mask;
  // 64 bits wide because a /0 holds 2^32 addresses, one more than a 32-bit number can express.
  const std::uint64_t total = std::uint64_t{1} << (32 - prefix);

  json::Document document;
  json::ObjectBuilder details(document);
  auto text = [&document](std::string_view t) { return document.string(t); };
  details.insert("address", text(dotted(address.value())));
  details.insert("cidr", text(dotted(network) + "/" + std::to_string(prefix)));
  details.insert("network", text(dotted(network)));
  details.insert("netmask", text(dotted(mask)));
  details.insert("wildcard", text(dotted(~mask)));
  details.insert("prefix_length", json::Value::unsigned_integer(prefix));
  details.insert("total_addresses", json::Value::unsigned_integer(total));
  if (prefix <= 30) {
    details.insert("broadcast", text(dotted(last)));
    details.insert("first_host", text(dotted(network + 1)));
    details.insert("last_host", text(dotted(last - 1)));
    details.insert("host_count", json::Value::unsigned_integer(total - 2));
  } else {
    // No network or broadcast address is set aside: a /31 is a point-to-point link (RFC 3021)
    // whose two addresses are both hosts, and a /32 is a single host.
    details.insert("broadcast", json::Value(nullptr));
    details.insert("first_host", text(dotted(network)));
    details.insert("last_host", text(dotted(last)));
    details.insert("host_count", json::Value::unsigned_integer(total));
    details.insert("note",
                   text(prefix == 31 ? "Point-to-point link (RFC 3021): both addresses are usable "
                                       "and there is no broadcast address"
                                     : "Single host: no network or broadcast address"));
  }
  document.set_root(details.finish());
  return document;
}

// Turns tool arguments into rules. A missing or null "length" keeps the default from
// PasswordRules; whether the length can hold every enabled class is left to generate_password.
Result<PasswordRules> password_rules(const json::Value& arguments) {
  if (!arguments.is_object() && !arguments.is_null()) {
    return fail("Invalid arguments: expected an object");
  }
  PasswordRules rules;
  if (const json::Value* length = json::get_member(arguments, "length");
      length != nullptr && !length->is_null()) {
    const std::string range_text =
        "'length' must be a whole number from 1 to " + std::to_string(password_length_limit);
    switch (length->kind()) {
      case json::Value::Kind::unsigned_integer:
        rules.length = length->as_unsigned();
        break;
      case json::Value::Kind::floating: {
        double d = length->as_floating();
        // A float is accepted if it is whole, so 16.0 means 16 and 16.5 is refused. The range is
        // tested before the cast because converting a double that does not fit the integer type is
        // undefined.
        if (d != std::floor(d) || d < 1 || d > static_cast<double>(password_length_limit)) {
          return fail(range_text);
        }
        rules.length = static_cast<std::uint64_t>(d);
        break;
      }
      default:
        return fail(range_text);
    }
    // Catches 0 and too large values from the unsigned case, which has made no range check of its
    // own.
    if (rules.length < 1 || rules.length > password_length_limit) return fail(range_text);
  }
  struct Flag {
    std::string_view name;
    bool PasswordRules::*member;
  };
  const Flag flags[] = {{"uppercase", &PasswordRules::uppercase},
                        {"lowercase", &PasswordRules::lowercase},
                        {"digits", &PasswordRules::digits},
                        {"symbols", &PasswordRules::symbols}};
  for (const auto& flag : flags) {
    // A flag that is absent or null counts as true, whatever value PasswordRules starts with. The
    // first flag of a wrong type ends the call.
    auto value = boolean_argument(arguments, flag.name, true);
    if (!value.ok()) return std::move(value).failure();
    rules.*flag.member = value.value();
  }
  return rules;
}

Result<std::string> generate_password(const PasswordRules& rules) {
  std::vector<std::string_view> classes;
  if (rules.uppercase) classes.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  if (rules.lowercase) classes.push_back("abcdefghijklmnopqrstuvwxyz");
  if (rules.digits) classes.push_back("0123456789");
  if (rules.symbols) classes.push_back(password_symbols);
  if (classes.empty()) {
    return fail("At least one of uppercase, lowercase, digits and symbols must be enabled");
  }
  // With all four classes enabled, a length of 3 is refused. As at least one class is enabled
  // here, this also rules out length 0, so `password.size() - 1` below cannot wrap around.
  if (rules.length < classes.size()) {
    return fail("'length' must be at least " + std::to_string(classes.size()) +
                " to hold one character of each enabled class");
  }
  // Later characters are drawn from the joined classes, so larger classes turn up more often: with
  // symbols off, a digit has 10 chances in 62.
  std::string all;
  for (auto chars : classes) all.append(chars);

  std::string password;
  password.reserve(rules.length);
  // One character from each class first, the rest from all of them, then a uniform shuffle
  // so the guaranteed characters are not always in front.
  for (auto chars : classes) {
    auto index = random_below(static_cast<std::uint32_t>(chars.size()));
    if (!index.ok()) return std::move(index).failure();
    password.push_back(chars[index.value()]);
  }
  while (password.size() < rules.length) {
    auto index = random_below(static_cast<std::uint32_t>(all.size()));
    if (!index.ok()) return std::move(index).failure();
    password.push_back(all[index.value()]);
  }
  // Fisher-Yates shuffle from the back. The bound is i + 1 so that a character may also stay in
  // place; without that the orders would not be equally likely.
  for (std::size_t i = password.size() - 1; i > 0; --i) {
    auto j = random_below(static_cast<std::uint32_t>(i + 1));
    if (!j.ok()) return std::move(j).failure();
    std::swap(password[i], password[j.value()]);
  }
  return password;
}

json::Document demo_session_list() {
  json::Document document;
  json::ArrayBuilder sessions(document);
  for (const auto& session : demo_sessions) {
    sessions.push_back(document.object({{"id", document.string(session.id)},
                                        {"type", document.string(session.kind)},
                                        {"host", document.string(session.host)},
                                        {"user", document.string(session.user)},
                                        {"connected", json::Value::boolean(true)}}));
  }
  document.set_root(sessions.finish());
  return document;
}

std::string screenshot_png() {
  constexpr std::uint32_t width = 64;
  constexpr std::uint32_t height = 40;
  using Rgb = std::array<unsigned char, 3>;
  auto pixel = [](std::uint32_t x, std::uint32_t y) -> Rgb {
    if (y < 6) {
      // A title bar with three window buttons.
      for (std::uint32_t button = 0; button < 3; ++button) {
        // The button centres are at x = 4, 9 and 14, and each button is three pixels wide and
        // high.
        std::uint32_t cx = 4 + button * 5;
        if (x >= cx - 1 && x <= cx + 1 && y >= 2 && y <= 4) {
          static constexpr Rgb colours[] = {{{237, 106, 94}}, {{245, 191, 79}}, {{98, 197, 84}}};
          return colours[button];
        }
      }
      return {{210, 210, 210}};
    }
    // Lines of "text" of different lengths on a dark background.
    static constexpr std::uint32_t line_lengths[] = {40, 22, 51, 8, 33, 0, 12};
    // Each text row is four pixels high. Rows above 5 have returned already, so y - 6 cannot wrap.
    // The last y, 39, gives row 8, past the seven lengths, hence the size check below.
    std::uint32_t row = (y - 6) / 4;
    // Only the second pixel line of a row is drawn, and every fourth column is left dark to look
    // like gaps between words. A length of 0 leaves the row blank.
    if ((y - 6) % 4 == 1 && row < std::size(line_lengths) && x >= 3 && x < 3 + line_lengths[row] &&
        x % 4 != 2) {
      return row == 3 ? Rgb{{250, 250, 250}} : Rgb{{80, 220, 120}};
    }
    return {{24, 26, 33}};
  };

  std::string raw;
  // Each line is one filter byte and 64 * 3 colour bytes, so the whole image takes 40 * 193 = 7720
  // bytes.
  raw.reserve(height * (1 + width * 3));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter type None
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned char channel : pixel(x, y)) raw.push_back(static_cast<char>(channel));
    }
  }
  // Goes into compress2 as the room available, a worst-case bound, and comes back as the number of
  // bytes written. The resize then cuts off the unused tail, which would otherwise land in the
  // IDAT chunk.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Width and height are four-byte fields with the highest byte first. Only the lowest byte is
  // filled in, so neither may exceed 255 unless the other bytes are written too.
  const char header[13] = {0, 0, 0, static_cast<char>(width), 0, 0, 0, static_cast<char>(height),
                           8,  // bits per channel
                           2,  // colour type: RGB
                           0, 0, 0};
  // The order matters: a PNG reader expects IHDR first and IEND, which carries no data, last.
  append_chunk(png, "IHDR", std::string_view(header, sizeof header));
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", {});
  return png;
}
}  // namespace tessor::sim
