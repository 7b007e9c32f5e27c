// Collects the process logger's lines while a test runs, and waits for a line
// to appear (condition variable, bounded by a time-out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fix::testing {

class LogCapture {
 public:
  LogCapture();   // installs itself as the logger's test sink
  ~LogCapture();  // removes it
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines so far, each without the date prefix and the newline.
  std::vector<std::string> lines() const;
  // Whether some line contains the text.
  bool contains(std::string_view text) const;
  // Number of lines that contain the text.
  size_t count(std::string_view text) const;
  // Waits until a line contains the text; false after the time-out.
  bool waitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until at least n lines contain the text.
  bool waitForCount(std::string_view text, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace fix::testing
