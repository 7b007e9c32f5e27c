// The reader task of one connection, and the dispatch of each inbound
// message by MsgType.
#include <mutex>
#include <optional>

#include "fix/base/batch.h"
#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"
#include "fix/session/limits.h"

namespace fix {
namespace {

constexpr size_t kReadSize = 8192;
constexpr std::string_view kStart = "8=FIX";

// Messages that change the session or answer the peer. They are handled
// outside the read's batch, so that their lines, writes and state changes
// show in the order they happen.
bool isSessionControl(std::string_view msgType) {
  return msgType == "1" || msgType == "2" || msgType == "4" || msgType == "5";
}

}  // namespace

void FIXGateway::readMessages(const std::shared_ptr<LPSession>& sp, std::shared_ptr<Stream> conn,
                              std::string carried) {
  LPSession& s = *sp;
  // `data` holds the carried-over fragment followed by the newest bytes;
  // messages are processed as views into it.
  std::string data = std::move(carried);
  std::vector<std::string_view> parts;
  bool pending = !data.empty();  // bytes kept behind the Logon answer
  // The lines and records of one read's messages go out together.
  Batch batch;
  for (;;) {
    batch.commit();  // before the next read can block
    if (!pending) {
      {
        std::shared_lock lock(mu);
        if (s.Status != kLoggedIn || s.conn != conn) return;
      }
      conn->setReadDeadline(deadlineIn(timings_.readIdle));
      const size_t old = data.size();
      data.resize(old + kReadSize);
      auto n = conn->read(std::span<char>(data.data() + old, kReadSize));
      data.resize(old + (n ? *n : 0));
      if (!n) {
        if (n.error().isTimeout()) continue;
        Batch::Pause unbatched;  // the lines before the state change they report
        logf("[FIX] Read error for {}: {}", s.Name, n.error());
        disconnectFromTask(s, conn);
        return;
      }
    }
    pending = false;

    splitFIXMessages(data, parts);
    std::string_view rest;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size() && !isCompleteMessage(parts[i])) {
        rest = parts[i];
        break;
      }
      processMessage(s, conn, parts[i]);
    }
    // Bytes without a message start can only matter through a start that
    // they end with ("8=FI"), so at most four of them are kept.
    if (!rest.empty() && !rest.starts_with(kStart) && rest.size() > kStart.size() - 1) {
      rest = rest.substr(rest.size() - (kStart.size() - 1));
    }
    data.assign(rest);
    if (data.size() > kMaxInboundMessage) {
      Batch::Pause unbatched;
      logf("[FIX] Read error for {}: inbound message exceeds {} bytes", s.Name, kMaxInboundMessage);
      disconnectFromTask(s, conn);
      return;
    }
  }
}

void FIXGateway::logReceived(const LPSession& s, std::string_view msg) {
  // Built in a buffer the thread keeps: no allocation per message.
  thread_local std::string line;
  line.assign("[FIX] Received from ").append(s.Name).append(": ");
  appendFIXMessage(line, msg);
  logText(line);
}

void FIXGateway::processMessage(LPSession& s, const std::shared_ptr<Stream>& conn,
                                std::string_view msg) {
  const std::string_view msgType = extractTag(msg, "35");
  std::optional<Batch::Pause> unbatched;
  if (isSessionControl(msgType)) unbatched.emplace();
  logReceived(s, msg);
  if (auto v = validateMessage(msg); !v) {
    logf("[FIX] Message validation error for {}: {}", s.Name, v.error());
  }
  if (msgType != "4") {
    if (auto v = validateAndUpdateInSeq(s, msg); !v) {
      logf("[FIX] Sequence error for {}: {}", s.Name, v.error());
    }
  }

  if (msgType == "5") {
    logf("[FIX] Received Logout from {}: {}", s.Name, extractTag(msg, "58"));
    disconnectFromTask(s, conn);
  } else if (msgType == "0") {
    {
      std::unique_lock lock(mu);
      s.LastHeartbeat = std::chrono::system_clock::now();
    }
    logf("[FIX] Received Heartbeat from {}", s.Name);
  } else if (msgType == "1") {
    const std::string_view testReqID = extractTag(msg, "112");
    logf("[FIX] Received TestRequest from {}: TestReqID={}", s.Name, testReqID);
    (void)sendHeartbeat(s, *conn, testReqID);
  } else if (msgType == "2") {
    handleResendRequest(s, msg);
  } else if (msgType == "3") {
    logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", s.Name, extractTag(msg, "45"),
         extractTag(msg, "58"));
  } else if (msgType == "4") {
    handleSequenceReset(s, msg);
  } else if (msgType == "8") {
    handleExecutionReport(s, msg);
  } else if (msgType == "W") {
    handleMarketDataSnapshot(s, msg);
  } else if (msgType == "X") {
    handleMarketDataIncremental(s, msg);
  } else if (msgType == "Y") {
    handleMarketDataReject(s, msg);
  } else if (msgType == "9") {
    handleOrderCancelReject(s, msg);
  } else if (msgType == "AO") {
    handleRequestForPositionsAck(s, msg);
  } else if (msgType == "AP") {
    handlePositionReport(s, msg);
  } else if (msgType == "AQ") {
    handleTradeCaptureReportAck(s, msg);
  } else if (msgType == "AE") {
    handleTradeCaptureReport(s, msg);
  } else if (msgType == "j") {
    logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", s.Name,
         extractTag(msg, "372"), extractTag(msg, "380"), extractTag(msg, "58"));
  } else {
    logf("[FIX] Received message type {} from {}", msgType, s.Name);
  }
}

}  // namespace fix
