// Windows: the TCP table with owning processes gives the process at the other end of our
// connection; that process's token gives its user. Only whole tables are offered, so a table of
// connections is read once per question (IPv6's too for an IPv4 peer that IPv4's does not hold,
// and the listeners' only when neither has such a row).
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which must come first; iphlpapi.h after both.
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/socket_owner.h"

namespace tessor::platform {
namespace {

// Only the low 16 bits of a port in the table are set; they are in network order.
std::uint16_t port_of_row(DWORD in_table) {
  return ntohs(static_cast<unsigned short>(in_table & 0xffff));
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

// One row of either family's table, its addresses as IpAddress.
struct TableRow {
  ConnectionEnd local;
  ConnectionEnd remote;
  DWORD pid = 0;
};

template <typename Visit>
void for_each_row(int family, const std::vector<unsigned char>& table, Visit visit) {
  TableRow row;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    row.local.address.size = row.remote.address.size = 4;
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& entry = rows->table[i];
      std::memcpy(row.local.address.bytes, &entry.dwLocalAddr, 4);
      std::memcpy(row.remote.address.bytes, &entry.dwRemoteAddr, 4);
      row.local.port = port_of_row(entry.dwLocalPort);
      row.remote.port = port_of_row(entry.dwRemotePort);
      row.pid = entry.dwOwningPid;
      visit(row);
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    row.local.address.size = row.remote.address.size = 16;
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& entry = rows->table[i];
      std::memcpy(row.local.address.bytes, entry.ucLocalAddr, 16);
      std::memcpy(row.remote.address.bytes, entry.ucRemoteAddr, 16);
      row.local.port = port_of_row(entry.dwLocalPort);
      row.remote.port = port_of_row(entry.dwRemotePort);
      row.pid = entry.dwOwningPid;
      visit(row);
    }
  }
}

bool same_address(const IpAddress& a, const IpAddress& b) {
  const IpAddress x = without_ipv4_mapping(a);
  const IpAddress y = without_ipv4_mapping(b);
  return x.size == y.size && std::memcmp(x.bytes, y.bytes, x.size) == 0;
}

// The process holding the peer's end of the connection from `ours` to `theirs`, else the one
// listening where the peer is reached; 0 when the tables name none. Both tables are read: a
// dual-stack socket is in the IPv6 one, its IPv4 ends as ::ffff:a.b.c.d. The tables of
// connections come first: they hold the accepted end as soon as our connect has returned, and
// leave out the closed connections waiting out their time, of which a busy machine has
// thousands. Of the listeners, the one the system would hand the connection to: an exact
// address before a wildcard, and IPv4's own table before the dual-stack sockets.
DWORD owning_process(const ConnectionEnd& ours, const ConnectionEnd& theirs) {
  const IpAddress peer = without_ipv4_mapping(theirs.address);
  int families[2] = {AF_INET, AF_INET6};
  const int family_count = peer.size == 4 ? 2 : 1;
  if (peer.size != 4) families[0] = AF_INET6;
  std::vector<unsigned char> table;
  for (int f = 0; f < family_count; ++f) {
    if (!read_table(families[f], TCP_TABLE_OWNER_PID_CONNECTIONS, table)) continue;
    DWORD found = 0;
    for_each_row(families[f], table, [&](const TableRow& row) {
      if (found == 0 && row.local.port == theirs.port && row.remote.port == ours.port &&
          same_address(row.local.address, peer) && same_address(row.remote.address, ours.address)) {
        found = row.pid;
      }
    });
    if (found != 0) return found;
  }
  for (int f = 0; f < family_count; ++f) {
    if (!read_table(families[f], TCP_TABLE_OWNER_PID_LISTENER, table)) continue;
    DWORD exact = 0;
    DWORD wildcard = 0;
    for_each_row(families[f], table, [&](const TableRow& row) {
      if (row.local.port != theirs.port || !bound_address_serves(row.local.address, peer)) return;
      DWORD& slot = same_address(row.local.address, peer) ? exact : wildcard;
      if (slot == 0) slot = row.pid;
    });
    if (exact != 0) return exact;
    if (wildcard != 0) return wildcard;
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
  DWORD pid = owning_process(ours, theirs);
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
