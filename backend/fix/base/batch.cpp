#include "fix/base/batch.h"

#include "fix/base/log.h"

namespace fix {
namespace {

// Held lines are handed over early past this size, so a long burst (a
// resend of many messages) neither grows the buffer without bound nor keeps
// its lines back for long.
constexpr size_t kMaxHeldLines = 64 * 1024;

}  // namespace

void Batch::commit() {
  // The records first, then the wake-up of the logger's thread: the lines
  // are logged already, only their write waits.
  const bool wake = handOverLines();
  // What follows a commit in the same read may come after a wait for room:
  // its lines and its wall clock are read afresh.
  wallAt_.reset();
  prefixed_ = false;
  if (dirty_) {
    dirty_ = false;
    for (auto& [queue, stage] : stages_) stage->publish();
  }
  if (wake) wakeLogWriter();
}

void Batch::log(std::string_view text) {
  if (paused_ > 0) {
    logText(text);
    return;
  }
  if (stamp_.receivedAt == std::chrono::steady_clock::time_point{}) {
    appendLogPrefix(lines_);
  } else {
    if (!prefixed_) {
      prefix_.clear();
      appendLogPrefix(prefix_);
      prefixed_ = true;
    }
    lines_.append(prefix_);
  }
  lines_.append(text);
  if (text.empty() || text.back() != '\n') lines_.push_back('\n');
  lineEnds_.push_back(lines_.size());
  if (lines_.size() >= kMaxHeldLines) writeLines();
}

void Batch::writeLines() {
  if (handOverLines()) wakeLogWriter();
}

bool Batch::handOverLines() {
  if (lineEnds_.empty()) return false;
  const bool wake = handOverLogLines(lines_, lineEnds_);
  lines_.clear();
  lineEnds_.clear();
  return wake;
}

}  // namespace fix
