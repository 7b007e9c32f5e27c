#include "fix/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fix/base/fail.h"
#include "fix/base/system_error.h"

namespace fix {

Result<FileContent> readRegularFile(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(systemError(path, errno, ErrnoStyle::kFile));
  // The checks and the read are on the descriptor, so that they are about
  // the same file even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error e = systemError(path, errno, ErrnoStyle::kFile);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("{}: not a regular file", path);
  }
  FileContent out{.mode = static_cast<mode_t>(st.st_mode & 07777)};
  // One allocation for a file of the size it had: no stray copies of a
  // key's bytes left behind by growing the buffer.
  out.data.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error e = systemError(path, errno, ErrnoStyle::kFile);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    if (out.data.size() > maxBytes) {
      ::close(fd);
      return fail("{}: larger than {} KiB", path, maxBytes / 1024);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace fix
