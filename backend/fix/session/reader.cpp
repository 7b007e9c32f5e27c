// The reader task of one connection, and the dispatch of each inbound
// message by MsgType. The reader also watches for a silent peer: its read
// deadline comes no later than the next step that silence calls for.
#include <algorithm>
#include <optional>

#include "fix/base/affinity.h"
#include "fix/base/batch.h"
#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/comp_ids.h"
#include "fix/session/header_check.h"
#include "fix/session/limits.h"
#include "fix/session/record_collector.h"
#include "fix/session/session.h"
#include "fix/session/session_reject.h"

namespace fix {
namespace {

constexpr size_t kReadSize = 8192;
constexpr std::string_view kStart = "8=FIX";

using Inbound = LPSession::Inbound;

}  // namespace

// How the reader handles one MsgType of its own.
struct LPSession::Route {
  std::string_view msgType;
  void (LPSession::*handle)(const Inbound& in);
  // Messages that change the session or answer the peer are handled outside
  // the read's batch, so that their lines, writes and state changes show in
  // the order they happen.
  bool sessionControl = false;
};

namespace {

using Route = LPSession::Route;

// The session's dispatch table: the session-level MsgTypes, and the
// BusinessMessageReject of something we sent. The host handles the
// application messages; anything else is logged as received.
constexpr Route kRoutes[] = {
    {msgtype::Heartbeat, &LPSession::onHeartbeat},
    {msgtype::TestRequest, &LPSession::onTestRequest, true},
    {msgtype::ResendRequest, &LPSession::onResendRequest, true},
    {msgtype::Reject, &LPSession::onReject},
    {msgtype::SequenceReset, &LPSession::onSequenceReset, true},
    {msgtype::Logout, &LPSession::onLogout, true},
    {msgtype::BusinessMessageReject, &LPSession::onBusinessMessageReject},
};

// Types FIX defines that the gateway takes without handling them and only
// logs: a Logon after the logon, and the free-text News and Email that a
// provider broadcasts and that ask for no answer. Every other defined
// application type without a route gets a BusinessMessageReject.
constexpr std::string_view kOnlyLogged[] = {msgtype::Logon, "B", "C"};

bool onlyLogged(std::string_view msgType) {
  return std::find(std::begin(kOnlyLogged), std::end(kOnlyLogged), msgType) !=
         std::end(kOnlyLogged);
}

// Whether the message is an application message FIX defines that the
// gateway neither handles nor only logs (`application`: the host handles
// its type).
bool unsupported(const Route* route, bool application, std::string_view msgType) {
  return !route && !application && !onlyLogged(msgType) &&
         msgTypeKind(msgType) == MsgTypeKind::kApplication;
}

const Route* findRoute(std::string_view msgType) {
  for (const Route& r : kRoutes) {
    if (r.msgType == msgType) return &r;
  }
  return nullptr;
}

// Whether handling the message writes to the peer or changes the session:
// then it runs outside the read's batch.
bool answersPeer(const Route* route, bool application, std::string_view msgType) {
  return route ? route->sessionControl : unsupported(route, application, msgType);
}

}  // namespace

void LPSession::runRoute(const Route* route, bool application, std::string_view msgType,
                         const Inbound& in) {
  if (RecordDiverter* diverter = in.batch.diverter()) diverter->beginMessage(in.msg);
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, application, msgType)) unbatched.emplace(in.batch);
  if (route) {
    (this->*route->handle)(in);
  } else if (application) {
    host_.handleApplication(in.batch, *this, msgType, in.msg);
  } else if (unsupported(route, application, msgType)) {
    (void)sendUnsupportedTypeReject(*this, in.conn->stream(), in.msg);
  } else {
    in.batch.logf("[FIX] Received message type {} from {}", Escaped{msgType}, Name);
  }
}

