// The whole road of a tool call: the line loop with its read-ahead, the dispatch, the shaping of
// the application's reply, call_backend and the HTTP client (request head, redirects, proxies and
// SOCKS, the reply reader, gzip), and the following of the application to a new port, against an
// application scripted by the input that lives in this process behind the client's connector.
//
// The input:
//   byte 0   switches: bits 0-2 the proxy (0-3 none, 4 http, 5 socks5h, 6 socks4a, 7 http with
//            NO_PROXY covering the application); bit 3 the listener belongs to another user;
//            bits 4-5 the port file (0 missing, 1 the same port, 2-3 another port); bit 6 a line
//            buffer of 2048 bytes; bit 7 a read-ahead bound of 4096 bytes
//   byte 1   switches: bits 0-1 the progress interval (1, 2 or 5 ms, or 5 s); bit 2 the writer's
//            stream buffer cannot be had (text results run out of memory); bit 3 large replies
//            (see below), which cost milliseconds a run, so that the other runs stay fast; bit 4
//            the proxy settings come from the input; bit 5 an allocation fails (both below)
//   then     with bit 4: a byte for the length of the proxy text, one for that of the NO_PROXY
//            text, and the two texts, which replace byte 0's proxy; with bit 5: two bytes,
//            big-endian, for the allocation of the loop that fails (1 the first), once
//   then     standard input as it is at the start, and segments, each after the marker FE FF.
// A segment's first byte says what it is (bits 0-1): 0 reply bytes, more of the reply follows;
// 1 the last reply bytes of the connection, which the application then closes; 2 standard input
// that arrives at this point (as whole lines: a line feed is added when it ends without one); 3
// the next connect is refused (bit 5: the next read fails instead).
// Bits 2-3 let time pass when the segment is reached: 0, 1, 3 or 40 progress intervals. For reply
// bytes, bit 4 makes the application answer before the request is all sent, bit 5 makes the write
// fail as to a peer that stopped reading, and bits 6-7 repeat the bytes 1, 64 or 4096 times, or
// (3) as often as the next three bytes say, big-endian (up to 24 MiB in all, and 8 KiB without
// the switch for large replies), so that answers at and past the host's line bound and the
// decoder's output limit cost no long input.
//
// Several calls run at once, as the loop runs them: every wait of a link is the loop's wait,
// which finds every link ready at once, so the calls in flight take turns at the script, one
// wait each, while the input that the script has let arrive is read, and what falls due on the
// script's clock is sent. A reply's "%%%%%%%%" becomes the stamp of the call that reads it (see
// below).
//
// What must hold: every line written is one whole JSON text and, with its line feed, no longer
// than the host's bound; a response carries an id that was asked, and no id is answered more
// often than it was asked; an answer carries no other call's stamp; a notification is a
// progress notification for a token that was asked;
// a tool call whose cancellation the loop had read before it answered gets no answer; a listener
// of another user is sent nothing on a direct link (one that is not to the proxy's address); a
// progress token comes back in the bytes it was sent in; running out of memory is answered, never
// thrown out of the loop; and nothing crashes or leaks (ASan, UBSan).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/link.h"
#include "backend/http/peer_owner.h"
#include "backend/http/proxy.h"
#include "base/utf8.h"
#include "fuzz_checks.h"
#include "json/member_text.h"
#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"
#include "mcp/message_loop.h"
#include "mcp/read_ahead.h"
#include "tools/application.h"
#include "tools/catalogue.h"
#include "tools/tool_calls.h"

