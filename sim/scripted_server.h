// A loopback HTTP/1.1 server whose replies are scripted per path: tests and the stand-in
// application decide status, headers, body framing, gzip, delays, byte-by-byte dripping or raw
// (even malformed) bytes, and every request received is recorded byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace tessor::sim {

struct Header {
  std::string name;  // as sent, case kept
  std::string value;
};

// One request as the server read it.
struct RecordedRequest {
  std::string raw;  // every byte read for this request: head and body
  std::string method;
  std::string target;   // as on the request line (absolute form through an HTTP proxy)
  std::string path;     // the target's path: no scheme/authority, no query
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;
  std::string body;  // de-chunked when the request was sent in chunks

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// How the body's end is shown to the client.
enum class Framing {
  content_length,  // a content-length header (left out for 1xx, 204 and 304 with no body)
  chunked,         // transfer-encoding: chunked, the body cut into `chunk_size` pieces
  until_close,     // no length at all: the connection is closed after the body
};

struct ScriptedReply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<Header> headers;
  std::string body;
  Framing framing = Framing::content_length;
  std::size_t chunk_size = 4096;
  bool gzip = false;         // send the body gzip-encoded, with content-encoding: gzip
  bool close_after = false;  // add connection: close and close after the reply

  // When set, exactly these bytes are written instead of a built reply, then the connection is
  // closed.
  std::optional<std::string> raw;

  std::chrono::milliseconds delay{0};  // wait this long after reading the request
  bool drip = false;                   // write the reply one byte per send
  std::chrono::milliseconds drip_pause{1};

  bool close_without_reply = false;  // read the request, then close (orderly FIN)
  // Read the request, then send nothing and wait until the client closes the connection (or
  // the server stops); each such close is counted (see client_closes).
  bool hold_until_client_closes = false;
  // Read the request, then abort with a reset (RST); with `raw`, after writing those bytes, so
  // the reply breaks off wherever the bytes end.
  bool reset_connection = false;

  // A 200 reply with content-type application/json.
  static ScriptedReply json(std::string body);
  static ScriptedReply with_status(int status, std::string body = {});
  // A 3xx reply with a location header.
  static ScriptedReply redirect(std::string location, int status = 302);
  static ScriptedReply raw_bytes(std::string bytes);
};

using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

// Bytes a path sends as soon as a request's head has been read, before the body is read: an
// interim reply, or a whole final one from an application that refuses a body by its head.
struct EarlyReply {
  std::string bytes;
  // Then read nothing more and hold the connection open, neither reading nor closing it, until
  // the server stops. Otherwise the body is read and answered as usual.
  bool stop_reading = false;
};

// gzip (RFC 1952) encoding with zlib.
std::string gzip_encode(std::string_view data);

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: an ephemeral port chosen by the system).
  static Result<std::unique_ptr<ScriptedServer>> start(std::uint16_t port = 0);

  // Stops listening, ends every open connection (interrupting delays and drips) and joins
  // every thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Replies for a path (matched exactly against the request's path, query ignored).
  void set_reply(std::string path, ScriptedReply reply);
  void set_handler(std::string path, Handler handler);
  // For paths without their own reply; at first a 404 with a short text body.
  void set_default_reply(ScriptedReply reply);
  void set_default_handler(Handler handler);
  void set_early_reply(std::string path, EarlyReply reply);

  // Copies of every complete request read so far, in the order they were read.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests have been read; false when the time ran out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // How many held connections (hold_until_client_closes) the client has closed, and a wait for
  // at least `count` of them.
  std::size_t client_closes() const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<bool> finished;
  };

  ScriptedServer(platform::SocketHandle listener, platform::SocketHandle stop_waiter,
                 platform::SocketHandle stop_sender, std::uint16_t port);
  void accept_loop();
  void serve_connection(platform::SocketHandle fd);
  Handler handler_for(const std::string& path) const;
  std::optional<EarlyReply> early_reply_for(const std::string& path) const;
  void record(RecordedRequest request);
  void reap_finished_connections();

  platform::SocketHandle listener_;
  platform::SocketHandle stop_waiter_;  // becomes readable when the server stops; polled by all
  platform::SocketHandle stop_sender_;
  std::uint16_t port_;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  std::map<std::string, Handler, std::less<>> handlers_;
  Handler default_handler_;
  std::map<std::string, EarlyReply, std::less<>> early_replies_;
  std::vector<RecordedRequest> requests_;
  std::size_t client_closes_ = 0;
  std::list<Connection> connections_;  // touched by the accept thread and the destructor
  std::thread accept_thread_;
};

}  // namespace tessor::sim
