// A program of another user on the application's port, for real: a child process that takes on
// an unused uid before it listens (on loopback, or on a wildcard address inside a network of the
// test's own). The system's lookup names that uid, and the bridge sends it nothing, then reaches
// the application when the port file leads there. Needs root (to take on another uid); otherwise
// skipped with that reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/http/peer_owner.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "scripted_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/system.h"

namespace {

using namespace std::chrono_literals;
namespace platform = tessor::platform;

// A uid that no account has.
uid_t unused_uid() {
  for (uid_t uid = 61000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

bool read_whole(int fd, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Where and how the child listens.
struct ListenerShape {
  enum class Address { loopback, ipv4_any, dual_stack_any } address = Address::loopback;
  // How long the child lets each connection wait in the queue before it accepts it.
  int accept_late_ms = 0;
  // Answers each request as the application would, instead of only counting it.
  bool answers = false;
};

const char* address_name(ListenerShape::Address address) {
  switch (address) {
    case ListenerShape::Address::loopback:
      return "127.0.0.1";
    case ListenerShape::Address::ipv4_any:
      return "0.0.0.0";
    case ListenerShape::Address::dual_stack_any:
      return "[::]";
  }
  return "?";
}

int open_listener(ListenerShape::Address kind, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int listener = -1;
  if (kind == ListenerShape::Address::dual_stack_any) {
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int no = 0;
    if (listener < 0 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) {
      return -1;
    }
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_any;
    size = sizeof *address;
  } else {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr =
        htonl(kind == ListenerShape::Address::loopback ? INADDR_LOOPBACK : INADDR_ANY);
    size = sizeof *address;
  }
  auto* generic = reinterpret_cast<sockaddr*>(&storage);
  if (listener < 0 || ::bind(listener, generic, size) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, generic, &size) != 0) {
    return -1;
  }
  port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return listener;
}

// Reads one request whole (its head, then the body its Content-Length names) and answers it as
// the application does; false when the request does not come.
bool answer_request(int connection) {
  std::string request;
  char buffer[4096];
  std::size_t body_at = std::string::npos;
  std::size_t length = 0;
  while (body_at == std::string::npos || request.size() < body_at + length) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) <= 0) return false;
    ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(got));
    if (body_at == std::string::npos && request.find("\r\n\r\n") != std::string::npos) {
      body_at = request.find("\r\n\r\n") + 4;
      std::size_t field = request.find("Content-Length: ");
      if (field != std::string::npos && field < body_at) {
        length = std::stoul(request.substr(field + 16));
      }
    }
  }
  const std::string body = R"({"ok":true,"data":"answered"})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return ::write(connection, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
}

