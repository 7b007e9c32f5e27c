// The whole check, run as a program against a scripted counterparty: the
// driver with short timings (1 s logon wait, 3 s watch, 0.5 s ticks), and
// once the real program with its production timings.
#include <gtest/gtest.h>

#include <thread>

#include "fix/codec/message.h"
#include "support/counterparty.h"
#include "support/env.h"
#include "support/process.h"

namespace fix::testing {
namespace {

// Runs the check as a child process and plays its FIX counterparty, so what is judged is the
// printed output, the exit status, the messages on the wire and the store files. A test starts the
// child with an environment that names the counterparty's port, takes the Logon and the
// MarketDataRequest, sends scripted replies, then waits for a printed line or for the exit. The
// child has to be running before the counterparty can accept it, and its output is judged after
// such a wait because it is written concurrently. Fixture members are built anew for each test, so
// no store file carries over.
class SecurityListTest : public ::testing::Test {
 protected:
  // The map cannot hold an absent value, so a variable without one is passed as an empty string.
  // The result is the caller's own copy, which some tests change before starting the child.
  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : gatewayEnv(dir.path(), peer.port())) e[k] = v.value_or("");
    return e;
  }
  // Accepts, logs on, and returns the MarketDataRequest.
  std::optional<std::string> serveUntilRequest() {
    // A missing Logon and a missing request both come back as an empty optional, so callers print
    // the child's output to tell them apart.
    if (!peer.acceptLogon(/*extraFields=*/"")) return std::nullopt;
    return peer.readType("V", std::chrono::seconds(15));
  }

  // A ChildProcess is a local of the test body and is destroyed before these members; dir,
  // declared first, is destroyed last.
  TempDir dir;
  Counterparty peer;
};

