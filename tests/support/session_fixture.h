// A gateway whose RUZU2 session talks to a scripted counterparty on
// loopback, with short timings and a store directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fix/gateway.h"
#include "support/counterparty.h"
#include "support/env.h"
#include "support/log_capture.h"

namespace fix::testing {

// Short timings: heartbeats every 300 ms, reads wake every 200 ms.
Timings fastTimings();

class SessionFixture : public ::testing::Test {
 protected:
  // Builds the gateway from the base environment plus `extra`.
  std::shared_ptr<FIXGateway> makeGateway(
      const std::map<std::string, std::optional<std::string>>& extra = {},
      const Timings& timings = fastTimings());

  // Connects RUZU2, answers its Logon (with extra fields) and waits for
  // "[FIX] Logged in to". Returns the Logon the gateway sent.
  std::string logIn(std::string_view answerFields = "");

  // Ends a logged-in session and waits for its reader to finish, so that no
  // task of this test logs into the next one.
  void TearDown() override;

  // Waits (bounded) until RUZU2 has this status.
  bool waitStatus(const std::string& want, std::chrono::milliseconds timeout = 3s);
  std::string status();
  int64_t outSeqNum();
  int64_t inSeqNum();

  TempDir dir;
  Counterparty peer;
  LogCapture log;
  std::unique_ptr<ScopedEnv> env;
  std::shared_ptr<FIXGateway> gw;
  std::shared_ptr<LPSession> s;
};

}  // namespace fix::testing
