// Inbound messages in the counterparty's order, each handed over once:
// gaps and the ResendRequests they cause, messages held above a gap,
// possible duplicates, garbled copies, fatal numbers, SequenceResets, and
// the number saved only once a message's records are on their queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

// The kill test forks while the log writer's thread runs; the logger takes
// its locks around fork(), so the child may start threads of its own, which
// ThreadSanitizer otherwise refuses after a fork of a threaded process.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace fix::testing {
namespace {

class InboundOrderTest : public GatewayFixture {
 protected:
  // Heartbeat ticks would interleave with what the tests read.
  static Timings quiet() {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);
    return t;
  }
  void SetUp() override { makeGateway(nullptr, quiet()); }

  // What the gateway wrote up to the Heartbeat answering TestReqID `id`,
  // and for a short while after. Stops early at a Logout.
  std::vector<std::string> readUntilAnswer(std::string_view id) {
    std::vector<std::string> got;
    bool answered = false;
    while (auto m = peer.read(answered ? 300ms : 5s)) {
      got.push_back(*m);
      if (extractTag(*m, "35") == "5") break;
      if (extractTag(*m, "35") == "0" && extractTag(*m, "112") == id) answered = true;
    }
    return got;
  }

  // The OrderIDs of the execution reports handed over so far.
  std::vector<std::string> handedOver() {
    std::vector<std::string> ids;
    for (const auto& er : drain(gw->GetExecReports())) ids.push_back(er.OrderID);
    return ids;
  }
};

// An execution report whose OrderID names it.
std::string report(std::string_view id) {
  return fmt::format("37={}|17=E{}|150=F|39=2|55=EURUSD|54=1|32=1|31=1.1|", id, id);
}

// One message of a script: sent as built, or spoilt.
struct In {
  std::string type;
  int64_t seq;
  std::string fields;
  enum Spoil { kNone, kChecksum, kBodyLength } spoil = kNone;
};

In er(int64_t seq, std::string_view extra = "") {
  return {"8", seq, std::string(extra) + report("O" + std::to_string(seq))};
}
In resent(int64_t seq) { return er(seq, "43=Y|"); }

std::string spoil(std::string msg, In::Spoil how) {
  if (how == In::kChecksum) {
    char& digit = msg[msg.size() - 2];
    digit = digit == '0' ? '1' : '0';
  } else if (how == In::kBodyLength) {
    const size_t at = msg.find(
                          "\x01"
                          "9=") +
                      3;
    msg.insert(at, "1");  // ten times the length
  }
  return msg;
}

