#include "fix/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace fix {
namespace {

struct Logger {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu
  std::time_t cachedSecond = -1;               // guarded by mu
  char prefix[21] = {};                        // "YYYY/MM/DD HH:MM:SS ", guarded by mu
  std::string line;                            // reused buffer, guarded by mu
};

// Never destroyed: tasks may still log while the process exits.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void emit(std::string_view text) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  std::time_t now = std::time(nullptr);
  if (now != l.cachedSecond) {
    // Formatting local time takes the zone lock in libc; once a second is enough.
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(l.prefix, sizeof l.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    l.cachedSecond = now;
  }
  l.line.assign(l.prefix, 20);
  l.line.append(text);
  if (text.empty() || text.back() != '\n') l.line.push_back('\n');
  writeAll(STDERR_FILENO, l.line.data(), l.line.size());
  if (l.sink) l.sink(l.line);
}

}  // namespace

void logText(std::string_view text) { emit(text); }

void fatalText(std::string_view text) {
  emit(text);
  std::_Exit(1);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace fix
