// The logon handshake against a scripted counterparty: every kind of answer,
// the Logon's own fields, and the bytes that follow the answer.
#include <gtest/gtest.h>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// Tests of a single logon use the fixture's own gateway, while the tables call connectFresh for
// each case. Every case shares the fixture's one peer and one log, so a case must close the peer
// and clear the log itself.
class LogonTest : public GatewayFixture {
 protected:
  // A gateway of its own, with its store in `storeDir`, that has connected
  // to the counterparty and sent its Logon: for tables whose cases each
  // need a fresh session.
  std::shared_ptr<GatewayImpl> connectFresh(const TempDir& storeDir) {
    GatewayConfig config = testConfig();
    config.StoreDir = storeDir.path();
    auto gateway = *newGatewayImpl(config, fastTimings());
    // Connect returns before the logon is answered, so this same thread can go on to accept the
    // connection and read the Logon. What comes of the logon shows only later, in the log and the
    // status.
    EXPECT_TRUE(gateway->Connect("RUZU2").has_value());
    EXPECT_TRUE(peer.accept());
    EXPECT_TRUE(peer.readType("A").has_value());
    return gateway;
  }
};

// One row of the answer table. loggedIn picks which checks run once the log line has appeared.
struct AnswerCase {
  const char* name;
  std::string answer;  // "|" for SOH; empty: no answer at all
  bool loggedIn;
  const char* line;  // expected log line
};

