// Session-level Rejects: inbound messages whose CompIDs are not the
// session's (refused, not handled, and the session ends), broken headers
// (refused; some end the session), application messages the gateway does
// not handle (a BusinessMessageReject), and a SequenceReset that would
// lower the number expected (refused, the session goes on).
#include <gtest/gtest.h>

#include <map>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/session/comp_ids.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// The session is RUZU2 (SenderCompID RUZU2) to RUZU (TargetCompID RUZU).
TEST(FindCompIDProblem, ChecksEachFieldThatIsThere) {
  TempDir dir;
  auto gw = *newGatewayImpl(testConfig(dir.path(), 1), Timings::production());
  const LPSession& s = *gw->session("RUZU2");
  struct Case {
    const char* fields;
    const char* tag;  // null: no problem
    const char* received;
  };
  const Case cases[] = {
      {"35=0|49=RUZU|56=RUZU2|34=2|", nullptr, ""},
      {"35=0|34=2|", nullptr, ""},
      {"35=0|49=RUZU|34=2|", nullptr, ""},
      {"35=0|56=RUZU2|34=2|", nullptr, ""},
      {"35=0|149=X|156=Y|34=2|", nullptr, ""},  // other tags that end in 49 and 56
      {"35=0|49=EVIL|56=RUZU2|34=2|", "49", "EVIL"},
      {"35=0|49=RUZUX|56=RUZU2|34=2|", "49", "RUZUX"},
      {"35=0|49=ruzu|56=RUZU2|34=2|", "49", "ruzu"},
      {"35=0|49=|56=RUZU2|34=2|", "49", ""},
      {"35=0|49=RUZU|56=RUZU1|34=2|", "56", "RUZU1"},
      {"35=0|56=RUZU|34=2|", "56", "RUZU"},  // the two swapped: 56 alone is wrong
      {"35=0|49=RUZU2|56=RUZU|34=2|", "49", "RUZU2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string msg = soh(c.fields);
    const auto problem = findCompIDProblem(s, MessageView(msg));
    ASSERT_EQ(problem.has_value(), c.tag != nullptr);
    if (!problem) continue;
    EXPECT_EQ(problem->tag, c.tag);
    EXPECT_EQ(problem->received, c.received);
    EXPECT_EQ(problem->expected, std::string_view(c.tag) == "49" ? "RUZU" : "RUZU2");
  }
}

class SessionRejectTest : public GatewayFixture {
 protected:
  // A fresh gateway in a store of its own, logged in: the counterparty's
  // next message is number 2.
  void logInFresh(const TempDir& storeDir) {
    makeGateway([&](GatewayConfig& c) { c.StoreDir = storeDir.path(); });
    peer.nextSeq = 1;
    logIn();
  }
  // Ends the case's session and connection.
  void endCase() {
    (void)gw->Disconnect("RUZU2");
    EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
    peer.close();
  }
};

// "35=W|...": a snapshot numbered 2 with these CompIDs.
std::string snapshot(std::string_view sender, std::string_view target) {
  return fixMsg(fmt::format(
      "35=W|49={}|56={}|34=2|52=20260101-00:00:00.000|55=EURUSD|268=1|269=0|270=1.1|271=1|", sender,
      target));
}

TEST_F(SessionRejectTest, ForeignMessageIsRefusedAndEndsTheSession) {
  struct Case {
    const char* name;
    std::string msg;
    std::string rejectFields;  // after the header, up to the CheckSum
    const char* line;
  };
  const Case cases[] = {
      {"SenderCompID", snapshot("EVIL", "RUZU2"),
       "45=2|371=49|372=W|373=9|58=SenderCompID must be RUZU|",
       "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EVIL, expected "
       "RUZU"},
      {"TargetCompID", snapshot("RUZU", "RUZU1"),
       "45=2|371=56|372=W|373=9|58=TargetCompID must be RUZU2|",
       "[FIX] CompID problem from RUZU Market Data Feed: TargetCompID (56) is RUZU1, expected "
       "RUZU2"},
      {"received value escaped", snapshot("EV\nIL", "RUZU2"),
       "45=2|371=49|372=W|373=9|58=SenderCompID must be RUZU|",
       "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EV\\x0AIL, "
       "expected RUZU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    logInFresh(storeDir);
    log.clear();
    ASSERT_TRUE(peer.send(c.msg));
    auto reject = peer.readType("3");
    ASSERT_TRUE(reject.has_value());
    EXPECT_NE(bars(*reject).find("|" + c.rejectFields + "10="), std::string::npos) << bars(*reject);
    EXPECT_EQ(extractTag(*reject, "34"), "2");
    auto logout = peer.readType("5");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(extractTag(*logout, "58"), extractTag(*reject, "58"));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(waitStatus(kDisconnected));
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(log.count("[FIX] CompID problem"), 1u);
    EXPECT_TRUE(
        log.contains("[FIX] Sent Reject to RUZU Market Data Feed: SeqNum=2, RefSeqNum=2, Text=" +
                     std::string(extractTag(*reject, "58"))));
    // Not handled: no record, and its number not taken.
    EXPECT_FALSE(gw->GetMarketData().tryTake().has_value());
    EXPECT_FALSE(log.contains("[FIX] MarketData from"));
    EXPECT_EQ(inSeqNum(), 1);
    endCase();
  }
}

// A message from the counterparty as written, for headers make() would not
// build: '|' for SOH, {now} for the SendingTime of now and {old} for one an
// hour ago; framed with BodyLength and CheckSum.
std::string wire(std::string_view fields, std::string_view beginString = "FIX.4.4") {
  const Time now = std::chrono::system_clock::now();
  const std::string body =
      fmt::format(fmt::runtime(std::string(fields)), fmt::arg("now", formatSendingTime(now)),
                  fmt::arg("old", formatSendingTime(now - std::chrono::hours(1))));
  return buildMessage(beginString, soh(body));
}

constexpr std::string_view kSnapshotBody = "55=EURUSD|268=1|269=0|270=1.1|271=1|";

// Each answer FIX gives a well-framed message that breaks a session rule,
// against the scripted counterparty. The message is number 2 and a market
// data snapshot unless a row says otherwise: it must never reach the
// queue. A Reject or BusinessMessageReject leaves the session up and the
// next message (3) is handled in turn: the refused one took its number.
TEST_F(SessionRejectTest, EachBrokenHeaderGetsFIXsAnswer) {
  struct Case {
    const char* name;
    std::string msg;
    const char* answerType;    // "3", "j", "5" (Logout) or "" (nothing)
    std::string answerFields;  // after the answer's header, up to the CheckSum
    const char* line;          // logged
    bool stays = true;         // the session stays up
    int64_t inSeqAfter = 2;    // InSeqNum once the message is dealt with
  };
  const std::string snap(kSnapshotBody);
  const Case cases[] = {
      {"SendingTime far from our clock", wire("35=W|49=RUZU|56=RUZU2|34=2|52={old}|" + snap), "3",
       "45=2|371=52|372=W|373=10|58=SendingTime accuracy problem|",
       "[FIX] Invalid message from RUZU Market Data Feed: SendingTime ", false},
      {"a reset with SendingTime far off sets nothing",
       wire("35=4|49=RUZU|56=RUZU2|34=2|52={old}|36=10|"), "3",
       "45=2|371=52|372=4|373=10|58=SendingTime accuracy problem|",
       "[FIX] Invalid message from RUZU Market Data Feed: SendingTime ", false, 1},
      {"PossDupFlag without OrigSendingTime",
       wire("35=W|49=RUZU|56=RUZU2|34=2|43=Y|52={now}|" + snap), "3",
       "45=2|371=122|372=W|373=1|58=Required tag missing|",
       "[FIX] Invalid message from RUZU Market Data Feed: PossDupFlag=Y without OrigSendingTime "
       "(122)"},
      {"OrigSendingTime later than SendingTime",
       wire("35=W|49=RUZU|56=RUZU2|34=2|43=Y|52={old}|122={now}|" + snap), "3",
       "45=2|371=122|372=W|373=10|58=OrigSendingTime later than SendingTime|",
       "[FIX] Invalid message from RUZU Market Data Feed: OrigSendingTime "},
      {"undefined MsgType", wire("35=ZZ|49=RUZU|56=RUZU2|34=2|52={now}|" + snap), "3",
       "45=2|371=35|372=ZZ|373=11|58=Invalid MsgType|",
       "[FIX] Invalid message from RUZU Market Data Feed: invalid MsgType ZZ"},
      {"defined MsgType the gateway does not handle",
       wire("35=R|49=RUZU|56=RUZU2|34=2|52={now}|131=QR7|146=1|55=EURUSD|"), "j",
       "45=2|372=R|379=QR7|380=3|58=Unsupported Message Type|",
       "[FIX] Sent BusinessMessageReject to RUZU Market Data Feed: SeqNum=2, RefSeqNum=2, "
       "RefMsgType=R, Text=Unsupported Message Type"},
      {"no SenderCompID", wire("35=W|56=RUZU2|34=2|52={now}|" + snap), "3",
       "45=2|371=49|372=W|373=1|58=Required tag missing|",
       "[FIX] Invalid message from RUZU Market Data Feed: required tag 49 missing"},
      {"no TargetCompID", wire("35=W|49=RUZU|34=2|52={now}|" + snap), "3",
       "45=2|371=56|372=W|373=1|58=Required tag missing|",
       "[FIX] Invalid message from RUZU Market Data Feed: required tag 56 missing"},
      {"no SendingTime", wire("35=W|49=RUZU|56=RUZU2|34=2|" + snap), "3",
       "45=2|371=52|372=W|373=1|58=Required tag missing|",
       "[FIX] Invalid message from RUZU Market Data Feed: required tag 52 missing"},
      {"no MsgSeqNum", wire("35=W|49=RUZU|56=RUZU2|52={now}|" + snap), "5",
       "58=MsgSeqNum (34) missing|",
       "[FIX] Invalid message from RUZU Market Data Feed: MsgSeqNum (34) missing", false, 1},
      {"MsgSeqNum not a number", wire("35=W|49=RUZU|56=RUZU2|34=2\x7f|52={now}|" + snap), "5",
       "58=MsgSeqNum (34) is not a number|",
       "[FIX] Invalid message from RUZU Market Data Feed: MsgSeqNum (34) is not a number: 2\\x7F",
       false, 1},
      {"header tag twice", wire("35=W|49=RUZU|56=RUZU2|34=2|56=RUZU2|52={now}|" + snap), "3",
       "45=2|371=56|372=W|373=13|58=Tag appears more than once|",
       "[FIX] Invalid message from RUZU Market Data Feed: header tag 56 appears more than once"},
      {"tag without a value", wire("35=W|49=RUZU|56=RUZU2|34=2|52={now}|262=|" + snap), "3",
       "45=2|371=262|372=W|373=4|58=Tag specified without a value|",
       "[FIX] Invalid message from RUZU Market Data Feed: tag 262 has no value"},
      {"another BeginString", wire("35=W|49=RUZU|56=RUZU2|34=2|52={now}|" + snap, "FIX.4.2"), "5",
       "58=Incorrect BeginString, expected FIX.4.4|",
       "[FIX] Invalid message from RUZU Market Data Feed: BeginString FIX.4.2 is not FIX.4.4",
       false, 1},
      {"a Logon after the logon is only logged",
       wire("35=A|49=RUZU|56=RUZU2|34=2|52={now}|98=0|108=30|"), "", "",
       "[FIX] Received message type A from RUZU Market Data Feed"},
      {"News is only logged", wire("35=B|49=RUZU|56=RUZU2|34=2|52={now}|148=Closed|"), "", "",
       "[FIX] Received message type B from RUZU Market Data Feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    logInFresh(storeDir);
    log.clear();
    ASSERT_TRUE(peer.send(c.msg));
    if (*c.answerType != '\0') {
      auto answer = peer.readType(c.answerType);
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(bars(*answer).find("|" + c.answerFields + "10="), std::string::npos)
          << bars(*answer);
      EXPECT_EQ(extractTag(*answer, "34"), "2");
    }
    EXPECT_TRUE(log.waitFor(c.line)) << c.line;
    if (c.stays) {
      peer.nextSeq = 3;
      ASSERT_TRUE(peer.sendMsg("1", "112=NEXT|"));
      auto hb = peer.readType("0");
      ASSERT_TRUE(hb.has_value());
      EXPECT_EQ(extractTag(*hb, "112"), "NEXT");
      EXPECT_EQ(inSeqNum(), 3);
      EXPECT_EQ(status(), kLoggedIn);
      EXPECT_FALSE(log.contains("Sequence gap"));
      EXPECT_FALSE(log.contains("[FIX] Sent Logout"));
    } else {
      if (std::string_view(c.answerType) != "5") {
        auto logout = peer.readType("5");
        ASSERT_TRUE(logout.has_value());
      }
      EXPECT_TRUE(peer.waitClosed());
      EXPECT_TRUE(waitStatus(kDisconnected));
      EXPECT_EQ(inSeqNum(), c.inSeqAfter);
    }
    // Not handled.
    EXPECT_FALSE(gw->GetMarketData().tryTake().has_value());
    EXPECT_FALSE(log.contains("[FIX] MarketData from"));
    endCase();
  }
}

// A refused message above a gap is answered at once and held as a mark:
// once the gap is filled, its number is passed over, not handled and not
// asked for again.
TEST_F(SessionRejectTest, RefusedMessageAboveAGapTakesItsNumberInTurn) {
  TempDir storeDir;
  logInFresh(storeDir);
  ASSERT_TRUE(peer.send(wire("35=ZZ|49=RUZU|56=RUZU2|34=3|52={now}|")));
  // The Reject and the ResendRequest for 2, in either order.
  std::map<std::string, std::string> answers;
  while (answers.size() < 2) {
    auto m = peer.read();
    ASSERT_TRUE(m.has_value());
    answers[std::string(extractTag(*m, "35"))] = *m;
  }
  EXPECT_NE(bars(answers["3"]).find("|45=3|371=35|372=ZZ|373=11|"), std::string::npos)
      << bars(answers["3"]);
  EXPECT_EQ(extractTag(answers["2"], "7"), "2");
  EXPECT_EQ(extractTag(answers["2"], "16"), "2");
  EXPECT_EQ(inSeqNum(), 1);

  ASSERT_TRUE(peer.sendMsg("W", "43=Y|" + std::string(kSnapshotBody), 2));
  auto md = gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(md.has_value());
  peer.nextSeq = 4;
  ASSERT_TRUE(peer.sendMsg("1", "112=AFTER|"));
  auto hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "112"), "AFTER");
  EXPECT_EQ(inSeqNum(), 4);
  EXPECT_EQ(log.count("[FIX] Invalid message from"), 1u);
  EXPECT_EQ(log.count("[FIX] Sent ResendRequest"), 1u);
  EXPECT_EQ(status(), kLoggedIn);
}

// A broken copy of a message already received is answered, and changes
// no number.
TEST_F(SessionRejectTest, RefusedDuplicateLeavesTheNumbers) {
  TempDir storeDir;
  logInFresh(storeDir);
  ASSERT_TRUE(peer.sendMsg("W", std::string(kSnapshotBody)));
  ASSERT_TRUE(gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s).has_value());
  ASSERT_TRUE(
      peer.send(wire("35=W|49=RUZU|56=RUZU2|34=2|43=Y|52={now}|" + std::string(kSnapshotBody))));
  auto reject = peer.readType("3");
  ASSERT_TRUE(reject.has_value());
  EXPECT_NE(bars(*reject).find("|45=2|371=122|372=W|373=1|"), std::string::npos) << bars(*reject);
  ASSERT_TRUE(peer.sendMsg("1", "112=AFTER|"));
  auto hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(inSeqNum(), 3);
  EXPECT_FALSE(gw->GetMarketData().tryTake().has_value());
  EXPECT_EQ(status(), kLoggedIn);
}