// The child's life after fork: only plain system calls. It takes connections one at a time and
// counts what they carry (closing one that carries anything), until the parent closes
// `control`, or a minute passes without a word. Late, it lets a connection wait in the queue
// before it takes it and every other one waiting by then.
[[noreturn]] void serve_as(uid_t uid, const ListenerShape& shape, int report, int control) {
  if (uid != ::geteuid() &&
      (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
    ::_exit(2);
  }
  std::uint16_t port = 0;
  int listener = open_listener(shape.address, port);
  if (listener < 0) ::_exit(3);
  if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
  std::uint64_t received = 0;
  while (true) {
    pollfd waiting[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
    int ready = ::poll(waiting, 2, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || waiting[1].revents != 0) break;
    if (shape.accept_late_ms > 0) ::usleep(static_cast<useconds_t>(shape.accept_late_ms) * 1000);
    // Every connection in the queue now; one at a time when accepting at once.
    while (true) {
      pollfd queued{listener, POLLIN, 0};
      if (::poll(&queued, 1, 0) <= 0) break;
      int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) break;
      if (shape.answers) {
        (void)answer_request(connection);
      } else {
        // A byte is the fault shown: closing then keeps a client that wrote from waiting.
        pollfd data{connection, POLLIN, 0};
        char buffer[4096];
        ssize_t got = -1;
        if (::poll(&data, 1, 20000) > 0) {
          do {
            got = ::read(connection, buffer, sizeof buffer);
          } while (got < 0 && errno == EINTR);
        }
        if (got > 0) received += static_cast<std::uint64_t>(got);
      }
      ::close(connection);
      if (shape.accept_late_ms == 0) break;
    }
  }
  ssize_t written = ::write(report, &received, sizeof received);
  ::_exit(written == sizeof received ? 0 : 5);
}

// What the system says owns the program listening at `port` on 127.0.0.1, asked over a
// connection to it as the bridge asks; nothing when no connection could be made.
std::optional<platform::SocketOwner> owner_of_listener_at(std::uint16_t port) {
  auto addresses = platform::look_up("127.0.0.1", port, true);
  platform::SocketHandle client = platform::no_socket;
  if (!addresses || addresses.value().empty() ||
      platform::connect_socket(addresses.value().front(), client) != 0) {
    return std::nullopt;
  }
  platform::SocketOwner owner = platform::peer_socket_owner(client);
  platform::close_socket(client);
  return owner;
}

class ForeignListener {
 public:
  // Forks the listener; its port, or 0 when it did not start (the reason in `error`).
  static std::unique_ptr<ForeignListener> start(uid_t uid, std::string& error,
                                                const ListenerShape& shape = {}) {
    int report[2];
    int control[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return nullptr;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(control[1]);
      serve_as(uid, shape, report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    auto listener =
        std::unique_ptr<ForeignListener>(new ForeignListener(pid, report[0], control[1]));
    if (pid < 0 || !read_whole(report[0], &listener->port_, sizeof listener->port_)) {
      error = std::string("the listener on ") + address_name(shape.address) + " as uid " +
              std::to_string(uid) + " did not start";
      return nullptr;
    }
    return listener;
  }
  ~ForeignListener() { (void)stop(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Ends the child; the bytes it received on all its connections, or -1 when it cannot say.
  long long stop() {
    if (pid_ <= 0) return -1;
    ::close(control_);
    std::uint64_t received = 0;
    bool told = read_whole(report_, &received, sizeof received);
    ::close(report_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return told ? static_cast<long long>(received) : -1;
  }

 private:
  ForeignListener(pid_t pid, int report, int control)
      : pid_(pid), report_(report), control_(control) {}

  pid_t pid_;
  int report_;
  int control_;
  std::uint16_t port_ = 0;
};

class OtherUserListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root, to start a listener as another uid (running as uid "
                   << ::geteuid() << ")";
    }
    uid_ = unused_uid();
    ASSERT_NE(uid_, 0u);
    std::string error;
    foreign_ = ForeignListener::start(uid_, error);
    ASSERT_TRUE(foreign_) << error;
  }

  uid_t uid_ = 0;
  std::unique_ptr<ForeignListener> foreign_;
};

TEST_F(OtherUserListener, IsFoundByTheSystemsLookup) {
  auto found = owner_of_listener_at(foreign_->port());
  ASSERT_TRUE(found);
  const platform::SocketOwner& owner = *found;
  EXPECT_EQ(owner.kind, platform::SocketOwner::Kind::user);
  EXPECT_EQ(owner.user.key, std::to_string(uid_));
  EXPECT_FALSE(owner.user.is_system);
  EXPECT_FALSE(tessor::backend::http::may_receive_requests(owner, platform::current_user()));
  EXPECT_EQ(foreign_->stop(), 0);
}

TEST_F(OtherUserListener, GetsNoBytesAndTheNextCallReachesTheApplication) {
  auto application = tessor::sim::ScriptedServer::start();
  ASSERT_TRUE(application) << application.error();
  application.value()->set_default_reply(
      tessor::sim::ScriptedReply::json(R"({"ok":true,"data":"answered"})"));

  tessor::test::TemporaryFolder home("tessor-other-user");
  std::string port_file = home.text();
  for (const char* name : {".local", "share", "tessor"}) platform::join_path(port_file, name);
  std::filesystem::create_directories(tessor::test::utf8_path(port_file));
  platform::join_path(port_file, "mcp-port");
  auto write_port_file = [&](std::uint16_t port) {
    std::ofstream(tessor::test::utf8_path(port_file), std::ios::binary) << port << "\n";
  };
  write_port_file(foreign_->port());

  tessor::test::ProcessOptions options;
  options.program = TESSOR_BRIDGE_PATH;
  options.environment["HOME"] = home.text();
  options.close_stdin = false;
  auto started = tessor::test::ChildProcess::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  tessor::test::ChildProcess& bridge = *started.value();
  // The bridge has read the port file once it answers; then the file names the application, so
  // a refusal taken for an application gone from its port would be followed there at once.
  bridge.write_stdin(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})"
                     "\n");
  ASSERT_TRUE(bridge.wait_for_stdout_lines(1, 60s)) << bridge.stderr_text();
  write_port_file(application.value()->port());

  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"ssh_connect","arguments":)"
           R"({"hostname":"db1","password":"hunter2","username":"admin"}}})"
           "\n";
  };
  bridge.write_stdin(call(1));
  ASSERT_TRUE(bridge.wait_for_stdout_lines(2, 60s)) << bridge.stdout_text();
  std::string out = bridge.stdout_text();
  std::string refused = out.substr(out.find('\n') + 1);
  EXPECT_EQ(refused, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")"
                     "HTTP request to Tessor failed: the program listening on 127.0.0.1:" +
                         std::to_string(foreign_->port()) + " belongs to another user\"}}\n");
  EXPECT_EQ(application.value()->request_count(), 0u);
  EXPECT_EQ(foreign_->stop(), 0);

  // Its port is free now: refused there, the bridge reads the port file again and follows it.
  bridge.write_stdin(call(2));
  ASSERT_TRUE(bridge.wait_for_stdout_lines(3, 60s)) << bridge.stdout_text();
  out = bridge.stdout_text();
  std::size_t third = out.find('\n', out.find('\n') + 1) + 1;
  EXPECT_EQ(out.substr(third),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"answered","type":"text"}]}})"
            "\n");
  ASSERT_EQ(application.value()->request_count(), 1u);
  EXPECT_EQ(application.value()->requests()[0].body,
            R"({"hostname":"db1","password":"hunter2","username":"admin"})");
  bridge.close_stdin();
  auto status = bridge.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
}

