// Finding a member's text in a line the reader has already taken: a scan that skips values
// without reading them (strings in blocks), and stops short on anything it does not expect.
#include "json/member_text.h"

#include "json/scan.h"

namespace tessor::json {
namespace {

class MemberScan {
 public:
  explicit MemberScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The value of the last member called `name` of the object at the start of the text.
  std::string_view member(std::string_view name) {
    skip_white_space();
    if (!at('{')) return {};
    ++p_;
    skip_white_space();
    if (at('}')) return {};
    std::string_view found;
    while (true) {
      if (!at('"')) return {};
      const bool wanted = name_is(name);
      skip_white_space();
      if (!at(':')) return {};
      ++p_;
      skip_white_space();
      const char* start = p_;
      if (!skip_value()) return {};
      if (wanted) found = std::string_view(start, static_cast<std::size_t>(p_ - start));
      skip_white_space();
      if (at('}')) return found;
      if (!at(',')) return {};
      ++p_;
      skip_white_space();
    }
  }

  // The element at `index` of the array at the start of the text.
  std::string_view element(int index) {
    skip_white_space();
    if (!at('[')) return {};
    ++p_;
    for (int i = 0;; ++i) {
      skip_white_space();
      const char* start = p_;
      if (!skip_value()) return {};
      if (i == index) return std::string_view(start, static_cast<std::size_t>(p_ - start));
      skip_white_space();
      if (!at(',')) return {};
      ++p_;
    }
  }

  bool starts_object() {
    skip_white_space();
    return at('{');
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  void skip_white_space() { p_ = skip_json_white_space(p_, end_); }

  // p_ at a string's opening quotation mark; past its closing one after.
  bool skip_string() {
    ++p_;
    while (true) {
      p_ = find_string_special(p_, end_);
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;
      ++p_;  // the escaped character; a \u escape's digits are plain characters
    }
  }

  // p_ at a value; past it after.
  bool skip_value() {
    if (p_ == end_) return false;
    if (*p_ == '"') return skip_string();
    if (*p_ == '{' || *p_ == '[') {
      std::size_t depth = 0;
      while (p_ < end_) {
        const char c = *p_;
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const char* start = p_;
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_json_white_space(*p_)) ++p_;
    return p_ != start;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // p_ at a name's opening quotation mark; past its closing one after. Whether the name, its
  // escapes decoded, is `name` (ASCII: an escape of anything else never matches).
  bool name_is(std::string_view name) {
    ++p_;
    std::size_t i = 0;
    bool same = true;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return same && i == name.size();
      int byte = static_cast<unsigned char>(c);
      if (c == '\\') {
        if (p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case 'b':
            byte = '\b';
            break;
          case 'f':
            byte = '\f';
            break;
          case 'n':
            byte = '\n';
            break;
          case 'r':
            byte = '\r';
            break;
          case 't':
            byte = '\t';
            break;
          case 'u': {
            if (end_ - p_ < 4) return false;
            int code = 0;
            for (int k = 0; k < 4; ++k) {
              const int digit = hex_digit(*p_++);
              if (digit < 0) return false;
              code = code * 16 + digit;
            }
            byte = code < 0x80 ? code : -1;
            break;
          }
          default:
            byte = static_cast<unsigned char>(e);
        }
      }
      if (byte < 0 || i >= name.size() || static_cast<unsigned char>(name[i]) != byte) {
        same = false;
      }
      ++i;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string_view request_params_member_text(std::string_view line,
                                            std::initializer_list<std::string_view> path) {
  std::string_view value = MemberScan(line).starts_object() ? MemberScan(line).member("params")
                                                            : MemberScan(line).element(3);
  for (std::string_view name : path) {
    if (value.empty()) return {};
    value = MemberScan(value).member(name);
  }
  return value;
}

}  // namespace tessor::json
