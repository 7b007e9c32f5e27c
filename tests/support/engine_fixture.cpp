/*
 * Runs gateway tests against a live engine process and judges them by what both sides logged.
 * startEngine has to come first, because it sets the simPort that makeInteropGateway puts into the
 * gateway's configuration; logIn then connects the two. logIn and logOut compare line counts taken
 * before an action with those after it, so they can be repeated within one test. TearDown logs out
 * if the session is still up, compares sequence numbers with the engine's store, then searches the
 * engine's and the gateway's logs for rejects.
 */
#include "support/engine_fixture.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace fix::testing {

Timings interopTimings(std::chrono::milliseconds heartbeat) {
  // Timings not overridden below keep their fastTimings() values.
  Timings t = fastTimings();
  t.logonWrite = std::chrono::seconds(2);
  t.logonRead = std::chrono::seconds(5);
  t.write = std::chrono::seconds(2);
  t.logoutWrite = std::chrono::seconds(1);
  t.heartbeat = heartbeat;
  return t;
}

// Directory iteration has no defined order, so with several matching files only the lines within
// one file are in sequence. A file that can't be read adds nothing.
std::string engineLog(const std::string& dir, const std::string& kind) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(kind) != std::string::npos && name.ends_with(".log")) {
      all += readFile(e.path().string()).value_or("");
    }
  }
  return all;
}

std::vector<std::string> engineMessages(const std::string& dir, std::string_view msgType) {
  std::vector<std::string> found;
  std::istringstream lines(engineLog(dir, "messages"));
  for (std::string line; std::getline(lines, line);) {
    if (extractTag(line, "35") == msgType) found.push_back(line);
  }
  return found;
}

// The checks are EXPECTs, so one failure doesn't hide the others and the caller still gets both
// logs to print.
EngineLogs expectEngineRejectedNothing(const ChildProcess& sim, const std::string& dir) {
  EngineLogs logs{.events = engineLog(dir, "event"), .messages = engineLog(dir, "messages")};
  EXPECT_FALSE(std::regex_search(logs.events, std::regex("reject", std::regex::icase)))
      << logs.events;
  // The log holds both directions: only the engine's own (49=RUZU) count.
  for (const char* type : {"3", "j"}) {  // session Reject, business reject
    for (const std::string& line : engineMessages(dir, type)) {
      EXPECT_NE(extractTag(line, "49"), "RUZU") << line;
    }
  }
  EXPECT_EQ(sim.countLines("[LP] Reject to "), 0u);
  EXPECT_EQ(logs.events.find("Timed out"), std::string::npos) << logs.events;
  return logs;
}

void EngineFixture::startEngine(std::vector<std::string> args, int port) {
  // Port 0: the engine takes a free one itself and names it in its log, so
  // no other process can take it between the choice and the listen.
  std::vector<std::string> all = {"--port", std::to_string(port), "--dir", simDir.path()};
  all.insert(all.end(), args.begin(), args.end());
  sim = std::make_unique<ChildProcess>(FIX_TEST_LP_SIMULATOR_BIN, all);
  const std::string listening = "lp_simulator listening on port ";
  ASSERT_TRUE(sim->waitForLine(listening, kEngineStep)) << sim->output();
  const std::string out = sim->output();
  // The number starts right after the phrase and atoi stops at the first non-digit: "...listening
  // on port 40123" gives 40123.
  simPort = std::atoi(out.c_str() + out.find(listening) + listening.size());
  ASSERT_GT(simPort, 0) << out;
  if (port != 0) ASSERT_EQ(simPort, port) << out;
}

// sim stays set after the stop, so TearDown skips the logout because the process isn't running,
// but still checks its logs.
void EngineFixture::stopEngine() {
  ASSERT_EQ(::kill(sim->pid(), SIGTERM), 0);
  EXPECT_EQ(sim->wait(std::chrono::seconds(15)), 0) << sim->output();
}

void EngineFixture::makeInteropGateway(const Timings& timings) {
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].Port = simPort; }, timings);
}

