// Windows: the TCP table with owning processes gives the process at the other end of our
// connection; that process's token gives its user. Only whole tables are offered, so the table of
// connections is read once per question (and the listeners' only when it has no such row).
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which must come first; iphlpapi.h after both.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/socket_owner.h"

namespace tessor::platform {
namespace {

struct Endpoint {
  int family = 0;
  unsigned short port = 0;  // network order, as the table holds it
  unsigned char address[16] = {};
};

Endpoint endpoint_of(const ConnectionEnd& end) {
  Endpoint endpoint;
  endpoint.family = end.address.size == 4 ? AF_INET : AF_INET6;
  endpoint.port = htons(end.port);
  std::memcpy(endpoint.address, end.address.bytes, end.address.size);
  return endpoint;
}

// Only the low 16 bits of a port in the table are set.
bool same_port(DWORD in_table, unsigned short port) {
  return static_cast<unsigned short>(in_table & 0xffff) == port;
}

bool read_table(int family, TCP_TABLE_CLASS kind, std::vector<unsigned char>& table) {
  // The table may grow between asking its size and reading it: ask again a few times.
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                       static_cast<ULONG>(family), kind, 0);
    if (status == NO_ERROR) return !table.empty();
    if (status != ERROR_INSUFFICIENT_BUFFER) return false;
    table.assign(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID), 0);
    size = static_cast<DWORD>(table.size());
  }
  return false;
}

// The process holding the peer's end of the connection from `local` to `peer`, else the one
// listening at the peer's address; 0 when the table names none. The table of connections comes
// first: it holds the accepted end as soon as our connect has returned, and it leaves out the
// closed connections waiting out their time, of which a busy machine has thousands.
DWORD owning_process(const Endpoint& local, const Endpoint& peer) {
  static const unsigned char any[16] = {};
  std::vector<unsigned char> table;
  for (TCP_TABLE_CLASS kind : {TCP_TABLE_OWNER_PID_CONNECTIONS, TCP_TABLE_OWNER_PID_LISTENER}) {
    if (!read_table(peer.family, kind, table)) continue;
    const bool listeners = kind == TCP_TABLE_OWNER_PID_LISTENER;
    if (peer.family == AF_INET) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      DWORD peer_address;
      DWORD local_address;
      std::memcpy(&peer_address, peer.address, 4);
      std::memcpy(&local_address, local.address, 4);
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (!same_port(row.dwLocalPort, peer.port)) continue;
        bool found = listeners
                         ? row.dwLocalAddr == peer_address || row.dwLocalAddr == 0
                         : row.dwLocalAddr == peer_address && row.dwRemoteAddr == local_address &&
                               same_port(row.dwRemotePort, local.port);
        if (found) return row.dwOwningPid;
      }
    } else {
      const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (!same_port(row.dwLocalPort, peer.port)) continue;
        bool at_peer = std::memcmp(row.ucLocalAddr, peer.address, 16) == 0;
        bool found = listeners ? at_peer || std::memcmp(row.ucLocalAddr, any, 16) == 0
                               : at_peer && std::memcmp(row.ucRemoteAddr, local.address, 16) == 0 &&
                                     same_port(row.dwRemotePort, local.port);
        if (found) return row.dwOwningPid;
      }
    }
  }
  return 0;
}

// The user of a process's token, as a TOKEN_USER block (its SID points into it); empty when the
// token cannot be read, with the reason in GetLastError.
std::vector<unsigned char> token_user(HANDLE process) {
  std::vector<unsigned char> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size >= sizeof(TOKEN_USER)) {
    user.assign(size, 0);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  }
  DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return user;
}

PSID sid_of(const std::vector<unsigned char>& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

UserId user_id(PSID sid) {
  const auto* bytes = static_cast<const char*>(sid);
  return UserId{std::string(bytes, GetLengthSid(sid)),
                IsWellKnownSid(sid, WinLocalSystemSid) != FALSE};
}

struct OwnUser {
  std::vector<unsigned char> token_user;
  UserId id;
};

const OwnUser& own_user() {
  static const OwnUser own = [] {
    OwnUser found;
    found.token_user = token_user(GetCurrentProcess());
    if (!found.token_user.empty()) found.id = user_id(sid_of(found.token_user));
    return found;
  }();
  return own;
}

// Wine's TCP table names no process at the other end of a connection (its owner reads as 0), and
// it finds the owners it does name by reading every process's descriptors on the machine, for
// one program at a time: tens of milliseconds a question, seconds when many programs ask.
bool table_names_peer_owners() {
  static const bool names = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }();
  return names;
}

}  // namespace

std::string_view system_user_name() {
  return "LocalSystem";
}

UserId current_user() {
  return own_user().id;
}

SocketOwner peer_socket_owner(SocketHandle connected) {
  if (!table_names_peer_owners()) return {};
  return ask_system_for_peer_socket_owner(connected);
}

SocketOwner ask_system_for_peer_socket_owner(SocketHandle connected) {
  ConnectionEnd ours;
  ConnectionEnd theirs;
  if (!connection_ends(connected, ours, theirs)) return {};
  const Endpoint local = endpoint_of(ours);
  const Endpoint peer = endpoint_of(theirs);
  DWORD pid = owning_process(local, peer);
  if (pid == 0) return {};

  // Every program of this user lets it query its token's user, elevated ones too; a program
  // that does not belongs to someone else.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return {SocketOwner::Kind::not_this_user, {}};
    return {};  // gone already, or never a process of ours to ask about
  }
  std::vector<unsigned char> user = token_user(process);
  DWORD error = GetLastError();
  CloseHandle(process);
  if (user.empty()) {
    if (error == ERROR_ACCESS_DENIED) return {SocketOwner::Kind::not_this_user, {}};
    return {};
  }
  const OwnUser& own = own_user();
  SocketOwner owner;
  owner.kind = SocketOwner::Kind::user;
  PSID sid = sid_of(user);
  if (!own.token_user.empty() && EqualSid(sid, sid_of(own.token_user))) {
    owner.user = own.id;
  } else {
    owner.user = user_id(sid);
  }
  return owner;
}

}  // namespace tessor::platform
