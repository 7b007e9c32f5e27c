#include "fix/session/period_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fix/base/fail.h"
#include "fix/base/system_error.h"
#include "fix/base/text.h"
#include "fix/session/schedule.h"
#include "fix/session/sequence_file.h"

namespace fix {
namespace {

// Longer than any line this file writes.
constexpr size_t kMaxLine = 64;

// "2027-01-04T22:00:00Z" as "20270104-22:00:00", which parseUTCTimestamp
// reads with every range check.
std::optional<Time> parseInstant(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[19] != 'Z') {
    return std::nullopt;
  }
  std::string fixTime;
  fixTime.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
  fixTime.append("-").append(text.substr(11, 8));
  return parseUTCTimestamp(fixTime);
}

}  // namespace

PeriodFile::PeriodFile(const std::string& dir, const std::string& sessionID)
    : path_(joinPath(dir, sessionID + ".period")) {}

std::optional<Time> PeriodFile::load() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kMaxLine + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, got);
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return parseInstant(text);
}

Result<void> PeriodFile::save(Time began) {
  const std::string text = formatInstant(began) + "\n";
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + tmp, errno, ErrnoStyle::kFile));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const Error error = systemError("replace " + path_, written ? errno : e, ErrnoStyle::kFile);
    ::unlink(tmp.c_str());
    return fail(error);
  }
  return {};
}

std::string historyKeptAs(const std::string& historyPath, Time began) {
  std::string stamp = formatInstant(began);  // 2027-01-04T22:00:00Z
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  const std::string base = historyPath + "." + stamp;
  std::error_code ec;
  std::string name = base;
  for (int n = 2; std::filesystem::exists(name, ec); ++n) name = base + "." + std::to_string(n);
  return name;
}

}  // namespace fix
