#include "support/log_capture.h"

#include "fix/base/log.h"

namespace fix::testing {

LogCapture::LogCapture() {
  setLogSinkForTesting([this](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes; the line ends with '\n'.
    std::string text(line.size() > 20 ? line.substr(20) : line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    {
      // The lock covers only the append, so it is free again when the waiters wake.
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    }
    cv_.notify_all();
  });
}

// The sink holds a pointer to this object, so it has to go before the members do.
LogCapture::~LogCapture() { setLogSinkForTesting({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // A line adds 1 however often it holds the text.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitForCount(text, 1, timeout);
}

bool LogCapture::waitForCount(std::string_view text, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Each wake looks only at the lines added since the last one: a rescan of
  // every line per new line held the sink's lock long enough to slow a
  // gateway logging ten thousand lines to a crawl under ThreadSanitizer.
  size_t seen = 0;
  size_t c = 0;
  return cv_.wait_for(lock, timeout, [&] {
    if (lines_.size() < seen) seen = c = 0;  // cleared meanwhile
    for (; seen < lines_.size(); ++seen) c += lines_[seen].find(text) != std::string::npos;
    return c >= n;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace fix::testing
