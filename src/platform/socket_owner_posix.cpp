// Linux: the kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) asked for the one socket
// whose address pair is the reverse of ours, the accepted end of our connection. Its uid is that
// of the socket the program listens on, whose accepted connections inherit it. Uids come back as
// the user namespace of this process sees them.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/socket_owner.h"

namespace tessor::platform {
namespace {

// A small file of /proc, whole; empty when it cannot be read.
std::string read_small_file(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < 65536) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Inside a user namespace that maps only some uids (a sandbox), the kernel shows every uid it
// cannot map as the overflow uid, which then says nothing about who owns a socket. Outside such
// a namespace that uid is a real user like any other.
struct UidView {
  bool every_uid_mapped = true;
  std::uint32_t overflow_uid = 65534;
};

UidView read_uid_view() {
  UidView view;
  std::string map = read_small_file("/proc/self/uid_map");
  if (map.empty()) return view;  // no user namespaces: every uid is what it says
  // Lines of "inside outside count"; uid 4294967295 is never mapped, so a full map counts one
  // fewer than 2^32.
  std::uint64_t mapped = 0;
  int field = 0;
  std::uint64_t number = 0;
  bool in_number = false;
  for (char c : map) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<unsigned>(c - '0');
      if (number > 0xffffffffull) number = 0xffffffffull;
      in_number = true;
      continue;
    }
    if (in_number) {
      if (field % 3 == 2) mapped += number;
      ++field;
      number = 0;
      in_number = false;
    }
  }
  if (in_number && field % 3 == 2) mapped += number;
  view.every_uid_mapped = mapped >= 0xffffffffull;
  std::string overflow = read_small_file("/proc/sys/kernel/overflowuid");
  std::uint32_t value = 0;
  bool any = false;
  for (char c : overflow) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    any = true;
  }
  if (any) view.overflow_uid = value;
  return view;
}

struct DiagAnswer {
  bool found = false;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// One exact query: the TCP socket bound to `local` and connected to `remote`; with a `remote`
// of zeros, the socket listening at `local`. Both ends are in the same family, an IPv4 one as
// its four bytes. The kernel finds a socket as it would deliver a packet to it: an IPv4 query
// also finds the dual-stack IPv6 sockets that carry IPv4, and a listener query the wildcard
// listeners.
DiagAnswer ask_kernel(int netlink, const ConnectionEnd& local, const ConnectionEnd& remote,
                      std::uint32_t sequence) {
  // The kernel takes ports in network order and an IPv4 address in the first of four words.
  const std::uint16_t local_port = htons(local.port);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = local.address.size == 4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local_port;
  message.request.id.idiag_dport = htons(remote.port);
  std::memcpy(message.request.id.idiag_src, local.address.bytes, local.address.size);
  std::memcpy(message.request.id.idiag_dst, remote.address.bytes, remote.address.size);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  DiagAnswer answer;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return answer;

  // The kernel answers an exact query while it takes it, so the answer is queued by now: the
  // reads never wait. The socket is kept from question to question, so an answer that came too
  // late for an earlier one (it never does) is passed over by its sequence number.
  alignas(nlmsghdr) char reply[8192];
  while (true) {
    ssize_t got;
    do {
      got = ::recv(netlink, reply, sizeof reply, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return answer;
    std::size_t size = static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, reply + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
      if (header.nlmsg_seq == sequence && header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg found;
        std::memcpy(&found, reply + at + NLMSG_HDRLEN, sizeof found);
        // The socket found is in its own family's form: a dual-stack one shows an IPv4 end as
        // ::ffff:a.b.c.d, and a listener its bound address, which may be a wildcard.
        IpAddress bound;
        bound.size = found.idiag_family == AF_INET ? 4 : 16;
        std::memcpy(bound.bytes, found.id.idiag_src, bound.size);
        if (found.id.idiag_sport == local_port && bound_address_serves(bound, local.address)) {
          answer.found = true;
          answer.uid = found.idiag_uid;
          answer.inode = found.idiag_inode;
        }
        return answer;
      }
      // NLMSG_ERROR (ENOENT: no such socket) or anything else: not found.
      if (header.nlmsg_seq == sequence) return answer;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

// The socket that questions go through, one a thread, opened at the first question and kept:
// opening and closing one costs about twice a question, and a call asks one or two. A child
// process opens its own, since the kernel names uids as the user namespace of the socket's
// opener sees them, and a child may have entered another.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // -1 when the kernel offers no socket diagnostics (or a sandbox hides them); asked again next
  // time, since that costs only the failed call.
  int fd() {
    const pid_t process = ::getpid();
    if (fd_ >= 0 && opener_ != process) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      opener_ = process;
    }
    return fd_;
  }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  pid_t opener_ = 0;
  std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diag_socket;

SocketOwner owner_by_uid(std::uint32_t uid) {
  // Only a uid that would be refused is looked at twice; the namespace is read anew each time,
  // since a process may enter another after it started.
  if (uid != 0 && uid != ::geteuid()) {
    UidView view = read_uid_view();
    if (!view.every_uid_mapped && uid == view.overflow_uid) return {};
  }
  SocketOwner owner;
  owner.kind = SocketOwner::Kind::user;
  owner.user = UserId{std::to_string(uid), uid == 0};
  return owner;
}

}  // namespace

std::string_view system_user_name() {
  return "root";
}

UserId current_user() {
  uid_t uid = ::geteuid();
  return UserId{std::to_string(uid), uid == 0};
}

SocketOwner peer_socket_owner(SocketHandle connected) {
  ConnectionEnd ours;
  ConnectionEnd theirs;
  if (!connection_ends(connected, ours, theirs)) return {};
  // A connection made through a dual-stack socket to an IPv4 address is asked about as IPv4.
  ours.address = without_ipv4_mapping(ours.address);
  theirs.address = without_ipv4_mapping(theirs.address);
  if (ours.address.size != theirs.address.size) return {};
  // A kernel without socket diagnostics (or a sandbox that hides them) cannot tell.
  const int netlink = diag_socket.fd();
  if (netlink < 0) return {};
  DiagAnswer answer = ask_kernel(netlink, theirs, ours, diag_socket.next_sequence());
  // A socket without an inode is not one a program holds: the connection is still being made,
  // or its program has closed it already. Its uid reads as 0 then, which says nothing; the
  // socket it came through does say.
  if (!answer.found || answer.inode == 0) {
    answer = ask_kernel(netlink, theirs, ConnectionEnd{}, diag_socket.next_sequence());
  }
  if (!answer.found || answer.inode == 0) return {};
  return owner_by_uid(answer.uid);
}

SocketOwner ask_system_for_peer_socket_owner(SocketHandle connected) {
  return peer_socket_owner(connected);
}

}  // namespace tessor::platform