namespace {

using tessor::fail;
using tessor::FailureKind;
using tessor::Result;
using tessor::backend::http::Done;
using tessor::fuzz::require;
namespace http = tessor::backend::http;
namespace platform = tessor::platform;

constexpr std::string_view marker = "\xfe\xff";
constexpr std::uint16_t first_port = 41000;
constexpr std::uint16_t moved_port = 41001;
constexpr std::size_t large_replies = 24u << 20;
constexpr std::size_t small_replies = 8u << 10;

// --- An allocation that fails at a count the input chooses ---------------------------------
// Every operator new of the program counts while the loop runs (the scripted application's own
// bookkeeping does not), and the one at the chosen count throws std::bad_alloc; the arenas of
// JSON documents take their blocks from malloc and are not counted.
std::size_t allocations_until_failure = 0;  // 0: none fails
int harness_depth = 0;

// Around the scripted application's own allocations, which stand for nothing of the program's.
struct HarnessAllocations {
  HarnessAllocations() { ++harness_depth; }
  ~HarnessAllocations() { --harness_depth; }
  HarnessAllocations(const HarnessAllocations&) = delete;
  HarnessAllocations& operator=(const HarnessAllocations&) = delete;
};

void* allocate(std::size_t size) {
  if (allocations_until_failure != 0 && harness_depth == 0 && --allocations_until_failure == 0) {
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) tessor::fuzz::property_failed("memfd_create", name);
  return fd;
}

// Writes `bytes` at `at` without moving the file's position, which is the reader's.
void write_at(int fd, std::string_view bytes, std::size_t at) {
  while (!bytes.empty()) {
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n <= 0) tessor::fuzz::property_failed("writing a memory file", "pwrite");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
}

// Makes the file `size` bytes long; growing and shrinking a little keeps its pages, which
// emptying it each run would give back and fault in again.
void resize(int fd, std::size_t size) {
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    tessor::fuzz::property_failed("resizing a file", "ftruncate");
  }
}

std::size_t position(int fd) {
  return static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR));
}

// The first `size` bytes of the file.
std::string read_start(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

struct Segment {
  unsigned kind = 0;
  unsigned control = 0;
  std::string_view bytes;
  std::size_t repeat = 1;
  std::size_t size() const { return bytes.size() * repeat; }
};

enum Kind : unsigned { more_reply = 0, last_reply = 1, more_input = 2, refusal = 3 };
constexpr unsigned early_answer = 0x10;
constexpr unsigned stopped_reading = 0x20;

// One run's application: the segments in the order the client meets them, standard input as
// it grows, and the time that has passed.
struct Script {
  std::vector<Segment> segments;
  std::size_t next = 0;     // the segment the application is at
  std::size_t offset = 0;   // bytes of it already delivered
  std::size_t timed = 0;    // segments before this have let their time pass
  bool early_used = false;  // the segment at `next` has answered early or failed a write
  std::chrono::milliseconds interval{1};
  platform::WatchClock::duration passed{};
  int input = -1;
  std::string input_bytes;  // all of standard input so far
  bool foreign_owner = false;
  std::size_t bytes_to_foreign = 0;  // sent on direct links to a listener of another user

  platform::WatchClock::time_point now() const { return platform::WatchClock::now() + passed; }
  bool at_end() const { return next >= segments.size(); }
  const Segment* current() const { return at_end() ? nullptr : &segments[next]; }
  void advance() {
    ++next;
    offset = 0;
    early_used = false;
  }
};

Script script;

// Standard input goes on with `bytes`, as whole lines: the loop takes the end of the file for the
// end of its input, and must not meet it in the middle of a line that goes on later.
void release_input(std::string_view bytes) {
  HarnessAllocations harness;
  const std::size_t before = script.input_bytes.size();
  script.input_bytes.append(bytes);
  if (!bytes.empty() && bytes.back() != '\n') script.input_bytes.push_back('\n');
  write_at(script.input, std::string_view(script.input_bytes).substr(before), before);
  resize(script.input, script.input_bytes.size());
}

// A file that every wait finds ready at once.
int always_ready() {
  static const int fd = memory_file("ready");
  return fd;
}

// --- Which call a reply belongs to ------------------------------------------------------------
// Each call is known by a stamp made from the body it posted: "~" and six hex digits and "~".
// A reply's "%%%%%%%%" is replaced by the stamp of the call whose link delivers it, so an answer
// that carries another call's stamp carries another call's reply.
constexpr std::string_view stamp_placeholder = "%%%%%%%%";
std::map<const platform::Watch*, std::string> stamp_of_call;  // by the call's watch
std::set<std::string> stamps_issued;

std::string stamp_for(std::string_view body) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : body) hash = (hash ^ c) * 16777619u;
  static constexpr char digits[] = "0123456789abcdef";
  std::string stamp = "~";
  for (int shift = 20; shift >= 0; shift -= 4) stamp += digits[(hash >> shift) & 15];
  return stamp + "~";
}