TEST_F(InboundOrderTest, SequenceCases) {
  struct Case {
    std::string name;
    std::vector<In> script;  // after the Logon answer, numbered 1
    std::vector<std::string> handed;
    int64_t inSeq;  // after the script (a TestRequest follows, numbered one above)
    std::vector<std::pair<std::string, std::string>> resendRequests;  // 7, 16
    std::string logoutText;                                           // empty: still logged in
    std::string rejectText;                                           // empty: no Reject sent
  };
  const std::vector<Case> cases = {
      {"in order", {er(2), er(3)}, {"O2", "O3"}, 3},
      {"possible duplicate below is dropped", {er(2), resent(2)}, {"O2"}, 2},
      {"too low without PossDupFlag is fatal",
       {er(2), er(2)},
       {"O2"},
       2,
       {},
       "MsgSeqNum too low, expecting 3 but received 2"},
      {"garbled by CheckSum counts as never received",
       {{"8", 2, report("BAD"), In::kChecksum}, er(2)},
       {"O2"},
       2},
      {"garbled by BodyLength counts as never received",
       {{"8", 2, report("BAD"), In::kBodyLength}, er(2)},
       {"O2"},
       2},
      {"gap filled by resends, held messages after them",
       {er(4), er(5), resent(2), resent(3)},
       {"O2", "O3", "O4", "O5"},
       5,
       {{"2", "3"}}},
      {"gap filled by a gap fill", {er(4), {"4", 2, "43=Y|123=Y|36=4|"}}, {"O4"}, 4, {{"2", "3"}}},
      {"gap fill above the expected number waits its turn",
       {er(2), {"4", 5, "123=Y|36=7|"}, resent(3), resent(4), er(7)},
       {"O2", "O3", "O4", "O7"},
       7,
       {{"3", "4"}}},
      {"a second gap is asked for once the first is filled",
       {er(4), er(7), resent(2), resent(3), resent(5), resent(6)},
       {"O2", "O3", "O4", "O5", "O6", "O7"},
       7,
       {{"2", "3"}, {"5", "6"}}},
      {"reset forward", {{"4", 99, "36=10|"}, er(10)}, {"O10"}, 10},
      {"reset to a lower number is refused",
       {er(2), er(3), {"4", 4, "123=N|36=2|"}, er(4)},
       {"O2", "O3", "O4"},
       4,
       {},
       "",
       "NewSeqNo 2 is below the expected MsgSeqNum 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    peer.nextSeq = 1;
    log.clear();
    TempDir storeDir;
    makeGateway([&](GatewayConfig& config) { config.StoreDir = storeDir.path(); }, quiet());
    logIn();
    std::string script;
    for (const In& m : c.script) script += spoil(peer.make(m.type, m.fields, m.seq), m.spoil);
    const bool loggedOut = !c.logoutText.empty();
    if (!loggedOut) script += peer.make("1", "112=END|", c.inSeq + 1);
    ASSERT_TRUE(peer.send(script));

    std::vector<std::pair<std::string, std::string>> resendRequests;
    std::string logoutText, rejectText;
    for (const auto& m : readUntilAnswer("END")) {
      const std::string_view type = extractTag(m, "35");
      if (type == "2") resendRequests.emplace_back(extractTag(m, "7"), extractTag(m, "16"));
      if (type == "5") logoutText = extractTag(m, "58");
      if (type == "3") {
        rejectText = extractTag(m, "58");
        EXPECT_EQ(extractTag(m, "373"), "5");
        EXPECT_EQ(extractTag(m, "371"), "36");
      }
    }
    EXPECT_EQ(handedOver(), c.handed);
    const int64_t inSeq = loggedOut ? c.inSeq : c.inSeq + 1;
    EXPECT_EQ(inSeqNum(), inSeq);
    // In the order of their ranges, whatever the order they left in.
    std::sort(resendRequests.begin(), resendRequests.end(), [](const auto& a, const auto& b) {
      return std::stoll(a.first) < std::stoll(b.first);
    });
    EXPECT_EQ(resendRequests, c.resendRequests);
    EXPECT_EQ(logoutText, c.logoutText);
    EXPECT_EQ(rejectText, c.rejectText);
    // The status changes just after the Logout is written.
    EXPECT_TRUE(waitStatus(loggedOut ? kDisconnected : kLoggedIn)) << status();
    // What was handed over is what the file counts.
    const std::string seqFile = storeDir.file("RUZU2.seqnums");
    const std::string want = fmt::format("{}:{}", outSeqNum(), inSeq);
    EXPECT_TRUE(waitUntil([&] { return readFile(seqFile) == want; }))
        << readFile(seqFile).value_or("") << " wanted " << want;
  }
}

TEST_F(InboundOrderTest, HeldMessagesAreHandedOverInOrderWithTheirLines) {
  logIn();
  peer.send(peer.make("8", report("O3"), 3) + peer.make("1", "112=T4|", 4));
  // The TestRequest above the gap is answered at once; the report waits.
  auto hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "112"), "T4");
  EXPECT_TRUE(handedOver().empty());
  EXPECT_TRUE(log.waitFor("[FIX] Sequence gap detected for RUZU2: expected 2, got 3"));
  EXPECT_TRUE(log.waitFor("[FIX] Holding message 4 from RUZU Market Data Feed until 2 arrives"));
  EXPECT_EQ(inSeqNum(), 1);

  peer.send(peer.make("8", "43=Y|" + report("O2"), 2) + peer.make("1", "112=END|", 5));
  ASSERT_TRUE(peer.readType("0").has_value());
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"O2", "O3"}));
  EXPECT_EQ(inSeqNum(), 5);
  EXPECT_TRUE(log.contains("[FIX] Handling held message 3 from RUZU Market Data Feed"));
  EXPECT_FALSE(log.contains("Handling held message 4"));  // answered when it came
}

