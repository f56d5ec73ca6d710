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
#include <string_view>

#include "platform/os_error.h"
#include "platform/standard_streams.h"
#include "platform/text_windows.h"

namespace tessor::platform {
namespace {

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A pipe in the old PIPE_NOWAIT mode can be neither waited on nor told to wake anyone: it is
// looked at again after a pause. The pause doubles while nothing moves, up to a bound that keeps
// an idle bridge from waking hundreds of times a second, and starts short again once bytes move.
class NoWaitPause {
 public:
  void wait() {
    Sleep(next_ms_);
    next_ms_ = std::min<DWORD>(next_ms_ * 2, longest_ms);
  }
  void reset() { next_ms_ = 1; }

 private:
  static constexpr DWORD longest_ms = 32;
  DWORD next_ms_ = 1;
};

}  // namespace

void prepare_standard_streams() {
  _setmode(standard_input, _O_BINARY);
  _setmode(standard_output, _O_BINARY);
  _setmode(2, _O_BINARY);  // the start-up failure line ends in a bare line feed too
}

// A pipe's buffer is set by the program that makes it (CreatePipe) and cannot be changed later.
std::size_t enlarge_pipe_buffer(int) {
  return 0;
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

// What the input is, for how it is read: a console hands over what was typed as UTF-16; a pipe
// of messages may hold a message longer than one read, or one of no bytes, and neither ends the
// input; anything else is read as bytes.
enum class Source { console, message_pipe, bytes };

Source source_of(HANDLE input) {
  DWORD type = GetFileType(input);
  DWORD mode = 0;
  if (type == FILE_TYPE_CHAR && GetConsoleMode(input, &mode)) return Source::console;
  DWORD flags = 0;
  if (type == FILE_TYPE_PIPE && GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) &&
      (flags & PIPE_TYPE_MESSAGE) != 0) {
    return Source::message_pipe;
  }
  return Source::bytes;
}

constexpr DWORD chunk_size = 64 * 1024;
// UTF-16 units per console read; their UTF-8 form fits in a chunk.
constexpr DWORD console_units = 8 * 1024;
static_assert(Utf16Pieces::most_bytes(console_units) <= chunk_size);

// The next bytes of a pipe or file in `chunk`: their count, or 0 at the end of the input.
DWORD read_bytes(HANDLE input, Source source, char* chunk) {
  NoWaitPause pause;
  while (true) {
    DWORD got = 0;
    if (ReadFile(input, chunk, chunk_size, &got, nullptr)) {
      if (got > 0) return got;
      // No bytes is the end of the input, as the C runtime takes it too (a pipe from a POSIX
      // process under wine ends this way rather than with ERROR_BROKEN_PIPE); in a pipe of
      // messages it is a message of no bytes, and the input goes on.
      if (source != Source::message_pipe) return 0;
      continue;
    }
    DWORD error = GetLastError();
    // A message longer than the chunk: these are its first bytes, the next reads bring the rest.
    if (error == ERROR_MORE_DATA && got > 0) return got;
    if (error == ERROR_MORE_DATA) continue;
    // Nothing there yet in a PIPE_NOWAIT pipe. Anything else (the writer closed the pipe, the
    // read was cancelled, a real failure) ends the input.
    if (error != ERROR_NO_DATA) return 0;
    pause.wait();
  }
}

// The next text typed into a console, as UTF-8 in `chunk`: its count, or 0 at the end of the
// input. A read that starts with Ctrl-Z ends the input, as the console's own byte reads take it.
DWORD read_console(HANDLE input, Utf16Pieces& pieces, wchar_t* units, char* chunk) {
  NoWaitPause pause;  // a read of nothing (Ctrl-C) is not retried at once
  while (true) {
    DWORD got = 0;
    if (!ReadConsoleW(input, units, console_units, &got, nullptr)) return 0;
    if (got > 0 && units[0] == 0x1A) return 0;
    // A read that ends in the first half of a surrogate pair gives nothing until the second.
    auto written = static_cast<DWORD>(pieces.convert(std::wstring_view(units, got), chunk));
    if (written > 0) return written;
    pause.wait();
  }
}

DWORD WINAPI pump_input(void* argument) {
  auto* resources = static_cast<PumpResources*>(argument);
  const Source source = source_of(resources->input);
  Utf16Pieces pieces;
  // The chunk, and for a console the UTF-16 units read before they become UTF-8.
  const DWORD space =
      chunk_size + (source == Source::console ? console_units * sizeof(wchar_t) : 0);
  char* chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, space));
  wchar_t* units = chunk != nullptr ? reinterpret_cast<wchar_t*>(chunk + chunk_size) : nullptr;
  while (chunk != nullptr) {
    DWORD got = source == Source::console ? read_console(resources->input, pieces, units, chunk)
                                          : read_bytes(resources->input, source, chunk);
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
  if (!pair) {
    setup_failure_ = "Cannot make a loopback socket pair for standard input: " + pair.error();
    return;
  }
  auto* resources = new PumpResources;
  resources->into = pair.value().first;
  HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, handle_of(fd), process, &resources->input, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    resources->input = INVALID_HANDLE_VALUE;  // no input to read: it ends at once
  }
  auto pump = std::make_unique<Pump>();
  pump->thread = CreateThread(nullptr, 64 * 1024, pump_input, resources,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (pump->thread == nullptr) {
    setup_failure_ =
        "Cannot start the thread that reads standard input: " + os_error_text(last_os_error());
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
  NoWaitPause pause;
  while (!bytes.empty()) {
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    // The handle itself, not the C runtime: on a PIPE_NOWAIT pipe the runtime reports a write
    // that the pipe cannot take at once as a failure, and the rest of the line would be lost.
    if (!WriteFile(output, bytes.data(), wanted, &written, nullptr)) return false;
    bytes.remove_prefix(written);
    // A PIPE_NOWAIT pipe takes what fits, perhaps nothing: when it took nothing, wait for the
    // reader.
    if (written > 0) {
      pause.reset();
    } else {
      pause.wait();
    }
  }
  return true;
}

}  // namespace tessor::platform
