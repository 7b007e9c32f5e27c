// What the session does for the reader of its connection (the reader
// itself is the connection's, connection.cpp), and the dispatch of each
// inbound message by MsgType.
#include <algorithm>
#include <optional>

#include "fix/base/batch.h"
#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fix/session/header_check.h"
#include "fix/session/session.h"
#include "fix/session/session_reject.h"

namespace fix {
namespace {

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
  // A message without a usable number is handled as it comes; its records
  // take 0.
  // A resent copy names the record by when the message was first sent.
  std::string_view sent = in.msg.get(tag::OrigSendingTime);
  if (sent.empty()) sent = in.msg.get(tag::SendingTime);
  in.batch.beginMessage(parseInt64(in.msg.get(tag::MsgSeqNum)).value_or(0), sent);
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, application, msgType)) unbatched.emplace(in.batch);
  if (route) {
    (this->*route->handle)(in);
  } else if (application) {
    host_.handleApplication(in.batch, *this, msgType, in.msg);
  } else if (unsupported(route, application, msgType)) {
    (void)sendUnsupportedTypeReject(*this, in.conn->stream(), in.msg);
  } else {
    in.batch.logf("[FIX] Received message type {} from {}", Escaped{msgType}, settings_.Name);
  }
}

void LPSession::readMessages(std::shared_ptr<Connection> conn, std::string carried) {
  const Connection::ReaderSetup setup{.sessionID = settings_.ID,
                                      .name = settings_.Name,
                                      .readIdle = timings_.readIdle,
                                      .busyPoll = settings_.BusyPoll,
                                      .readerCPU = settings_.ReaderCPU,
                                      .consumer = host_.recordConsumer(),
                                      .lastInbound = &lastInbound,
                                      .wireToQueue = &counters_.wireToQueue,
                                      .beforeHandOver = [this] { runBeforeHandOverForTest(); },
                                      .beforeHandOverSet = &hasTestHook_};
  {
    // Our Heartbeats and the watch over the peer's silence run from here.
    WriterLock lock(mu);
    if (this->conn == conn) core_.connectionStarted(std::chrono::steady_clock::now());
  }
  conn->run(*this, setup, std::move(carried));
}

ConnectionOwner::TurnAnswer LPSession::turn(const std::shared_ptr<Connection>& conn,
                                            const TurnFacts& facts) {
  SessionCore::Ready ready;
  TurnAnswer answer;
  {
    WriterLock lock(mu);
    // Once a newer connection is set up, the numbers are its own.
    if (facts.handedOver && (!this->conn || this->conn == conn) && core_.handedOver()) {
      (void)saveSequenceNumbers();
    }
    if (Status != kLoggedIn || this->conn != conn) return TurnAnswer{.stop = true};
    // Ended by someone else, with a Logout or without: nothing more is sent.
    if (conn->endClaimed()) core_.loggingOut();
    ready = core_.tick(facts.now, facts.heard, facts.lastHeard);
    // Only the counterparty's answer to our Logout was awaited, and it has
    // come or is late.
    if (ready.close) return TurnAnswer{.stop = true};
    answer.readDeadline = core_.readDeadline(facts.now, facts.idle, facts.lastHeard);
  }
  if (!ready.empty() && !carryOut(conn, ready)) return TurnAnswer{.stop = true};
  return answer;
}

void LPSession::endFromReader(const std::shared_ptr<Connection>& conn) { disconnectFromTask(conn); }

void LPSession::readerStopped() { host_.wakeTasks(); }

void LPSession::logReceived(Batch& batch, std::string_view msg) const {
  if (!settings_.LogApplicationMessages &&
      msgTypeKind(extractTag(msg, tag::MsgType)) == MsgTypeKind::kApplication) {
    return;
  }
  // Built in a buffer the thread keeps: no allocation per message.
  thread_local std::string line;
  line.assign("[FIX] Received from ").append(settings_.Name).append(": ");
  appendFIXMessage(line, msg);
  batch.log(line);
}

bool LPSession::validReceived(Batch& batch, std::string_view msg) const {
  auto v = validateMessage(msg);
  // A garbled message is not handled and its number stays free for the good
  // copy.
  if (!v) batch.logf("[FIX] Message validation error for {}: {}", settings_.Name, v.error());
  return v.has_value();
}

