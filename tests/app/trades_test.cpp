// Trade capture reports into the trades queue (TransactTime read as UTC),
// and trade capture report request acks (logged only).
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Epoch seconds worked out independently (date -u -d ... +%s).
constexpr int64_t k20240315_143045 = 1710513045;
// The last second of a leap day: 1709164800 for its midnight plus 86399.
constexpr int64_t k20240229_235959 = 1709251199;
// The last midnight a signed 64-bit nanosecond count can hold: the count ends at about 9223372036
// seconds, 85636 after this one.
constexpr int64_t k22620411_000000 = 9223286400;

Time at(int64_t epochSeconds, nanoseconds frac = nanoseconds(0)) {
  return Time(seconds(epochSeconds) + frac);
}

using TradesTest = DecoderFixture;

// TradeID comes from 17, not from 571, which is in the message with another value to tell the two
// apart.
TEST_F(TradesTest, ReportBecomesRecord) {
  // Bounds for the receive time. Below they go through unixMillis like the value itself, so losing
  // the part under a millisecond can't make a correct time look too early.
  const Time before = std::chrono::system_clock::now();
  gw->handleTradeCaptureReport(
      direct, *s,
      MessageView(fixMsg("35=AE|571=TR-1|17=EXEC-5|37=ORD-3|11=CL-3|55=EURUSD|"
                         "54=2|32=1000000|31=1.08512|1=ACC-7|75=20240315|"
                         "60=20240315-14:30:45.123|")));
  const Time after = std::chrono::system_clock::now();

  auto got = drain(gw->GetTrades());
  ASSERT_EQ(got.size(), 1u);
  const TradeCapture& t = got[0];
  EXPECT_EQ(t.TradeID, "EXEC-5");
  EXPECT_EQ(t.OrderID, "ORD-3");
  EXPECT_EQ(t.ClOrdID, "CL-3");
  EXPECT_EQ(t.Symbol, "EURUSD");
  EXPECT_EQ(t.Side, "SELL");
  EXPECT_EQ(t.Volume, 1000000);
  EXPECT_EQ(t.Price, 1.08512);
  EXPECT_EQ(t.Account, "ACC-7");
  EXPECT_EQ(t.TradeDate, "20240315");
  EXPECT_EQ(t.SessionID, "RUZU2");
  EXPECT_EQ(t.TransactTime, at(k20240315_143045, milliseconds(123)));
  // TimestampMs is the receive time, never the TransactTime.
  EXPECT_GE(t.TimestampMs, unixMillis(before));
  EXPECT_LE(t.TimestampMs, unixMillis(after));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] TradeCaptureReport from RUZU Market "
                                                  "Data Feed: SELL EURUSD 1000000.00 @ 1.08512 "
                                                  "(TradeID=EXEC-5, Date=20240315)"});
}

