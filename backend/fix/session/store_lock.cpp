/*
 * Keeps a session's store to one holder at a time through an exclusive flock on a lock file named
 * after the session ID. The lock lasts as long as the descriptor in fd_, so the destructor
 * releases it by closing, and the file itself stays behind. The process ID inside only serves the
 * message a refused process reports; flock alone decides who holds the store.
 */
#include "fix/session/store_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "fix/session/sequence_file.h"

namespace fix {

StoreLock::StoreLock(const std::string& dir, const std::string& sessionID)
    : path_(joinPath(dir, sessionID + ".lock")) {}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

StoreLock::Attempt StoreLock::acquire() {
  // A repeated call reports held without taken, which marks only the call that got the lock.
  if (fd_ >= 0) return Attempt{.held = true};
  // There is no O_TRUNC, because opening happens before locking and would erase the holder's
  // process ID. O_CLOEXEC keeps an exec'd child from inheriting the descriptor and with it the
  // lock.
  const int fd = openMakingDirectory(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Attempt{.problem = fmt::format("open {}: {}", path_, std::strerror(errno))};
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, as close() may overwrite errno.
    const int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Attempt{.problem = fmt::format("lock {}: {}", path_, std::strerror(e))};
    }
    // The holder wrote its process ID when it took the lock.
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string_view pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t nl = pid.find('\n'); nl != std::string_view::npos) pid = pid.substr(0, nl);
    // The file may be empty or hold something else, so only digits are reported: "4312\n" gives
    // 4312.
    const bool named =
        !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
    return Attempt{.contended = true,
                   .problem = fmt::format("the store is in use by another process: {} is locked{}",
                                          path_, named ? fmt::format(" by process {}", pid) : "")};
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the ID; a refusal then names only the file.
  }
  fd_ = fd;
  return Attempt{.held = true, .taken = true};
}

}  // namespace fix
