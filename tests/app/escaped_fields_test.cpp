// Received values in log lines: control characters and invalid UTF-8 show
// escaped in every line built from them, so that a field can neither write
// a line that looks like the gateway's own nor drive the terminal. The
// records keep the values as received.
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

struct Value {
  const char* name;
  std::string raw;
  std::string shown;
};

const Value kValues[] = {
    {"forged line", "x\n2026/12/16 10:00:00 [FIX] Logged in to X",
     "x\\x0A2026/12/16 10:00:00 [FIX] Logged in to X"},
    {"carriage return", "ok\r2026/12/16 10:00:00 [FIX] Disconnected",
     "ok\\x0D2026/12/16 10:00:00 [FIX] Disconnected"},
    {"terminal escapes", "\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
    {"C1 control",
     "\xc2\x9b"
     "31mred",
     "\\u009B31mred"},
    {"NUL", std::string("a\0b", 3), "a\\x00b"},
    {"lone lead byte", "caf\xc3", "caf\xef\xbf\xbd"},
    {"byte 0xFF",
     "\xff"
     "x",
     "\xef\xbf\xbd"
     "x"},
    {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
};

// A message type that carries the value ({0}) and the line it gives.
struct Carrier {
  std::string type;
  std::string fields;
  std::string line;
};

const Carrier kCarriers[] = {
    {"W", "262=R|55={0}|268=1|269=0|270=1.1|271=1|",
     "[FIX] MarketData from RUZU Market Data Feed: {0} Bid=1.10000 Ask=0.00000"},
    {"Y", "262={0}|281=0|58={0}|",
     "[FIX] MarketDataReject from RUZU Market Data Feed: MDReqID={0}, Reason=0, Text={0}"},
    {"8", "37=O|150=0|55={0}|54=1|",
     "[FIX] Execution Report from RUZU Market Data Feed: NEW 1 {0} @ 0.00000"},
    {"9", "11=C|41=O|39=8|102=1|58={0}|",
     "[FIX] OrderCancelReject from RUZU Market Data Feed: ClOrdID=C, OrigClOrdID=O, "
     "OrdStatus=8, Reason=1, Text={0}"},
    {"AP", "710={0}|55=EURUSD|704=1|",
     "[FIX] PositionReport from RUZU Market Data Feed: BUY EURUSD 1.00 @ 0.00000 (PosReqID={0})"},
    {"AO", "710=P|728=1|58={0}|", "[FIX] Position request rejected: {0}"},
    {"AE", "17={0}|55=EURUSD|54=1|75=20261216|",
     "[FIX] TradeCaptureReport from RUZU Market Data Feed: BUY EURUSD 0.00 @ 0.00000 "
     "(TradeID={0}, Date=20261216)"},
    {"AQ", "568=T|749=99|58={0}|",
     "[FIX] TradeCaptureReportAck from RUZU Market Data Feed: TradeReqID=T, Result=99, Status=, "
     "TotalReports=, Text={0}"},
    {"1", "112={0}|", "[FIX] Received TestRequest from RUZU Market Data Feed: TestReqID={0}"},
    {"3", "45=7|58={0}|",
     "[FIX] Received Reject from RUZU Market Data Feed: RefSeqNum=7, Text={0}"},
    {"j", "372={0}|380=3|58={0}|",
     "[FIX] BusinessReject from RUZU Market Data Feed: RefMsgType={0}, Reason=3, Text={0}"},
    {"{0}", "", "[FIX] Invalid message from RUZU Market Data Feed: invalid MsgType {0}"},
};

std::string fill(const std::string& pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

class EscapedFieldsTest : public GatewayFixture {};

// Every message goes through the reader, its dispatch and its handler, as
// from a real counterparty.
TEST_F(EscapedFieldsTest, ReceivedValuesShowEscapedAndRecordsKeepThem) {
  logIn();
  for (const Value& v : kValues) {
    SCOPED_TRACE(v.name);
    for (const Carrier& c : kCarriers) {
      SCOPED_TRACE(c.type);
      ASSERT_TRUE(peer.sendMsg(fill(c.type, v.raw), fill(c.fields, v.raw)));
      EXPECT_TRUE(log.waitFor(fill(c.line, v.shown), std::chrono::seconds(2)))
          << fill(c.line, v.shown);
    }
    EXPECT_TRUE(log.contains("|58=" + v.shown + "|"));  // the "Received from" lines

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto md = gw->GetMarketData().takeUntil(deadline);
    auto rej = gw->GetMarketDataRejects().takeUntil(deadline);
    auto er = gw->GetExecReports().takeUntil(deadline);
    auto pos = gw->GetPositions().takeUntil(deadline);
    auto tc = gw->GetTrades().takeUntil(deadline);
    ASSERT_TRUE(md && rej && er && pos && tc);
    EXPECT_EQ(md->Symbol, v.raw);
    EXPECT_EQ(rej->Text, v.raw);
    EXPECT_EQ(er->Symbol, v.raw);
    EXPECT_EQ(pos->PosReqID, v.raw);
    EXPECT_EQ(tc->TradeID, v.raw);
  }

  ASSERT_TRUE(peer.sendMsg("5", "58=" + kValues[0].raw + "|"));
  EXPECT_TRUE(log.waitFor("[FIX] Received Logout from RUZU Market Data Feed: " + kValues[0].shown));
  ASSERT_TRUE(log.waitFor("[FIX] Disconnected from RUZU Market Data Feed"));

  // No line but the gateway's own: each is one line of shown text.
  for (const std::string& line : log.lines()) {
    EXPECT_TRUE(shownAsIs(line)) << ::testing::PrintToString(line);
    EXPECT_TRUE(line.starts_with("[FIX] ")) << line;
  }
}

}  // namespace
}  // namespace fix::testing
