#include "fix/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fix/base/mutex.h"

namespace fix {
namespace {

constexpr size_t kPrefixSize = 20;  // "YYYY/MM/DD HH:MM:SS "

struct Logger {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
  std::time_t cachedSecond GUARDED_BY(mu) = -1;
  char prefix[kPrefixSize + 1] GUARDED_BY(mu) = {};
  std::string line GUARDED_BY(mu);  // reused buffer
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

// The date and time prefix of a line logged now.
std::string_view prefixLocked(Logger& l) REQUIRES(l.mu) {
  std::time_t now = std::time(nullptr);
  if (now != l.cachedSecond) {
    // Formatting local time takes the zone lock in libc; once a second is enough.
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(l.prefix, sizeof l.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    l.cachedSecond = now;
  }
  return std::string_view(l.prefix, kPrefixSize);
}

void emitNow(std::string_view text) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.line.assign(prefixLocked(l));
  l.line.append(text);
  if (text.empty() || text.back() != '\n') l.line.push_back('\n');
  writeAll(STDERR_FILENO, l.line.data(), l.line.size());
  if (l.sink) l.sink(l.line);
}

}  // namespace

void logText(std::string_view text) { emitNow(text); }

void appendLogPrefix(std::string& out) {
  char prefix[kPrefixSize];
  {
    Logger& l = logger();
    MutexLock lock(l.mu);
    prefixLocked(l).copy(prefix, kPrefixSize);
  }
  out.append(prefix, kPrefixSize);
}

void writeLogLines(std::string_view lines, const std::vector<size_t>& ends) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  writeAll(STDERR_FILENO, lines.data(), lines.size());
  if (!l.sink) return;
  size_t begin = 0;
  for (size_t end : ends) {
    l.sink(lines.substr(begin, end - begin));
    begin = end;
  }
}

void fatalText(std::string_view text) {
  emitNow(text);
  std::_Exit(1);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace fix
