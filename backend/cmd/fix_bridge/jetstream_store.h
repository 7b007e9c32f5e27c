// The sessions' state in JetStream, for high availability: each session's
// numbers and outbound messages are records on one subject of its own,
// "fix.ha.<ID>", in a stream of its own, "FIX_SESSION_<ID>" ('.' as "_d",
// '_' as "__"), so that another instance can take the session over from
// them. Every write is conditioned on the
// subject's last sequence as this instance last saw it
// (Nats-Expected-Last-Subject-Sequence): once another instance has written
// the session, this one's next write is refused, and the session stops
// (the library's session store fence). Records, told apart by the header
// Fix-Kind:
//   msg      one numbered message (Fix-MsgSeqNum): the whole message when
//            it may be resent, else empty;
//   numbers  "<out>:<in>", the inbound number handed over (and the outbound
//            one at that time);
//   reset    a sequence reset: what came before no longer counts;
//   open     the first record, written unconditionally: no state.
// Each record names its writer in Fix-Instance and, under a lease, the
// lease's revision in Fix-Lease-Revision.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/fix_bridge/settings.h"
#include "fix/base/error.h"
#include "fix/session_store.h"

namespace fix::bridge {

inline constexpr const char* kSessionStreamPrefix = "FIX_SESSION_";

// The subject of one session's records, and its stream.
std::string sessionStateSubject(const std::string& sessionID);
std::string sessionStreamName(const std::string& sessionID);

// The Nats-Msg-Id of a record written on the view `lastSeq` (the subject's
// last sequence as the writer saw it): a write asked again under it is
// answered as a duplicate when its first copy got in.
std::string recordMsgID(const std::string& instance, uint64_t lastSeq, std::string_view kind,
                        std::string_view msgSeqNum);

// A libnats status in words: the thread's last error when it is this
// status's, else the status's own text.
std::string natsStatusText(natsStatus s);

// Whether a request's error says that the session's store refused its
// message: the message never reached the socket, so the request may be
// made again (and finds the instance that holds the session then).
bool refusedByStore(std::string_view error);
// Whether it says that the store's answer never came: the message may be
// in the stream, though it never reached the socket here.
bool storeOutcomeUnknown(std::string_view error);

// Makes the session's stream (or brings its replicas to `replicas`).
Result<void> ensureSessionStream(jsCtx* js, const std::string& sessionID, int replicas);

// The store of one session on the stream; `js` outlives it. Each call
// waits at most `wait` for the server.
std::unique_ptr<SessionStore> newJetStreamStore(jsCtx* js, const std::string& sessionID,
                                                const std::string& instance,
                                                std::chrono::milliseconds wait);

// The connection the stores share, made before the gateway: connects with
// the bridge's settings, makes the stream and gives the gateway's factory.
struct StoreLink;
struct LeaseHolding;

class SessionStores {
 public:
  static Result<std::shared_ptr<SessionStores>> open(const Settings& settings);
  ~SessionStores();
  SessionStores(const SessionStores&) = delete;
  SessionStores& operator=(const SessionStores&) = delete;
  // Holds this object: it lives as long as the gateway's sessions.
  SessionStoreFactory factory();
  // Closes the connection once the gateway is closed (libnats waits for
  // every connection at its end); the stores refuse every call after it.
  void close();
  // Whether this instance holds the session's lease: while it does not,
  // the session's store refuses every write (and so fences the session).
  // Held until `until` (heldUntil moves it on at each renewal), or said
  // otherwise; each record then carries the lease's revision when it was
  // taken (Fix-Lease-Revision).
  void setHeld(
      const std::string& sessionID, bool held, uint64_t leaseRevision = 0,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  void heldUntil(const std::string& sessionID, std::chrono::steady_clock::time_point until);
  // How many writes of the session the server refused or left unanswered
  // so far: each one means the session's view is stale and it stopped.
  uint64_t refusals(const std::string& sessionID);
  jsCtx* jetStream() const { return js_; }
  const std::string& instance() const { return instance_; }

 private:
  SessionStores() = default;
  // The session's entry; link_->holdMu held.
  std::shared_ptr<LeaseHolding> holding(const std::string& sessionID);
  std::string instance_;
  int replicas_ = 1;
  std::shared_ptr<StoreLink> link_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::weak_ptr<SessionStores> self_;
};

}  // namespace fix::bridge