TEST_F(SecurityListTest, SnapshotEndsTheWatch) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env());
  auto request = serveUntilRequest();
  ASSERT_TRUE(request.has_value()) << p.output();
  // The child chooses the request id at run time, so the reply has to echo tag 262 from the
  // request it received.
  const std::string mdReqID(extractTag(*request, "262"));
  // Entry type 269=0 is the bid and 269=1 the offer, so 1.08512 must print as Bid and 1.08534 as
  // Ask.
  peer.sendMsg("W", "55=EURUSD|262=" + mdReqID +
                        "|268=2|269=0|270=1.08512|271=1000000|269=1|270=1.08534|271=500000|");
  // The checks below work on one copy of the output, so it is taken only once this closing line
  // has appeared.
  ASSERT_TRUE(p.waitForLine("⏸️  Press Ctrl+C to exit", std::chrono::seconds(10)))
      << p.output();
  const std::string out = p.output();
  // The texts say 10s and 30 seconds although this driver waits 1 s and 3 s: the wording does not
  // follow the timings. A leading line break in an entry also checks that the heading starts on a
  // new line.
  for (const char* line :
       {"╔══════════════════════════════════════════════════════════╗",
        "\n[1/4] Connecting to RUZU2...", "⏳ Waiting for logon (10s)...", "✅ RUZU2 logged in",
        "\n[2/4] Requesting security list...", "     This may tell us what symbols are available",
        "\n[3/4] Subscribing to EURUSD with SecurityType tag...",
        "     Adding tag 167=FXSPOT to indicate forex pair", "📤 Sent MDReqID: MD_EURUSD_",
        "\n[4/4] Monitoring for responses (30 seconds)...", "✅ MarketDataSnapshot received!",
        "   Symbol: EURUSD", "   Bid: 1.08512 | Ask: 1.08534", "\n✅ Test complete!"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The banner comes before everything, the sequence lines after it.
  EXPECT_LT(out.find("╚"), out.find("[FIX] No stored sequence numbers"));
  // It keeps running until interrupted.
  EXPECT_FALSE(p.wait(std::chrono::milliseconds(300)).has_value());
}

// Six other message types come first, and each must be logged without ending the watch. The
// snapshot goes last with a bid of 1.2, and finding that bid in the output shows that the watch
// was still on.
TEST_F(SecurityListTest, BusinessMessagesBeforeTheSnapshot) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env());
  auto request = serveUntilRequest();
  ASSERT_TRUE(request.has_value()) << p.output();
  // The quantity 1000000 is expected in the log as 1, while the 500 of the trade report below is
  // expected as 500.00: the two reports do not print quantities alike.
  peer.sendMsg("8", "37=O1|17=E1|150=F|55=EURUSD|54=1|32=1000000|31=1.08512|");
  peer.sendMsg("9", "11=C2|41=C1|39=0|102=1|58=too late|");
  // A long quantity (704) makes the side BUY; 2.5 is padded to 2.50 and the price 1.0851 to
  // 1.08510.
  peer.sendMsg("AP", "710=P1|1=ACC|55=EURUSD|704=2.5|730=1.0851|");
  // One refused request must give two log lines, the acknowledgement with its codes and a separate
  // line with the reason. The AQ message below follows the same pattern.
  peer.sendMsg("AO", "710=P1|728=1|729=2|727=0|58=denied|");
  peer.sendMsg(
      "AE", "17=T1|37=O1|11=C1|55=EURUSD|54=2|32=500|31=1.1|75=20241231|60=20241231-10:11:12.345|");
  peer.sendMsg("AQ", "568=R1|749=99|750=2|748=0|58=no trades|");
  // There is no 268 count and no offer entry here; the bid must still be read, and the missing ask
  // prints as 0.00000.
  peer.sendMsg(
      "W", "55=EURUSD|262=" + std::string(extractTag(*request, "262")) + "|269=0|270=1.2|271=1|");
  ASSERT_TRUE(p.waitForLine("✅ Test complete!", std::chrono::seconds(10))) << p.output();
  const std::string out = p.output();
  for (const char* line :
       {"[FIX] Execution Report from RUZU Market Data Feed: FILLED 1 EURUSD @ 1.08512",
        "[FIX] OrderCancelReject from RUZU Market Data Feed: ClOrdID=C2, OrigClOrdID=C1, "
        "OrdStatus=0, Reason=1, Text=too late",
        "[FIX] PositionReport from RUZU Market Data Feed: BUY EURUSD 2.50 @ 1.08510 (PosReqID=P1)",
        "[FIX] RequestForPositionsAck from RUZU Market Data Feed: PosReqID=P1, Result=1, "
        "Status=2, TotalReports=0, Text=denied",
        "[FIX] Position request rejected: denied",
        "[FIX] TradeCaptureReport from RUZU Market Data Feed: SELL EURUSD 500.00 @ 1.10000 "
        "(TradeID=T1, Date=20241231)",
        "[FIX] TradeCaptureReportAck from RUZU Market Data Feed: TradeReqID=R1, Result=99, "
        "Status=2, TotalReports=0, Text=no trades",
        "[FIX] Trade request rejected: no trades", "   Bid: 1.20000 | Ask: 0.00000"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// A reject that echoes the request id ends the watch as a snapshot does, and the child again stays
// at the Ctrl+C prompt instead of exiting.
TEST_F(SecurityListTest, RejectEndsTheWatch) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env());
  auto request = serveUntilRequest();
  ASSERT_TRUE(request.has_value()) << p.output();
  peer.sendMsg("Y",
               "262=" + std::string(extractTag(*request, "262")) + "|281=0|58=Unknown symbol|");
  ASSERT_TRUE(p.waitForLine("⏸️  Press Ctrl+C to exit", std::chrono::seconds(10)))
      << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("❌ MarketDataReject received!"), std::string::npos) << out;
  // The reason is printed as the bare code from tag 281, and the text comes from tag 58.
  EXPECT_NE(out.find("   Reason: 0"), std::string::npos);
  EXPECT_NE(out.find("   Text: Unknown symbol"), std::string::npos);
}

