// Security lists (y) into SecurityList records on securityLists.
#include "fix/app/decoders.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using SecurityListTest = DecoderFixture;

TEST_F(SecurityListTest, EachSymbolOfTheGroupBecomesASecurity) {
  const Time before = std::chrono::system_clock::now();
  // Each 55 after 146 opens a new entry, and the 167 and 15 behind it fill that entry. USDJPY
  // leaves out 460 and XAU has nothing but its symbol, so the entries need not carry the same
  // fields.
  gw->handleSecurityList(direct, *s,
                         MessageView(fixMsg("35=y|320=SEC-1|322=R-9|560=0|393=3|893=Y|146=3|"
                                            "55=EURUSD|460=4|167=FXSPOT|15=USD|"
                                            "55=USDJPY|167=FXSPOT|15=JPY|"
                                            "55=XAU|")));
  auto got = drain(gw->GetSecurityLists());
  ASSERT_EQ(got.size(), 1u);
  const SecurityList& list = got[0];
  EXPECT_EQ(list.SecurityReqID, "SEC-1");
  EXPECT_EQ(list.SecurityResponseID, "R-9");
  EXPECT_EQ(list.Result, "0");
  EXPECT_EQ(list.SessionID, "RUZU2");
  EXPECT_GE(list.Timestamp, before);
  ASSERT_EQ(list.Securities.size(), 3u);
  EXPECT_EQ(list.Securities[0].Symbol, "EURUSD");
  EXPECT_EQ(list.Securities[0].SecurityType, "FXSPOT");
  EXPECT_EQ(list.Securities[0].Currency, "USD");
  EXPECT_EQ(list.Securities[1].Symbol, "USDJPY");
  EXPECT_EQ(list.Securities[1].Currency, "JPY");
  EXPECT_EQ(list.Securities[2].Symbol, "XAU");
  // FXSPOT from the entry before does not carry over.
  EXPECT_EQ(list.Securities[2].SecurityType, "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] SecurityList from RUZU Market Data Feed: "
                                                  "SecurityReqID=SEC-1, Result=0, Securities=3, "
                                                  "Text="});
}

TEST_F(SecurityListTest, FieldsOutsideTheGroupAndRefusalsAreNoSecurities) {
  struct Case {
    const char* msg;
    size_t securities;
    const char* result;
    const char* text;
  };
  // In the first case 146=1 is followed by 167=FXSPOT ahead of the symbol. No entry is open at
  // that point, so the type is lost as well, and GBPUSD ends with an empty SecurityType and
  // Currency.
  const Case cases[] = {
      // A Symbol or Currency before the group belongs to no entry.
      {"35=y|320=S|560=0|55=EURUSD|15=USD|146=1|167=FXSPOT|55=GBPUSD|", 1, "0", ""},
      {"35=y|320=S|560=2|58=not allowed\nhere|", 0, "2", "not allowed\nhere"},
      {"35=y|", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Decoding needs just the message, so this loop involves no session, queue or log.
    const SecurityList list = decodeSecurityList(MessageView(fixMsg(c.msg)));
    EXPECT_EQ(list.Securities.size(), c.securities);
    EXPECT_EQ(list.Result, c.result);
    EXPECT_EQ(list.Text, c.text);
    if (c.securities == 1) {
      EXPECT_EQ(list.Securities[0].Symbol, "GBPUSD");
      EXPECT_EQ(list.Securities[0].SecurityType, "");
      EXPECT_EQ(list.Securities[0].Currency, "");
    }
  }
  // The line shows a received text escaped.
  gw->handleSecurityList(direct, *s, MessageView(fixMsg(cases[1].msg)));
  // The record keeps the real line feed, as the loop checked; in the log it becomes the four
  // characters \x0A, so the received text can't start a new log line.
  EXPECT_TRUE(log.contains("Result=2, Securities=0, Text=not allowed\\x0Ahere"));
}

}  // namespace
}  // namespace fix::testing
