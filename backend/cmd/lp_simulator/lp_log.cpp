#include "lp_log.h"

#include <unistd.h>

#include <mutex>

namespace lpsim {

void lpLog(const std::string& text) {
  static std::mutex mu;
  std::string line = "[LP] " + text + "\n";
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // stderr gone: nothing better to do with a log line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lpsim