// --check asks the same question and stops there: the listener gets no byte, the person is told
// whose it is, and the check fails with the call's own text.
TEST_F(OtherUserListener, GetsNoBytesFromTheCheck) {
  tessor::test::TemporaryFolder appdata("tessor-other-user-check");
  std::string port_file = appdata.text();
  platform::join_path(port_file, "Tessor");
  std::filesystem::create_directories(tessor::test::utf8_path(port_file));
  platform::join_path(port_file, "mcp-port");
  std::ofstream(tessor::test::utf8_path(port_file), std::ios::binary) << foreign_->port() << "\n";

  tessor::test::ProcessOptions options;
  options.program = TESSOR_BRIDGE_PATH;
  options.arguments = {"--check"};
  options.environment["APPDATA"] = appdata.text();
  auto outcome = tessor::test::run_process(std::move(options), 60s);
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string port = std::to_string(foreign_->port());
  EXPECT_TRUE(outcome.value().status.exited_with(1));
  EXPECT_EQ(outcome.value().out, "port file: " + port_file + "\nport: " + port +
                                     "\nroute: direct to 127.0.0.1:" + port +
                                     "\nlistener: another user's: the bridge sends it nothing\n");
  EXPECT_EQ(outcome.value().err,
            "tessor-mcp-bridge: HTTP request to Tessor failed: the program listening on "
            "127.0.0.1:" +
                port + " belongs to another user\n");
  EXPECT_EQ(foreign_->stop(), 0);
}

// Inside a user namespace that maps only uid 0 (root outside, so root inside too), a listener of
// another uid reads as the overflow uid: the owner is unknown there, and the call would go ahead.
// A listener of our own still reads as ours. Found in a child that enters such a namespace.
TEST_F(OtherUserListener, IsUnknownInsideANamespaceThatCannotMapItsUid) {
  const std::uint16_t port = foreign_->port();
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(10);
    {
      std::ofstream map("/proc/self/uid_map");
      map << "0 0 1\n";
      map.flush();
      if (!map) ::_exit(10);
    }
    auto owner_at = [](std::uint16_t at) {
      auto owner = owner_of_listener_at(at);
      if (!owner) ::_exit(11);
      return *owner;
    };
    platform::SocketOwner foreign = owner_at(port);
    auto own_listener = platform::listen_on_loopback(0, 4);
    if (!own_listener) ::_exit(11);
    platform::SocketOwner own = owner_at(platform::local_port(own_listener.value()));
    if (foreign.kind != platform::SocketOwner::Kind::unknown) ::_exit(12);
    if (own.kind != platform::SocketOwner::Kind::user || own.user.key != "0") ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot enter a user namespace here";
  EXPECT_NE(WEXITSTATUS(status), 12) << "the overflow uid was taken for a user";
  EXPECT_NE(WEXITSTATUS(status), 13) << "a listener of our own was not found as ours";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Outside such a namespace, a uid is what it says, the overflow uid's number included.
  std::string error;
  auto nobody = ForeignListener::start(65534, error);
  ASSERT_TRUE(nobody) << error;
  auto found = owner_of_listener_at(nobody->port());
  ASSERT_TRUE(found);
  const platform::SocketOwner& owner = *found;
  EXPECT_EQ(owner.kind, platform::SocketOwner::Kind::user);
  EXPECT_EQ(owner.user.key, "65534");
}