// max_latency 0 turns the SendingTime check off: a message from an hour
// ago is handled.
TEST_F(SessionRejectTest, MaxLatencyZeroTakesAnyTime) {
  TempDir storeDir;
  makeGateway([&](GatewayConfig& c) {
    c.StoreDir = storeDir.path();
    c.Sessions[0].MaxLatency = std::chrono::seconds(0);
  });
  peer.nextSeq = 1;
  logIn();
  ASSERT_TRUE(peer.send(wire("35=W|49=RUZU|56=RUZU2|34=2|52={old}|" + std::string(kSnapshotBody))));
  auto md = gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(inSeqNum(), 2);
  EXPECT_FALSE(log.contains("[FIX] Invalid message"));
}

TEST_F(SessionRejectTest, LogonAnswerFromAnotherCompIDFailsTheLogon) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  peer.send(fixMsg("35=A|49=EVIL|56=RUZU2|34=1|52=20260101-00:00:00.000|98=0|108=30|"));
  auto reject = peer.readType("3");
  ASSERT_TRUE(reject.has_value());
  EXPECT_NE(bars(*reject).find("|45=1|371=49|372=A|373=9|58=SenderCompID must be RUZU|10="),
            std::string::npos)
      << bars(*reject);
  auto logout = peer.readType("5");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(extractTag(*logout, "58"), "SenderCompID must be RUZU");
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(
      log.waitFor("[FIX] Logon failed for RUZU Market Data Feed: SenderCompID must be RUZU"));
  EXPECT_TRUE(log.contains(
      "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EVIL, expected RUZU"));
  EXPECT_FALSE(log.contains("[FIX] Logged in"));
  EXPECT_TRUE(waitStatus(kDisconnected));
  EXPECT_EQ(inSeqNum(), 0);
}

