// Standard input on Windows, as the pump thread reads it: pipes of messages, PIPE_NOWAIT pipes
// and a console's UTF-16; and the loopback socket pair that the pump writes into.
#include <winsock2.h>
// windows.h after winsock2.h, which must come first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_pair_windows.h"
#include "platform/standard_streams.h"
#include "platform/text_windows.h"
#include "support/system.h"

namespace tessor::platform {
namespace {

// Everything the stream delivers up to its end; stops at a failed read.
std::string read_to_end(InputStream& input) {
  std::string received;
  char block[4096];
  long n;
  while ((n = input.read(block, sizeof block)) > 0) received.append(block, n);
  return received;
}

// A message longer than a read comes in pieces, each read reporting ERROR_MORE_DATA with bytes;
// a message of no bytes reads as nothing, and the input goes on after it.
TEST(StandardInputWindows, ReadsEveryMessageOfAPipeOfMessages) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const struct {
    const char* name;
    std::vector<std::string> messages;
  } rows[] = {
      {"one byte more than a read", {std::string(65537, 'a')}},
      {"a message of 100,000 bytes between short ones",
       {ping + "\n", std::string(100000, 'b') + "\n", ping + "\n"}},
      {"a message of no bytes between two", {ping + "\n", "", ping + "\n"}},
      {"a message of no bytes first and last", {"", std::string(70000, 'c'), ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int read_fd = -1, write_fd = -1;
    ASSERT_TRUE(test::make_message_pipe(read_fd, write_fd));
    std::string expected;
    for (const auto& message : row.messages) expected += message;
    std::thread writer([&] {
      HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(write_fd));
      for (const auto& message : row.messages) {
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
        EXPECT_EQ(written, message.size());
      }
      test::close_descriptor(write_fd);
    });
    std::string received;
    {
      InputStream input(read_fd);
      ASSERT_EQ(input.setup_failure(), "");
      received = read_to_end(input);
    }
    // A writer still blocked (input that ended too early) fails once no reader is left.
    test::close_descriptor(read_fd);
    writer.join();
    EXPECT_TRUE(received == expected)
        << "received " << received.size() << " of " << expected.size() << " bytes";
  }
}

// A console's reads are UTF-16 and a surrogate pair may be split between two of them.
TEST(StandardInputWindows, TurnsAConsolesUtf16IntoUtf8) {
  const struct {
    std::vector<std::wstring> pieces;
    std::string expected;
  } rows[] = {
      {{L"{\"k\":\"\u00f6\u20ac\"}\r\n"}, "{\"k\":\"\xC3\xB6\xE2\x82\xAC\"}\r\n"},
      {{L"a\xD83D", L"\xDE00z"}, "a\xF0\x9F\x98\x80z"},
      {{L"\xD83D", L"", L"\xDE00"}, "\xF0\x9F\x98\x80"},
      // Unpaired halves cannot be UTF-8: each becomes U+FFFD.
      {{L"\xDE00x"}, "\xEF\xBF\xBDx"},
      {{L"\xD83D", L"x"}, "\xEF\xBF\xBDx"},
      {{L"\xD83D\xD83D", L"\xDE00"}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) {
    Utf16Pieces pieces;
    std::string converted;
    for (const auto& piece : row.pieces) {
      std::string out(Utf16Pieces::most_bytes(piece.size()), '\0');
      out.resize(pieces.convert(piece, out.data()));
      converted += out;
    }
    EXPECT_EQ(converted, row.expected);
  }
  // The most a unit can take: U+FFFD for a kept half and three bytes of its own.
  Utf16Pieces pieces;
  char out[Utf16Pieces::most_bytes(1)];
  EXPECT_EQ(pieces.convert(L"\xD800", out), 0u);
  EXPECT_EQ(pieces.convert(L"\x20AC", out), sizeof out);
}

// CPU time of the whole process, in milliseconds.
double process_cpu_ms() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}

// A PIPE_NOWAIT pipe cannot be waited on, so the pump looks at it again and again. Idle, it
// must neither end the input nor keep a core busy. The CPU time is reported, not judged: it
// depends on the machine and on wine.
TEST(StandardInputWindows, WaitsOnAnIdleNoWaitPipeAndThenReadsIt) {
  int read_fd = -1, write_fd = -1;
  ASSERT_TRUE(test::make_pipe(read_fd, write_fd, true, false));
  {
    InputStream input(read_fd);
    ASSERT_EQ(input.setup_failure(), "");
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double used = process_cpu_ms() - before;
    std::cout << "CPU time over 10 s of idle PIPE_NOWAIT input: " << used << " ms (" << used / 100.0
              << "% of a core)\n";
    ::testing::Test::RecordProperty("idle_cpu_ms", std::to_string(used));

    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    ASSERT_TRUE(write_stream(write_fd, line));
    test::close_descriptor(write_fd);
    EXPECT_EQ(read_to_end(input), line);
  }
  test::close_descriptor(read_fd);
}

SocketHandle raw_loopback_socket() {
  return static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

sockaddr_in loopback_at(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Another program that asks to share the port (SO_REUSEADDR) must not get it.
TEST(SocketPairWindows, ListenerCannotBeShared) {
  auto listener = listen_for_pair();
  ASSERT_TRUE(listener.ok()) << listener.error();
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(static_cast<SOCKET>(listener.value()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
            0);
  EXPECT_TRUE(exclusive);

  SocketHandle intruder = raw_loopback_socket();
  ASSERT_NE(intruder, no_socket);
  BOOL reuse = TRUE;
  ::setsockopt(static_cast<SOCKET>(intruder), SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&reuse), sizeof reuse);
  sockaddr_in same = loopback_at(local_port(listener.value()));
  EXPECT_NE(
      ::bind(static_cast<SOCKET>(intruder), reinterpret_cast<const sockaddr*>(&same), sizeof same),
      0);
  close_socket(intruder);
  close_socket(listener.value());
}

// Only our own connection is taken; a stranger's is closed unread, and one that holds the
// listener alone does not leave the wait open for ever.
TEST(SocketPairWindows, AcceptsOnlyItsOwnConnectionAndNotForEver) {
  const struct {
    const char* name;
    bool stranger;
    bool own;
  } rows[] = {
      {"a stranger first, then our own", true, true},
      {"only a stranger", true, false},
      {"nobody", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = listen_for_pair();
    ASSERT_TRUE(listener.ok()) << listener.error();
    auto addresses = look_up("127.0.0.1", local_port(listener.value()), true);
    ASSERT_TRUE(addresses.ok() && !addresses.value().empty());
    SocketHandle stranger = no_socket, own = no_socket;
    if (row.stranger) {
      ASSERT_EQ(connect_socket(addresses.value()[0], stranger), 0);
    }
    if (row.own) {
      ASSERT_EQ(connect_socket(addresses.value()[0], own), 0);
    }
    // Our own port, or one that no connection here comes from.
    const std::uint16_t own_port = row.own ? local_port(own) : 1;

    auto accepted = accept_own_connection(listener.value(), own_port, 300);
    if (row.own) {
      ASSERT_TRUE(accepted.ok()) << accepted.error();
      ASSERT_EQ(send_all(own, "x"), 0);
      char byte = 0;
      EXPECT_EQ(receive_some(accepted.value(), &byte, 1).bytes, 1u);
      EXPECT_EQ(byte, 'x');
      close_socket(accepted.value());
    } else {
      ASSERT_FALSE(accepted.ok());
      EXPECT_TRUE(std::regex_search(accepted.error(), std::regex(" \\(os error 10060\\)$")))
          << accepted.error();
    }
    if (row.stranger) {
      // Closed by the accepting side: the stranger reads the end (or a reset), never our bytes.
      set_receive_timeout(stranger, 5000);
      char byte = 0;
      Transfer got = receive_some(stranger, &byte, 1);
      EXPECT_EQ(got.bytes, 0u);
      EXPECT_NE(got.error, WSAETIMEDOUT);
      close_socket(stranger);
    }
    close_socket(own);
    close_socket(listener.value());
  }
}

}  // namespace
}  // namespace tessor::platform
