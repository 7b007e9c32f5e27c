// The reader task of one connection, and the dispatch of each inbound
// message by MsgType. The reader also watches for a silent peer: its read
// deadline comes no later than the next step that silence calls for.
#include <optional>

#include "fix/base/affinity.h"
#include "fix/base/batch.h"
#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"
#include "fix/session/comp_ids.h"
#include "fix/session/limits.h"

namespace fix {
namespace {

constexpr size_t kReadSize = 8192;
constexpr std::string_view kStart = "8=FIX";

using Inbound = GatewayImpl::Inbound;

// A session handler, given the whole inbound context.
template <void (GatewayImpl::*Handle)(const Inbound&)>
void session(GatewayImpl& gw, const Inbound& in) {
  (gw.*Handle)(in);
}

// An application handler: the batch, the session and the message.
template <void (GatewayImpl::*Handle)(Batch&, LPSession&, std::string_view)>
void business(GatewayImpl& gw, const Inbound& in) {
  (gw.*Handle)(in.batch, in.s, in.msg);
}

// How the reader handles one MsgType.
struct Route {
  std::string_view msgType;
  void (*handle)(GatewayImpl& gw, const Inbound& in);
  // Messages that change the session or answer the peer are handled outside
  // the read's batch, so that their lines, writes and state changes show in
  // the order they happen.
  bool sessionControl = false;
};

// The dispatch table: every MsgType the gateway handles. Anything else is
// logged as received.
constexpr Route kRoutes[] = {
    {msgtype::Heartbeat, session<&GatewayImpl::onHeartbeat>},
    {msgtype::TestRequest, session<&GatewayImpl::onTestRequest>, true},
    {msgtype::ResendRequest, session<&GatewayImpl::onResendRequest>, true},
    {msgtype::Reject, session<&GatewayImpl::onReject>},
    {msgtype::SequenceReset, session<&GatewayImpl::onSequenceReset>, true},
    {msgtype::Logout, session<&GatewayImpl::onLogout>, true},
    {msgtype::ExecutionReport, business<&GatewayImpl::handleExecutionReport>},
    {msgtype::MarketDataSnapshotFullRefresh, business<&GatewayImpl::handleMarketDataSnapshot>},
    {msgtype::MarketDataIncrementalRefresh, business<&GatewayImpl::handleMarketDataIncremental>},
    {msgtype::MarketDataRequestReject, business<&GatewayImpl::handleMarketDataReject>},
    {msgtype::OrderCancelReject, business<&GatewayImpl::handleOrderCancelReject>},
    {msgtype::RequestForPositionsAck, business<&GatewayImpl::handleRequestForPositionsAck>},
    {msgtype::PositionReport, business<&GatewayImpl::handlePositionReport>},
    {msgtype::TradeCaptureReportRequestAck, business<&GatewayImpl::handleTradeCaptureReportAck>},
    {msgtype::TradeCaptureReport, business<&GatewayImpl::handleTradeCaptureReport>},
    {msgtype::SecurityList, business<&GatewayImpl::handleSecurityList>},
    {msgtype::BusinessMessageReject, session<&GatewayImpl::onBusinessMessageReject>},
};

const Route* findRoute(std::string_view msgType) {
  for (const Route& r : kRoutes) {
    if (r.msgType == msgType) return &r;
  }
  return nullptr;
}

// Runs the route's handler, or logs a MsgType without one.
void runRoute(GatewayImpl& gw, const Route* route, std::string_view msgType, const Inbound& in) {
  if (!route) {
    in.batch.logf("[FIX] Received message type {} from {}", Escaped{msgType}, in.s.Name);
    return;
  }
  std::optional<Batch::Pause> unbatched;
  if (route->sessionControl) unbatched.emplace(in.batch);
  route->handle(gw, in);
}

}  // namespace

void GatewayImpl::readMessages(const std::shared_ptr<LPSession>& sp, std::shared_ptr<Stream> conn,
                               std::string carried) {
  LPSession& s = *sp;
  pinReader(s);
  conn->setBusyPoll(s.BusyPoll);
  readerOfThisThread = conn.get();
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
  const uint64_t cutOffs = s.cutOffs.load();
  auto cutOffByOthers = [&s, cutOffs] { return s.cutOffs.load() != cutOffs; };
  batch.setGiveUp(cutOffByOthers);
  // Hands over what the batch holds, then counts its messages as received:
  // at the top of every turn and on every way out.
  auto handOver = [&] {
    batch.commit();
    if (!cutOffByOthers()) saveHandedOver(s, conn);
  };
  // On the way out: the last hand-over, then word to a Disconnect that
  // waits for this reader.
  auto finish = [&] {
    handOver();
    {
      WriterLock lock(s.mu);
      if (s.ending == conn) s.readerStopped = true;
    }
    wakeTasks();
  };
  struct AtExit {
    decltype(finish)& fn;
    ~AtExit() { fn(); }
  } atExit{finish};
  // Our Heartbeats fall due on the reader's own clock: one thread serves
  // the connection.
  const Duration period = heartbeatPeriod(s);
  auto heartbeatDue = std::chrono::steady_clock::now() + period;
  // The Logon answer has just arrived: the peer's silence counts from now.
  s.lastInbound.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
  std::optional<std::chrono::steady_clock::time_point> asked;  // our unanswered TestRequest
  // When the read whose messages were handed over last returned, for the
  // wire-to-queue histogram; the turn's own clock reading closes it.
  std::optional<std::chrono::steady_clock::time_point> readAt;
  for (;;) {
    handOver();  // before the next read can block
    if (cutOffByOthers()) return;
    if (!pending) {
      bool loggingOut;
      {
        ReaderLock lock(s.mu);
        if (s.Status != kLoggedIn || s.conn != conn) return;
        if (s.ending == conn && s.logoutAnswered) return;
        loggingOut = s.ending == conn;
      }
      // After our Logout only the counterparty's answer is awaited: no
      // Heartbeat or TestRequest follows it.
      if (loggingOut) heartbeatDue = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      if (readAt) {
        s.counters.wireToQueue.observe(now - *readAt);
        readAt.reset();
      }
      if (now >= heartbeatDue) {
        if (!sendScheduledHeartbeat(s, conn)) return;
        heartbeatDue += period;
      }
      // The read also wakes when the peer's silence or our Heartbeat calls
      // for a step.
      const auto due =
          loggingOut ? std::chrono::steady_clock::time_point::max() : silenceDue(s, asked);
      conn->setReadDeadline(std::min({now + timings_.readIdle, due, heartbeatDue}));
      const size_t old = data.size();
      data.resize(old + kReadSize);
      auto n = conn->read(std::span<char>(data.data() + old, kReadSize));
      data.resize(old + (n ? *n : 0));
      if (n) readAt = std::chrono::steady_clock::now();
      if (!n) {
        if (n.error().isTimeout()) {
          if (!loggingOut && std::chrono::steady_clock::now() >= due &&
              !onSilence(s, conn, asked)) {
            return;
          }
          continue;
        }
        if (endedByOthers(s, conn)) return;  // they report it
        Batch::Pause unbatched(batch);       // the lines before the state change they report
        logf("[FIX] Read error for {}: {}", s.Name, n.error());
        disconnectFromTask(s, conn);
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
      processMessage(batch, s, conn, parts[i]);
      heard = true;
    }
    if (!heard) readAt.reset();  // only a fragment: no record yet
    if (heard) {
      s.lastInbound.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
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
      logf("[FIX] Read error for {}: inbound message exceeds {} bytes", s.Name, kMaxInboundMessage);
      disconnectFromTask(s, conn);
      return;
    }
  }
}

void GatewayImpl::logReceived(Batch& batch, const LPSession& s, std::string_view msg) {
  // Built in a buffer the thread keeps: no allocation per message.
  thread_local std::string line;
  line.assign("[FIX] Received from ").append(s.Name).append(": ");
  appendFIXMessage(line, msg);
  batch.log(line);
}

bool GatewayImpl::validReceived(Batch& batch, const LPSession& s, std::string_view msg) {
  auto v = validateMessage(msg);
  // A garbled message is not handled and its number stays free for the good
  // copy.
  if (!v) batch.logf("[FIX] Message validation error for {}: {}", s.Name, v.error());
  return v.has_value();
}

void GatewayImpl::processMessage(Batch& batch, LPSession& s, const std::shared_ptr<Stream>& conn,
                                 std::string_view msg) {
  const std::string_view msgType = extractTag(msg, tag::MsgType);
  s.counters.countReceived(msgType);
  const Route* route = findRoute(msgType);
  const Inbound in{batch, s, conn, msg};
  std::optional<Batch::Pause> unbatched;
  if (route && route->sessionControl) unbatched.emplace(batch);
  logReceived(batch, s, msg);
  if (!validReceived(batch, s, msg)) return;
  if (auto problem = findCompIDProblem(s, msg)) {
    // Not the session's message: refused and not handled, and the session ends.
    if (!unbatched) unbatched.emplace(batch);
    disconnectFromTask(s, conn, rejectForCompID(*this, s, *conn, msg, *problem));
    return;
  }
  // A SequenceReset in reset mode sets the expected number itself, whatever
  // its own number.
  if (msgType == msgtype::SequenceReset && !containsTag(msg, tag::GapFillFlag, "Y")) {
    runRoute(*this, route, msgType, in);
    handOverHeld(batch, s, conn);
    return;
  }
  auto check = checkInSeq(batch, s, msg, msgType);
  if (!check) {
    // Without a usable number the message cannot be ordered; it is handled
    // as it comes.
    batch.logf("[FIX] Sequence error for {}: {}", s.Name, check.error());
    runRoute(*this, route, msgType, in);
    return;
  }
  using Verdict = InboundSequence::Verdict;
  switch (check->verdict) {
    case Verdict::kDeliver:
      runRoute(*this, route, msgType, in);
      handOverHeld(batch, s, conn);
      return;
    case Verdict::kHold:
      if (check->handleNow) runRoute(*this, route, msgType, in);
      return;
    case Verdict::kDuplicate:
      return;
    case Verdict::kTooLow: {
      // FIX treats it as fatal: the peer has lost track of its numbers.
      if (!unbatched) unbatched.emplace(batch);
      batch.logf(
          "[FIX] Sequence error for {}: sequence number too low: expected {}, got {} (no "
          "PossDupFlag)",
          s.Name, check->expected, check->received);
      disconnectFromTask(s, conn,
                         fmt::format("MsgSeqNum too low, expecting {} but received {}",
                                     check->expected, check->received));
      return;
    }
  }
}

void GatewayImpl::dispatch(Batch& batch, LPSession& s, const std::shared_ptr<Stream>& conn,
                           std::string_view msg) {
  const std::string_view msgType = extractTag(msg, tag::MsgType);
  runRoute(*this, findRoute(msgType), msgType, Inbound{batch, s, conn, msg});
}

void GatewayImpl::pinReader(const LPSession& s) {
  if (s.ReaderCPU < 0) return;
  if (auto pinned = pinThreadToCPU(pthread_self(), s.ReaderCPU); !pinned) {
    logf("[FIX] Could not pin the reader of {} to CPU {}: {}", s.Name, s.ReaderCPU, pinned.error());
  }
}

void GatewayImpl::onLogout(const Inbound& in) {
  in.batch.logf("[FIX] Received Logout from {}: {}", in.s.Name,
                Escaped{extractTag(in.msg, tag::Text)});
  {
    // The answer to our own Logout: the reader stops once what came before
    // it is handed over, and the Disconnect waiting for it closes.
    WriterLock lock(in.s.mu);
    if (in.s.ending == in.conn) {
      in.s.logoutAnswered = true;
      return;
    }
  }
  disconnectFromTask(in.s, in.conn);
}

bool GatewayImpl::endedByOthers(LPSession& s, const std::shared_ptr<Stream>& conn) {
  ReaderLock lock(s.mu);
  return s.ending == conn;
}

void GatewayImpl::onReject(const Inbound& in) {
  in.batch.logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", in.s.Name,
                Escaped{extractTag(in.msg, tag::RefSeqNum)},
                Escaped{extractTag(in.msg, tag::Text)});
}

void GatewayImpl::onBusinessMessageReject(const Inbound& in) {
  in.batch.logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", in.s.Name,
                Escaped{extractTag(in.msg, tag::RefMsgType)},
                Escaped{extractTag(in.msg, tag::BusinessRejectReason)},
                Escaped{extractTag(in.msg, tag::Text)});
}

}  // namespace fix
