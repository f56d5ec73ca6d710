#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/os_error.h"

namespace tessor::platform {

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO in its place must not hold the caller until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  // A device or a FIFO may block or never end; a folder does neither, and its read fails with
  // the system's own text.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // One byte past the limit tells a file that is too long from one that fits exactly.
  std::string content(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
  }
  ::close(fd);
  if (filled > limit) return fail("longer than " + std::to_string(limit) + " bytes");
  content.resize(filled);
  return content;
}

Result<bool> make_folders(const std::string& folder) {
  // Each missing level in turn, like mkdir -p; new folders are private to the user.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string prefix = folder.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("cannot create " + prefix + ": " + os_error_text(errno));
    }
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(folder + " is not a folder");
  }
  return true;
}

Result<bool> replace_file(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp-" + std::to_string(process_id());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + temporary + ": " + os_error_text(errno));
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary + ": " + os_error_text(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return fail("cannot write " + path + ": " + os_error_text(error));
  }
  return true;
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace tessor::platform
