// The role of each session under high availability: one task per session
// that takes the session's lease (lease.h) and only then connects it, renews
// the lease well within its TTL, and on a renewal refused fences the
// session (its store refuses every write, so it stops sending and closes
// without a Logout) and becomes a standby again. The role is logged:
// "[BRIDGE] <ID> standby: <holder> holds the lease" and "[BRIDGE] <ID>
// active (lease revision <n>)".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/fix_bridge/jetstream_store.h"
#include "fix/gateway.h"

namespace fix::bridge {

class SessionRoles {
 public:
  // Told each time this instance becomes a session's active (before it
  // connects) or stops being it (as its store is fenced), and at each
  // renewal: while active, until when the renewal lets it count itself so.
  using RoleChange = std::function<void(const std::string& sessionID, bool active,
                                        std::chrono::steady_clock::time_point until)>;
  // Opens the lease bucket; the tasks start with start().
  static Result<std::unique_ptr<SessionRoles>> open(std::shared_ptr<FIXGateway> gateway,
                                                    std::shared_ptr<SessionStores> stores,
                                                    const Settings& settings, RoleChange onRole);
  ~SessionRoles();
  void start();
  // Ends the tasks and hands over the leases held, at once: after the
  // gateway is closed, so that the next instance never logs on beside it.
  void stop();

 private:
  SessionRoles() = default;
  void run(const std::string& sessionID);

  std::shared_ptr<FIXGateway> gateway_;
  std::shared_ptr<SessionStores> stores_;
  std::vector<std::string> sessions_;
  RoleChange onRole_;
  std::chrono::seconds ttl_{10};
  kvStore* kv_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::thread> tasks_;
};

}  // namespace fix::bridge
