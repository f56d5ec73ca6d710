// A program of another user on the application's port, for real: a child process that takes on
// an unused uid before it listens on loopback. The system's lookup names that uid, and the bridge
// sends it nothing, then reaches the application when the port file leads there. Needs root
// (to take on another uid); otherwise skipped with that reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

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

// The child's life after fork: only plain system calls. It takes connections one at a time and
// counts what they carry (closing one that carries anything), until the parent closes
// `control`, or a minute passes without a word.
[[noreturn]] void serve_as(uid_t uid, int report, int control) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::_exit(3);
  }
  std::uint16_t port = ntohs(address.sin_port);
  if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
  std::uint64_t received = 0;
  int connection = -1;
  while (true) {
    pollfd waiting[2] = {{connection >= 0 ? connection : listener, POLLIN, 0},
                         {control, POLLIN, 0}};
    int ready = ::poll(waiting, 2, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || waiting[1].revents != 0) break;
    if (connection < 0) {
      connection = ::accept(listener, nullptr, nullptr);
      continue;
    }
    char buffer[4096];
    ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got > 0) received += static_cast<std::uint64_t>(got);
    // A byte is the fault shown: closing then keeps a client that wrote from waiting.
    if (got >= 0 || errno != EINTR) {
      ::close(connection);
      connection = -1;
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
  static std::unique_ptr<ForeignListener> start(uid_t uid, std::string& error) {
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
      serve_as(uid, report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    auto listener =
        std::unique_ptr<ForeignListener>(new ForeignListener(pid, report[0], control[1]));
    if (pid < 0 || !read_whole(report[0], &listener->port_, sizeof listener->port_)) {
      error = "the listener as uid " + std::to_string(uid) + " did not start";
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

}  // namespace
