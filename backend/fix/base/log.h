// The process logger. Every line is the local date and time
// ("YYYY/MM/DD HH:MM:SS") of the call, a blank, the text and a newline (added
// when the text lacks one), written to standard error. Safe from any thread;
// lines never interleave and keep the order of the calls. It lives until the
// process ends.
//
// A caller only adds its line to a buffer; a thread of the logger writes
// what is pending with as few writes as it can, so that no caller waits for
// standard error. After each write it lingers a few milliseconds and takes
// what came meanwhile: a steady stream of lines costs no wake-up per line. Past kLogPendingLimit
// bytes pending, a caller writes everything out itself rather than drop a line or grow without
// bound. A fatal line, flushLog() and a clean exit (return from main, std::exit) write everything
// pending first. In a child made by fork(), and from a clean exit on, callers write their lines
// themselves.
#pragma once

#include <fmt/compile.h>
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

// Logs lines held by a batch (each with its prefix and newline) together;
// `ends` holds the end offset of each line in `lines`. True when the
// logger's thread was asleep: the caller wakes it with wakeLogWriter() once
// it has done its more urgent work (waking it costs about as much as a
// write); until then the lines wait.
[[nodiscard]] bool handOverLogLines(std::string_view lines, const std::vector<size_t>& ends);
void wakeLogWriter();

// Writes every line logged so far before it returns: for a caller whose
// next output must come after them (standard output, std::_Exit).
void flushLog();

// Runs the logger's thread on the CPU from now on (a busy-polling reader's
// CPU keeps its wake-ups away from the consumer's). Fails with the system's
// reason, e.g. for a CPU the machine does not have; a process without the
// thread (a child after fork) has nothing to pin.
Result<void> pinLogWriter(int cpu);

// Pending text past which callers write it out themselves.
inline constexpr size_t kLogPendingLimit = 8 << 20;

// Formats and logs one line.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf), format, std::forward<Args>(args)...);
  logText(std::string_view(buf.data(), buf.size()));
}

// The same with a format compiled ahead, FMT_COMPILE("..."): no parsing of
// the format at the call, for the lines of the order path.
template <typename S, typename... Args,
          std::enable_if_t<fmt::detail::is_compiled_string<S>::value, int> = 0>
void logf(const S& format, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf), format, std::forward<Args>(args)...);
  logText(std::string_view(buf.data(), buf.size()));
}

// Writes what is pending and the line, and ends the process at once with
// exit status 1.
[[noreturn]] void fatalText(std::string_view text);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalText(fmt::format(format, std::forward<Args>(args)...));
}

// Test hook: when set, every complete line (with its date prefix and
// newline) is also handed to the sink, on the calling thread when the line is
// logged, in the order of the calls, under the logger's mutex. Pass an empty
// function to remove it.
void setLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace fix