void LPSession::readMessages(std::shared_ptr<Connection> conn, std::string carried) {
  Stream& stream = conn->stream();
  pinReader();
  stream.setBusyPoll(BusyPoll);
  conn->readOnThisThread();
  // `data` holds the carried-over fragment followed by the newest bytes;
  // messages are processed as views into it.
  std::string data = std::move(carried);
  std::vector<std::string_view> parts;
  bool pending = !data.empty();  // bytes kept behind the Logon answer
  // The lines and records of one read's messages go out together.
  Batch batch;
  // Once someone else has closed the connection (the gateway's end, a
  // Disconnect whose Logout went unanswered), a wait for room in a full
  // queue gives up, and what this reader still hands over may never be
  // taken: it is not counted, and the next logon asks for it again.
  auto cutOffByOthers = [&conn] { return conn->cutOffByOthers(); };
  batch.setGiveUp(cutOffByOthers);
  // With a hand-over hook, the records go to it instead of the queues, and
  // the messages count once it has taken them. Disconnect and Close cancel
  // a hand-over that waits.
  const std::shared_ptr<HandOverHook> hook = host_.handOverHook();
  std::optional<HandOver> handing;
  std::optional<RecordCollector> collector;
  if (hook) {
    handing.emplace(ID);
    collector.emplace(*handing);
    batch.divertTo(&*collector);
    conn->setHandOver(&*handing);
  }
  bool refused = false;  // a hand-over was not taken: nothing more counts
  // Hands over what the batch holds, then counts its messages as received:
  // at the top of every turn and on every way out. False once a hand-over
  // was not taken.
  auto handOver = [&] {
    batch.commit();
    if (refused) return false;
    if (handing) {
      if (!handing->records().empty()) {
        const bool taken = hook->handOver(*handing);
        handing->clear();
        if (!taken) {
          refused = true;
          forgetUncounted(conn);
          return false;
        }
      }
      // Taken is safe, even when others have closed the connection since.
      saveHandedOver(conn);
      return true;
    }
    if (!cutOffByOthers()) saveHandedOver(conn);
    return true;
  };
  // On the way out: the last hand-over, then word to a Disconnect that
  // waits for this reader.
  auto finish = [&] {
    handOver();
    if (handing) conn->setHandOver(nullptr);
    conn->noteReaderStopped();
    host_.wakeTasks();
  };
  struct AtExit {
    decltype(finish)& fn;
    ~AtExit() { fn(); }
  } atExit{finish};
  // Our Heartbeats fall due on the reader's own clock: one thread serves
  // the connection.
  const Duration period = heartbeatPeriod();
  auto heartbeatDue = std::chrono::steady_clock::now() + period;
  // The Logon answer has just arrived: the peer's silence counts from now.
  lastInbound.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
  std::optional<std::chrono::steady_clock::time_point> asked;  // our unanswered TestRequest
  // When the read whose messages were handed over last returned, for the
  // wire-to-queue histogram; the turn's own clock reading closes it.
  std::optional<std::chrono::steady_clock::time_point> readAt;
  for (;;) {
    // Before the next read can block.
    if (!handOver()) {
      if (conn->endClaimed()) return;  // they report it
      Batch::Pause unbatched(batch);
      logf("[FIX] Records of {} were not handed over; the next logon asks for them again", Name);
      disconnectFromTask(conn);
      return;
    }
    if (cutOffByOthers()) return;
    if (!pending) {
      bool loggingOut;
      {
        ReaderLock lock(mu);
        if (Status != kLoggedIn || this->conn != conn) return;
        loggingOut = conn->endClaimed();
        if (loggingOut && conn->logoutAnswered()) return;
      }
      // After our Logout only the counterparty's answer is awaited: no
      // Heartbeat or TestRequest follows it.
      if (loggingOut) heartbeatDue = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      if (readAt) {
        counters.wireToQueue.observe(now - *readAt);
        readAt.reset();
      }
      if (now >= heartbeatDue) {
        if (!sendScheduledHeartbeat(conn)) return;
        heartbeatDue += period;
      }
      // The read also wakes when the peer's silence or our Heartbeat calls
      // for a step.
      const auto due =
          loggingOut ? std::chrono::steady_clock::time_point::max() : silenceDue(asked);
      stream.setReadDeadline(std::min({now + timings_.readIdle, due, heartbeatDue}));
      const size_t old = data.size();
      data.resize(old + kReadSize);
      auto n = stream.read(std::span<char>(data.data() + old, kReadSize));
      data.resize(old + (n ? *n : 0));
      if (n) readAt = std::chrono::steady_clock::now();
      if (!n) {
        if (n.error().isTimeout()) {
          if (!loggingOut && std::chrono::steady_clock::now() >= due && !onSilence(conn, asked)) {
            return;
          }
          continue;
        }
        if (conn->endClaimed()) return;  // they report it
        Batch::Pause unbatched(batch);   // the lines before the state change they report
        logf("[FIX] Read error for {}: {}", Name, n.error());
        disconnectFromTask(conn);
        return;
      }
    }
    pending = false;

    splitFIXMessages(data, parts);
    std::string_view rest;
    bool heard = false;  // any complete message shows the peer alive
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size() && !isCompleteMessage(parts[i])) {
        rest = parts[i];
        break;
      }
      processMessage(batch, conn, parts[i]);
      heard = true;
    }
    if (!heard) readAt.reset();  // only a fragment: no record yet
    if (heard) {
      lastInbound.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
      asked.reset();
    }
    if (beforeHandOverForTest) beforeHandOverForTest();
    // Bytes without a message start can only matter through a start that
    // they end with ("8=FI"), so at most four of them are kept.
    if (!rest.empty() && !rest.starts_with(kStart) && rest.size() > kStart.size() - 1) {
      rest = rest.substr(rest.size() - (kStart.size() - 1));
    }
    data.assign(rest);
    if (data.size() > kMaxInboundMessage) {
      Batch::Pause unbatched(batch);
      logf("[FIX] Read error for {}: inbound message exceeds {} bytes", Name, kMaxInboundMessage);
      disconnectFromTask(conn);
      return;
    }
  }
}

