// Through the wide-character calls, so a path holding any Unicode (a user name such as Zoë in
// %APPDATA%) opens; never through the narrow code page.
#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/text_windows.h"

namespace tessor::platform {
namespace {

// Closes a file handle when it goes out of scope.
struct FileHandle {
  HANDLE handle;
  explicit FileHandle(HANDLE h) : handle(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

Failure last_error_failure() {
  return fail(os_error_text(static_cast<int>(GetLastError())));
}

bool is_folder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open: it fails with the system's own
  // error, as on other systems.
  FileHandle file(CreateFileW(to_utf16(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) return last_error_failure();
  // A device (NUL, CON) or a pipe is not a disk file: reading it may block or never end.
  if (GetFileType(file.handle) != FILE_TYPE_DISK) return fail("not a regular file");
  // One byte past the limit tells a file that is too long from one that fits exactly.
  std::string content(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    DWORD got = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1u << 30));
    if (!ReadFile(file.handle, content.data() + filled, wanted, &got, nullptr)) {
      return last_error_failure();
    }
    if (got == 0) break;
    filled += got;
  }
  if (filled > limit) return fail("longer than " + std::to_string(limit) + " bytes");
  content.resize(filled);
  return content;
}

Result<bool> make_folders(const std::string& folder) {
  std::wstring wide = to_utf16(folder);
  // Each missing level in turn, like mkdir -p; a drive ("C:") or a root is never created.
  for (std::size_t at = 1; at <= wide.size(); ++at) {
    if (at != wide.size() && wide[at] != L'\\' && wide[at] != L'/') continue;
    std::wstring prefix = wide.substr(0, at);
    if (prefix.back() == L':' || is_folder(prefix)) continue;
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail("cannot create " + to_utf8(prefix).value_or(folder) + ": " +
                  os_error_text(static_cast<int>(GetLastError())));
    }
  }
  if (!is_folder(wide)) return fail(folder + " is not a folder");
  return true;
}

Result<bool> replace_file(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp-" + std::to_string(process_id());
  std::wstring wide_temporary = to_utf16(temporary);
  {
    FileHandle file(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.handle == INVALID_HANDLE_VALUE) {
      return fail("cannot write " + temporary + ": " + last_error_failure().text);
    }
    DWORD written = 0;
    if (!WriteFile(file.handle, content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) ||
        written != content.size()) {
      std::string error = last_error_failure().text;
      CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      DeleteFileW(wide_temporary.c_str());
      return fail("cannot write " + temporary + ": " + error);
    }
  }
  if (!MoveFileExW(wide_temporary.c_str(), to_utf16(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::string error = last_error_failure().text;
    DeleteFileW(wide_temporary.c_str());
    return fail("cannot write " + path + ": " + error);
  }
  return true;
}

void remove_file(const std::string& path) {
  DeleteFileW(to_utf16(path).c_str());
}

unsigned long process_id() {
  return GetCurrentProcessId();
}

}  // namespace tessor::platform