// Accepted is exactly YYYYMMDD-HH:MM:SS with fixed widths, then optionally a dot or comma and at
// least one digit. Anything else before, between or behind, a zone included, or a date or time
// that doesn't exist, makes the whole field unreadable, and the receive time is used. The report
// is still queued.
TEST_F(TradesTest, TransactTimeLayouts) {
  struct Case {
    const char* field;         // the whole tag 60 field, or nothing
    std::optional<Time> want;  // nullopt: the receive time
  };
  // The fraction is read by place value, so .5 is 500 ms and not 5. Digits past the ninth are cut,
  // not rounded: .1234567899 gives 123456789 ns, where rounding would give 123456790. Second 60 is
  // refused, so a leap second falls back to the receive time. The last row has tag 160, which must
  // not be taken for 60.
  const Case cases[] = {
      {"60=20240315-14:30:45.123|", at(k20240315_143045, milliseconds(123))},
      {"60=20240315-14:30:45,123|", at(k20240315_143045, milliseconds(123))},
      {"60=20240315-14:30:45|", at(k20240315_143045)},
      {"60=20240315-14:30:45.123456|", at(k20240315_143045, microseconds(123456))},
      {"60=20240315-14:30:45,123456|", at(k20240315_143045, microseconds(123456))},
      {"60=20240315-14:30:45.5|", at(k20240315_143045, milliseconds(500))},
      {"60=20240315-14:30:45.123456789|", at(k20240315_143045, nanoseconds(123456789))},
      {"60=20240315-14:30:45.1234567899|", at(k20240315_143045, nanoseconds(123456789))},
      {"60=20240229-23:59:59.999|", at(k20240229_235959, milliseconds(999))},
      {"60=19700101-00:00:00|", at(0)},
      {"60=22620411-00:00:00|", at(k22620411_000000)},
      {"", std::nullopt},
      {"60=|", std::nullopt},
      {"60=20240315-14:30:45.123Z|", std::nullopt},
      {"60=20240315-14:30:45+01:00|", std::nullopt},
      {"60=20240315-14:30:45 UTC|", std::nullopt},
      {"60=20240315|", std::nullopt},
      {"60=yesterday|", std::nullopt},
      {"60=20241315-14:30:45|", std::nullopt},  // month 13
      {"60=20240015-14:30:45|", std::nullopt},  // month 0
      {"60=20240132-14:30:45|", std::nullopt},  // day 32
      {"60=20240431-14:30:45|", std::nullopt},  // April has 30 days
      {"60=20230229-14:30:45|", std::nullopt},  // 2023 is no leap year
      {"60=21000229-14:30:45|", std::nullopt},  // nor is 2100
      {"60=20240300-14:30:45|", std::nullopt},  // day 0
      {"60=20240315-24:00:00|", std::nullopt},
      {"60=20240315-14:60:45|", std::nullopt},
      {"60=20240315-14:30:60|", std::nullopt},
      {"60=20240315-14:30:45.123abc|", std::nullopt},
      {"60=20240315-14:30:45.|", std::nullopt},
      {"60=20240315-14:30:45.12a|", std::nullopt},
      {"60=20240315-14:30:45:123|", std::nullopt},
      {"60= 20240315-14:30:45|", std::nullopt},
      {"60=20240315-4:30:45|", std::nullopt},
      {"60=20240315 14:30:45|", std::nullopt},
      {"60=+2024315-14:30:45|", std::nullopt},
      {"60=16000101-00:00:00|", std::nullopt},  // beyond the clock's range
      {"60=99991231-23:59:59.999|", std::nullopt},
      {"160=20240315-14:30:45|", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const Time before = std::chrono::system_clock::now();
    gw->handleTradeCaptureReport(
        direct, *s, MessageView(fixMsg(std::string("35=AE|17=T|") + c.field + "55=EURUSD|")));
    const Time after = std::chrono::system_clock::now();
    auto got = drain(gw->GetTrades());
    ASSERT_EQ(got.size(), 1u);
    // The optional keeps "no usable time" apart from the epoch itself, which is a valid expected
    // time of 0 seconds.
    if (c.want) {
      EXPECT_EQ(got[0].TransactTime, *c.want);
    } else {
      // The receive time, the same reading as TimestampMs.
      EXPECT_GE(got[0].TransactTime, before);
      EXPECT_LE(got[0].TransactTime, after);
      EXPECT_EQ(unixMillis(got[0].TransactTime), got[0].TimestampMs);
    }
    // Holds for readable times as well: a TransactTime in 1970 or 2262 leaves the receive time
    // alone.
    EXPECT_GE(got[0].TimestampMs, unixMillis(before));
    EXPECT_LE(got[0].TimestampMs, unixMillis(after));
  }
}

// Just the texts 1 and 2 have a side; 5, B, 01 and a missing 54 give an empty one, and the trade
// is queued all the same. 154=1 does not count as 54.
TEST_F(TradesTest, SideMappingAndMissingNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"54=1|", "BUY"}, {"54=2|", "SELL"}, {"54=5|", ""}, {"", ""},
      {"54=|", ""},     {"54=01|", ""},    {"54=B|", ""}, {"154=1|", ""},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    log.clear();
    // 32 and 31 are left out to show the zeros, and 75=D comes through as plain text: unlike 60,
    // the trade date is not parsed.
    gw->handleTradeCaptureReport(
        direct, *s, MessageView(fixMsg(std::string("35=AE|17=T9|55=GBPUSD|75=D|") + field)));
    auto got = drain(gw->GetTrades());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Side, want);
    EXPECT_EQ(got[0].Volume, 0);
    EXPECT_EQ(got[0].Price, 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "[FIX] TradeCaptureReport from RUZU Market Data Feed: {} GBPUSD "
                               "0.00 @ 0.00000 (TradeID=T9, Date=D)",
                               want)});
  }
}

