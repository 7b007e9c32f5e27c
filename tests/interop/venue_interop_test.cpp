// The gateway configured for a venue's rules of engagement, against a real
// FIX engine: QuickFIX as acceptor (tests/bin/venue_acceptor.cpp) with a
// FIX 4.4 dictionary that declares the venue's own fields and messages and
// refuses every field it does not declare. The session comes from a
// sessions file, as a desk would write it.
#include <gtest/gtest.h>

#include "fix/codec/message.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;

// lp_simulator's dictionary with the venue's additions: a second password
// required on the Logon, a desk ID required on every order, and a status
// request (U1) and its answer (U2) of its own.
std::string venueDictionary() {
  std::string xml = readFile(FIX_TEST_LP_DICTIONARY).value_or("");
  auto insertAfter = [&](const std::string& anchor, const std::string& text) {
    const size_t at = xml.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    if (at != std::string::npos) xml.insert(at + anchor.size(), text);
  };
  auto insertBefore = [&](const std::string& anchor, const std::string& text) {
    const size_t at = xml.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    if (at != std::string::npos) xml.insert(at, text);
  };
  insertAfter("<field name=\"Password\" required=\"N\"/>",
              "\n   <field name=\"SecondPassword\" required=\"Y\"/>");
  insertAfter("<message name=\"NewOrderSingle\" msgtype=\"D\" msgcat=\"app\">",
              "\n   <field name=\"DeskID\" required=\"Y\"/>");
  insertBefore(" </messages>",
               "  <message name=\"VenueStatusRequest\" msgtype=\"U1\" msgcat=\"app\">\n"
               "   <field name=\"VenueReqID\" required=\"Y\"/>\n"
               "  </message>\n"
               "  <message name=\"VenueStatus\" msgtype=\"U2\" msgcat=\"app\">\n"
               "   <field name=\"VenueReqID\" required=\"Y\"/>\n"
               "   <field name=\"VenueState\" required=\"Y\"/>\n"
               "  </message>\n");
  insertBefore(" </fields>",
               "  <field number=\"5001\" name=\"SecondPassword\" type=\"STRING\"/>\n"
               "  <field number=\"5010\" name=\"DeskID\" type=\"STRING\"/>\n"
               "  <field number=\"5020\" name=\"VenueReqID\" type=\"STRING\"/>\n"
               "  <field number=\"5021\" name=\"VenueState\" type=\"STRING\"/>\n");
  return xml;
}

class VenueInteropTest : public GatewayFixture {
 protected:
  void SetUp() override {
    writeFile(venueDir.file("venue_FIX44.xml"), venueDictionary());
    port = freeLoopbackPort();
    venue = std::make_unique<ChildProcess>(
        FIX_TEST_VENUE_ACCEPTOR_BIN,
        std::vector<std::string>{std::to_string(port), venueDir.path(),
                                 venueDir.file("venue_FIX44.xml"), kSecondPassword});
    ASSERT_TRUE(venue->waitForLine("[VENUE] listening on port", kEngineStep)) << venue->output();
  }

  void TearDown() override {
    GatewayFixture::TearDown();
    if (venue) venue->terminate();
  }

  // The gateway of the sessions file, the second password from the
  // environment.
  void makeVenueGateway() {
    const std::string file = venueDir.file("sessions.toml");
    writeFile(file,
              "[[session]]\n"
              "id = \"RUZU2\"\n"
              "host = \"127.0.0.1\"\n"
              "port = " +
                  std::to_string(port) +
                  "\n"
                  "sender_comp_id = \"RUZU2\"\n"
                  "target_comp_id = \"RUZU\"\n"
                  "username = \"RUZU2\"\n"
                  "raw_messages = [\"U2\"]\n"
                  "\n"
                  "[session.fields]\n"
                  "logon_env = [\"5001=VENUE_SECOND_PW\"]\n"
                  "order = [\"5010=DESK-7\"]\n");
    auto sessions = loadSessionsFile(file, [](const char* name) -> const char* {
      return std::string_view(name) == "VENUE_SECOND_PW" ? kSecondPassword : nullptr;
    });
    ASSERT_TRUE(sessions) << sessions.error().message();
    auto made = newGatewayImpl(GatewayConfig{.StoreDir = dir.path(), .Sessions = *sessions},
                               interopTimings());
    ASSERT_TRUE(made) << made.error().message();
    gw = *made;
    s = gw->session("RUZU2");
  }

  // The messages of this type that the venue's message log holds.
  size_t venueMessages(std::string_view msgType) {
    return engineMessages(venueDir.path(), msgType).size();
  }