void stamp(char* bytes, std::size_t size, const platform::Watch* watch) {
  auto found = stamp_of_call.find(watch);
  if (found == stamp_of_call.end()) return;
  std::string_view delivered(bytes, size);
  for (std::size_t at = delivered.find(stamp_placeholder); at != std::string_view::npos;
       at = delivered.find(stamp_placeholder, at + stamp_placeholder.size())) {
    std::memcpy(bytes + at, found->second.data(), stamp_placeholder.size());
  }
}

// Standard input as the loop meets it: ready only while the file holds bytes the loop has not
// read (the end of the file is only where the script has got to), and at its end when the loop
// reads with nothing left, which it does only when no call runs.
class ScriptedInput final : public platform::InputStream {
 public:
  explicit ScriptedInput(int fd) : InputStream(fd), fd_(fd) {}
  platform::SocketHandle waitable() const override {
    static const int never_ready = [] {
      static int ends[2];
      if (pipe(ends) != 0) tessor::fuzz::property_failed("pipe", "never ready");
      return ends[0];
    }();
    const bool unread = position(fd_) < script.input_bytes.size();
    return static_cast<platform::SocketHandle>(unread ? always_ready() : never_ready);
  }
  long read(char* buffer, std::size_t capacity) override {
    return static_cast<long>(::read(fd_, buffer, capacity));
  }

 private:
  int fd_;
};

// A connection to the scripted application.
class ScriptedLink final : public http::Link {
 public:
  ScriptedLink(platform::Watch* watch, bool direct) : watch_(watch), direct_(direct) {}

  // What a wait for the peer does besides the peer: time passes as the script says, standard
  // input arrives, what falls due is sent, and the input is sorted while it is there.
  Result<Done> wait() {
    while (const Segment* segment = script.current()) {
      if (script.timed <= script.next) {
        static constexpr int intervals[] = {0, 1, 3, 40};
        script.passed += script.interval * intervals[(segment->control >> 2) & 3];
        script.timed = script.next + 1;
      }
      if (segment->kind != more_input) break;
      release_input(segment->bytes);
      script.advance();
    }
    // The loop's wait, beside the other calls and the input: the file is always ready, so each
    // wait lets the loop read what input has come, send what is due and step the other calls.
    if (watch_ == nullptr || !watch_->wait_elsewhere) return Done{};
    auto waited = watch_->wait_elsewhere(static_cast<platform::SocketHandle>(always_ready()),
                                         platform::readable | platform::writable);
    if (!waited) return waited.failure();
    return Done{};
  }

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    auto waited = wait();
    if (!waited) return waited.failure();
    if (closed_ || capacity == 0) return std::size_t{0};
    const Segment* segment = script.current();
    if (segment == nullptr) return std::size_t{0};
    if (segment->kind == refusal) {
      if ((segment->control & stopped_reading) == 0) return std::size_t{0};
      script.advance();
      return fail("io: the connection was reset");
    }
    std::size_t done = 0;
    while (done < capacity && script.offset < segment->size()) {
      std::size_t at = script.offset % segment->bytes.size();
      std::size_t take = std::min(capacity - done, segment->bytes.size() - at);
      std::memcpy(buffer + done, segment->bytes.data() + at, take);
      done += take;
      script.offset += take;
    }
    stamp(buffer, done, watch_);
    if (script.offset >= segment->size()) {
      if (segment->kind == last_reply) closed_ = true;
      script.advance();
    }
    return done;
  }

  Result<Done> write(std::string_view first, std::string_view second) override {
    auto waited = wait();
    if (!waited) return waited;
    if (auto failed = failed_write()) return *failed;
    sent(first.size() + second.size());
    return Done{};
  }

  Result<Done> write_until_answered(std::string_view& first, std::string_view& second) override {
    auto waited = wait();
    if (!waited) return waited;
    if (auto failed = failed_write()) return *failed;
    const Segment* segment = script.current();
    if (segment != nullptr && segment->kind <= last_reply &&
        (segment->control & early_answer) != 0 && !script.early_used) {
      // The head goes out, then the reply is there before the body is all sent.
      script.early_used = true;
      sent(first.size());
      first = {};
      if (second.size() > 1) {
        sent(second.size() / 2);
        second.remove_prefix(second.size() / 2);
      }
      return Done{};
    }
    sent(first.size() + second.size());
    first = {};
    second = {};
    return Done{};
  }

  bool peer_stopped_reading() const override { return stopped_reading_; }
  platform::SocketHandle socket() const override { return platform::no_socket; }

 private:
  std::optional<tessor::Failure> failed_write() {
    const Segment* segment = script.current();
    if (segment == nullptr || segment->kind > last_reply ||
        (segment->control & stopped_reading) == 0 || script.early_used) {
      return std::nullopt;
    }
    script.early_used = true;
    stopped_reading_ = true;
    return fail("io: the peer stopped reading");
  }

  void sent(std::size_t bytes) {
    if (direct_ && script.foreign_owner) script.bytes_to_foreign += bytes;
  }

  platform::Watch* watch_;
  bool direct_;
  bool closed_ = false;
  bool stopped_reading_ = false;
};