TEST_F(LogonTest, EachKindOfAnswer) {
  Counterparty proto;  // only used to build messages
  // Each answer is numbered 1, the number a session with an empty store expects, so only the
  // message type and text decide the outcome. In the forged case the newline inside tag 58 must
  // come out as \x0A, which keeps the peer's text on one log line.
  const std::vector<AnswerCase> cases = {
      {"logon", proto.make("A", "98=0|108=30|", 1), true,
       "[FIX] Logged in to RUZU Market Data Feed"},
      {"logout with text", proto.make("5", "58=bad password|", 1), false,
       "[FIX] Logon failed for RUZU Market Data Feed: received Logout: bad password"},
      {"logout with a forged line",
       proto.make("5", "58=no\n2026/12/16 10:00:00 [FIX] Logged in to RUZU Market Data Feed|", 1),
       false,
       "[FIX] Logon failed for RUZU Market Data Feed: received Logout: "
       "no\\x0A2026/12/16 10:00:00 [FIX] Logged in to RUZU Market Data Feed"},
      {"logout without text", proto.make("5", "", 1), false,
       "[FIX] Logon failed for RUZU Market Data Feed: received Logout: "},
      {"reject", proto.make("3", "45=1|58=no|", 1), false,
       "[FIX] Logon failed for RUZU Market Data Feed: received Reject: no"},
      {"something else", proto.make("0", "", 1), false,
       "[FIX] Logon failed for RUZU Market Data Feed: unexpected response type: 0"},
      {"no answer", "", false,
       "[FIX] Logon failed for RUZU Market Data Feed: failed to read logon response: read: i/o "
       "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    // The log is shared by all cases: without this, a line left by an earlier case could satisfy
    // the wait below.
    log.clear();
    auto gateway = connectFresh(storeDir);
    // With an empty answer nothing is sent and the expected line comes from the gateway's read
    // deadline, which has to pass within the three seconds waited below.
    if (!c.answer.empty()) peer.send(c.answer);
    ASSERT_TRUE(log.waitFor(c.line, std::chrono::seconds(3))) << c.line;
    if (!c.loggedIn) {
      // The stream is closed and the Logon's number stays taken.
      EXPECT_TRUE(peer.waitClosed());
      // The status is read only after the session's background work has ended, so it is the final
      // one.
      EXPECT_TRUE(gateway->waitForTasks(std::chrono::seconds(2)));
      EXPECT_EQ(gateway->GetDetailedStatus().at("RUZU2").Status, kDisconnected);
      EXPECT_EQ(gateway->GetDetailedStatus().at("RUZU2").OutSeqNum, 1);
    } else {
      EXPECT_EQ(gateway->GetDetailedStatus().at("RUZU2").Status, kLoggedIn);
      (void)gateway->Disconnect("RUZU2");
      EXPECT_TRUE(gateway->waitForTasks(std::chrono::seconds(2)));
    }
    // The next case accepts a new connection on this same peer, so the old one has to go first.
    peer.close();
  }
}

// The message with its last CheckSum digit changed.
std::string withBadChecksum(std::string msg) {
  // The message ends in 10=ddd and SOH, so the last digit is the second byte from the end.
  // Swapping it for 0, or for 1 if it was 0, always changes the value and keeps three digits: 128
  // becomes 120.
  char& digit = msg[msg.size() - 2];
  digit = digit == '0' ? '1' : '0';
  return msg;
}

// The message with a BodyLength one too high and a CheckSum that fits it.
std::string withBadBodyLength(const std::string& msg) {
  // The inner find lands on the SOH before 9=, and the outer one on the SOH that ends that field;
  // the body starts one further. In 8=FIX.4.4|9=5|35=0|10=... these are offsets 9, 13 and 14. The
  // literal is split because \x019 would be read as one hex escape.
  const size_t bodyStart = msg.find('\x01', msg.find("\x01"
                                                     "9=") +
                                                1) +
                           1;
  // Searching from the end finds the real trailer. The added one leaves the SOH before 10= inside
  // the body, since BodyLength counts it: in the example above the body runs from 14 to 19, five
  // bytes, and 6 is declared.
  const size_t trailer = msg.rfind(
                             "\x01"
                             "10=") +
                         1;
  const std::string body = msg.substr(bodyStart, trailer - bodyStart);
  const std::string head = fmt::format(
      "8=FIX.4.4\x01"
      "9={}\x01{}",
      body.size() + 1, body);
  // The checksum is taken over the altered head, so it is correct and only the body length check
  // can reject the message.
  return head + fmt::format("10={:03d}\x01", calculateChecksum(head));
}

// A garbled answer counts as never received, as on the reader: the logon
// waits for a good one until its read deadline.
TEST_F(LogonTest, GarbledAnswerIsIgnored) {
  Counterparty proto;  // only used to build messages
  // The garbled and the good copy carry the same number 1, so the good one is accepted only if the
  // garbled one did not use that number up.
  const std::string answer = proto.make("A", "98=0|108=30|", 1);
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each waits for the line of the one before
    const char* error;                // the validation error of the garbled answer
    bool loggedIn;
  };
  // Each kind of damage is tried alone, where the logon must time out, and with a good copy behind
  // it, where the logon must succeed.
  const Case cases[] = {
      {"bad checksum alone", {withBadChecksum(answer)}, "checksum validation failed: ", false},
      {"bad body length alone",
       {withBadBodyLength(answer)},
       "body length validation failed: body length mismatch: ",
       false},
      {"good copy behind it in the same read",
       {withBadChecksum(answer) + answer},
       "checksum validation failed: ",
       true},
      {"good copy in a later read",
       {withBadBodyLength(answer), answer},
       "body length validation failed: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    log.clear();
    auto gateway = connectFresh(storeDir);
    const std::string invalid =
        std::string("[FIX] Message validation error for RUZU Market Data Feed: ") + c.error;
    for (const std::string& bytes : c.writes) {
      peer.send(bytes);
      // Waiting here after the first write makes sure the garbled copy has been read before the
      // good one is sent. After the second write the line is already in the log.
      ASSERT_TRUE(log.waitFor(invalid, std::chrono::seconds(3))) << invalid;
    }
    if (c.loggedIn) {
      ASSERT_TRUE(log.waitFor("[FIX] Logged in to RUZU Market Data Feed"));
      EXPECT_EQ(gateway->GetDetailedStatus().at("RUZU2").InSeqNum, 1);
      (void)gateway->Disconnect("RUZU2");
    } else {
      // As with no answer at all.
      EXPECT_TRUE(log.waitFor(
          "[FIX] Logon failed for RUZU Market Data Feed: failed to read logon response: read: i/o "
          "timeout",
          std::chrono::seconds(3)));
      EXPECT_TRUE(peer.waitClosed());
      EXPECT_EQ(gateway->GetDetailedStatus().at("RUZU2").InSeqNum, 0);
    }
    EXPECT_TRUE(gateway->waitForTasks(std::chrono::seconds(2)));
    // Each case holds one garbled message, which must be reported once and cause no complaint
    // about sequence numbers.
    EXPECT_EQ(log.count("[FIX] Message validation error"), 1u);
    EXPECT_FALSE(log.contains("Sequence"));
    peer.close();
  }
}

TEST_F(LogonTest, LogonFieldsInOrder) {
  makeGateway([](GatewayConfig& c) {
    c.Sessions[0].Password = "s3cret";
    c.Sessions[0].Username = "trader";
  });
  const std::string logon = logIn();
  EXPECT_TRUE(validateMessage(logon).has_value());
  // Body: 35, 49, 56, 34, 52, 98, 108, 553, 554, in that order.
  const std::string b = bars(logon);
  // The check is in two parts because the sending time in tag 52 differs on every run. The second
  // part ends in 10=, which proves that nothing follows the password.
  const size_t body = b.find("35=A|49=RUZU2|56=RUZU|34=1|52=");
  ASSERT_NE(body, std::string::npos) << b;
  EXPECT_NE(b.find("|98=0|108=30|553=trader|554=s3cret|10="), std::string::npos) << b;
  EXPECT_EQ(extractTag(logon, "141"), "");
  // The password never reaches the log or the history file in the clear.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // A missing history file reads as empty and fails the check for the masked field; the search for
  // the clear password alone would pass on it.
  const std::string history = readFile(dir.file("RUZU2.msgs")).value_or("");
  EXPECT_NE(history.find("554=********^A"), std::string::npos) << history;
  EXPECT_EQ(history.find("s3cret"), std::string::npos);
  EXPECT_TRUE(log.contains(
      "[FIX] Sending Logon to RUZU Market Data Feed: SenderCompID=RUZU2, TargetCompID=RUZU, "
      "User=trader, SeqNum=1, ResetSeqNum=false"));
}

TEST_F(LogonTest, CredentialFieldsOnlyWhenSet) {
  struct Case {
    std::string user, pass;
    bool has553, has554;
  };
  // Each field on its own: a password without a user name is sent alone.
  for (const Case& c : std::vector<Case>{{"", "pw", false, true},
                                         {"", "", false, false},
                                         {"u", "", true, false},
                                         {"u", "pw", true, true}}) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    TempDir storeDir;
    GatewayConfig config = testConfig();
    config.StoreDir = storeDir.path();
    config.Sessions[0].Username = c.user;
    config.Sessions[0].Password = c.pass;
    auto gateway = *newGatewayImpl(config, fastTimings());
    ASSERT_TRUE(gateway->Connect("RUZU2").has_value());
    ASSERT_TRUE(peer.accept());
    auto logon = peer.readType("A");
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(!extractTag(*logon, "553").empty(), c.has553);
    EXPECT_EQ(!extractTag(*logon, "554").empty(), c.has554);
    // The Logon is still unanswered here, so closing the peer ends the attempt and lets the tasks
    // finish.
    peer.close();
    EXPECT_TRUE(gateway->waitForTasks(std::chrono::seconds(3)));
  }
}

