// The reply reader: line-oriented head parsing with a byte budget, then one of the three body
// framings. Bytes pass through one fixed buffer; lines are searched with memchr, remembering how
// far a partial line was already searched, so slow peers cost no rescanning.
#include "backend/http/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "base/spare_buffers.h"

namespace tessor::backend::http {
namespace {

// Holds the largest head line plus a read's worth of following bytes.
constexpr std::size_t buffer_capacity = 2 * reply_head_limit;
// Chunk-size lines are hex digits with optional extensions; anything longer is not a size line.
constexpr std::size_t chunk_size_line_limit = 4096;

char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field values and reason phrases: visible characters, space, tab and non-ASCII bytes.
bool is_value_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view strip_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

Failure protocol_failure(std::string_view what) {
  return fail("protocol: " + std::string(what));
}

Failure body_too_large() {
  return fail("the response body is larger than request limit: " +
              std::to_string(reply_body_limit));
}

Failure head_too_large() {
  // The reader stops looking one byte past the limit, so that is the size it can vouch for.
  return fail("response header is too big: " + std::to_string(reply_head_limit + 1) + " > " +
              std::to_string(reply_head_limit));
}

// "HTTP/1.x NNN reason"; the reason may be empty or absent.
Result<int> parse_status_line(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/") || line[8] != ' ') {
    if (line.starts_with("HTTP/") && line.size() > 5 && line.substr(5, 2) != "1.") {
      return protocol_failure("unsupported HTTP version");
    }
    return protocol_failure("invalid status line");
  }
  if (line[5] != '1' || line[6] != '.' || line[7] < '0' || line[7] > '9') {
    return protocol_failure("unsupported HTTP version");
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return protocol_failure("invalid status line");
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return protocol_failure("invalid status line");
  if (line.size() > 12) {
    if (line[12] != ' ') return protocol_failure("invalid status line");
    for (char c : line.substr(13)) {
      if (!is_value_char(c)) return protocol_failure("invalid status line");
    }
  }
  return status;
}

// Appends one header line to `headers`; a line starting with white space continues the previous
// value (obsolete folding, which a client must still accept).
Result<Done> add_header_line(std::string_view line, std::vector<Header>& headers,
                             std::string_view kind) {
  if (line.front() == ' ' || line.front() == '\t') {
    if (headers.empty()) return protocol_failure("invalid " + std::string(kind) + " name");
    std::string_view more = trim_white_space(line);
    for (char c : more) {
      if (!is_value_char(c)) return protocol_failure("invalid " + std::string(kind) + " value");
    }
    std::string& value = headers.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Done{};
  }
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return protocol_failure("invalid " + std::string(kind) + " name");
  }
  Header header;
  header.name.reserve(colon);
  for (char c : line.substr(0, colon)) {
    if (!is_token_char(c)) return protocol_failure("invalid " + std::string(kind) + " name");
    header.name.push_back(to_lower(c));
  }
  std::string_view value = trim_white_space(line.substr(colon + 1));
  for (char c : value) {
    if (!is_value_char(c)) return protocol_failure("invalid " + std::string(kind) + " value");
  }
  header.value = value;
  headers.push_back(std::move(header));
  return Done{};
}

// Calls `visit` with each comma-separated element of every header named `name`, trimmed, empty
// elements skipped. Stops early and returns false when `visit` does.
template <class Visit>
bool for_each_list_element(const ReplyHead& head, std::string_view name, Visit visit) {
  for (const Header& header : head.headers) {
    if (header.name != name) continue;
    std::string_view rest = header.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view element = trim_white_space(rest.substr(0, comma));
      if (!element.empty() && !visit(element)) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

enum class Framing { none, chunked, sized, until_close };

struct BodyFraming {
  Framing framing = Framing::until_close;
  std::size_t length = 0;
};

Result<BodyFraming> body_framing(const ReplyHead& head) {
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    return BodyFraming{Framing::none, 0};
  }
  bool has_codings = false;
  bool chunked_last = false;
  bool unsupported = false;
  for_each_list_element(head, "transfer-encoding", [&](std::string_view coding) {
    if (equals_ignoring_case(coding, "identity")) return true;
    if (has_codings && chunked_last) unsupported = true;  // chunked applied twice, or not last
    has_codings = true;
    chunked_last = equals_ignoring_case(coding, "chunked");
    if (!chunked_last) unsupported = true;
    return true;
  });
  if (unsupported) return protocol_failure("unsupported transfer coding");
  // A transfer coding overrides any content-length.
  if (chunked_last) return BodyFraming{Framing::chunked, 0};

  bool seen = false;
  std::size_t length = 0;
  bool valid = for_each_list_element(head, "content-length", [&](std::string_view text) {
    std::size_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      // Anything this long is refused by the body limit anyway; stop before overflowing.
      if (value > reply_body_limit) continue;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (seen && value != length) return false;
    seen = true;
    length = value;
    return true;
  });
  if (!valid) return protocol_failure("invalid content-length");
  if (seen) return BodyFraming{Framing::sized, length};
  for (const Header& header : head.headers) {
    if (header.name == "content-length") return protocol_failure("invalid content-length");
  }
  return BodyFraming{Framing::until_close, 0};
}

}  // namespace

const std::string* ReplyHead::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

ReplyReader::ReplyReader(ByteSource& source)
    : source_(source), buffer_(new char[buffer_capacity]), capacity_(buffer_capacity) {}

Result<std::size_t> ReplyReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto got = source_.read(buffer_.get() + end_, capacity_ - end_);
  if (!got) return got;
  end_ += got.value();
  return got;
}