// Text without a digit reads as 0, a lone decimal point too. The report becomes a record with
// zeros and is not thrown away.
TEST_F(TradesTest, UnreadableNumbersGiveZero) {
  gw->handleTradeCaptureReport(direct, *s, MessageView(fixMsg("35=AE|17=T|32=lots|31=.|")));
  auto got = drain(gw->GetTrades());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Volume, 0);
  EXPECT_EQ(got[0].Price, 0);
}

TEST_F(TradesTest, FullQueueDropsWithLogLine) {
  // This queue holds 5000 records, against 1000 for positions. The number here must follow the
  // capacity, or a put fails here or the drop below does not happen.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(producerSide(gw->GetTrades()).tryPut({}));
  gw->handleTradeCaptureReport(
      direct, *s, MessageView(fixMsg("35=AE|17=T-77|55=EURUSD|54=1|32=2|31=1.5|75=D|")));
  // The trade is described first and queued second, so its data is in the log even when it is
  // dropped. The drop line names the TradeID, and the count stands at 1 after the first loss.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[FIX] TradeCaptureReport from RUZU Market Data Feed: BUY "
                                      "EURUSD 2.00 @ 1.50000 (TradeID=T-77, Date=D)",
                                      "[FIX] Trade channel full, dropping trade T-77",
                                      "[FIX] Queue trades full for RUZU Market Data Feed: 1 "
                                      "records dropped so far"}));
  EXPECT_EQ(gw->GetTrades().size(), 5000u);
}

// A rejection is 749=99 or 750=2, again by exact text: 099 and 02 give none, and neither does
// 749=1. The position request ack differs: there 1 is a rejected result and 99 is not.
TEST_F(TradesTest, AckLines) {
  struct Case {
    const char* fields;
    const char* first;
    bool rejected;
  };
  const Case cases[] = {
      {"568=Q1|749=99|750=0|748=0|58=not allowed|",
       "TradeReqID=Q1, Result=99, Status=0, TotalReports=0, Text=not allowed", true},
      {"568=Q1|749=0|750=2|58=bad|", "TradeReqID=Q1, Result=0, Status=2, TotalReports=, Text=bad",
       true},
      {"568=Q1|749=1|750=0|", "TradeReqID=Q1, Result=1, Status=0, TotalReports=, Text=", false},
      {"568=Q1|749=0|750=1|748=12|",
       "TradeReqID=Q1, Result=0, Status=1, TotalReports=12, Text=", false},
      {"749=099|750=02|", "TradeReqID=, Result=099, Status=02, TotalReports=, Text=", false},
      {"", "TradeReqID=, Result=, Status=, TotalReports=, Text=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    log.clear();
    gw->handleTradeCaptureReportAck(direct, *s,
                                    MessageView(fixMsg(std::string("35=AQ|") + c.fields)));
    std::vector<std::string> want = {
        std::string("[FIX] TradeCaptureReportAck from RUZU Market Data Feed: ") + c.first};
    if (c.rejected) {
      want.push_back("[FIX] Trade request rejected: " +
                     std::string(extractTag(fixMsg(c.fields), "58")));
    }
    EXPECT_EQ(log.lines(), want);
  }
  EXPECT_EQ(gw->GetTrades().size(), 0u);
}

}  // namespace
}  // namespace fix::testing
