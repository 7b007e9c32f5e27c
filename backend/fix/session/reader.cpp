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
#include "fix/gateway_impl.h"
#include "fix/session/comp_ids.h"
#include "fix/session/header_check.h"
#include "fix/session/limits.h"
#include "fix/session/record_collector.h"
#include "fix/session/session_reject.h"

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
// gateway neither handles nor only logs.
bool unsupported(const Route* route, std::string_view msgType) {
  return !route && !onlyLogged(msgType) && msgTypeKind(msgType) == MsgTypeKind::kApplication;
}

const Route* findRoute(std::string_view msgType) {
  for (const Route& r : kRoutes) {
    if (r.msgType == msgType) return &r;
  }
  return nullptr;
}

// Whether handling the message writes to the peer or changes the session:
// then it runs outside the read's batch.
bool answersPeer(const Route* route, std::string_view msgType) {
  return route ? route->sessionControl : unsupported(route, msgType);
}

// Runs the route's handler. Without one, an unsupported application
// message gets a BusinessMessageReject; the types only logged are logged.
void runRoute(GatewayImpl& gw, const Route* route, std::string_view msgType, const Inbound& in) {
  if (RecordDiverter* diverter = in.batch.diverter()) diverter->beginMessage(in.msg);
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, msgType)) unbatched.emplace(in.batch);
  if (route) {
    route->handle(gw, in);
  } else if (unsupported(route, msgType)) {
    (void)sendUnsupportedTypeReject(gw, in.s, in.conn->stream(), in.msg);
  } else {
    in.batch.logf("[FIX] Received message type {} from {}", Escaped{msgType}, in.s.Name);
  }
}

}  // namespace

void GatewayImpl::readMessages(const std::shared_ptr<LPSession>& sp,
                               std::shared_ptr<Connection> conn, std::string carried) {
  LPSession& s = *sp;
  Stream& stream = conn->stream();
  pinReader(s);
  stream.setBusyPoll(s.BusyPoll);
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
  const std::shared_ptr<HandOverHook> hook = handOverHook();
  std::optional<HandOver> handing;
  std::optional<RecordCollector> collector;
  if (hook) {
    handing.emplace(s.ID);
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
          forgetUncounted(s, conn);
          return false;
        }
      }
      // Taken is safe, even when others have closed the connection since.
      saveHandedOver(s, conn);
      return true;
    }
    if (!cutOffByOthers()) saveHandedOver(s, conn);
    return true;
  };
  // On the way out: the last hand-over, then word to a Disconnect that
  // waits for this reader.
  auto finish = [&] {
    handOver();
    if (handing) conn->setHandOver(nullptr);
    conn->noteReaderStopped();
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
    // Before the next read can block.
    if (!handOver()) {
      if (conn->endClaimed()) return;  // they report it
      Batch::Pause unbatched(batch);
      logf("[FIX] Records of {} were not handed over; the next logon asks for them again", s.Name);
      disconnectFromTask(s, conn);
      return;
    }
    if (cutOffByOthers()) return;
    if (!pending) {
      bool loggingOut;
      {
        ReaderLock lock(s.mu);
        if (s.Status != kLoggedIn || s.conn != conn) return;
        loggingOut = conn->endClaimed();
        if (loggingOut && conn->logoutAnswered()) return;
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
      stream.setReadDeadline(std::min({now + timings_.readIdle, due, heartbeatDue}));
      const size_t old = data.size();
      data.resize(old + kReadSize);
      auto n = stream.read(std::span<char>(data.data() + old, kReadSize));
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
        if (conn->endClaimed()) return;  // they report it
        Batch::Pause unbatched(batch);   // the lines before the state change they report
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

void GatewayImpl::processMessage(Batch& batch, LPSession& s,
                                 const std::shared_ptr<Connection>& conn, std::string_view msg) {
  const std::string_view msgType = extractTag(msg, tag::MsgType);
  s.counters.countReceived(msgType);
  const Route* route = findRoute(msgType);
  const Inbound in{batch, s, conn, msg};
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, msgType)) unbatched.emplace(batch);
  logReceived(batch, s, msg);
  if (!validReceived(batch, s, msg)) return;
  using Answer = HeaderProblem::Answer;
  const std::optional<HeaderProblem> problem =
      checkHeader(msg, HeaderRules{.beginString = s.BeginString,
                                   .maxLatency = s.MaxLatency,
                                   .now = std::chrono::system_clock::now()});
  // A Reject or a Logout goes out in order with the lines before it.
  if (problem && !unbatched) unbatched.emplace(batch);
  if (problem && problem->answer == Answer::kLogout) {
    // Another FIX version, or no number to reject it by: the session ends
    // and the message is not counted.
    refuseMessage(*this, s, conn->stream(), msg, *problem);
    disconnectFromTask(s, conn, problem->text);
    return;
  }
  if (auto foreign = findCompIDProblem(s, msg)) {
    // Not the session's message: refused and not handled, and the session ends.
    if (!unbatched) unbatched.emplace(batch);
    disconnectFromTask(s, conn, rejectForCompID(*this, s, conn->stream(), msg, *foreign));
    return;
  }
  // Handles the message, or refuses it when its header is wrong, ending the
  // session where FIX says so.
  auto handle = [&] {
    if (!problem) {
      runRoute(*this, route, msgType, in);
      return;
    }
    refuseMessage(*this, s, conn->stream(), msg, *problem);
    if (problem->answer == Answer::kRejectAndLogout) disconnectFromTask(s, conn, problem->text);
  };
  // A SequenceReset in reset mode sets the expected number itself, whatever
  // its own number; refused, it sets nothing.
  if (msgType == msgtype::SequenceReset && !containsTag(msg, tag::GapFillFlag, "Y")) {
    handle();
    if (!problem) handOverHeld(batch, s, conn);
    return;
  }
  // A refused message still takes its number, in turn: it neither opens a
  // gap nor fills one out of order.
  auto check = checkInSeq(batch, s, msg, msgType, problem.has_value());
  if (!check) {
    // checkHeader let only usable numbers through.
    batch.logf("[FIX] Sequence error for {}: {}", s.Name, check.error());
    return;
  }
  using Verdict = InboundSequence::Verdict;
  switch (check->verdict) {
    case Verdict::kDeliver:
      handle();
      handOverHeld(batch, s, conn);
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
          s.Name, check->expected, check->received);
      disconnectFromTask(s, conn,
                         fmt::format("MsgSeqNum too low, expecting {} but received {}",
                                     check->expected, check->received));
      return;
    }
  }
}

void GatewayImpl::dispatch(Batch& batch, LPSession& s, const std::shared_ptr<Connection>& conn,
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
    if (in.conn->endClaimed()) {
      in.conn->noteLogoutAnswered();
      return;
    }
  }
  disconnectFromTask(in.s, in.conn);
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
