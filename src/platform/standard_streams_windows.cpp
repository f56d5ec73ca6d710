// Through the handles under the C runtime's descriptors, in binary mode: no CR is added before a
// line feed and Ctrl-Z (0x1A) is an ordinary byte. Windows has no SIGPIPE; a write to a closed
// pipe fails.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
// windows.h after winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/standard_streams.h"

namespace tessor::platform {
namespace {

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A pipe in the old PIPE_NOWAIT mode can be neither waited on nor told to wake anyone: it is
// looked at again after this pause.
constexpr DWORD no_wait_pause_ms = 1;

}  // namespace

void prepare_standard_streams() {
  _setmode(standard_input, _O_BINARY);
  _setmode(standard_output, _O_BINARY);
  _setmode(2, _O_BINARY);  // the start-up failure line ends in a bare line feed too
}

// The pump thread's own resources: a duplicate of the input handle (the caller may close its
// descriptor) and the socket it writes into. The thread frees them when it ends.
struct PumpResources {
  HANDLE input = INVALID_HANDLE_VALUE;
  SocketHandle into = no_socket;
};

struct InputStream::Pump {
  HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI pump_input(void* argument) {
  auto* resources = static_cast<PumpResources*>(argument);
  constexpr DWORD chunk_size = 64 * 1024;
  char* chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, chunk_size));
  while (chunk != nullptr) {
    DWORD got = 0;
    if (!ReadFile(resources->input, chunk, chunk_size, &got, nullptr)) {
      // Nothing there yet in a PIPE_NOWAIT pipe. Anything else (the writer closed the pipe, the
      // read was cancelled, a real failure) ends the input.
      if (GetLastError() != ERROR_NO_DATA) break;
      Sleep(no_wait_pause_ms);
      continue;
    }
    // The end of the input, as the C runtime takes it too (a pipe from a POSIX process under
    // wine ends this way rather than with ERROR_BROKEN_PIPE).
    if (got == 0) break;
    // Waits while the socket pair is full: the rest stays in the pipe. Fails once the reader
    // has gone.
    if (send_all(resources->into, std::string_view(chunk, got)) != 0) break;
  }
  if (chunk != nullptr) HeapFree(GetProcessHeap(), 0, chunk);
  // An orderly end: the reader sees the end of input after the last byte.
  shut_down_sending(resources->into);
  close_socket(resources->into);
  CloseHandle(resources->input);
  delete resources;
  return 0;
}

}  // namespace

InputStream::InputStream(int fd) : fd_(fd) {
  auto pair = socket_pair();
  if (!pair) return;  // waitable_ stays no_socket: every read fails, like a closed input
  auto* resources = new PumpResources;
  resources->into = pair.value().first;
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, handle_of(fd), process, &resources->input, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    resources->input = INVALID_HANDLE_VALUE;
  }
  auto pump = std::make_unique<Pump>();
  pump->thread = CreateThread(nullptr, 64 * 1024, pump_input, resources,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (pump->thread == nullptr) {
    close_socket(resources->into);
    if (resources->input != INVALID_HANDLE_VALUE) CloseHandle(resources->input);
    delete resources;
    close_socket(pair.value().second);
    return;
  }
  waitable_ = pair.value().second;
  pump_ = std::move(pump);
}

InputStream::~InputStream() {
  // The pump's next send fails once this end is closed; a pump that waits in ReadFile is woken
  // where the system allows it, or ends with the pipe or the process.
  close_socket(waitable_);
  if (pump_ != nullptr) {
    CancelSynchronousIo(pump_->thread);
    CloseHandle(pump_->thread);
  }
}

long InputStream::read(char* buffer, std::size_t capacity) {
  if (waitable_ == no_socket) return -1;
  Transfer got = receive_some(waitable_, buffer, capacity);
  if (got.error != 0) return -1;
  return static_cast<long>(got.bytes);
}

bool write_stream(int fd, std::string_view bytes) {
  HANDLE output = handle_of(fd);
  while (!bytes.empty()) {
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    // The handle itself, not the C runtime: on a PIPE_NOWAIT pipe the runtime reports a write
    // that the pipe cannot take at once as a failure, and the rest of the line would be lost.
    if (!WriteFile(output, bytes.data(), wanted, &written, nullptr)) return false;
    bytes.remove_prefix(written);
    // A PIPE_NOWAIT pipe takes what fits, perhaps nothing: wait for the reader.
    if (written < wanted) Sleep(no_wait_pause_ms);
  }
  return true;
}

}  // namespace tessor::platform