TEST_F(InboundOrderTest, GapIsAskedForAgainAfterADisconnectAndAfterARestart) {
  logIn();
  peer.sendMsg("8", report("O4"), 4);
  auto rr = peer.readType("2");
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "3");
  // The connection drops before the resends arrive.
  peer.close();
  ASSERT_TRUE(waitStatus(kDisconnected));
  ASSERT_TRUE(gw->waitForTasks(3s));
  EXPECT_EQ(inSeqNum(), 1);
  EXPECT_TRUE(handedOver().empty());

  // The next logon's answer is again above the expected number.
  peer.nextSeq = 5;
  logIn();
  rr = peer.readType("2");
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "4");

  // And after a restart from the store.
  TearDown();
  log.clear();
  makeGateway(nullptr, quiet());
  EXPECT_EQ(inSeqNum(), 1);
  peer.nextSeq = 6;
  logIn();
  rr = peer.readType("2");
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "5");
}

TEST_F(InboundOrderTest, UnsentResendRequestIsAskedForByTheNextMessage) {
  // Not connected: each ResendRequest fails for want of a stream.
  auto check = s->checkInSeq(direct, MessageView(soh("35=0|34=5|")), "0");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->verdict, InboundSequence::Verdict::kHold);
  ASSERT_TRUE(gw->waitForTasks(2s));
  check = s->checkInSeq(direct, MessageView(soh("35=0|34=6|")), "0");
  ASSERT_TRUE(check.has_value());
  ASSERT_TRUE(gw->waitForTasks(2s));
  EXPECT_EQ(log.count("[FIX] Sequence gap detected for RUZU2: expected 1, got"), 2u);
  EXPECT_EQ(s->numbers().out, 0);  // nothing was sent
}

// With resend_chunk_size, a gap larger than it is asked for part by part:
// each ResendRequest once the one before it is filled, never two at once.
TEST_F(InboundOrderTest, LargeGapIsAskedForInChunks) {
  TearDown();
  makeGateway([](GatewayConfig& c) { c.Sessions[0].ResendChunkSize = 100; }, quiet());
  logIn();  // the answer is 1
  // 2..1001 are missing.
  peer.sendMsg("8", report("O1002"), 1002);
  for (int64_t begin = 2; begin <= 1001; begin += 100) {
    SCOPED_TRACE(begin);
    auto rr = peer.readType("2");
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(extractTag(*rr, "7"), std::to_string(begin));
    EXPECT_EQ(extractTag(*rr, "16"), std::to_string(begin + 99));
    // Nothing more is asked for until this part is filled.
    EXPECT_FALSE(peer.read(50ms).has_value());
    EXPECT_TRUE(handedOver().empty());
    peer.sendMsg("4", fmt::format("43=Y|123=Y|36={}|", begin + 100), begin);
  }
  // The last fill lets the held report out, and nothing more is asked for.
  ASSERT_TRUE(waitUntil([&] { return inSeqNum() == 1002; }));
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"O1002"}));
  peer.sendMsg("1", "112=END|", 1003);
  auto after = peer.read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(extractTag(*after, "35"), "0");
  EXPECT_EQ(log.count("[FIX] Sequence gap detected for RUZU2: expected 2, got 1002"), 1u);
  EXPECT_EQ(log.count("[FIX] Sent ResendRequest to RUZU Market Data Feed"), 10u);
  EXPECT_EQ(s->counters().gaps.load(), 1u);
}

TEST_F(InboundOrderTest, SequenceCheckTable) {
  using O = InboundSequence::Verdict;
  struct Case {
    int64_t inSeq;
    std::string fields;  // the message after 35=0
    std::string error;   // empty: a verdict
    O verdict;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {0, "34=1|", "", O::kDeliver, 1},
      {8, "34=6|43=Y|", "", O::kDuplicate, 8},
      {8, "34=6|", "", O::kTooLow, 8},
      {8, "34=|", "missing MsgSeqNum (34) in message", {}, 8},
      {8, "49=X|", "missing MsgSeqNum (34) in message", {}, 8},
      {8, "34=abc|", "invalid MsgSeqNum: abc", {}, 8},
      {8, "34=99999999999999999999|", "invalid MsgSeqNum: 99999999999999999999", {}, 8},
      {4, "34=8|", "", O::kHold, 4},  // held; no stream, so nothing is sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    s->setInSeqNumForTest(c.inSeq);  // no task runs: the session is not connected
    auto r = s->checkInSeq(direct, MessageView(soh("35=0|" + c.fields)), "0");
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    if (r) {
      EXPECT_EQ(r->verdict, c.verdict);
    }
    EXPECT_EQ(s->numbers().in, c.after);
  }
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(s->numbers().out, 0);  // the gap's ResendRequest found no stream
  // Nothing was handed over, so nothing was counted.
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")).value_or(""), "");
}