// With no answer the child exits by itself, and with status 0: after a successful logon, silence
// is a result and not a failure.
TEST_F(SecurityListTest, SilenceTimesOutWithStatusZero) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env());
  ASSERT_TRUE(serveUntilRequest().has_value()) << p.output();
  auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 0);
  const std::string out = p.output();
  // A 3 s watch with 0.5 s ticks has room for 6, but the last one falls together with the end of
  // the watch, so 5 is accepted too.
  const size_t ticks = p.countLines("   ⏳ Still waiting...");
  EXPECT_TRUE(ticks == 5 || ticks == 6) << ticks;
  EXPECT_NE(out.find("⏱️  Timeout - No response received"), std::string::npos) << out;
  EXPECT_NE(out.find("\nThis confirms the server is not responding to MarketDataRequest"),
            std::string::npos);
  EXPECT_NE(out.find("Next step: Try adding SecurityType (167=FXSPOT) tag"), std::string::npos);
}

// The TCP connection succeeds here, so the child has to run out its 1 s logon wait; the status 1
// sets this apart from silence after a logon.
TEST_F(SecurityListTest, NoLogonExitsWithStatusOne) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env());
  ASSERT_TRUE(peer.accept());  // accepts and never answers
  auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.output().find("❌ Not logged in"), std::string::npos) << p.output();
}

TEST_F(SecurityListTest, NobodyListeningExitsWithStatusOne) {
  auto e = env();
  // The fixture's counterparty still listens on its own port, so the child is pointed at a free
  // one where nothing does.
  e["RUZU_PORT"] = std::to_string(freeLoopbackPort());
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, e);
  auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.output().find("[FIX] Failed to connect to RUZU Market Data Feed: dial tcp"),
            std::string::npos)
      << p.output();
}

// The real program, production timings: a quote within its 10-second wait.
TEST_F(SecurityListTest, RealProgramReportsTheFirstQuote) {
  ChildProcess p(FIX_TEST_SECURITY_LIST_BIN, {}, env());
  auto request = serveUntilRequest();
  ASSERT_TRUE(request.has_value()) << p.output();
  // An incremental refresh without a request id, carrying just a bid, must count as the first
  // quote as well.
  peer.sendMsg("X", "268=1|279=0|269=0|55=EURUSD|270=1.1|271=5|");
  // This limit is shorter than the program's own 10 s wait, so the line cannot come from that wait
  // running out.
  ASSERT_TRUE(p.waitForLine("✅ Test complete!", std::chrono::seconds(5))) << p.output();
  EXPECT_NE(p.output().find("   Bid: 1.10000 | Ask: 0.00000"), std::string::npos) << p.output();
  // The store directory holds the numbers exchanged: Logon and request out,
  // Logon and refresh in. The reader saves them just after it hands the
  // quote over, so the line may come first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A file that does not exist yet compares unequal to the text, so it is polled again like an
  // outdated one.
  while (readFile(dir.file("RUZU2.seqnums")) != "2:2" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends at the deadline, so the comparison is repeated to fail with the value
  // found.
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")), "2:2");
  // A stored message is its number, a bar and the text with the field separator written as ^A. The
  // Logon took 1, so the request is 2.
  EXPECT_NE(readFile(dir.file("RUZU2.msgs")).value_or("").find("2|8=FIX.4.4^A"), std::string::npos);
}

// A sessions file replaces the built-in table: its CompIDs, its name and a
// password from the environment reach the wire and the log; the RUZU_*
// variables are not read.
TEST(SecurityListSessionsFile, RunsTheFilesSession) {
  TempDir dir;
  // The counterparty's own CompID comes first and the child's second, the mirror image of sender
  // and target in the file below.
  Counterparty lp("LPX", "DESK7");
  // The port is known once the counterparty exists, and the child needs the file at its start, so
  // it is written between the two.
  writeFile(dir.file("sessions.toml"),
            "[[session]]\n"
            "id = \"RUZU2\"\n"
            "name = \"Desk Feed\"\n"
            "host = \"127.0.0.1\"\n"
            "port = " +
                std::to_string(lp.port()) +
                "\n"
                "sender_comp_id = \"DESK7\"\n"
                "target_comp_id = \"LPX\"\n"
                "username = \"trader7\"\n"
                "password_env = \"DESK_PASSWORD\"\n");
  // The last two variables are decoys: if they were read, the child would dial port 1 or log on as
  // WRONG.
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {},
                 {{"FIX_STORE_DIR", dir.file("store")},
                  {"FIX_SESSIONS_FILE", dir.file("sessions.toml")},
                  {"DESK_PASSWORD", "s3cret-pw"},
                  {"RUZU_PORT", "1"},
                  {"RUZU2_SENDER_COMP_ID", "WRONG"}});
  auto logon = lp.acceptLogon();
  ASSERT_TRUE(logon.has_value()) << p.output();
  EXPECT_EQ(extractTag(*logon, "49"), "DESK7");
  EXPECT_EQ(extractTag(*logon, "56"), "LPX");
  EXPECT_EQ(extractTag(*logon, "553"), "trader7");
  EXPECT_EQ(extractTag(*logon, "554"), "s3cret-pw");
  auto request = lp.readType("V", std::chrono::seconds(15));
  ASSERT_TRUE(request.has_value()) << p.output();
  lp.sendMsg("W", "55=EURUSD|262=" + std::string(extractTag(*request, "262")) +
                      "|269=0|270=1.1|271=1|269=1|270=1.2|271=1|");
  ASSERT_TRUE(p.waitForLine("✅ Test complete!", std::chrono::seconds(10))) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("[FIX] Logged in to Desk Feed"), std::string::npos) << out;
  EXPECT_NE(out.find("[FIX] MarketData from Desk Feed: EURUSD Bid=1.10000 Ask=1.20000"),
            std::string::npos)
      << out;
  // The Logon above did carry the password, so its absence here shows that it is kept out of the
  // output, not that it was never used.
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << "the password reached the log";
  EXPECT_TRUE(readFile(dir.file("store/RUZU2.seqnums")).has_value());
}

