// The scripted loopback server: one thread accepts, one thread per connection reads requests
// (keep-alive and pipelining included) and writes whatever the script says. A pipe that becomes
// readable on stop wakes every blocking wait, so the destructor can always join.
#include "scripted_server.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/socket.h"

namespace tessor::sim {

namespace {

// A request head longer than this is answered with 431 and the connection closed.
constexpr std::size_t request_head_limit = 1 << 20;
// How much room read_more offers per receive. It does not limit a request, since callers keep
// reading until they have what they need.
constexpr std::size_t read_block = 64 * 1024;

using platform::SocketHandle;
using platform::SocketWait;

// ASCII only and independent of the locale, which suits header names; other bytes pass unchanged.
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lets build_reply add a header of its own only where the script has not set one, whatever the
// spelling of the name.
bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equal_ignoring_case(h.name, name); });
}

// Used when a reply brings no reason of its own. Codes missing from the table get a filler word,
// so 418 gives "HTTP/1.1 418 Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// HTTP defines these replies as ending with their headers, so build_reply omits the length for
// them when the body is empty.
bool status_has_no_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string path_of_target(std::string_view target) {
  // Through an HTTP proxy the target is an absolute URL; the path starts after the authority.
  if (auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos && target.find('/') > scheme_end) {
    auto path_start = target.find('/', scheme_end + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

// Waits for the fd to be ready for `events`; false when the server is stopping or on error.
// Waits for `events` on the socket; false once the server stops, on timeout or on failure.
bool wait_ready(SocketHandle socket, unsigned events, SocketHandle stop, int timeout_ms = -1) {
  // The stop socket is part of the same wait, so a thread blocked on a silent peer still wakes at
  // shutdown. If both sockets are ready, stopping wins.
  SocketWait waits[2] = {{socket, events, 0}, {stop, platform::readable, 0}};
  if (platform::wait_for_sockets(waits, timeout_ms) <= 0) return false;
  return waits[1].ready == 0;
}

// Sleeps by waiting on the stop socket with a timeout. Returns true once the full pause has passed
// and false if the server is stopping or the wait fails.
bool pause_unless_stopped(std::chrono::milliseconds pause, SocketHandle stop) {
  if (pause.count() <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + pause;
  for (;;) {
    // Rounded up, because a remainder of 0.4 ms cut to 0 would end the pause before its deadline.
    // After a timeout the loop looks at the clock again instead of trusting the wait to have
    // lasted long enough.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    SocketWait wait{stop, platform::readable, 0};
    int n = platform::wait_for_sockets({&wait, 1}, static_cast<int>(left.count()));
    if (n != 0) return false;
  }
}

// Appends whatever has arrived to `buffer`. False covers stopping, the end of the stream and a
// receive failure alike, and callers answer it by closing the connection.
bool read_more(SocketHandle socket, std::string& buffer, SocketHandle stop) {
  if (!wait_ready(socket, platform::readable, stop)) return false;
  std::size_t old_size = buffer.size();
  buffer.resize(old_size + read_block);
  platform::Transfer got = platform::receive_some(socket, buffer.data() + old_size, read_block);
  // Cuts off the part of the block that was not filled; otherwise its zero bytes would be parsed
  // as request data.
  buffer.resize(old_size + got.bytes);
  return got.bytes > 0;
}

// Each send takes only what the socket holds now, so the thread is always back in the wait that
// watches the stop socket: a peer that stops reading cannot hold the server's destruction.
bool send_all(SocketHandle socket, std::string_view data, SocketHandle stop) {
  while (!data.empty()) {
    if (!wait_ready(socket, platform::writable, stop)) return false;
    platform::Transfer sent = platform::send_some(socket, data, {}, false);
    if (sent.error != 0) return false;
    data.remove_prefix(sent.bytes);
  }
  return true;
}

enum class ParseState { complete, need_more, malformed, head_too_large };

// Reads the head of the request at the start of `buffer`; `scanned` remembers how far the
// search for the blank line got so that a slowly arriving head is not searched again.
ParseState parse_head(const std::string& buffer, std::size_t& scanned, RecordedRequest& request,
                      std::size_t& head_size) {
  // The blank line may straddle two reads, so the search steps back three bytes. If 100 bytes
  // ended in "\r\n\r", it resumes at 97 and finds the match once "\n" arrives. `request` is
  // untouched until then, so repeated calls do not add headers twice.
  std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  std::size_t end = buffer.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    scanned = buffer.size();
    return buffer.size() > request_head_limit ? ParseState::head_too_large : ParseState::need_more;
  }
  head_size = end + 4;
  if (head_size > request_head_limit) return ParseState::head_too_large;

  // Excludes the closing blank line. The last header therefore has no line break after it, and a
  // request without headers consists of the request line alone.
  std::string_view head(buffer.data(), end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // Splits at the first and the last space, so a target that itself contains spaces is kept whole:
  // "GET /a b HTTP/1.1" has the target "/a b". Fewer than two spaces is malformed.
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return ParseState::malformed;
  }
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
  request.version = std::string(request_line.substr(last_space + 1));
  if (request.method.empty() || request.target.empty() || request.version.rfind("HTTP/", 0) != 0) {
    return ParseState::malformed;
  }
  request.path = path_of_target(request.target);

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    auto colon = line.find(':');
    // A line without a colon or with an empty name fails the request. The fields read so far stay
    // in `request`, and the caller records them with the raw bytes.
    if (colon == std::string_view::npos || colon == 0) return ParseState::malformed;
    request.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return ParseState::complete;
}

// Succeeds only if the whole text is digits of the given base and the number fits. Signs, inner
// spaces and a "0x" prefix are refused. Use `out` only after a true result.
bool parse_size(std::string_view text, int base, std::size_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Decodes a chunked body starting at `pos`; advances `pos` over complete chunks only, so the
// caller can read more and call again without decoding anything twice.
ParseState parse_chunks(const std::string& buffer, std::size_t& pos, std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n" from position 0, the data starts at 3 and `pos` moves to 10 once
  // "hello" and its line break are there. The zero chunk then ends at 15, where the next request
  // would begin.
  for (;;) {
    std::size_t line_end = buffer.find("\r\n", pos);
    if (line_end == std::string::npos) return ParseState::need_more;
    std::string_view size_line(buffer.data() + pos, line_end - pos);
    // Anything after a semicolon is a chunk extension and is ignored: "1a;name=v" is a chunk of 26
    // bytes.
    size_line = trim_ows(size_line.substr(0, size_line.find(';')));
    std::size_t chunk_size = 0;
    if (!parse_size(size_line, 16, chunk_size)) return ParseState::malformed;
    if (chunk_size == 0) {
      // Trailer lines up to a blank line.
      std::size_t trailer_end = buffer.find("\r\n", line_end + 2);
      std::size_t at = line_end + 2;
      // Steps over one trailer line per turn until a line break sits right at the start of a line,
      // which is the blank line. Trailers are dropped. If it has not arrived yet, `pos` stays at
      // the zero chunk and the walk starts again, which adds nothing to `body`.
      while (trailer_end != std::string::npos && trailer_end != at) {
        at = trailer_end + 2;
        trailer_end = buffer.find("\r\n", at);
      }
      if (trailer_end == std::string::npos) return ParseState::need_more;
      pos = trailer_end + 2;
      return ParseState::complete;
    }
    std::size_t data_start = line_end + 2;
    if (buffer.size() < data_start + chunk_size + 2) return ParseState::need_more;
    // The line break after the data is part of the framing; other bytes there mean the announced
    // size and the data disagree.
    if (buffer.compare(data_start + chunk_size, 2, "\r\n") != 0) return ParseState::malformed;
    body.append(buffer, data_start, chunk_size);
    pos = data_start + chunk_size + 2;
  }
}

std::string build_reply(const ScriptedReply& reply, bool head_request, bool close_connection) {
  // Compression comes before framing because Content-Length and the chunk sizes must count the
  // bytes actually sent.
  std::string body = reply.gzip ? gzip_encode(reply.body) : reply.body;
  std::string out;
  // An estimate to avoid regrowth; the string still grows if headers or chunk lines need more.
  out.reserve(body.size() + 256 + (body.size() / std::max<std::size_t>(reply.chunk_size, 1)) * 8);
  out += "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += reply.reason.empty() ? reason_phrase(reply.status) : std::string_view(reply.reason);
  out += "\r\n";
  for (const auto& header : reply.headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  if (reply.gzip && !has_header(reply.headers, "content-encoding")) {
    out += "Content-Encoding: gzip\r\n";
  }
  // A 204 or 304 that was scripted with a body anyway still gets its length and its bytes.
  bool no_body = status_has_no_body(reply.status) && body.empty();
  switch (reply.framing) {
    case Framing::content_length:
      if (!no_body && !has_header(reply.headers, "content-length")) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      break;
    case Framing::chunked:
      if (!has_header(reply.headers, "transfer-encoding")) {
        out += "Transfer-Encoding: chunked\r\n";
      }
      break;
    // Adds no length at all: the client learns the end of the body from the close, which
    // serve_connection forces for this framing.
    case Framing::until_close:
      break;
  }
  if (close_connection && !has_header(reply.headers, "connection")) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  // A HEAD reply carries the headers of the full answer, Content-Length included, but no body.
  if (head_request) return out;

  if (reply.framing == Framing::chunked) {
    // At least 1, because a chunk size of 0 would leave the loop below standing still. A 10-byte
    // body with chunk size 4 is sent as chunks of 4, 4 and 2, and an empty body as the closing
    // zero chunk alone.
    std::size_t piece = std::max<std::size_t>(reply.chunk_size, 1);
    char size_text[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::size_t n = std::min(piece, body.size() - at);
      auto [end, ec] = std::to_chars(size_text, size_text + sizeof size_text, n, 16);
      (void)ec;
      out.append(size_text, end);
      out += "\r\n";
      out.append(body, at, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

// HTTP/1.1 connections stay open unless the client says "close"; HTTP/1.0 ones close unless it
// says "keep-alive". The value is compared as a whole, ignoring case.
bool wants_close(const RecordedRequest& request) {
  auto connection = request.header("connection");
  if (connection && equal_ignoring_case(*connection, "close")) return true;
  if (request.version == "HTTP/1.0") {
    return !(connection && equal_ignoring_case(*connection, "keep-alive"));
  }
  return false;
}

}  // namespace

// Returns a copy of the first match, so a header sent twice yields its earlier value. An absent
// header gives nullopt, a present but empty one an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::json(std::string body) {
  ScriptedReply reply;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::with_status(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::redirect(std::string location, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

// These bytes bypass build_reply: status, headers and framing have no effect, and serve_connection
// closes after sending them.
ScriptedReply ScriptedReply::raw_bytes(std::string bytes) {
  ScriptedReply reply;
  reply.raw = std::move(bytes);
  return reply;
}

// Compresses in one call. An empty result means failure, since even empty input yields a gzip
// header and trailer.
std::string gzip_encode(std::string_view data) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper instead of a zlib one.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out;
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete and no
  // output loop is needed.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
  // The cast is there because next_in may be declared non-const; deflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

// Until the constructor has run, the sockets belong to this function, which is why a failed stop
// pair closes the listener. Afterwards the server owns all three and closes them in its
// destructor. The port is read back from the listener, since 0 lets the system pick.
Result<std::unique_ptr<ScriptedServer>> ScriptedServer::start(std::uint16_t port) {
  auto listener = platform::listen_on_loopback(port, 128);
  if (!listener.ok()) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + listener.error());
  }
  auto stop = platform::socket_pair();
  if (!stop.ok()) {
    platform::close_socket(listener.value());
    return fail("cannot make the stop signal: " + stop.error());
  }
  return std::unique_ptr<ScriptedServer>(
      new ScriptedServer(listener.value(), stop.value().second, stop.value().first,
                         platform::local_port(listener.value())));
}

ScriptedServer::ScriptedServer(SocketHandle listener, SocketHandle stop_waiter,
                               SocketHandle stop_sender, std::uint16_t port)
    : listener_(listener), stop_waiter_(stop_waiter), stop_sender_(stop_sender), port_(port) {
  default_handler_ = [](const RecordedRequest& request) {
    auto reply = ScriptedReply::with_status(404, "no reply scripted for " + request.path + "\n");
    reply.headers.push_back({"Content-Type", "text/plain"});
    return reply;
  };
  // Started last, because the new thread uses the sockets and the default handler at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  (void)platform::send_all(stop_sender_, "x");
  // The byte sent above is not read by anyone, so the stop socket stays readable and wakes all
  // waiting threads, not just one. The accept thread is joined first because it alone adds to
  // `connections_`; the sockets are closed last, when no thread can still be waiting on them.
  accept_thread_.join();
  for (auto& connection : connections_) connection.thread.join();
  platform::close_socket(listener_);
  platform::close_socket(stop_waiter_);
  platform::close_socket(stop_sender_);
}

std::string ScriptedServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedServer::set_reply(std::string path, ScriptedReply reply) {
  set_handler(std::move(path),
              [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// May be called while the server is running. It replaces an earlier handler for the same path and
// applies from the next lookup on; a request already being handled keeps the copy it fetched.
void ScriptedServer::set_handler(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(path)] = std::move(handler);
}

void ScriptedServer::set_default_reply(ScriptedReply reply) {
  set_default_handler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void ScriptedServer::set_default_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  default_handler_ = std::move(handler);
}

// Sent as soon as a request's head is parsed and before its body is read, ahead of any reply from
// a handler.
void ScriptedServer::set_early_reply(std::string path, EarlyReply reply) {
  std::lock_guard lock(mutex_);
  early_replies_[std::move(path)] = std::move(reply);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ScriptedServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Returns true at once if enough requests are already recorded and false on timeout. The count
// includes malformed requests and starts again after clear_requests(). A request is normally
// recorded before its reply is sent, so a true result does not mean the client has its answer.
bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Counts closes seen under `hold_until_client_closes` only; a client leaving at any other point is
// not counted.
std::size_t ScriptedServer::client_closes() const {
  std::lock_guard lock(mutex_);
  return client_closes_;
}

bool ScriptedServer::wait_for_client_closes(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, timeout, [&] { return client_closes_ >= count; });
}

// Returns a copy so that the handler runs without the mutex. A slow handler does not hold up other
// connections, and a handler may itself call methods of the server. Handlers for different
// connections can run at the same time.
Handler ScriptedServer::handler_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = handlers_.find(path);
  return found != handlers_.end() ? found->second : default_handler_;
}

std::optional<EarlyReply> ScriptedServer::early_reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = early_replies_.find(path);
  if (found == early_replies_.end()) return std::nullopt;
  return found->second;
}

void ScriptedServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  requests_changed_.notify_all();
}

// Joins threads that have set their flag, which is their last step, so the join is short. Runs on
// the accept thread, and `connections_` needs no lock because the destructor touches it only after
// that thread has ended.
void ScriptedServer::reap_finished_connections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    bool finished;
    {
      std::lock_guard lock(mutex_);
      finished = *it->finished;
    }
    if (finished) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ScriptedServer::accept_loop() {
  for (;;) {
    if (!wait_ready(listener_, platform::readable, stop_waiter_)) return;
    SocketHandle fd = platform::accept_connection(listener_);
    if (fd == platform::no_socket) continue;
    // Turns off the delay that gathers small writes, so that dripped bytes go out one by one.
    platform::set_no_delay(fd);
    reap_finished_connections();
    // Shared and kept apart from the `connections_` entry, because the thread starts before that
    // entry exists and needs its own hold on the flag.
    auto finished = std::make_shared<bool>(false);
    connections_.push_back({std::thread([this, fd, finished] {
                              serve_connection(fd);
                              std::lock_guard lock(mutex_);
                              *finished = true;
                            }),
                            finished});
  }
}

// Owns `fd` and closes it on every way out. Each turn of the loop handles one request: head, early
// reply, body, handler, recording, reply. `buffer` outlives the turn because a read can bring in
// the start of the next request.
void ScriptedServer::serve_connection(SocketHandle fd) {
  std::string buffer;
  bool keep_going = true;
  while (keep_going) {
    // The head.
    RecordedRequest request;
    std::size_t scanned = 0;
    std::size_t head_size = 0;
    ParseState state;
    // Parses before reading, since a pipelined request may already be complete in the buffer;
    // waiting for more data first could then block for good.
    while ((state = parse_head(buffer, scanned, request, head_size)) == ParseState::need_more) {
      if (!read_more(fd, buffer, stop_waiter_)) {
        platform::close_socket(fd);
        return;
      }
    }
    // Without a valid head there is no telling where the next request starts, so the connection
    // ends after the error reply. The request is recorded with everything received so far.
    if (state != ParseState::complete) {
      request.raw = buffer;
      record(std::move(request));
      auto reply = ScriptedReply::with_status(state == ParseState::head_too_large ? 431 : 400);
      send_all(fd, build_reply(reply, false, true), stop_waiter_);
      platform::close_socket(fd);
      return;
    }

    // If `stop_reading` is off, the bytes are an interim message such as "100 Continue", and the
    // request goes on to its normal reply.
    if (auto early = early_reply_for(request.path)) {
      bool sent = send_all(fd, early->bytes, stop_waiter_);
      if (sent && early->stop_reading) {
        // Only the head is recorded, as the body stays unread. The wait that follows keeps the
        // socket open and idle until the server stops, so the client sees neither more data nor a
        // close.
        request.raw.assign(buffer, 0, head_size);
        record(std::move(request));
        SocketWait stopping{stop_waiter_, platform::readable, 0};
        platform::wait_for_sockets({&stopping, 1}, -1);
      }
      if (!sent || early->stop_reading) {
        platform::close_socket(fd);
        return;
      }
    }

    // The body.
    std::size_t request_size = head_size;
    // Chunked encoding takes precedence over a Content-Length. With neither header the body is
    // empty and `state` is still complete from the head.
    if (auto te = request.header("transfer-encoding"); te && equal_ignoring_case(*te, "chunked")) {
      std::size_t pos = head_size;
      while ((state = parse_chunks(buffer, pos, request.body)) == ParseState::need_more) {
        if (!read_more(fd, buffer, stop_waiter_)) {
          platform::close_socket(fd);
          return;
        }
      }
      request_size = pos;
    } else if (auto length_text = request.header("content-length")) {
      std::size_t length = 0;
      if (!parse_size(*length_text, 10, length)) {
        state = ParseState::malformed;
      } else {
        buffer.reserve(head_size + length);
        // Part or all of the body may have arrived with the head, so this reads only while bytes
        // are missing. What lies beyond the announced length belongs to the next request.
        while (buffer.size() < head_size + length) {
          if (!read_more(fd, buffer, stop_waiter_)) {
            platform::close_socket(fd);
            return;
          }
        }
        request.body.assign(buffer, head_size, length);
        request_size = head_size + length;
      }
    }
    if (state != ParseState::complete) {
      request.raw = buffer;
      record(std::move(request));
      send_all(fd, build_reply(ScriptedReply::with_status(400), false, true), stop_waiter_);
      platform::close_socket(fd);
      return;
    }
    request.raw.assign(buffer, 0, request_size);
    // Removes exactly this request and leaves any pipelined bytes at the front for the next
    // parse_head, which starts again with `scanned` at 0.
    buffer.erase(0, request_size);

    Handler handler = handler_for(request.path);
    // These two and the handler call need the request intact, so they come before it is moved into
    // record().
    bool head_request = request.method == "HEAD";
    bool client_wants_close = wants_close(request);
    ScriptedReply reply = handler(request);
    record(std::move(request));

    if (!pause_unless_stopped(reply.delay, stop_waiter_)) break;
    // Without raw bytes the reset replaces the reply: nothing is sent, and the close after the
    // loop resets the connection. With raw bytes it is put off until they have been sent.
    if (reply.reset_connection && !reply.raw) {
      platform::reset_on_close(fd);
      break;
    }
    if (reply.close_without_reply) break;
    if (reply.hold_until_client_closes) {
      // Whatever else the client sends is read and dropped; its end (or a reset) is the close.
      char discard[4096];
      // Ends when the client closes or resets, or when the server stops. Only the first two count
      // as a client close, which wakes wait_for_client_closes().
      while (wait_ready(fd, platform::readable, stop_waiter_)) {
        platform::Transfer got = platform::receive_some(fd, discard, sizeof discard);
        if (got.bytes > 0) continue;
        {
          std::lock_guard lock(mutex_);
          ++client_closes_;
        }
        requests_changed_.notify_all();
        break;
      }
      break;
    }

    bool close_connection =
        client_wants_close || reply.close_after || reply.framing == Framing::until_close;
    // Raw bytes go out as they are, even for HEAD requests, and with no Connection header added.
    std::string bytes = reply.raw ? *reply.raw : build_reply(reply, head_request, close_connection);
    if (reply.drip) {
      // One byte per send with a pause after each, so the client meets every possible split of the
      // reply. `keep_going` carries a failure out to the outer loop, which the inner break cannot
      // leave.
      for (char byte : bytes) {
        if (!send_all(fd, std::string_view(&byte, 1), stop_waiter_) ||
            !pause_unless_stopped(reply.drip_pause, stop_waiter_)) {
          keep_going = false;
          break;
        }
      }
    } else if (!send_all(fd, bytes, stop_waiter_)) {
      break;
    }
    if (reply.raw && reply.reset_connection) platform::reset_on_close(fd);
    // Raw bytes may have any framing or none, so the close is what marks their end. Otherwise the
    // loop goes on to the next request on this connection.
    if (reply.raw || close_connection) break;
  }
  platform::close_socket(fd);
}

}  // namespace tessor::sim