void LPSession::handleMessage(Batch& batch, const std::shared_ptr<Connection>& conn,
                              std::string_view bytes) {
  // The one pass over the message's bytes: every step below reads the view.
  // The reader's thread keeps it, so its field array is reused.
  thread_local MessageView msg;
  msg.parse(bytes);
  const std::string_view msgType = msg.get(tag::MsgType);
  counters_.countReceived(msgType);
  const Route* route = findRoute(msgType);
  const bool application = !route && host_.handlesApplication(*this, msgType);
  Inbound in{batch, conn, msg};
  std::optional<Batch::Pause> unbatched;
  if (answersPeer(route, application, msgType)) unbatched.emplace(batch);
  logReceived(batch, bytes);
  if (!validReceived(batch, bytes)) return;
  // A type the session takes raw is the venue's own, not an invalid one.
  // The read's wall time, read once per read, and only for max_latency.
  const Time now = settings_.MaxLatency.count() > 0 ? batch.wallNow() : Time{};
  const std::optional<SessionCore::Refusal> refusal = SessionCore::refusal(
      msg, SessionCore::RefusalRules{.name = settings_.Name,
                                     .senderCompID = settings_.SenderCompID,
                                     .targetCompID = settings_.TargetCompID,
                                     .header = HeaderRules{.beginString = BeginString,
                                                           .maxLatency = settings_.MaxLatency,
                                                           .now = now,
                                                           .msgTypeTaken = application}});
  // A Reject or a Logout goes out in order with the lines before it.
  if (refusal && !unbatched) unbatched.emplace(batch);
  if (refusal && !refusal->counted) {
    // Another FIX version, no number to reject it by, or not the session's
    // message: refused, not counted, and the session ends.
    refuse(*this, conn->stream(), *refusal);
    disconnectFromTask(conn, refusal->logoutText.value_or(""));
    return;
  }
  // Handles the message, or refuses it when its header is wrong, ending the
  // session where FIX says so.
  auto handle = [&] {
    if (!refusal) {
      runRoute(route, application, msgType, in);
      return;
    }
    refuse(*this, conn->stream(), *refusal);
    if (refusal->logoutText) disconnectFromTask(conn, *refusal->logoutText);
  };
  // A SequenceReset in reset mode sets the expected number itself, whatever
  // its own number; refused, it sets nothing.
  if (msgType == msgtype::SequenceReset && !msg.contains(tag::GapFillFlag, "Y")) {
    handle();
    if (!refusal) handOverHeld(batch, conn);
    return;
  }
  // A refused message still takes its number, in turn: it neither opens a
  // gap nor fills one out of order.
  auto check = checkInSeq(batch, msg, msgType, refusal.has_value());
  if (!check) {
    // checkHeader let only usable numbers through.
    batch.logf("[FIX] Sequence error for {}: {}", settings_.Name, check.error());
    return;
  }
  using Verdict = InboundSequence::Verdict;
  switch (check->verdict) {
    case Verdict::kDeliver:
      in.gapFillApplied = check->gapFillApplied;
      handle();
      handOverHeld(batch, conn, std::move(check->next));
      break;
    case Verdict::kHold:
      if (check->handleNow) handle();
      break;
    case Verdict::kDuplicate:
      // Already counted; a broken copy is still answered.
      if (refusal) handle();
      break;
    case Verdict::kTooLow: {
      // FIX treats it as fatal: the peer has lost track of its numbers.
      if (!unbatched) unbatched.emplace(batch);
      const SessionCore::Ready::Disconnect end = SessionCore::tooLow(*check, settings_.Name);
      batch.log(end.line);
      disconnectFromTask(conn, end.logoutText);
      return;
    }
  }
}

void LPSession::dispatch(Batch& batch, const std::shared_ptr<Connection>& conn,
                         std::string_view bytes) {
  // A view of its own: a held message is handed over after the message that
  // filled its gap, whose view may still be in use.
  thread_local MessageView msg;
  msg.parse(bytes);
  const std::string_view msgType = msg.get(tag::MsgType);
  const Route* route = findRoute(msgType);
  runRoute(route, !route && host_.handlesApplication(*this, msgType), msgType,
           Inbound{batch, conn, msg});
}

void LPSession::onLogout(const Inbound& in) {
  in.batch.logf("[FIX] Received Logout from {}: {}", settings_.Name,
                Escaped{in.msg.get(tag::Text)});
  {
    // The answer to our own Logout: the reader stops once what came before
    // it is handed over, and the Disconnect waiting for it closes.
    WriterLock lock(mu);
    if (this->conn == in.conn &&
        core_.logoutReceived() == SessionCore::LogoutAnswer::kOursAnswered) {
      return;
    }
  }
  disconnectFromTask(in.conn);
}

void LPSession::onReject(const Inbound& in) {
  in.batch.logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", settings_.Name,
                Escaped{in.msg.get(tag::RefSeqNum)}, Escaped{in.msg.get(tag::Text)});
}

void LPSession::onBusinessMessageReject(const Inbound& in) {
  in.batch.logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", settings_.Name,
                Escaped{in.msg.get(tag::RefMsgType)},
                Escaped{in.msg.get(tag::BusinessRejectReason)}, Escaped{in.msg.get(tag::Text)});
}

}  // namespace fix