void LPSession::logReceived(Batch& batch, std::string_view msg) const {
  // Built in a buffer the thread keeps: no allocation per message.
  thread_local std::string line;
  line.assign("[FIX] Received from ").append(Name).append(": ");
  appendFIXMessage(line, msg);
  batch.log(line);
}

bool LPSession::validReceived(Batch& batch, std::string_view msg) const {
  auto v = validateMessage(msg);
  // A garbled message is not handled and its number stays free for the good
  // copy.
  if (!v) batch.logf("[FIX] Message validation error for {}: {}", Name, v.error());
  return v.has_value();
}

void LPSession::processMessage(Batch& batch, const std::shared_ptr<Connection>& conn,
                               std::string_view msg) {
  const std::string_view msgType = extractTag(msg, tag::MsgType);
  counters.countReceived(msgType);
  const Route* route = findRoute(msgType);
  const bool application = !route && host_.handlesApplication(msgType);
  const Inbound in{batch, conn, msg};
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, application, msgType)) unbatched.emplace(batch);
  logReceived(batch, msg);
  if (!validReceived(batch, msg)) return;
  using Answer = HeaderProblem::Answer;
  const std::optional<HeaderProblem> problem =
      checkHeader(msg, HeaderRules{.beginString = BeginString,
                                   .maxLatency = MaxLatency,
                                   .now = std::chrono::system_clock::now()});
  // A Reject or a Logout goes out in order with the lines before it.
  if (problem && !unbatched) unbatched.emplace(batch);
  if (problem && problem->answer == Answer::kLogout) {
    // Another FIX version, or no number to reject it by: the session ends
    // and the message is not counted.
    refuseMessage(*this, conn->stream(), msg, *problem);
    disconnectFromTask(conn, problem->text);
    return;
  }
  if (auto foreign = findCompIDProblem(*this, msg)) {
    // Not the session's message: refused and not handled, and the session ends.
    if (!unbatched) unbatched.emplace(batch);
    disconnectFromTask(conn, rejectForCompID(*this, conn->stream(), msg, *foreign));
    return;
  }
  // Handles the message, or refuses it when its header is wrong, ending the
  // session where FIX says so.
  auto handle = [&] {
    if (!problem) {
      runRoute(route, application, msgType, in);
      return;
    }
    refuseMessage(*this, conn->stream(), msg, *problem);
    if (problem->answer == Answer::kRejectAndLogout) disconnectFromTask(conn, problem->text);
  };
  // A SequenceReset in reset mode sets the expected number itself, whatever
  // its own number; refused, it sets nothing.
  if (msgType == msgtype::SequenceReset && !containsTag(msg, tag::GapFillFlag, "Y")) {
    handle();
    if (!problem) handOverHeld(batch, conn);
    return;
  }
  // A refused message still takes its number, in turn: it neither opens a
  // gap nor fills one out of order.
  auto check = checkInSeq(batch, msg, msgType, problem.has_value());
  if (!check) {
    // checkHeader let only usable numbers through.
    batch.logf("[FIX] Sequence error for {}: {}", Name, check.error());
    return;
  }
  using Verdict = InboundSequence::Verdict;
  switch (check->verdict) {
    case Verdict::kDeliver:
      handle();
      handOverHeld(batch, conn);
      break;
    case Verdict::kHold:
      if (check->handleNow) handle();
      break;
    case Verdict::kDuplicate:
      // Already counted; a broken copy is still answered.
      if (problem) handle();
      break;
    case Verdict::kTooLow: {
      // FIX treats it as fatal: the peer has lost track of its numbers.
      if (!unbatched) unbatched.emplace(batch);
      batch.logf(
          "[FIX] Sequence error for {}: sequence number too low: expected {}, got {} (no "
          "PossDupFlag)",
          Name, check->expected, check->received);
      disconnectFromTask(conn, fmt::format("MsgSeqNum too low, expecting {} but received {}",
                                           check->expected, check->received));
      return;
    }
  }
}