TEST_F(LogonTest, ResetFlagNumbersLogonOneAndCounterpartyResetSetsInSeqNum) {
  // The saved numbers are outgoing, then incoming. Without the reset the Logon would be numbered
  // 42; with it both counts start again, and each stands at 1 after the Logon and its answer.
  writeFile(dir.file("RUZU2.seqnums"), "41:17");
  makeGateway([](GatewayConfig& c) { c.Sessions[0].ResetSeqNumFlag = true; });
  const std::string logon = logIn("141=Y|");
  EXPECT_EQ(extractTag(logon, "34"), "1");
  EXPECT_NE(bars(logon).find("|108=30|141=Y|553=RUZU2|"), std::string::npos) << bars(logon);
  EXPECT_TRUE(log.contains("[FIX] Reset sequence numbers for RUZU2"));
  EXPECT_TRUE(log.contains("[FIX] Sequence numbers reset for RUZU2 (ResetSeqNumFlag=Y)"));
  EXPECT_TRUE(log.contains("[FIX] Counterparty also reset sequence numbers"));
  EXPECT_EQ(inSeqNum(), 1);
  EXPECT_EQ(outSeqNum(), 1);
}

// A resetting answer counts as 1 whatever MsgSeqNum it carries: asking for
// the numbers below it would ask for what the reset did away with, and the
// gap fill answering that request would be dropped as a duplicate.
TEST_F(LogonTest, ResettingAnswerNumberedAboveOneCountsAsOne) {
  writeFile(dir.file("RUZU2.seqnums"), "41:17");
  makeGateway();
  peer.nextSeq = 3;
  logIn("141=Y|");
  EXPECT_EQ(inSeqNum(), 1);
  peer.sendMsg("1", "112=T2|", 2);
  auto answer = peer.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(extractTag(*answer, "35"), "0");  // no ResendRequest before it
  EXPECT_EQ(extractTag(*answer, "112"), "T2");
  EXPECT_TRUE(waitSeqFile("43:2"));
  EXPECT_FALSE(log.contains("Sequence gap detected"));
  EXPECT_FALSE(log.contains("Holding message"));
}

