// The fixture of tests against a real FIX engine: lp_simulator (QuickFIX as
// acceptor) runs as a child process on a loopback port with a store and
// logs of its own, and the gateway's session RUZU2 talks to it. TearDown
// logs out and reads the engine's logs: it must have rejected nothing the
// gateway sent, and its expected inbound number must match what the gateway
// sent (no number lost or reused).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/gateway_fixture.h"
#include "support/process.h"

namespace fix::testing {

inline const std::string kEngineName = "RUZU Market Data Feed";
inline const std::string kEngineLoggedIn = "[FIX] Logged in to " + kEngineName;
inline constexpr auto kEngineStep = std::chrono::seconds(5);  // any one expected event

// Short gateway timings, with room for a loaded machine on the logon. The
// heartbeat is slow unless a test is about heartbeats, so that the numbers
// a test sends are the ones it expects.
Timings interopTimings(std::chrono::milliseconds heartbeat = std::chrono::seconds(10));

// Lines of the engine's log files (QuickFIX FileLog) in `dir` whose name
// contains `kind` ("event" or "messages"), in one text.
std::string engineLog(const std::string& dir, const std::string& kind);

// The messages of type `msgType` in the engine's message log, each as its
// log line (a time stamp, then the message).
std::vector<std::string> engineMessages(const std::string& dir, std::string_view msgType);

// The engine's two logs, read once.
struct EngineLogs {
  std::string events, messages;
};

// Reads the logs of the engine whose data is in `dir` and expects that it
// rejected nothing it was sent (it sent no session Reject or
// BusinessMessageReject, logged no "[LP] Reject to " line and no reject in
// its event log) and timed nothing out.
EngineLogs expectEngineRejectedNothing(const ChildProcess& sim, const std::string& dir);

class EngineFixture : public GatewayFixture {
 protected:
  // Starts the engine on a free port (or the given one, to restart it) with
  // its data in simDir.
  void startEngine(std::vector<std::string> args = {}, int port = 0);
  // Stops the engine with SIGTERM (logged-on clients get a Logout first).
  void stopEngine();
  void makeInteropGateway(const Timings& timings = interopTimings());
  // Connects RUZU2 and waits for both sides to see the logon.
  void logIn();
  // Waits until n lines of the engine's standard error contain the text.
  bool waitForEngineLines(const std::string& text, size_t n);
  // Our Logout, seen arrive by the engine; DISCONNECTED on our side.
  void logOut();
  // The engine's next expected inbound number (QuickFIX's seqnums file
  // holds "next sender : next target").
  int64_t engineNextTarget();

  std::optional<MarketData> nextQuote();
  std::string subscribeEURUSD();
  // Waits for the full refresh that answers the request.
  void expectSnapshot(const std::string& mdReqID);

  // Logs out when still logged in, then checks what both sides recorded.
  void TearDown() override;

  TempDir simDir;
  int simPort = 0;
  std::unique_ptr<ChildProcess> sim;
};

}  // namespace fix::testing
