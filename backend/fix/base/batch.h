// A batch holds back what one thread produces while it handles a burst of
// work (a reader task: the messages of one read) and makes it visible at
// once when committed: first the log lines, in one write, then the records
// put on queues, with one wake-up per queue. A burst of 40 messages then
// costs one write and one wake-up instead of 40 or 80 of each, and a line
// still reaches standard error before its record can be taken.
//
// While it lives, a batch is the current batch of the thread that made it;
// the logger and BoundedQueue look for it there. Without one, both act at
// once. A batch made while another is current takes over until it ends.
// Queues that receive records in a batch must outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fix {

// Records held back for one queue; the queue's type knows how to publish
// them.
class StagedRecords {
 public:
  virtual ~StagedRecords() = default;
  // Makes the held records takeable and empties the stage.
  virtual void publish() = 0;
};

class Batch {
 public:
  Batch();
  ~Batch();  // commits
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The calling thread's batch, or null.
  static Batch* current() { return current_; }

  // Writes the held lines, then publishes the held records.
  void commit();

  // For the logger: holds one line, the prefix and the text, with a newline
  // added when the text lacks one. Held lines are written early once they
  // pass 64 KiB.
  void holdLine(std::string_view prefix, std::string_view text);
  // Writes the held lines now (the fatal print does before its own).
  void writeLines();

  // For queues: the stage of `queue`, made the first time it is asked for.
  // Stages are kept across commits, so a long-lived batch allocates once.
  template <typename Stage, typename Queue>
  Stage& stageFor(Queue* queue) {
    for (auto& [q, stage] : stages_) {
      if (q == queue) {
        dirty_ = true;
        return static_cast<Stage&>(*stage);
      }
    }
    auto stage = std::make_unique<Stage>(queue);
    Stage& ref = *stage;
    stages_.emplace_back(queue, std::move(stage));
    dirty_ = true;
    return ref;
  }

  // Commits the thread's batch and lets the thread act at once for the
  // scope: for work whose lines and effects must show in the order they
  // happen (a Logout, an answer to the peer).
  class Pause {
   public:
    Pause() : saved_(current_) {
      if (saved_) saved_->commit();
      current_ = nullptr;
    }
    ~Pause() { current_ = saved_; }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Batch* saved_;
  };

 private:
  static thread_local Batch* current_;

  Batch* previous_;
  std::string lines_;
  std::vector<size_t> lineEnds_;  // end offset of each held line in lines_
  std::vector<std::pair<const void*, std::unique_ptr<StagedRecords>>> stages_;
  bool dirty_ = false;  // a stage may hold records
};

}  // namespace fix