bool is_proxy_address(std::string_view host, std::uint16_t port);

class ScriptedConnector final : public http::Connector {
 public:
  Result<std::unique_ptr<http::Link>> open(std::string_view host, std::uint16_t port,
                                           platform::Watch* watch) const override {
    std::unique_ptr<ScriptedLink> link;
    {
      HarnessAllocations harness;
      link = std::make_unique<ScriptedLink>(watch, !is_proxy_address(host, port));
    }
    auto waited = link->wait();
    if (!waited) return waited.failure();
    const Segment* segment = script.current();
    if (segment == nullptr) {
      return fail("io: the connection was refused", FailureKind::connection_refused);
    }
    if (segment->kind == refusal && (segment->control & stopped_reading) == 0) {
      script.advance();
      return fail("io: the connection was refused", FailureKind::connection_refused);
    }
    return std::unique_ptr<http::Link>(std::move(link));
  }
};

class ScriptedOwners final : public http::OwnerLookup {
 public:
  platform::SocketOwner owner_of_peer(platform::SocketHandle) const override {
    platform::SocketOwner owner;
    owner.kind = platform::SocketOwner::Kind::user;
    owner.user = script.foreign_owner ? other_ : own_;
    return owner;
  }
  platform::UserId own_user() const override { return own_; }

 private:
  platform::UserId own_{"1000", false};
  platform::UserId other_{"1001", false};
};

// The port file when the application refuses: missing, the same port, or another.
int port_file = 0;
Result<std::uint16_t> read_port_file() {
  if (port_file == 0) return fail("no port file");
  return port_file == 1 ? first_port : moved_port;
}

// The proxy variables for this run, as the environment would hold them.
const char* proxy_value = nullptr;
const char* no_proxy_value = nullptr;
const char* proxy_variable(const char* name) {
  if (std::strcmp(name, "ALL_PROXY") == 0) return proxy_value;
  if (std::strcmp(name, "NO_PROXY") == 0) return no_proxy_value;
  return nullptr;
}

// --- Proxy settings from the input ----------------------------------------------------------
// The texts as given, but that a SOCKS proxy which takes addresses (socks4, socks5) is given as
// the form that takes names (socks4a, socks5h): the client would resolve a redirect's host name
// with the system's resolver first, which may ask the network. The handshakes are the same.
std::string proxy_text;
std::string no_proxy_text;
std::optional<http::Url> proxy_address;

void take_proxy_texts(std::string_view& input) {
  const std::size_t proxy_size = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  const std::size_t no_proxy_size = input.size() < 2 ? 0 : static_cast<unsigned char>(input[1]);
  input.remove_prefix(std::min<std::size_t>(2, input.size()));
  proxy_text.assign(input.substr(0, proxy_size));
  input.remove_prefix(std::min(proxy_size, input.size()));
  no_proxy_text.assign(input.substr(0, no_proxy_size));
  input.remove_prefix(std::min(no_proxy_size, input.size()));
  // C strings, as the environment holds them.
  proxy_text = proxy_text.substr(0, proxy_text.find('\0'));
  no_proxy_text = no_proxy_text.substr(0, no_proxy_text.find('\0'));
  const std::size_t scheme_end = proxy_text.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = proxy_text.substr(0, scheme_end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "socks5" || scheme == "socks4") {
      proxy_text.replace(0, scheme_end, scheme == "socks5" ? "socks5h" : "socks4a");
    }
  }
  auto parsed = http::parse_proxy_address(proxy_text);
  if (parsed && (parsed->scheme == "socks5" || parsed->scheme == "socks4")) proxy_text.clear();
  proxy_value = proxy_text.c_str();
  no_proxy_value = no_proxy_text.c_str();
}