// Gives this process (and the children it starts from now on) a network of its own, with only
// its loopback interface, up: a listener on a wildcard address is then reachable on loopback and
// nowhere else. The reason when it cannot. Entered once: later tests of this process stay in it.
std::optional<std::string> make_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace of its own (") + std::strerror(errno) +
           "), and a listener on a wildcard address must not be reachable beyond loopback";
  }
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  if (control >= 0) ::close(control);
  if (!up) return std::string("cannot bring up the loopback interface of its own network");
  return std::nullopt;
}

std::optional<std::string> enter_private_network() {
  static const std::optional<std::string> why_not = make_private_network();
  return why_not;
}

// The owner lookup asked on a thread of its own: a thread keeps the socket it asks the kernel
// through, and one opened before this process entered its own network would ask about the
// network it left.
std::optional<platform::SocketOwner> owner_in_this_network(std::uint16_t port) {
  std::optional<platform::SocketOwner> owner;
  std::thread asking([&] { owner = owner_of_listener_at(port); });
  asking.join();
  return owner;
}

// The bridge as a host starts it, with a port file that names `port`.
class BridgeProcess {
 public:
  explicit BridgeProcess(std::uint16_t port) : home_("tessor-other-user") {
    port_file_ = home_.text();
    for (const char* name : {".local", "share", "tessor"}) platform::join_path(port_file_, name);
    std::filesystem::create_directories(tessor::test::utf8_path(port_file_));
    platform::join_path(port_file_, "mcp-port");
    std::ofstream(tessor::test::utf8_path(port_file_), std::ios::binary) << port << "\n";
    tessor::test::ProcessOptions options;
    options.program = TESSOR_BRIDGE_PATH;
    options.environment["HOME"] = home_.text();
    options.close_stdin = false;
    auto started = tessor::test::ChildProcess::start(std::move(options));
    if (started) {
      process_ = std::move(started).value();
    } else {
      error_ = started.error();
    }
  }

  const std::string& error() const { return error_; }
  bool started() const { return process_ != nullptr; }

  // The answer line to one ssh_connect with a password, without its line feed; empty when none
  // came.
  std::string call_ssh_connect(int id) {
    process_->write_stdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"ssh_connect","arguments":)"
                          R"({"hostname":"db1","password":"hunter2","username":"admin"}}})"
                          "\n");
    ++answers_;
    if (!process_->wait_for_stdout_lines(answers_, 60s)) return {};
    std::string out = process_->stdout_text();
    std::size_t end = out.size() - 1;
    std::size_t start = out.rfind('\n', end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1,
                      end - (start == std::string::npos ? 0 : start + 1));
  }

  bool ends_cleanly() {
    process_->close_stdin();
    auto status = process_->wait(60s);
    return status && status->exited_with(0);
  }

 private:
  tessor::test::TemporaryFolder home_;
  std::string port_file_;
  std::string error_;
  std::unique_ptr<tessor::test::ChildProcess> process_;
  std::size_t answers_ = 0;
};