Result<std::string_view> ReplyReader::read_line(std::size_t max_size, std::string_view too_long,
                                                std::string_view cut_short) {
  std::size_t searched = 0;  // bytes after start_ known to hold no line feed
  while (true) {
    std::size_t limit = std::min(available(), max_size + 1);
    if (searched < limit) {
      const void* found = std::memchr(data() + searched, '\n', limit - searched);
      if (found != nullptr) {
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - data());
        std::string_view line(data(), length);
        start_ += length + 1;
        return line;
      }
      searched = limit;
    }
    if (searched > max_size) return fail(std::string(too_long));
    auto got = fill();
    if (!got) return got.failure();
    if (got.value() == 0) return fail(std::string(cut_short));
  }
}

Result<ReplyHead> ReplyReader::read_head() {
  while (true) {
    auto head = read_next_head();
    if (!head || head.value().status >= 200) return head;
  }
}

Result<ReplyHead> ReplyReader::read_next_head() {
  auto head = read_one_head();
  if (!head) return head;
  if (head.value().status == 101) {
    return protocol_failure("unexpected switch of protocols (status 101)");
  }
  // Framing headers that cannot be read make the head malformed, whether or not the body is
  // read later.
  if (auto framing = body_framing(head.value()); !framing) return framing.failure();
  return head;
}

Result<ReplyHead> ReplyReader::read_one_head() {
  static constexpr std::string_view cut_short =
      "io: connection closed in the middle of the response head";
  const std::string too_long = head_too_large().text;
  // Every line of the head, line feeds included, counts towards reply_head_limit.
  std::size_t budget = reply_head_limit;
  ReplyHead head;
  bool first = true;
  while (true) {
    if (budget == 0) return head_too_large();
    auto line = read_line(budget - 1, too_long, cut_short);
    if (!line) {
      if (first && available() == 0 && line.error() == cut_short) {
        return fail("io: connection closed before a response was received");
      }
      return line.failure();
    }
    budget -= line.value().size() + 1;
    std::string_view text = strip_carriage_return(line.value());
    if (first) {
      auto status = parse_status_line(text);
      if (!status) return status.failure();
      head.status = status.value();
      first = false;
      continue;
    }
    if (text.empty()) return head;
    auto added = add_header_line(text, head.headers, "header");
    if (!added) return added.failure();
  }
}

Result<std::string> ReplyReader::read_body(const ReplyHead& head) {
  auto framing = body_framing(head);
  if (!framing) return framing.failure();
  switch (framing.value().framing) {
    case Framing::none:
      return std::string();
    case Framing::chunked:
      return read_chunked_body();
    case Framing::sized:
      return read_sized_body(framing.value().length);
    case Framing::until_close:
      return read_body_until_close();
  }
  return std::string();
}

Result<std::string> ReplyReader::read_sized_body(std::size_t length) {
  if (length >= reply_body_limit) return body_too_large();
  std::string body = take_spare_buffer(length);
  body.resize(length);
  std::size_t got = std::min(length, available());
  std::memcpy(body.data(), data(), got);
  start_ += got;
  // The rest goes straight from the source into the body, without passing the buffer.
  while (got < length) {
    auto read = source_.read(body.data() + got, length - got);
    if (!read) return read.failure();
    if (read.value() == 0) return fail("io: connection closed before the end of the response body");
    got += read.value();
  }
  return body;
}

Result<std::string> ReplyReader::read_body_until_close() {
  std::string body;
  while (true) {
    if (body.size() + available() >= reply_body_limit) return body_too_large();
    body.append(data(), available());
    start_ = end_;
    auto got = fill();
    if (!got) return got.failure();
    if (got.value() == 0) return body;
  }
}

Result<std::string> ReplyReader::read_chunked_body() {
  static constexpr std::string_view cut_short =
      "io: connection closed before the end of the response body";
  std::string body;
  while (true) {
    auto line = read_line(chunk_size_line_limit, "protocol: invalid chunk size", cut_short);
    if (!line) return line.failure();
    std::string_view text = strip_carriage_return(line.value());
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; digits < text.size(); ++digits) {
      char c = to_lower(text[digits]);
      int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (value < 0) break;
      // Sizes past the body limit are refused below; saturate instead of overflowing.
      size = size > reply_body_limit ? size : size * 16 + static_cast<std::size_t>(value);
    }
    std::string_view rest = trim_white_space(text.substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
      return protocol_failure("invalid chunk size");
    }

    if (size == 0) {
      // Trailer fields: read, checked for form, and dropped; their total size is bounded like a
      // head's.
      std::size_t budget = reply_head_limit;
      std::vector<Header> trailers;
      while (true) {
        if (budget == 0) return protocol_failure("trailer section is too big");
        auto trailer = read_line(budget - 1, "protocol: trailer section is too big", cut_short);
        if (!trailer) return trailer.failure();
        budget -= trailer.value().size() + 1;
        std::string_view field = strip_carriage_return(trailer.value());
        if (field.empty()) return body;
        auto added = add_header_line(field, trailers, "trailer");
        if (!added) return added.failure();
      }
    }

    if (body.size() + size >= reply_body_limit) return body_too_large();
    std::size_t wanted = size;
    while (wanted > 0) {
      if (available() == 0) {
        auto got = fill();
        if (!got) return got.failure();
        if (got.value() == 0) return fail(std::string(cut_short));
      }
      std::size_t take = std::min(wanted, available());
      body.append(data(), take);
      start_ += take;
      wanted -= take;
    }

    // The chunk's data ends with a line break and nothing else.
    auto ending = read_line(1, "protocol: invalid chunk ending", cut_short);
    if (!ending) return ending.failure();
    if (!strip_carriage_return(ending.value()).empty()) {
      return protocol_failure("invalid chunk ending");
    }
  }
}

}  // namespace tessor::backend::http
