// What a session reaches of the gateway that holds it: the gateway's
// threads and wake-ups, the watchers of statuses, the record consumer, the
// application handlers that decode into the shared queues, and the
// subscription maps that a reconnect sends again. A session sees nothing
// else of the gateway, nor any other session.
//
// Every call is made without any of the session's locks held, except
// statusChanged and subscribed (under the session's `mu`); none of them
// takes a lock of any session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fix/base/batch.h"
#include "fix/base/fail.h"
#include "fix/codec/message_view.h"
#include "fix/hand_over.h"

namespace fix {

class LPSession;

class SessionHost {
 public:
  // Runs fn on a thread of the gateway's task group (not once the gateway
  // is closing).
  virtual void startTask(std::function<void()> fn) = 0;
  // Set once Close() or the gateway's end begins: no new reconnect starts.
  virtual bool closing() const = 0;
  // Wakes the watchers of statuses: a session's status has changed.
  virtual void statusChanged() = 0;
  // Wakes the tasks that wait in waitUnlessUnwanted, so they check their
  // session again.
  virtual void wakeTasks() = 0;
  // Sleeps until the deadline (true) unless `wanted` turns false first
  // (false): it is checked at the start and whenever wakeTasks runs.
  virtual bool waitUnlessUnwanted(std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& wanted) = 0;
  // A connection was closed by others than its reader: readers waiting for
  // room in a full queue look again.
  virtual void connectionCutOff() = 0;
  // The consumer that takes the readers' records, if one is set.
  virtual std::shared_ptr<RecordConsumer> recordConsumer() = 0;

  // Whether an application message of this MsgType has a handler for the
  // session (a decoder, or the raw records it asks for), and running it (on
  // the reader of the session that received it, over the view the reader
  // parsed).
  virtual bool handlesApplication(const LPSession& s, std::string_view msgType) const = 0;
  virtual void handleApplication(Batch& batch, LPSession& s, std::string_view msgType,
                                 const MessageView& msg) = 0;

  // For a reconnect: whether the MDReqID is still subscribed, a new
  // subscription of the symbol on the session (its MDReqID), and the end of
  // an old MDReqID that a new one has replaced.
  virtual bool subscribed(const std::string& mdReqID) = 0;
  virtual Result<std::string> subscribe(const std::string& sessionID,
                                        const std::string& symbol) = 0;
  virtual void unsubscribed(const std::string& mdReqID) = 0;

 protected:
  ~SessionHost() = default;
};

}  // namespace fix