  static constexpr const char* kSecondPassword = "2nd-pw-of-the-desk";
  TempDir venueDir;
  int port = 0;
  std::unique_ptr<ChildProcess> venue;
};

TEST_F(VenueInteropTest, VenueFieldsAndMessagesAreAcceptedAndTheAnswerArrivesRaw) {
  makeVenueGateway();
  ASSERT_TRUE(gw->Connect("RUZU2"));
  ASSERT_TRUE(venue->waitForLine("[VENUE] Logon with the second password", kEngineStep))
      << venue->output();
  ASSERT_TRUE(log.waitFor("[FIX] Logged in to RUZU2", kEngineStep));

  // A stop-limit order with its ExDestination, and the venue's own desk ID
  // from the sessions file; then a limit order whose ExDestination comes
  // from the call's fields instead.
  auto stop = gw->SendOrder("RUZU2", NewOrder{.Quantity = 1000,
                                              .Symbol = "EURUSD",
                                              .Price = 1.1,
                                              .StopPx = 1.095,
                                              .ExDestination = "XLON"});
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(venue->waitForLine("[VENUE] NewOrderSingle ClOrdID=" + *stop +
                                     " OrdType=4 StopPx=1.095 DeskID=DESK-7 ExDestination=XLON",
                                 kEngineStep))
      << venue->output();
  auto id = gw->SendOrder(
      "RUZU2",
      NewOrder{.Quantity = 1000, .Symbol = "EURUSD", .Price = 1.1, .Fields = {{100, "XPAR"}}});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(venue->waitForLine("[VENUE] NewOrderSingle ClOrdID=" + *id +
                                     " OrdType=2 StopPx= DeskID=DESK-7 ExDestination=XPAR",
                                 kEngineStep))
      << venue->output();

  auto seq = gw->SendMessage("RUZU2", "U1", {{5020, "VS-1"}});
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_TRUE(venue->waitForLine("[VENUE] VenueStatusRequest VenueReqID=VS-1", kEngineStep))
      << venue->output();
  auto answer = gw->GetRawMessages().takeUntil(std::chrono::steady_clock::now() + kEngineStep);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->MsgType, "U2");
  std::vector<std::string> body;
  for (const Field& f : answer->Fields) {
    if (f.Tag == 5020 || f.Tag == 5021) body.push_back(std::to_string(f.Tag) + "=" + f.Value);
  }
  EXPECT_EQ(body, (std::vector<std::string>{"5020=VS-1", "5021=OPEN"}));

  // Nothing refused on either side, and the second password only on the
  // wire: our history masks it.
  EXPECT_EQ(venueMessages("3"), 0u);
  EXPECT_EQ(venueMessages("j"), 0u);
  EXPECT_FALSE(log.contains("Reject"));
  const std::string history = readFile(dir.file("RUZU2.msgs")).value_or("");
  EXPECT_EQ(history.find(kSecondPassword), std::string::npos);
  EXPECT_NE(history.find("^A5001=********^A"), std::string::npos) << history;
}

// The venue decides by its dictionary and by the values: a field it does
// not declare is refused, and so is a Logon with the wrong second password.
TEST_F(VenueInteropTest, TheVenueRefusesWhatItsDictionaryDoesNotDeclare) {
  makeVenueGateway();
  ASSERT_TRUE(gw->Connect("RUZU2"));
  ASSERT_TRUE(log.waitFor("[FIX] Logged in to RUZU2", kEngineStep));
  ASSERT_TRUE(gw->SendOrder(
      "RUZU2",
      NewOrder{
          .Quantity = 1000, .Symbol = "EURUSD", .Price = 1.1, .Fields = {{5999, "undeclared"}}}));
  EXPECT_TRUE(log.waitFor("[FIX] Received Reject from RUZU2: RefSeqNum=2, Text=Invalid tag number",
                          kEngineStep));
  ASSERT_TRUE(gw->Disconnect("RUZU2"));

  // A desk with the wrong second password, and a store of its own: the
  // venue reads the field and refuses the Logon with its reason.
  GatewayConfig config = testConfig();
  config.StoreDir = venueDir.file("wrong");
  config.Sessions[0].Port = port;
  config.Sessions[0].ResetSeqNumFlag = true;
  config.Sessions[0].Fields.Logon = {{5001, "not-the-one", true}};
  auto made = newGatewayImpl(config, interopTimings());
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->Connect("RUZU2"));
  EXPECT_TRUE(venue->waitForLine("[VENUE] Logon refused: wrong second password", kEngineStep))
      << venue->output();
  EXPECT_TRUE(
      log.waitFor("received Logout: Rejected Logon Attempt: wrong second password", kEngineStep));
  (void)(*made)->Close();
}

}  // namespace
}  // namespace fix::testing