// Whether a link is opened to the proxy rather than to the application (or a redirect's target).
bool is_proxy_address(std::string_view host, std::uint16_t port) {
  return proxy_address && proxy_address->host == host && proxy_address->port == port;
}

// Where the loop stood when each exchange came back: the answer to that call, if any, is the
// next line written, and the loop has read no more of its input by then.
struct ExchangeEnd {
  std::size_t output = 0;
  std::size_t input = 0;
};

class ObservedApplication final : public tessor::tools::Application {
 public:
  ObservedApplication(tessor::tools::Application& inner, int out, std::vector<ExchangeEnd>& ends)
      : inner_(inner), out_(out), ends_(ends) {}
  Result<tessor::json::Document> exchange(std::string_view path, const tessor::json::Value& body,
                                          platform::Watch* watch) override {
    {
      HarnessAllocations harness;
      std::string stamp = stamp_for(tessor::json::to_compact_text(body));
      stamps_issued.insert(stamp);
      stamp_of_call[watch] = std::move(stamp);
    }
    auto outcome = inner_.exchange(path, body, watch);
    HarnessAllocations harness;
    ends_.push_back({position(out_), position(script.input)});
    return outcome;
  }

 private:
  tessor::tools::Application& inner_;
  int out_;
  std::vector<ExchangeEnd>& ends_;
};

// What standard input asked for, read with the loop's own request reader.
struct Asked {
  std::map<std::string, std::size_t> ids;      // compact id text → requests with it
  std::map<std::string, std::size_t> call_at;  // id of a tool call asked once → its line's start
  std::set<std::string> tokens;
  std::set<std::string> tokens_as_sent;
  std::map<std::string, std::string> call_stamp;  // id of a tool call asked once → its stamp
  struct Cancel {
    std::string id;
    std::size_t start = 0;
    std::size_t end = 0;  // after its line feed
  };
  std::vector<Cancel> cancels;
};

Asked what_was_asked(std::string_view input) {
  Asked asked;
  std::map<std::string, std::size_t> first_call;
  std::size_t start = 0;
  bool readable = true;  // a line that is not UTF-8 ends the input
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? input.size() : end + 1;
    std::string_view line =
        input.substr(start, (end == std::string_view::npos ? stop : end) - start);
    if (!tessor::is_valid_utf8(line)) readable = false;
    tessor::json::JsonRpcRequest request;
    std::string error;
    const bool whole = tessor::json::parse_request_into(line, request, error);
    // A line that runs out of memory once its id is read is answered with that id, though the
    // rest of it may not have read as a request.
    if (!whole && !request.id.is_null()) ++asked.ids[tessor::json::to_compact_text(request.id)];
    if (whole) {
      if (!request.id.is_null()) {
        std::string id = tessor::json::to_compact_text(request.id);
        if (++asked.ids[id] == 1 && request.method == "tools/call") first_call[id] = start;
      }
      if (request.method == "tools/call") {
        if (!request.id.is_null()) {
          // The body the bridge posts for it, as its stamp is made.
          const auto* name = tessor::json::get_member(request.params, "name");
          const auto* tool = name != nullptr && name->is_string()
                                 ? tessor::tools::find_tool(name->as_string())
                                 : nullptr;
          const auto* arguments = tessor::json::get_member(request.params, "arguments");
          if (tool != nullptr) {
            asked.call_stamp[tessor::json::to_compact_text(request.id)] =
                stamp_for(tool->sends_arguments && arguments != nullptr
                              ? tessor::json::to_compact_text(*arguments)
                              : "{}");
          }
        }
        if (const auto* token = tessor::mcp::progress_token(request.params)) {
          asked.tokens.insert(tessor::json::to_compact_text(*token));
          asked.tokens_as_sent.insert(std::string(
              tessor::json::request_params_member_text(line, {"_meta", "progressToken"})));
        }
      }
      const auto* named = tessor::json::get_member(request.params, "requestId");
      // Short lines only, which no line buffer skips.
      if (request.method == "notifications/cancelled" && named != nullptr && !named->is_null() &&
          readable && end != std::string_view::npos && stop - start < 1024) {
        asked.cancels.push_back({tessor::json::to_compact_text(*named), start, stop});
      }
    }
    start = stop;
  }
  for (auto& [id, at] : first_call) {
    if (asked.ids[id] == 1) asked.call_at[id] = at;
  }
  for (auto it = asked.call_stamp.begin(); it != asked.call_stamp.end();) {
    it = asked.call_at.contains(it->first) ? std::next(it) : asked.call_stamp.erase(it);
  }
  return asked;
}

