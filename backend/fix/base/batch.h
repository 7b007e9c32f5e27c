// A batch holds back what a reader task produces while it handles the
// messages of one read, and makes it visible at once when committed: first
// the log lines, handed to the process logger together, then the records put
// on queues, with one wake-up per queue, and last the wake-up of the
// logger's thread that writes the lines. A burst of 40 messages then costs
// one lock of the logger and one wake-up instead of 40 or 80 of each, and a
// line is logged (in order with every other line) before its record can be
// taken.
//
// Every record put through the batch is stamped with the message it came
// from: its MsgSeqNum and when the read that brought it returned (see
// beginMessage and setReceivedAt).
//
// The batch is passed to whatever produces lines and records for it. A
// batch made `kImmediate`, or one that is paused, writes and puts at once.
// Used by one thread; queues that receive records through it must outlive
// it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fix/base/bounded_queue.h"
#include "fix/base/fail.h"
#include "fix/fields.h"

namespace fix {

// Takes a batch's records instead of their queues (a consumer on the
// reader). A diverter derives from DivertsTo<T> for each record type it may
// take; records of other types, and those it declines, go to their queues.
class RecordDiverter {
 public:
  virtual ~RecordDiverter() = default;
  // Called before a message's handler runs: the records that follow are
  // those of the message sent at `sendingTime` (its OrigSendingTime on a
  // resent copy, else its SendingTime).
  virtual void beginMessage(std::string_view sendingTime) = 0;
};
template <typename T>
class DivertsTo {
 public:
  virtual ~DivertsTo() = default;
  // Moves the record out and returns true when it takes it.
  virtual bool divert(T& item) = 0;
};

// What a message's records carry of it: its MsgSeqNum (34) and the
// monotonic time the read that brought it returned.
struct MessageStamp {
  int64_t msgSeqNum = 0;
  std::chrono::steady_clock::time_point receivedAt{};
};

class Batch {
 public:
  enum Mode { kHold, kImmediate };

