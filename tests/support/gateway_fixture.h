// The fixture of every test that builds a gateway: a store directory of
// its own, a scripted counterparty on loopback, a log capture, and a
// gateway whose one session "RUZU2" talks to that counterparty. Tests build
// the gateway from a configuration value (no environment) and reach its
// internals through gateway_impl.h. Messages in tests are written with '|'
// for SOH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/batch.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"
#include "support/counterparty.h"
#include "support/env.h"
#include "support/log_capture.h"

namespace fix::testing {

// Short timings: heartbeats every 300 ms, reads wake every 200 ms; a silent
// peer gets a TestRequest only after 30 s (see silencePercent).
Timings fastTimings();

// "35=W|55=X|" -> a framed FIX.4.4 message with SOH in place of '|'.
inline std::string fixMsg(std::string body) {
  std::replace(body.begin(), body.end(), '|', kSOH);
  return buildMessage("FIX.4.4", body);
}

// Everything the queue holds, oldest first.
template <typename T>
std::vector<T> drain(QueueReader<T>& q) {
  std::vector<T> out;
  while (auto r = q.tryTake()) out.push_back(std::move(*r));
  return out;
}

// The configuration tests start from: the store in `storeDir` and the
// session RUZU2 ("RUZU Market Data Feed"; SenderCompID RUZU2, TargetCompID
// RUZU, Username RUZU2, account 00000) on 127.0.0.1:port, without a proxy.
GatewayConfig testConfig(const std::string& storeDir, int port);

// Sends the configuration's first session through a proxy on 127.0.0.1.
inline void useProxy(GatewayConfig& c, int port) {
  c.Sessions[0].UseProxy = true;
  c.Sessions[0].ProxyHost = "127.0.0.1";
  c.Sessions[0].ProxyPort = port;
}

class GatewayFixture : public ::testing::Test {
 protected:
  // testConfig with the store in `dir` and the counterparty's port.
  GatewayConfig testConfig() const { return testing::testConfig(dir.path(), peer.port()); }

  // Builds the gateway from testConfig() as `adjust` changes it.
  std::shared_ptr<GatewayImpl> makeGateway(const std::function<void(GatewayConfig&)>& adjust = {},
                                           const Timings& timings = fastTimings(),
                                           const QueueCapacities& capacities = {});

  // Connects RUZU2, answers its Logon (with extra fields) and waits for
  // "[FIX] Logged in to". Returns the Logon the gateway sent.
  std::string logIn(std::string_view answerFields = "");

  // Puts RUZU2 in LOGGED_IN over a connection to the counterparty, by hand
  // and without a reader or heartbeat task, for calling the handlers
  // directly the way the reader does.
  bool attachPeer();

  // Ends a logged-in session and waits for its tasks to finish, so that no
  // task of this test logs into the next one.
  void TearDown() override;

  // Waits (bounded) until `done` holds, RUZU2 has this status, or its
  // sequence file reads `want`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3s);
  bool waitStatus(const std::string& want, std::chrono::milliseconds timeout = 3s);
  bool waitSeqFile(const std::string& want, std::chrono::milliseconds timeout = 3s);
  std::string status();
  int64_t outSeqNum();
  int64_t inSeqNum();

  std::string storePath(const std::string& name) const { return dir.file(name); }

  // The putting side of a queue the gateway hands out, for a test that
  // fills it to see what the gateway does with a full queue.
  template <typename T>
  BoundedQueue<T>& producerSide(QueueReader<T>& q) {
    BoundedQueue<T>& queue = gw->queueOf<T>();
    EXPECT_EQ(&queue.reader(), &q);
    return queue;
  }

  TempDir dir;
  Counterparty peer;
  LogCapture log;
  Batch direct{Batch::kImmediate};  // handlers called by tests log and put at once
  std::shared_ptr<GatewayImpl> gw;
  std::shared_ptr<LPSession> s;
};

// For tests of the handlers: the gateway is built before each test, with
// production timings, and the log starts empty.
class DecoderFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    makeGateway({}, Timings::production());
    ASSERT_NE(s, nullptr);
    log.clear();
  }
};

}  // namespace fix::testing
