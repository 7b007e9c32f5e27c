// Position reports into the positions queue, and position request acks
// (logged only).
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using PositionsTest = DecoderFixture;

TEST_F(PositionsTest, ReportBecomesRecord) {
  // The handler stamps the record from its own clock, so the exact time is unknown here; readings
  // taken before and after the call give the bounds.
  const Time before = std::chrono::system_clock::now();
  // 704=2.5 gives a BUY of 2.5, and 705=0 counts as no short side. 721 has to stay ahead of tag 1:
  // the other way round, the Account check below would pass even for a search that ignored field
  // boundaries.
  gw->handlePositionReport(direct, *s,
                           MessageView(fixMsg("35=AP|710=POS-1|721=R1|1=ACC-7|728=0|55=EURUSD|"
                                              "702=1|703=TQ|704=2.5|705=0|730=1.085|")));
  const Time after = std::chrono::system_clock::now();

  auto got = drain(gw->GetPositions());
  ASSERT_EQ(got.size(), 1u);
  const Position& p = got[0];
  EXPECT_EQ(p.Symbol, "EURUSD");
  EXPECT_EQ(p.Side, "BUY");
  EXPECT_EQ(p.Volume, 2.5);
  EXPECT_EQ(p.EntryPrice, 1.085);
  EXPECT_EQ(p.CurrentPnL, 0);
  EXPECT_EQ(p.PosReqID, "POS-1");
  EXPECT_EQ(p.SessionID, "RUZU2");
  EXPECT_EQ(p.Account, "ACC-7");  // not the 1= inside 721=
  EXPECT_EQ(p.PositionID, "");
  EXPECT_GE(p.Timestamp, before);
  EXPECT_LE(p.Timestamp, after);
  // Exact equality holds because both fields come from one clock reading; two readings could fall
  // in different milliseconds.
  EXPECT_EQ(p.TimestampMs, unixMillis(p.Timestamp));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] PositionReport from RUZU Market Data "
                                                  "Feed: BUY EURUSD 2.50 @ 1.08500 "
                                                  "(PosReqID=POS-1)"});
}

// The side comes from the text of the quantities, the volume from their value. 704 is looked at
// first: non-empty text other than "0" means BUY, otherwise the same test on 705 means SELL,
// otherwise the side is empty and the volume 0. So 704=0.0 with 705=5 is a BUY of 0, and the 5 is
// not used.
TEST_F(PositionsTest, SideRule) {
  struct Case {
    const char* quantities;
    const char* side;
    double volume;
  };
  const Case cases[] = {
      {"704=2.5|705=0|", "BUY", 2.5},
      {"704=0|705=1.5|", "SELL", 1.5},
      {"", "", 0},
      {"704=0|705=0|", "", 0},
      {"704=|705=|", "", 0},
      {"704=3|705=4|", "BUY", 3},    // the long quantity wins
      {"704=0.0|705=5|", "BUY", 0},  // only the exact text "0" is zero
      {"705=0.00|", "SELL", 0},
      {"704= 0|705=1|", "BUY", 0},
      {"704=abc|705=2|", "BUY", 0},  // a side, but no number
      {"705=7|704=1|", "BUY", 1},    // field order does not matter
      {"7704=9|705=2|", "SELL", 2},  // 7704 is not 704
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantities);
    // The check below compares the whole log, so the lines of the previous case must go first.
    log.clear();
    gw->handlePositionReport(
        direct, *s, MessageView(fixMsg(std::string("35=AP|710=P|55=GBPUSD|") + c.quantities)));
    auto got = drain(gw->GetPositions());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Side, c.side);
    EXPECT_EQ(got[0].Volume, c.volume);
    EXPECT_EQ(got[0].EntryPrice, 0);  // 730 absent
    // An empty side still leaves its separator, so that line has two spaces before GBPUSD.
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "[FIX] PositionReport from RUZU Market Data Feed: {} GBPUSD {:.2f} "
                               "@ 0.00000 (PosReqID=P)",
                               c.side, c.volume)});
  }
}

// 728=2 decides alone: the message carries a quantity and a price that would otherwise make a BUY
// of 5, yet no record is queued.
TEST_F(PositionsTest, NoPositionsResultSendsNothing) {
  gw->handlePositionReport(direct, *s,
                           MessageView(fixMsg("35=AP|710=POS-2|728=2|55=EURUSD|704=5|730=1.1|")));
  EXPECT_EQ(gw->GetPositions().size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] PositionReport from RUZU Market Data "
                                                  "Feed: No positions found (PosReqID=POS-2)"});
}

TEST_F(PositionsTest, FullQueueDropsWithLogLine) {
  // Fills the queue to its capacity of 1000 with blank records. Each put is asserted, so a smaller
  // capacity fails here and a larger one at the drop lines below.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(producerSide(gw->GetPositions()).tryPut({}));
  gw->handlePositionReport(direct, *s, MessageView(fixMsg("35=AP|710=P|55=USDJPY|705=3|")));
  // The report line comes before the attempt to queue, so a dropped report is still logged in
  // full.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[FIX] PositionReport from RUZU Market Data Feed: SELL USDJPY 3.00 @ 0.00000 "
                "(PosReqID=P)",
                "[FIX] Position channel full, dropping position for USDJPY",
                "[FIX] Queue positions full for RUZU Market Data Feed: 1 records dropped so far"}));
  EXPECT_EQ(gw->GetPositions().size(), 1000u);
}

// 728=2 is looked at first: the first case also has 729=2, yet gets the no-positions line and no
// rejection. Otherwise 728=1 or 729=2 gives the rejection line. Codes compare as text, so 02 and
// 20 match nothing, and absent fields print as nothing.
TEST_F(PositionsTest, AckLines) {
  struct Case {
    const char* fields;
    const char* first;
    const char* second;  // empty: no second line
  };
  const Case cases[] = {
      {"710=R|728=2|729=2|727=0|58=none|",
       "PosReqID=R, Result=2, Status=2, TotalReports=0, "
       "Text=none",
       "[FIX] No positions found for PosReqID=R"},
      {"710=R|728=1|729=0|58=bad account|",
       "PosReqID=R, Result=1, Status=0, TotalReports=, "
       "Text=bad account",
       "[FIX] Position request rejected: bad account"},
      {"710=R|728=0|729=2|58=x|", "PosReqID=R, Result=0, Status=2, TotalReports=, Text=x",
       "[FIX] Position request rejected: x"},
      {"710=R|728=0|729=0|727=3|", "PosReqID=R, Result=0, Status=0, TotalReports=3, Text=", ""},
      {"710=R|728=99|729=1|", "PosReqID=R, Result=99, Status=1, TotalReports=, Text=", ""},
      {"728=4|", "PosReqID=, Result=4, Status=, TotalReports=, Text=", ""},
      {"728=02|729=20|", "PosReqID=, Result=02, Status=20, TotalReports=, Text=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    log.clear();
    gw->handleRequestForPositionsAck(direct, *s,
                                     MessageView(fixMsg(std::string("35=AO|") + c.fields)));
    std::vector<std::string> want = {
        std::string("[FIX] RequestForPositionsAck from RUZU Market Data Feed: ") + c.first};
    if (*c.second) want.emplace_back(c.second);
    EXPECT_EQ(log.lines(), want);
  }
  EXPECT_EQ(gw->GetPositions().size(), 0u);
}

}  // namespace
}  // namespace fix::testing
