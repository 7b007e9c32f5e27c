// Where a session keeps its numbers and the messages it may have to send
// again. By default the gateway keeps them in files in its store directory
// ("<ID>.seqnums" and "<ID>.msgs", see docs/store-formats.md); a program
// gives sessions another store through GatewayConfig::SessionStores.
//
// The gateway calls a store from one session's threads, one call at a time
// (under the session's locks): a store needs no locking of its own for
// that session. Every call may block; each must end within its own
// deadline, since the session's sends wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fix/base/error.h"

namespace fix {

struct SessionSettings;

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The session's numbers: the last MsgSeqNum sent, and the last inbound
  // one handed over.
  struct Numbers {
    int64_t out = 0;
    int64_t in = 0;
  };
  // What the store holds, read when the gateway is built and again at each
  // Connect of a disconnected session (another process may have written it
  // since). An error keeps the session from logging on (its Connect fails
  // with it).
  virtual Result<Numbers> load() = 0;
  // After every change of a number. The outbound number may be left to the
  // appends: load() then gives the highest number appended.
  virtual Result<void> saveNumbers(const Numbers& numbers) = 0;
  // Every numbered message, before its bytes are written: `msg` is the whole
  // message for an application message the session may resend, empty for
  // the others (session messages, and messages that carry a secret), whose
  // number alone is kept. An error stops the send: the message never
  // reaches the socket, the session closes its connection without a
  // Logout, sends nothing more and does not reconnect until its next
  // Connect.
  virtual Result<void> append(int64_t msgSeqNum, std::string_view msg) = 0;
  // The message appended under that number, when there is a whole one.
  virtual std::optional<std::string> get(int64_t msgSeqNum) = 0;
  // A sequence reset: every number is forgotten.
  virtual Result<void> reset() = 0;
};

// Gives the store of one session; an error keeps that session from logging
// on. Called once per session when the gateway is built.
using SessionStoreFactory =
    std::function<Result<std::unique_ptr<SessionStore>>(const SessionSettings& session)>;

}  // namespace fix
