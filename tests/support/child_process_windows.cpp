// CreateProcessW with three pipes and an explicit UTF-16 environment block; one thread per
// captured stream and one feeding standard input. Pipe ends are made inheritable only while
// this child is created (under a lock), so no other child holds them open.
//
// A stop request (Ctrl-C, Ctrl-Break) reaches only processes attached to the sender's console.
// Children share this process's console and get a process group of their own, for a Ctrl-Break
// to that group. Where this process has no console window (CTest's pipes, wine), a stoppable
// child gets a new console instead, and is stopped by attaching to that console for a moment and
// sending Ctrl-C there (wine delivers no Ctrl-Break; a new process group would ignore Ctrl-C).
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/text_windows.h"
#include "support/child_process.h"
#include "support/system.h"

namespace tessor::test {

namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t value_of(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// -1 marks a closed handle, so a repeated call does nothing.
void close_handle(std::intptr_t& handle) {
  if (handle != -1) CloseHandle(handle_of(handle));
  handle = -1;
}

// Reads the last error itself, so no call that could change it may come between the failure and
// this one.
std::string os_error(const std::string& what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

// UTF-8 to UTF-16 that also carries lone surrogates written in UTF-8 form (ED A0 80 for
// U+D800), so a test can hand a child an environment value that is not valid UTF-16.
std::wstring to_utf16_keeping_surrogates(std::string_view text) {
  std::wstring out;
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    // ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800 and is kept as one unit. An ordinary character
    // such as ED 95 9C gives 0xD55C, outside the surrogate range, and goes on to the normal
    // conversion.
    if (byte == 0xED && at + 2 < text.size()) {
      char32_t c = ((byte & 0x0F) << 12) |
                   ((static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6) |
                   (static_cast<unsigned char>(text[at + 2]) & 0x3F);
      if (c >= 0xD800 && c <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(c));
        at += 3;
        continue;
      }
    }
    // Takes the lead byte with its continuation bytes (10xxxxxx), so that a well-formed character
    // reaches to_utf16 whole.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out += platform::to_utf16(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The child's environment block: NAME=VALUE entries, each ended by a NUL, and a final NUL.
std::wstring environment_block(const ProcessOptions& options) {
  // Later layers win: inherited variables, then removals, then explicit values, so a name both
  // unset and given a value is set.
  std::map<std::wstring, std::wstring> variables;
  if (options.inherit_environment) {
    wchar_t* strings = GetEnvironmentStringsW();
    // The system's block is a run of NUL-terminated strings closed by an empty one, so a step of
    // length + 1 lands on the next entry or on the end.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      auto equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (equals == std::wstring_view::npos) continue;
      variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& name : options.unset) variables.erase(platform::to_utf16(name));
  for (const auto& [name, value] : options.environment) {
    // Only values keep lone surrogates; names go through the ordinary conversion.
    variables[platform::to_utf16(name)] = to_utf16_keeping_surrogates(value);
  }
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // With no entries the loop wrote no NUL, so one is added here and the block still ends in two,
  // as "A=1" NUL NUL does.
  if (variables.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// One argument quoted the way the C runtime splits a command line.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  // Plain text goes in unchanged, backslashes included. An empty argument must take the quoted
  // path, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // Backslashes are counted and held back, since what they mean depends on whether a quote
  // follows.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: one becomes three, which the child reads as one
    // backslash and a literal quote. Before any other character the run is written as it was.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // A run at the end stands before the closing quote, so it is doubled; a single backslash there
  // would turn that quote into text.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Held from the first CreatePipe until the child's ends are closed again. If a second child
// inherited out_write, read_stream would not see the end of output until that child had ended too.
std::mutex creation_mutex;

// A named pipe of messages as two HANDLEs, taken from the descriptors that the tests' helper
// makes.
bool create_message_pipe(HANDLE& read_end, HANDLE& write_end) {
  int read_fd = -1, write_fd = -1;
  if (!make_message_pipe(read_fd, write_fd)) return false;
  HANDLE process = GetCurrentProcess();
  bool duplicated = DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(read_fd)),
                                    process, &read_end, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                    DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(write_fd)),
                                    process, &write_end, 0, FALSE, DUPLICATE_SAME_ACCESS);
  close_descriptor(read_fd);
  close_descriptor(write_fd);
  return duplicated;
}

// While this process is attached to a child's console, the Ctrl-C it sends reaches it too.
BOOL WINAPI ignore_ctrl_c(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ProcessOptions options) {
  std::wstring program = platform::to_utf16(options.program);
  std::wstring command_line;
  append_argument(command_line, program);
  for (const auto& argument : options.arguments) {
    append_argument(command_line, platform::to_utf16(argument));
  }
  std::wstring environment = environment_block(options);
  std::wstring directory =
      options.working_directory ? platform::to_utf16(*options.working_directory) : L"";

  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  PROCESS_INFORMATION process{};
  const bool own_console = options.stoppable && GetConsoleWindow() == nullptr;
  const DWORD console_flag = own_console ? CREATE_NEW_CONSOLE : CREATE_NEW_PROCESS_GROUP;
  {
    std::lock_guard lock(creation_mutex);
    if (options.stdin_messages) {
      if (!create_message_pipe(in_read, in_write)) return fail(os_error("CreateNamedPipeW"));
    } else if (!CreatePipe(&in_read, &in_write, nullptr, 0)) {
      return fail(os_error("CreatePipe"));
    }
    if (!CreatePipe(&out_read, &out_write, nullptr, 0) ||
        !CreatePipe(&err_read, &err_write, nullptr, 0)) {
      return fail(os_error("CreatePipe"));
    }
    for (HANDLE child_end : {in_read, out_write, err_write}) {
      SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    BOOL created =
        CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | console_flag, environment.data(),
                       directory.empty() ? nullptr : directory.c_str(), &startup, &process);
    DWORD error = GetLastError();
    for (HANDLE child_end : {in_read, out_write, err_write}) CloseHandle(child_end);
    if (!created) {
      for (HANDLE own_end : {in_write, out_read, err_read}) CloseHandle(own_end);
      SetLastError(error);
      return fail(os_error("cannot run " + options.program));
    }
  }
  CloseHandle(process.hThread);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = static_cast<int>(process.dwProcessId);
  child->process_ = value_of(process.hProcess);
  child->own_console_ = own_console;
  child->stdin_fd_ = value_of(in_write);
  child->out_.fd = value_of(out_read);
  child->err_.fd = value_of(err_read);
  child->start_threads(options);
  return child;
}

void ChildProcess::kill_now() {
  TerminateProcess(handle_of(process_), 1);
}

void ChildProcess::close_own(Handle& handle) {
  close_handle(handle);
}

// The reader checks the flag at the top of every round, so it ends after at most one more look,
// leaving further output unread. The handle is closed only after the join.
void ChildProcess::stop_reader(Stream& stream) {
  if (stream.reader.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stream.stop_requested = true;
    }
    stream.reader.join();
  }
  close_handle(stream.fd);
}

void ChildProcess::read_stream(Stream& stream) {
  // Anonymous pipes have no waitable read, so the reader looks for bytes and naps between
  // looks; it can then give up when asked, which a blocked ReadFile could not.
  char block[65536];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stream.stop_requested) break;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(handle_of(stream.fd), nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      Sleep(1);
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(handle_of(stream.fd), block, std::min<DWORD>(available, sizeof block), &got,
                  nullptr) ||
        got == 0) {
      break;
    }
    append_output(stream, block, got);
  }
  mark_ended(stream);
}