void LPSession::dispatch(Batch& batch, const std::shared_ptr<Connection>& conn,
                         std::string_view msg) {
  const std::string_view msgType = extractTag(msg, tag::MsgType);
  const Route* route = findRoute(msgType);
  runRoute(route, !route && host_.handlesApplication(msgType), msgType, Inbound{batch, conn, msg});
}

void LPSession::pinReader() const {
  if (ReaderCPU < 0) return;
  if (auto pinned = pinThreadToCPU(pthread_self(), ReaderCPU); !pinned) {
    logf("[FIX] Could not pin the reader of {} to CPU {}: {}", Name, ReaderCPU, pinned.error());
  }
}

void LPSession::onLogout(const Inbound& in) {
  in.batch.logf("[FIX] Received Logout from {}: {}", Name, Escaped{extractTag(in.msg, tag::Text)});
  {
    // The answer to our own Logout: the reader stops once what came before
    // it is handed over, and the Disconnect waiting for it closes.
    WriterLock lock(mu);
    if (in.conn->endClaimed()) {
      in.conn->noteLogoutAnswered();
      return;
    }
  }
  disconnectFromTask(in.conn);
}

void LPSession::onReject(const Inbound& in) {
  in.batch.logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", Name,
                Escaped{extractTag(in.msg, tag::RefSeqNum)},
                Escaped{extractTag(in.msg, tag::Text)});
}

void LPSession::onBusinessMessageReject(const Inbound& in) {
  in.batch.logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", Name,
                Escaped{extractTag(in.msg, tag::RefMsgType)},
                Escaped{extractTag(in.msg, tag::BusinessRejectReason)},
                Escaped{extractTag(in.msg, tag::Text)});
}

}  // namespace fix