void check_output(std::string_view output, const Asked& asked,
                  const std::vector<ExchangeEnd>& ends) {
  require(output.empty() || output.back() == '\n', "output ends in a line feed");
  std::map<std::string, std::size_t> answered;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    std::string_view line = output.substr(at, end - at);
    require(line.size() + 1 <= tessor::tools::response_line_limit,
            "a line with its line feed is within the host's bound", line.substr(0, 200));
    auto value = tessor::json::parse_value(line);
    require(value.ok(), "a line is one JSON text",
            value.ok() ? line.substr(0, 2000) : value.error());
    const tessor::json::Value& root = value.value().root();
    require(root.is_object(), "a line is an object", line.substr(0, 2000));
    const tessor::json::Value* id = tessor::json::get_member(root, "id");
    if (id != nullptr) {
      require(tessor::json::get_member(root, "method") == nullptr, "a response has no method",
              line.substr(0, 2000));
      if (!id->is_null()) {
        std::string text = tessor::json::to_compact_text(*id);
        auto found = asked.ids.find(text);
        require(found != asked.ids.end(), "an answered id was asked", line.substr(0, 2000));
        require(++answered[text] <= found->second, "an id is answered at most as often as asked",
                line.substr(0, 2000));
        auto call = asked.call_at.find(text);
        const ExchangeEnd* ended = nullptr;
        for (const ExchangeEnd& e : ends) {
          if (e.output == at) ended = &e;
        }
        if (call != asked.call_at.end() && ended != nullptr) {
          for (const Asked::Cancel& cancel : asked.cancels) {
            require(
                !(cancel.id == text && cancel.start > call->second && cancel.end <= ended->input),
                "a call whose cancellation was read gets no answer", line.substr(0, 2000));
          }
        }
        if (auto own = asked.call_stamp.find(text); own != asked.call_stamp.end()) {
          for (std::size_t mark = line.find('~'); mark != std::string_view::npos;
               mark = line.find('~', mark + 1)) {
            const std::string seen(line.substr(mark, 8));
            require(!stamps_issued.contains(seen) || seen == own->second,
                    "an answer carries no other call's reply", line.substr(0, 2000));
          }
        }
      }
    } else {
      const tessor::json::Value* method = tessor::json::get_member(root, "method");
      require(method != nullptr && method->is_string() &&
                  method->as_string() == "notifications/progress",
              "a line without an id is a progress notification", line.substr(0, 2000));
      const tessor::json::Value* params = tessor::json::get_member(root, "params");
      const tessor::json::Value* token =
          params != nullptr ? tessor::json::get_member(*params, "progressToken") : nullptr;
      require(token != nullptr && asked.tokens.contains(tessor::json::to_compact_text(*token)),
              "a notification carries a token that was asked", line.substr(0, 2000));
      require(asked.tokens_as_sent.contains(
                  std::string(tessor::json::request_params_member_text(line, {"progressToken"}))),
              "a notification carries a token in the bytes it was sent in", line.substr(0, 2000));
    }
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned first = static_cast<unsigned char>(input[0]);
  const unsigned second = static_cast<unsigned char>(input[1]);
  input.remove_prefix(2);

  static const int in = memory_file("stdin");
  static const int out = memory_file("stdout");
  // The writers keep their stream buffers from run to run, as the program's does.
  static tessor::mcp::ResponseWriter writer(out);
  static tessor::mcp::ResponseWriter starved(
      out, [](std::size_t) -> std::string { throw std::bad_alloc(); });

  script.segments.clear();
  script.next = script.offset = script.timed = 0;
  script.early_used = false;
  script.passed = {};
  script.input = in;
  script.bytes_to_foreign = 0;
  stamp_of_call.clear();
  stamps_issued.clear();
  if ((second & 0x10) != 0) take_proxy_texts(input);
  std::size_t failing_allocation = 0;
  if ((second & 0x20) != 0 && input.size() >= 2) {
    failing_allocation = (std::size_t{static_cast<unsigned char>(input[0])} << 8) |
                         static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
  }
  std::size_t cut = input.find(marker);
  std::string_view first_input = input.substr(0, cut);
  const std::size_t repeated_most = (second & 8) != 0 ? large_replies : small_replies;
  while (cut != std::string_view::npos) {
    input.remove_prefix(cut + marker.size());
    cut = input.find(marker);
    std::string_view piece = input.substr(0, cut);
    if (piece.empty()) continue;
    Segment segment;
    segment.control = static_cast<unsigned char>(piece[0]);
    segment.kind = segment.control & 3;
    segment.bytes = piece.substr(1);
    if (segment.kind <= last_reply && (segment.control >> 6) == 3 && segment.bytes.size() > 3) {
      // The count in the next three bytes, big-endian.
      const auto* count = reinterpret_cast<const unsigned char*>(segment.bytes.data());
      segment.repeat = (std::size_t{count[0]} << 16) | (std::size_t{count[1]} << 8) | count[2];
      segment.bytes.remove_prefix(3);
    } else if (segment.kind <= last_reply) {
      static constexpr std::size_t repeats[] = {1, 64, 4096, 1};
      segment.repeat = repeats[segment.control >> 6];
    }
    if (!segment.bytes.empty()) {
      segment.repeat =
          std::clamp<std::size_t>(segment.repeat, 1, repeated_most / segment.bytes.size());
    }
    if (segment.kind == more_reply && segment.bytes.empty()) continue;
    script.segments.push_back(segment);
  }

  static constexpr int intervals_ms[] = {1, 2, 5, 5000};
  script.interval = std::chrono::milliseconds(intervals_ms[second & 3]);
  script.foreign_owner = (first & 0x08) != 0;
  port_file = static_cast<int>((first >> 4) & 3);
  const unsigned proxy = first & 7;
  static constexpr const char* proxies[] = {"http://127.0.0.2:3128", "socks5h://127.0.0.2:1080",
                                            "socks4a://u@127.0.0.2:1080",
                                            "http://user:pw@127.0.0.2:8080"};
  if ((second & 0x10) == 0) {
    proxy_value = proxy >= 4 ? proxies[proxy - 4] : nullptr;
    no_proxy_value = proxy == 7 ? "localhost,127.0.0.0/8" : nullptr;
  }
  proxy_address.reset();
  if (proxy_value != nullptr) proxy_address = http::parse_proxy_address(proxy_value);
  const http::ProxySettings settings = http::ProxySettings::from_environment(proxy_variable);

  // Standard input is the file from its start; the output is written from the start of its file,
  // over what earlier runs left there.
  lseek(in, 0, SEEK_SET);
  lseek(out, 0, SEEK_SET);
  script.input_bytes.clear();
  release_input(first_input);
  std::vector<ExchangeEnd> ends;
  {
    static const ScriptedConnector connector;
    static const ScriptedOwners owners;
    tessor::backend::Route route;
    route.connector = &connector;
    route.owners = &owners;
    route.proxies = &settings;
    tessor::tools::ApplicationAtPort application(first_port, route, read_port_file);
    ObservedApplication observed(application, out, ends);
    ScriptedInput stream(in);
    tessor::mcp::MessageLoopLimits limits;
    if ((first & 0x40) != 0) limits.line_buffer = 2048;
    if ((first & 0x80) != 0) limits.read_ahead = 4096;
    limits.progress_every = script.interval;
    limits.now = [] { return script.now(); };
    allocations_until_failure = failing_allocation;
    try {
      tessor::mcp::run_message_loop(stream, (second & 4) != 0 ? starved : writer, observed, limits);
    } catch (const std::bad_alloc&) {
      // Only before the loop has begun, when there is no request to answer yet.
      allocations_until_failure = 0;
      require(position(in) == 0 && position(out) == 0,
              "running out of memory is answered, never thrown out of the loop");
    }
    allocations_until_failure = 0;
  }

  if (script.foreign_owner) {
    require(script.bytes_to_foreign == 0, "a listener of another user is sent nothing");
  }
  check_output(read_start(out, position(out)), what_was_asked(script.input_bytes), ends);
  return 0;
}

// The program's allocations, counted (see allocate).
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