TEST_F(InboundOrderTest, SequenceResetTable) {
  struct Case {
    int64_t inSeq;
    std::string fields;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {10, "123=Y|36=15|", 14}, {10, "123=Y|36=8|", 10}, {10, "123=Y|36=11|", 10},
      {10, "36=15|", 14},       {10, "36=5|", 10},       {10, "123=N|36=5|", 10},
      {3, "36=|", 3},           {10, "36=11|", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    s->setInSeqNumForTest(c.inSeq);
    s->handleSequenceReset(nullptr, MessageView(soh("35=4|34=1|" + c.fields)));
    EXPECT_EQ(s->numbers().in, c.after);
  }
  EXPECT_TRUE(log.contains(
      "[FIX] Received SequenceReset from RUZU Market Data Feed: NewSeqNo=15, GapFill=true"));
  EXPECT_TRUE(log.contains(
      "[FIX] Received SequenceReset from RUZU Market Data Feed: NewSeqNo=5, GapFill=false"));
  EXPECT_TRUE(log.contains(
      "[FIX] Refused SequenceReset from RUZU Market Data Feed: NewSeqNo 5 is below the expected "
      "MsgSeqNum 11"));
}

TEST_F(InboundOrderTest, ResetOnTheWireSkipsTheSequenceCheck) {
  logIn();
  peer.sendMsg("4", "123=N|36=20|", 999);
  ASSERT_TRUE(log.waitFor("[FIX] Received SequenceReset"));
  peer.sendMsg("0", "", 20);
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from RUZU Market Data Feed"));
  EXPECT_FALSE(log.contains("Sequence error"));
  EXPECT_FALSE(log.contains("gap detected"));
  EXPECT_EQ(inSeqNum(), 20);
}

TEST_F(InboundOrderTest, HeldMessagesAreBounded) {
  // Ten thousand messages, each logged twice: about 1 s in a plain build and
  // 2 s under ThreadSanitizer; the bound leaves room for a loaded machine.
  constexpr auto kManyMessages = 200s;
  logIn();
  // 2 is missing; 3 .. 10003 wait for it, one more than are held.
  constexpr int64_t kLast = 10003;
  std::string burst;
  for (int64_t n = 3; n <= kLast; ++n) burst += peer.make("B", "148=news|", n);
  ASSERT_TRUE(peer.send(burst));
  ASSERT_TRUE(log.waitFor(
      "[FIX] Too many held messages for RUZU Market Data Feed: message 10003 let go, to be asked "
      "for again",
      kManyMessages));
  peer.send(peer.make("0", "43=Y|", 2));
  ASSERT_TRUE(log.waitFor("[FIX] Handling held message 10002 from", kManyMessages));
  EXPECT_EQ(inSeqNum(), 10002);
  // The one let go is asked for with the next message.
  peer.sendMsg("0", "", kLast + 1);
  for (;;) {
    auto rr = peer.readType("2");
    ASSERT_TRUE(rr.has_value());
    if (extractTag(*rr, "7") == "2") continue;  // the first gap's
    EXPECT_EQ(extractTag(*rr, "7"), "10003");
    EXPECT_EQ(extractTag(*rr, "16"), "10003");
    break;
  }
}

// A kill after the reader has handled a message and before its records
// reach the queues: the message is not counted, so the next run asks for
// it again.
TEST_F(InboundOrderTest, KillBeforeHandOverBringsTheMessageAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's store and listener
  EXPECT_EXIT(
      {
        makeGateway(nullptr, quiet());
        gw->session("RUZU2")->setBeforeHandOverForTest([this] {
          if (!drain(gw->GetExecReports()).empty()) std::_Exit(3);  // published already
          if (gw->GetDetailedStatus().at("RUZU2").InSeqNum == 2) std::_Exit(7);
        });
        logIn();
        peer.sendMsg("8", report("O2"), 2);
        std::this_thread::sleep_for(10s);  // the hook ends the process first
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")).value_or(""), "1:1");

  makeGateway(nullptr, quiet());
  peer.nextSeq = 3;
  logIn();
  auto rr = peer.readType("2");
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "2");
  peer.sendMsg("8", "43=Y|" + report("O2"), 2);
  auto got = gw->GetExecReports().takeUntil(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->OrderID, "O2");
  EXPECT_TRUE(waitSeqFile("3:3")) << readFile(dir.file("RUZU2.seqnums")).value_or("");
}

}  // namespace
}  // namespace fix::testing