void ChildProcess::prepare_feeding() {}

bool ChildProcess::write_piece(std::string_view piece) {
  while (!piece.empty()) {
    DWORD written = 0;
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 20));
    // Fails once the child closed its input or ended.
    if (!WriteFile(handle_of(stdin_fd_), piece.data(), size, &written, nullptr)) return false;
    piece.remove_prefix(written);
  }
  return true;
}

// A zero time-out only looks, so false means the process is still running. `signal` is always 0
// here; a child ended by TerminateProcess shows up with code 1.
bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (WaitForSingleObject(handle_of(process_), block ? INFINITE : 0) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(handle_of(process_), &code);
  status_ = ExitStatus{static_cast<int>(code), 0};
  return true;
}

void ChildProcess::send_signal(int signal_number) {
  if (status_) return;
  if ((signal_number == SIGINT || signal_number == SIGTERM) && own_console_) {
    // No child is created while this process is attached elsewhere. Detached afterwards, this
    // process has no console, so children started later get a console of their own.
    std::lock_guard lock(creation_mutex);
    static const BOOL ignoring = SetConsoleCtrlHandler(ignore_ctrl_c, TRUE);
    (void)ignoring;
    FreeConsole();
    if (AttachConsole(static_cast<DWORD>(pid_))) {
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      FreeConsole();
    }
  } else if (signal_number == SIGINT || signal_number == SIGTERM) {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  } else {
    TerminateProcess(handle_of(process_), 1);
  }
}

}  // namespace tessor::test