// A Logon answer that breaks a header rule fails the logon: its Reject (when
// it gets one), then a Logout that says why.
TEST_F(SessionRejectTest, BrokenLogonAnswerFailsTheLogon) {
  struct Case {
    const char* name;
    std::string answer;
    std::string rejectFields;  // empty: no Reject, only the Logout
    std::string text;
  };
  const Case cases[] = {
      {"SendingTime far off", wire("35=A|49=RUZU|56=RUZU2|34=1|52={old}|98=0|108=30|"),
       "45=1|371=52|372=A|373=10|58=SendingTime accuracy problem|", "SendingTime accuracy problem"},
      {"another BeginString", wire("35=A|49=RUZU|56=RUZU2|34=1|52={now}|98=0|108=30|", "FIX.4.2"),
       "", "Incorrect BeginString, expected FIX.4.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    makeGateway([&](GatewayConfig& cfg) { cfg.StoreDir = storeDir.path(); });
    log.clear();
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readType("A").has_value());
    ASSERT_TRUE(peer.send(c.answer));
    if (!c.rejectFields.empty()) {
      auto reject = peer.readType("3");
      ASSERT_TRUE(reject.has_value());
      EXPECT_NE(bars(*reject).find("|" + c.rejectFields + "10="), std::string::npos)
          << bars(*reject);
    }
    auto logout = peer.readType("5");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(extractTag(*logout, "58"), c.text);
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(log.waitFor("[FIX] Logon failed for RUZU Market Data Feed: " + c.text));
    EXPECT_FALSE(log.contains("[FIX] Logged in"));
    EXPECT_TRUE(waitStatus(kDisconnected));
    EXPECT_EQ(inSeqNum(), 0);
    EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
    peer.close();
  }
}

// A reset below the number expected is refused with a Reject of its own
// reason; the session goes on.
TEST_F(SessionRejectTest, SequenceResetBelowTheExpectedNumberIsRejected) {
  TempDir storeDir;
  logInFresh(storeDir);
  peer.sendMsg("4", "36=1|");
  auto reject = peer.readType("3");
  ASSERT_TRUE(reject.has_value());
  EXPECT_NE(bars(*reject).find("|45=2|371=36|372=4|373=5|58=NewSeqNo 1 is below the expected "
                               "MsgSeqNum 2|10="),
            std::string::npos)
      << bars(*reject);
  EXPECT_TRUE(log.waitFor(
      "[FIX] Sent Reject to RUZU Market Data Feed: SeqNum=2, RefSeqNum=2, Text=NewSeqNo 1 is "
      "below the expected MsgSeqNum 2"));
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_FALSE(log.contains("[FIX] Sent Logout"));
}

}  // namespace
}  // namespace fix::testing