TEST_F(LogonTest, AnswerInPiecesIsReadWhole) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  const std::string answer = peer.make("A", "98=0|108=30|");
  // Seven bytes at a time split the answer in the middle of fields, and the pause makes separate
  // reads likely. The pieces must still count as one message.
  for (size_t i = 0; i < answer.size(); i += 7) {
    peer.send(answer.substr(i, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(log.waitFor("[FIX] Logged in to RUZU Market Data Feed"));
  EXPECT_EQ(inSeqNum(), 1);
}

TEST_F(LogonTest, MessageBehindTheAnswerReachesTheReader) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  // Logon and a TestRequest in one write: the TestRequest must be answered.
  const std::string logon = peer.make("A", "98=0|108=30|");
  const std::string testRequest = peer.make("1", "112=PING|");
  // The TestRequest may be read together with the logon answer, so bytes left over from the
  // handshake must be passed on to the reader. The reply is numbered 2 because the Logon took 1.
  peer.send(logon + testRequest);
  auto hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "112"), "PING");
  EXPECT_EQ(extractTag(*hb, "34"), "2");
  EXPECT_EQ(inSeqNum(), 2);
}

TEST_F(LogonTest, AnswerWithoutANumberIsOnlyAWarning) {
  writeFile(dir.file("RUZU2.seqnums"), "5:9");
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  // Built by hand because the peer's own helper would put in tag 34. With no number to count,
  // InSeqNum stays at the saved 9, while our Logon moves the outgoing count from 5 to 6.
  peer.send(fixMsg("35=A|49=RUZU|56=RUZU2|52=20260101-00:00:00.000|98=0|108=30|"));
  EXPECT_TRUE(log.waitFor("[FIX] Logged in to"));
  EXPECT_TRUE(log.contains("[FIX] Warning: missing MsgSeqNum (34) in message"));
  EXPECT_EQ(inSeqNum(), 9);
  EXPECT_EQ(outSeqNum(), 6);
}

TEST_F(LogonTest, AnswerNumberedTooLowEndsTheLogonWithALogout) {
  writeFile(dir.file("RUZU2.seqnums"), "5:9");
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  // The saved incoming number is 9, so 10 is expected and 3 is too low. Our Logon took 6, which
  // makes the Logout 7, and the refused answer leaves InSeqNum at 9.
  peer.sendMsg("A", "98=0|108=30|", 3);
  auto logout = peer.readType("5");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(extractTag(*logout, "58"), "MsgSeqNum too low, expecting 10 but received 3");
  EXPECT_EQ(extractTag(*logout, "34"), "7");
  EXPECT_TRUE(log.waitFor(
      "[FIX] Logon failed for RUZU Market Data Feed: MsgSeqNum too low, expecting 10 but "
      "received 3"));
  EXPECT_TRUE(log.contains(
      "[FIX] Sent Logout to RUZU Market Data Feed: SeqNum=7, Text=MsgSeqNum too low, expecting "
      "10 but received 3"));
  EXPECT_TRUE(waitStatus(kDisconnected));
  EXPECT_EQ(inSeqNum(), 9);
}

TEST_F(LogonTest, GarbageWithoutAMessageIsBounded) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  const std::string junk(64 * 1024, 'x');
  // Twenty chunks of 65536 bytes make 1310720, above the limit of 1048576, which the seventeenth
  // chunk passes. The loop also ends when a send fails, as it may once the gateway has closed the
  // connection.
  for (int i = 0; i < 20 && peer.send(junk); ++i) {
  }
  EXPECT_TRUE(log.waitFor(
      "[FIX] Logon failed for RUZU Market Data Feed: failed to read logon response: inbound "
      "message exceeds 1048576 bytes"));
  EXPECT_TRUE(waitStatus(kDisconnected));
}

}  // namespace
}  // namespace fix::testing