  explicit Batch(Mode mode = kHold) : paused_(mode == kImmediate ? 1 : 0) {}
  ~Batch() { commit(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Logs one line through the process logger: held until the batch hands
  // over its lines, or logged now while the batch acts at once. Held lines
  // are handed over early once they pass 64 KiB.
  void log(std::string_view text);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buf;
    fmt::format_to(fmt::appender(buf), format, std::forward<Args>(args)...);
    log(std::string_view(buf.data(), buf.size()));
  }

  // BoundedQueue::tryPut through the batch: the place is taken at once (a
  // full queue refuses the record now), the record becomes takeable at the
  // commit.
  template <typename T>
  bool tryPut(BoundedQueue<T>& queue, T item) {
    stamp(item);
    if (diverted(item)) return true;
    if (paused_ > 0) return queue.tryPut(std::move(item));
    if (!queue.reserve()) return false;
    stageFor(queue).items.push_back(std::move(item));
    return true;
  }

  // BoundedQueue::put through the batch. On a full queue, what the batch
  // holds is committed before the put waits, so it never waits for records
  // it holds back itself. A wait that the give-up check ends (or a closed
  // queue) drops the record: the producer's give-up check then says its
  // messages are not all handed over.
  template <typename T>
  void put(BoundedQueue<T>& queue, T item) {
    stamp(item);
    if (diverted(item)) return;
    if (paused_ == 0 && queue.reserve()) {
      stageFor(queue).items.push_back(std::move(item));
      return;
    }
    commit();
    if (giveUp_) {
      (void)queue.put(std::move(item), giveUp_);
    } else {
      (void)queue.put(std::move(item));
    }
  }

  // What ends a put's wait for room: the connection whose messages the
  // batch holds has been closed. Whoever makes it true wakes the queue's
  // putters.
  void setGiveUp(std::function<bool()> giveUp) { giveUp_ = std::move(giveUp); }

  // The read whose messages follow returned at `t` (steady clock, read
  // once per read, right after it).
  void setReceivedAt(std::chrono::steady_clock::time_point t) {
    stamp_.receivedAt = t;
    wallAt_.reset();
    prefixed_ = false;
  }
  // When the read returned, as setReceivedAt was told; the epoch when no
  // read was.
  std::chrono::steady_clock::time_point receivedAt() const { return stamp_.receivedAt; }
  // The steady clock for the messages of the read: when it returned; now
  // for a batch of no read.
  std::chrono::steady_clock::time_point steadyNow() const {
    return stamp_.receivedAt == std::chrono::steady_clock::time_point{}
               ? std::chrono::steady_clock::now()
               : stamp_.receivedAt;
  }
  // The wall clock for the messages of the read: read once per read, the
  // first time it is asked for, and again after a commit (which may follow
  // a wait for room); read afresh each time for a batch of no read.
  std::chrono::system_clock::time_point wallNow() {
    if (stamp_.receivedAt == std::chrono::steady_clock::time_point{}) {
      return std::chrono::system_clock::now();
    }
    if (!wallAt_) wallAt_ = std::chrono::system_clock::now();
    return *wallAt_;
  }
  // The message whose records follow: its MsgSeqNum (0 when it has none)
  // and when it was sent (as RecordDiverter::beginMessage); called before
  // its handler runs. Tells the diverter too.
  void beginMessage(int64_t msgSeqNum, std::string_view sendingTime) {
    stamp_.msgSeqNum = msgSeqNum;
    if (diverter_) diverter_->beginMessage(sendingTime);
  }
  // The fields that every record of the message being handled carries in
  // its Unread (null: none); it must outlive the message's handling.
  void setUnread(const std::vector<Field>* unread) { unread_ = unread; }

  // Stamps a record made outside a put (the quote cache's) as the message
  // being handled; a type without the two fields is left as it is.
  template <typename T>
  void stamp(T& item) const {
    if constexpr (requires { item.Unread = *unread_; }) {
      if (unread_ != nullptr) item.Unread = *unread_;
    }
    if constexpr (requires {
                    item.MsgSeqNum = int64_t{};
                    item.ReceivedAt = stamp_.receivedAt;
                  }) {
      item.MsgSeqNum = stamp_.msgSeqNum;
      item.ReceivedAt = stamp_.receivedAt;
    }
  }

  // Records of the types `diverter` takes go to it instead of their queues,
  // at once, paused or not; null ends that. It must outlive its use.
  void divertTo(RecordDiverter* diverter) { diverter_ = diverter; }
  RecordDiverter* diverter() const { return diverter_; }

  // Logs the held lines, then publishes the held records.
  void commit();
  // Logs the held lines now (before work that logs on another task).
  void writeLines();

  // Commits the batch and makes it act at once for the scope: for work whose
  // lines and effects must show in the order they happen (a Logout, an
  // answer to the peer).
  class Pause {
   public:
    explicit Pause(Batch& batch) : batch_(batch) {
      batch_.commit();
      ++batch_.paused_;
    }
    ~Pause() { --batch_.paused_; }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Batch& batch_;
  };

 private:
  // Records held back for one queue, whatever its record type.
  struct StagedRecords {
    virtual ~StagedRecords() = default;
    virtual void publish() = 0;
  };
  template <typename T>
  struct Stage final : StagedRecords {
    explicit Stage(BoundedQueue<T>& q) : queue(q) {}
    void publish() override { queue.publishReserved(items); }
    BoundedQueue<T>& queue;
    std::vector<T> items;
  };

  // The stage of `queue`, made the first time it is asked for. Stages are
  // kept across commits, so a long-lived batch allocates once.
  template <typename T>
  Stage<T>& stageFor(BoundedQueue<T>& queue) {
    dirty_ = true;
    for (auto& [q, stage] : stages_) {
      if (q == &queue) return static_cast<Stage<T>&>(*stage);
    }
    auto stage = std::make_unique<Stage<T>>(queue);
    Stage<T>& ref = *stage;
    stages_.emplace_back(&queue, std::move(stage));
    return ref;
  }

  template <typename T>
  bool diverted(T& item) {
    if (!diverter_) return false;
    auto* to = dynamic_cast<DivertsTo<T>*>(diverter_);
    return to && to->divert(item);
  }

  // Hands the held lines to the logger; true when its thread is to be
  // woken.
  bool handOverLines();

  int paused_;
  std::string lines_;
  std::vector<size_t> lineEnds_;  // end offset of each held line in lines_
  std::vector<std::pair<const void*, std::unique_ptr<StagedRecords>>> stages_;
  bool dirty_ = false;  // a stage may hold records
  std::function<bool()> giveUp_;
  RecordDiverter* diverter_ = nullptr;
  MessageStamp stamp_;
  std::optional<std::chrono::system_clock::time_point> wallAt_;
  // The log prefix of the read's lines, made with its first: the lines of
  // one read carry the second it was handled in.
  std::string prefix_;
  bool prefixed_ = false;
  const std::vector<Field>* unread_ = nullptr;
};

}  // namespace fix
