// A scriptable FIX counterparty on loopback. A test accepts the gateway's
// connection, reads the messages it sends, and writes whatever it likes
// back: well-formed messages built with make(), or raw bytes (split,
// coalesced, corrupted). Use from one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fix_text.h"
#include "support/loopback.h"

namespace fix::testing {

class Counterparty {
 public:
  explicit Counterparty(std::string senderCompID = "RUZU", std::string targetCompID = "RUZU2");

  int port() const { return listener_.port(); }

  // Waits for the gateway to connect. Replaces any earlier connection.
  bool accept(std::chrono::milliseconds timeout = 5s);
  bool connected() const { return conn_ != nullptr; }

  // The next complete message the gateway sent, or nullopt after the
  // time-out or when the connection closed.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);
  // Every complete message that has arrived, oldest first: waits up to the
  // time-out for the first, then takes what one read brought with it. For
  // floods, where reading one message at a time would rescan the buffer.
  std::vector<std::string> readAvailable(std::chrono::milliseconds timeout = 5s);
  // Reads until a message of this MsgType arrives (others are skipped).
  std::optional<std::string> readType(std::string_view msgType,
                                      std::chrono::milliseconds timeout = 5s);

  // A complete message from the counterparty: 35, 49, 56, 34 (the next
  // number, or `seq`), 52 (now), then `fields` (SOH-terminated, '|' allowed
  // in place of SOH), framed with BodyLength and CheckSum. Fields with
  // PossDupFlag=Y and no OrigSendingTime get one (122, equal to 52) after
  // the 43.
  std::string make(std::string_view msgType, std::string_view fields = "",
                   std::optional<int64_t> seq = std::nullopt);
  bool send(std::string_view raw);
  // Builds and sends.
  bool sendMsg(std::string_view msgType, std::string_view fields = "",
               std::optional<int64_t> seq = std::nullopt) {
    return send(make(msgType, fields, seq));
  }

  // Accepts, reads the Logon and answers it with a Logon. Returns the Logon.
  std::optional<std::string> acceptLogon(std::string_view extraFields = "");

  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  void close();
  // Closes with a reset (RST) instead of an orderly close.
  void reset();
  // Refuses new connections until listenAgain() listens on the same port.
  void stopListening() { listener_.close(); }
  bool listenAgain() { return listener_.reopen(); }
  int64_t nextSeq = 1;

 private:
  std::string sender_;
  std::string target_;
  Listener listener_;
  std::unique_ptr<PeerConn> conn_;
  std::string buffered_;
};

}  // namespace fix::testing
