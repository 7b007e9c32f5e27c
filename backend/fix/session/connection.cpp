#include "fix/session/connection.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fix/base/affinity.h"
#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/session/limits.h"
#include "fix/session/record_collector.h"

namespace fix {
namespace {

// A burst (a snapshot storm, a resend) is taken in fewer reads and
// hand-overs; a lone message's read returns as soon as it arrives.
constexpr size_t kReadSize = 32768;
constexpr std::string_view kStart = "8=FIX";

// The connection whose reader runs on this thread, if any.
thread_local const Connection* readerOfThisThread = nullptr;

void pinReader(const Connection::ReaderSetup& setup) {
  if (setup.readerCPU < 0) return;
  if (auto pinned = pinThreadToCPU(pthread_self(), setup.readerCPU); !pinned) {
    logf("[FIX] Could not pin the reader of {} to CPU {}: {}", setup.name, setup.readerCPU,
         pinned.error());
  }
}

// Hands one read's records to the consumer; an exception counts as a
// refusal, and is logged. A consumer that is not durable refuses at its own
// cost: the line says what it lost. A durable one's refusal is the reader's
// to report (the next logon asks for the records again).
bool consumeRead(RecordConsumer& consumer, HandOver& read, const std::string& name) {
  const size_t records = read.records().size();
  std::string why = "refused";
  try {
    if (consumer.consume(read)) return true;
    if (consumer.durable()) return false;
  } catch (const std::exception& e) {
    why = fmt::format("failed: {}", e.what());
  } catch (...) {
    why = "failed";
  }
  if (consumer.durable()) {
    logf("[FIX] Record consumer of {} {}", name, why);
  } else {
    logf("[FIX] Record consumer of {} {}: {} record(s) of this read not taken", name, why, records);
  }
  return false;
}

}  // namespace

void Connection::run(ConnectionOwner& owner, const ReaderSetup& setup, std::string carried) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<Connection> conn = shared_from_this();
  Stream& stream = *stream_;
  pinReader(setup);
  stream.setBusyPoll(setup.busyPoll);
  readOnThisThread();
  // `data` holds the carried-over fragment followed by the newest bytes;
  // messages are processed as views into it.
  std::string data = std::move(carried);
  std::vector<std::string_view> parts;
  bool pending = !data.empty();  // bytes kept behind the Logon answer
  // The lines and records of one read's messages go out together.
  Batch batch;
  // The bytes carried behind the Logon answer came with its read.
  batch.setReceivedAt(Clock::now());
  // Once someone else has closed the connection (the gateway's end, a
  // Disconnect whose Logout went unanswered), a wait for room in a full
  // queue gives up, and what this reader still hands over may never be
  // taken: it is not counted, and the next logon asks for it again.
  batch.setGiveUp([this] { return cutOffByOthers(); });
  // With a consumer, the records of its kinds go to it instead of the
  // queues. A durable one's messages count once it has taken them.
  // Disconnect and Close cancel a hand-over that waits.
  RecordConsumer* const consumer = setup.consumer.get();
  const bool durable = consumer && consumer->durable();
  // Taken is safe, even when others have closed the connection since, once
  // a durable consumer has taken every kind: no record waited on a queue.
  const bool takesAll = durable && consumer->kinds() == RecordKinds::all();
  std::optional<HandOver> handing;
  std::optional<RecordCollector> collector;
  if (consumer) {
    handing.emplace(setup.sessionID);
    collector.emplace(*handing, consumer->kinds());
    batch.divertTo(&*collector);
    setHandOver(&*handing);
  }
  bool refused = false;  // a durable hand-over was not taken: nothing more counts
  // Whether the messages handed over count as received, which the session
  // notes at the next turn or on the way out.
  bool counted = false;
  // Hands over what the batch holds: at the top of every turn and on every
  // way out. False once a durable hand-over was not taken.
  auto handOver = [&] {
    counted = false;
    batch.commit();
    if (refused) return false;
    if (handing && !handing->records().empty()) {
      const bool taken = consumeRead(*consumer, *handing, setup.name);
      handing->clear();
      if (!taken && durable) {
        refused = true;
        owner.notHandedOver(conn);
        return false;
      }
    }
    counted = takesAll || !cutOffByOthers();
    return true;
  };
  // On the way out: the last hand-over, then word to a Disconnect that
  // waits for this reader.
  auto finish = [&] {
    if (handOver() && counted) owner.handedOver(conn);
    if (handing) setHandOver(nullptr);
    noteReaderStopped();
    owner.readerStopped();
  };
  struct AtExit {
    decltype(finish)& fn;
    ~AtExit() { fn(); }
  } atExit{finish};
  // The Logon answer has just arrived: the peer's silence counts from when
  // the session started its timers, just before this reader.
  setup.lastInbound->store(Clock::now(), std::memory_order_relaxed);
  auto lastHeard = [&] { return setup.lastInbound->load(std::memory_order_relaxed); };
  bool heard = false;  // a complete message came since the last turn
  // A clock reading that is absent holds `none`.
  constexpr Clock::time_point none = Clock::time_point::min();
  // When the read whose messages were handed over last returned, for the
  // wire-to-queue histogram; the turn's own clock reading closes it.
  Clock::time_point readAt = none;
  for (;;) {
    // Before the next read can block.
    if (!handOver()) {
      if (endClaimed()) return;  // they report it
      Batch::Pause unbatched(batch);
      logf("[FIX] Records of {} were not handed over; the next logon asks for them again",
           setup.name);
      owner.endFromReader(conn);
      return;
    }
    if (cutOffByOthers()) return;
    if (!pending) {
      const auto now = Clock::now();
      if (readAt != none) {
        setup.wireToQueue->observe(now - readAt);
        readAt = none;
      }
      // One call, one take of the session's lock: the last read's messages
      // count as received, what the timers call for is sent, and the read
      // gets its deadline (it also wakes when the peer's silence or our
      // Heartbeat calls for a step).
      const ConnectionOwner::TurnAnswer turn = owner.turn(conn, {.now = now,
                                                                 .handedOver = counted,
                                                                 .heard = heard,
                                                                 .lastHeard = lastHeard(),
                                                                 .idle = setup.readIdle});
      heard = false;
      if (turn.stop) return;
      stream.setReadDeadline(turn.readDeadline);
      const size_t old = data.size();
      data.resize(old + kReadSize);
      auto n = stream.read(std::span<char>(data.data() + old, kReadSize));
      data.resize(old + (n ? *n : 0));
      if (n) {
        readAt = Clock::now();
        batch.setReceivedAt(readAt);
      }
      if (!n) {
        if (n.error().isTimeout()) continue;  // the next turn sees what fell due
        if (endClaimed()) return;             // they report it
        Batch::Pause unbatched(batch);        // the lines before the state change they report
        logf("[FIX] Read error for {}: {}", setup.name, n.error());
        owner.endFromReader(conn);
        return;
      }
    }
    pending = false;

    splitFIXMessages(data, parts);
    std::string_view rest;
    bool complete = false;  // any complete message shows the peer alive
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size() && !isCompleteMessage(parts[i])) {
        rest = parts[i];
        break;
      }
      owner.handleMessage(batch, conn, parts[i]);
      complete = true;
    }
    if (!complete) readAt = none;  // only a fragment: no record yet
    if (complete) {
      setup.lastInbound->store(batch.receivedAt(), std::memory_order_relaxed);
      heard = true;
    }
    if (setup.beforeHandOverSet != nullptr &&
        setup.beforeHandOverSet->load(std::memory_order_acquire)) [[unlikely]] {
      setup.beforeHandOver();
    }
    // Bytes without a message start can only matter through a start that
    // they end with ("8=FI"), so at most four of them are kept.
    if (!rest.empty() && !rest.starts_with(kStart) && rest.size() > kStart.size() - 1) {
      rest = rest.substr(rest.size() - (kStart.size() - 1));
    }
    data.assign(rest);
    if (data.size() > kMaxInboundMessage) {
      Batch::Pause unbatched(batch);
      logf("[FIX] Read error for {}: inbound message exceeds {} bytes", setup.name,
           kMaxInboundMessage);
      owner.endFromReader(conn);
      return;
    }
  }
}

void Connection::cutOff() {
  stream_->close();
  cutOff_.store(true);
  MutexLock lock(handOverMu_);
  if (handOver_) handOver_->cancel();
}

void Connection::setHandOver(HandOver* handOver) {
  MutexLock lock(handOverMu_);
  handOver_ = handOver;
  if (handOver_ && cutOff_.load()) handOver_->cancel();  // a close before the line above
}

void Connection::readOnThisThread() const { readerOfThisThread = this; }

bool Connection::readByThisThread() const { return readerOfThisThread == this; }

}  // namespace fix
