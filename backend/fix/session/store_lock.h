// One process per store: an exclusive flock(2) on "<ID>.lock" beside the
// session's sequence file, taken before the session's first logon and held
// while the session exists. The kernel releases it when the process ends,
// however it ends, so a crash never leaves the store locked. The file holds
// the holder's process ID and a line end, so that a refusal can name the
// process; it is never removed (removing a lock file races with the next
// process opening it).
#pragma once

#include <string>

namespace fix {

class StoreLock {
 public:
  StoreLock(const std::string& dir, const std::string& sessionID);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

  // Takes the lock unless it is held already. While another process (or
  // another gateway of this one) holds it, `contended`, with a problem that
  // names the file and the holder; a lock file that cannot be opened or
  // locked gives a problem without `contended`.
  struct Attempt {
    bool held = false;
    bool taken = false;  // held, and by this call
    bool contended = false;
    std::string problem;
  };
  Attempt acquire();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace fix
