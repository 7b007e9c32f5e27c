// Where a session keeps its numbers and the messages it may have to send
// again. The session reads and writes them through this interface only. By
// default its store is the files of the store directory ("<ID>.seqnums" and
// "<ID>.msgs", see docs/store-formats.md); a program gives sessions another
// store through GatewayConfig::SessionStores.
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
#include <span>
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
  // appends: load() then gives the highest number appended. An error stops
  // the session as a refused append does (below).
  virtual Result<void> saveNumbers(const Numbers& numbers) = 0;
  // Every numbered message, before its bytes are written: `msg` is the whole
  // message for an application message the session may resend, empty for
  // the others (session messages, and messages that carry a secret), whose
  // number alone is kept. An error stops the send: the message never
  // reaches the socket, the session closes its connection without a
  // Logout, sends nothing more and does not reconnect until its next
  // Connect.
  virtual Result<void> append(int64_t msgSeqNum, std::string_view msg) = 0;
  // A numbered message about to be written, as the session hands it over.
  struct Outgoing {
    int64_t msgSeqNum = 0;
    // The whole message, as it goes on the wire.
    std::string_view msg;
    // An application message without secrets: the only kind the session
    // ever sends again, and the only one append() is given whole.
    bool resendable = false;
    // Tags whose values are secrets, beside the Password (554).
    std::span<const int> secretTags;
  };
  // What the session calls for every numbered message, before its bytes
  // are written; its errors are append()'s. By default the number goes to
  // append(), with the message when it is resendable. A store that keeps
  // more overrides it (the files keep a line of every message, its secrets
  // masked).
  virtual Result<void> appendMessage(const Outgoing& out) {
    return append(out.msgSeqNum, out.resendable ? out.msg : std::string_view());
  }
  // The message appended under that number, when there is a whole one.
  virtual std::optional<std::string> get(int64_t msgSeqNum) = 0;
  // A sequence reset: every number is forgotten.
  virtual Result<void> reset() = 0;
  // Whether an error of append() or saveNumbers() stops the session as
  // said above: true by default, since the store may refuse because
  // another writer holds the session. A store that only falls behind when a
  // write fails (the files: the message stays in memory for resending, the
  // numbers go on in memory) says false; the session then goes on sending.
  virtual bool refusalFences() const { return true; }
};

// Gives the store of one session; an error keeps that session from logging
// on. Called once per session when the gateway is built.
using SessionStoreFactory =
    std::function<Result<std::unique_ptr<SessionStore>>(const SessionSettings& session)>;

}  // namespace fix
