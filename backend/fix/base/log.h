// The process logger. Every line is the local date and time
// ("YYYY/MM/DD HH:MM:SS"), a blank, the text and a newline (added when the
// text lacks one), written to standard error with one write (a Batch writes
// the lines it held together). Safe from any thread; lines never interleave. It
// lives until the process ends.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fix/base/fail.h"

namespace fix {

// Writes one line through the process logger.
void logText(std::string_view text);

// Appends the date and time prefix of a line logged now, for a batch that
// holds the line and writes it later.
void appendLogPrefix(std::string& out);

// Writes lines held by a batch (each with its prefix and newline) with one
// write; `ends` holds the end offset of each line in `lines`.
void writeLogLines(std::string_view lines, const std::vector<size_t>& ends);

// Formats and logs one line.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf), format, std::forward<Args>(args)...);
  logText(std::string_view(buf.data(), buf.size()));
}

// Logs the line and ends the process at once with exit status 1.
[[noreturn]] void fatalText(std::string_view text);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalText(fmt::format(format, std::forward<Args>(args)...));
}

// Test hook: when set, every complete line (with its date prefix and
// newline) is also handed to the sink, under the logger's mutex. Pass an
// empty function to remove it.
void setLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace fix