// Wherever another user's program listens for the application's port (on 127.0.0.1, or on a
// wildcard address, IPv4's or a dual-stack IPv6 one, as a Node.js server does by default), and
// whether it takes the connection at once or leaves it waiting in its queue, the lookup finds it
// and the bridge sends it nothing, however many times it is asked.
TEST(OtherUserListenerAnywhere, GetsNoByteOfAnyCall) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to start a listener as another uid (running as uid " << ::geteuid()
                 << ")";
  }
  if (auto why = enter_private_network()) GTEST_SKIP() << *why;
  const uid_t uid = unused_uid();
  ASSERT_NE(uid, 0u);
  using Address = ListenerShape::Address;
  const ListenerShape rows[] = {
      {Address::loopback, 0},    {Address::loopback, 1000},    {Address::ipv4_any, 0},
      {Address::ipv4_any, 1000}, {Address::dual_stack_any, 0}, {Address::dual_stack_any, 1000},
  };
  for (const ListenerShape& shape : rows) {
    SCOPED_TRACE(std::string(address_name(shape.address)) +
                 (shape.accept_late_ms > 0 ? ", accepting 1 s late" : ", accepting at once"));
    std::string error;
    auto foreign = ForeignListener::start(uid, error, shape);
    ASSERT_TRUE(foreign) << error;
    auto owner = owner_in_this_network(foreign->port());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->kind, platform::SocketOwner::Kind::user);
    EXPECT_EQ(owner->user.key, std::to_string(uid));

    BridgeProcess bridge(foreign->port());
    ASSERT_TRUE(bridge.started()) << bridge.error();
    const std::string refused =
        "HTTP request to Tessor failed: the program listening on 127.0.0.1:" +
        std::to_string(foreign->port()) + " belongs to another user";
    for (int id = 1; id <= 20; ++id) {
      EXPECT_EQ(bridge.call_ssh_connect(id), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                 R"(,"error":{"code":-32000,"message":")" +
                                                 refused + "\"}}")
          << "try " << id;
    }
    EXPECT_TRUE(bridge.ends_cleanly());
    EXPECT_EQ(foreign->stop(), 0);
  }
}

// A redirect from the application to another user's dual-stack listener, by either IPv6 form of
// loopback, is checked like the first hop: the listener gets nothing.
TEST(OtherUserListenerAnywhere, GetsNothingThroughARedirect) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to start a listener as another uid (running as uid " << ::geteuid()
                 << ")";
  }
  if (auto why = enter_private_network()) GTEST_SKIP() << *why;
  const uid_t uid = unused_uid();
  ASSERT_NE(uid, 0u);
  ListenerShape shape;
  shape.address = ListenerShape::Address::dual_stack_any;
  std::string error;
  auto foreign = ForeignListener::start(uid, error, shape);
  ASSERT_TRUE(foreign) << error;
  const std::string port = std::to_string(foreign->port());
  for (const std::string host : {"[::1]", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    auto application = tessor::sim::ScriptedServer::start();
    ASSERT_TRUE(application) << application.error();
    application.value()->set_default_reply(
        tessor::sim::ScriptedReply::redirect("http://" + host + ":" + port + "/mcp/elsewhere"));
    BridgeProcess bridge(application.value()->port());
    ASSERT_TRUE(bridge.started()) << bridge.error();
    EXPECT_EQ(bridge.call_ssh_connect(1),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")"
              "HTTP request to Tessor failed: the program listening on " +
                  host + ":" + port + " belongs to another user\"}}");
    EXPECT_EQ(application.value()->request_count(), 1u);
    EXPECT_TRUE(bridge.ends_cleanly());
  }
  EXPECT_EQ(foreign->stop(), 0);
}

// The person's own listeners are served, the dual-stack one too: the lookup finds this user
// behind either, and a call reaches the program.
TEST(OwnListenerAnywhere, IsServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, for a network of its own where a wildcard listener is reachable "
                    "on loopback only (running as uid "
                 << ::geteuid() << ")";
  }
  if (auto why = enter_private_network()) GTEST_SKIP() << *why;
  using Address = ListenerShape::Address;
  for (Address address : {Address::loopback, Address::ipv4_any, Address::dual_stack_any}) {
    SCOPED_TRACE(address_name(address));
    ListenerShape shape;
    shape.address = address;
    shape.answers = true;
    std::string error;
    auto own = ForeignListener::start(::geteuid(), error, shape);
    ASSERT_TRUE(own) << error;
    auto owner = owner_in_this_network(own->port());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->kind, platform::SocketOwner::Kind::user);
    EXPECT_EQ(owner->user.key, std::to_string(::geteuid()));

    BridgeProcess bridge(own->port());
    ASSERT_TRUE(bridge.started()) << bridge.error();
    EXPECT_EQ(
        bridge.call_ssh_connect(1),
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"answered","type":"text"}]}})");
    EXPECT_TRUE(bridge.ends_cleanly());
  }
}

}  // namespace