void EngineFixture::logIn() {
  // Counted before Connect, so that a second logon in one test waits for its own line: with 1
  // already logged, it waits for 2.
  const size_t ours = log.count(kEngineLoggedIn);
  const size_t theirs = sim->countLines("[LP] Logon RUZU2 accepted");
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(log.waitForCount(kEngineLoggedIn, ours + 1, kEngineStep));
  ASSERT_TRUE(waitForEngineLines("[LP] Logon RUZU2 accepted", theirs + 1));
}

bool EngineFixture::waitForEngineLines(const std::string& text, size_t n) {
  return sim->waitForCount(text, n, kEngineStep);
}

void EngineFixture::logOut() {
  const size_t ended = sim->countLines("[LP] Logout RUZU2: session ended");
  const size_t answers = log.count("[FIX] Received Logout from");
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  EXPECT_EQ(status(), "DISCONNECTED");
  // The Logout is a handshake: the engine's answer came before the close.
  EXPECT_EQ(log.count("[FIX] Received Logout from"), answers + 1);
  // The engine's line comes from another process and may lag behind Disconnect, hence a wait here
  // and not a plain count.
  ASSERT_TRUE(waitForEngineLines("[LP] Logout RUZU2: session ended", ended + 1)) << sim->output();
  EXPECT_TRUE(gw->waitForTasks(kEngineStep));
}

int64_t EngineFixture::engineNextTarget() {
  long sender = 0, target = 0;
  // A file holding "5 : 7" gives 7; a missing or incomplete one gives -1, which callers can poll
  // past.
  const std::string text = readFile(simDir.file("FIX.4.4-RUZU-RUZU2.seqnums")).value_or("");
  if (std::sscanf(text.c_str(), "%ld : %ld", &sender, &target) != 2) return -1;
  return target;
}

std::optional<MarketData> EngineFixture::nextQuote() {
  return gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + kEngineStep);
}

std::string EngineFixture::subscribeEURUSD() {
  auto id = gw->SubscribeMarketData("RUZU2", "EURUSD");
  EXPECT_TRUE(id.has_value());
  return id.value_or("");
}

void EngineFixture::expectSnapshot(const std::string& mdReqID) {
  // Quotes for other requests are taken off the queue and dropped. The time limit starts anew with
  // each quote, so it bounds the gap between quotes, not the whole wait.
  for (;;) {
    auto md = nextQuote();
    ASSERT_TRUE(md.has_value()) << "no snapshot for " << mdReqID;
    if (md->MDReqID != mdReqID) continue;  // incremental refreshes carry none
    EXPECT_EQ(md->Symbol, "EURUSD");
    EXPECT_EQ(md->SessionID, "RUZU2");
    EXPECT_GT(md->Bid, 0);
    EXPECT_GT(md->Ask, md->Bid);
    EXPECT_GT(md->BidSize, 0);
    EXPECT_GT(md->AskSize, 0);
    return;
  }
}

void EngineFixture::TearDown() {
  if (!gw || !sim) return GatewayFixture::TearDown();
  if (sim->running() && status() == "LOGGED_IN") {
    logOut();
    // Every number we sent, the Logout included, was taken in order. The
    // engine may save its numbers just after it reports the logout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // outSeqNum() is the last number sent: if the Logout was 3, the engine must expect 4.
    while (engineNextTarget() != outSeqNum() + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(engineNextTarget(), outSeqNum() + 1);
  }
  GatewayFixture::TearDown();

  const auto [events, messages] = expectEngineRejectedNothing(*sim, simDir.path());
  for (const char* ours :
       {"[FIX] Received Reject from", "[FIX] BusinessReject from", "[FIX] Message validation error",
        "[FIX] Sequence error", "[FIX] Warning:"}) {
    EXPECT_FALSE(log.contains(ours)) << ours;
  }
  // HasFailure also covers the test body. simDir is deleted with the fixture, so the engine's logs
  // are printed while they are still at hand.
  if (HasFailure()) {
    std::string ours;
    for (const std::string& line : log.lines()) ours += line + "\n";
    std::cerr << "--- lp_simulator:\n"
              << sim->output() << "--- engine events:\n"
              << events << "--- engine messages:\n"
              << messages << "--- gateway:\n"
              << ours;
  }
}

}  // namespace fix::testing