// A broken file ends the program through its fatal print, naming the file,
// the line and the key, before anything connects.
TEST(SecurityListSessionsFile, BrokenFileStopsBeforeConnecting) {
  struct Case {
    // The second string is what must follow the file's path in the message, starting with the line
    // number.
    std::string file, error;
  };
  const Case cases[] = {
      {"[[session]]\nid = \"RUZU2\"\nhots = \"x\"\n", ":3: unknown key \"hots\" in [[session]]"},
      {"[[session]]\nid = \"RUZU2\"\nhost = \"127.0.0.1\"\nport = 1\nsender_comp_id = \"A\"\n"
       "target_comp_id = \"B\"\npassword_env = \"NOT_SET_ANYWHERE\"\n",
       ":7: key \"password_env\": environment variable \"NOT_SET_ANYWHERE\" is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    Counterparty lp;
    writeFile(dir.file("sessions.toml"), c.file);
    // RUZU_PORT names a live counterparty, so a fall back to the built-in table would show up as a
    // connection below.
    ChildProcess p(FIX_TEST_SECURITY_LIST_BIN, {},
                   {{"FIX_STORE_DIR", dir.file("store")},
                    {"FIX_SESSIONS_FILE", dir.file("sessions.toml")},
                    {"RUZU_PORT", std::to_string(lp.port())},
                    {"RUZU_USE_PROXY", "false"}});
    auto status = p.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_EQ(*status, 1);
    const std::string out = p.output();
    EXPECT_NE(out.find("❌ Configuration failed: " + dir.file("sessions.toml") + c.error),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("[1/4]"), std::string::npos) << out;
    // The child has exited by now, so a connection it had made would already be waiting and a
    // short timeout is enough.
    EXPECT_FALSE(lp.accept(std::chrono::milliseconds(100)));
  }
}

// A FIX_RECONNECT_INTERVAL that is not whole seconds from 0 to 3600 stops
// the program the same way, before anything connects.
TEST_F(SecurityListTest, BadReconnectIntervalStopsBeforeConnecting) {
  auto e = env();
  // The value begins with a valid number, so this also checks that it is refused whole and not
  // read as 10.
  e["FIX_RECONNECT_INTERVAL"] = "10m";
  ChildProcess p(FIX_TEST_SECURITY_LIST_BIN, {}, e);
  auto status = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 1);
  const std::string out = p.output();
  EXPECT_NE(out.find("❌ Configuration failed: FIX_RECONNECT_INTERVAL must be a whole number of "
                     "seconds from 0 to 3600, not \"10m\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[1/4]"), std::string::npos) << out;
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace fix::testing
