// fix_bridge's parts without NATS: the escaping of subject tokens, the JSON
// of records, the message IDs, the reading of requests and of settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cmd/fix_bridge/requests.h"
#include "cmd/fix_bridge/settings.h"
#include "cmd/fix_bridge/subjects.h"
#include "support/env.h"

namespace fix::bridge {
namespace {

// Each byte a token cannot hold becomes = and two upper-case hex digits, so '/' (0x2F) turns into
// =2F and the two bytes of \xC3\xA9 are escaped one by one. The = sign is escaped too, since it
// introduces an escape. Empty text becomes a lone =, which no other text can yield, as everywhere
// else an = is followed by two digits; a subject with an empty token would not be valid.
TEST(SubjectToken, EscapesEverythingASubjectTokenCannotHold) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"EURUSD", "EURUSD"},
      {"EUR/USD", "EUR=2FUSD"},
      {"BRK.B", "BRK=2EB"},
      {"A B", "A=20B"},
      {"*", "=2A"},
      {">", "=3E"},
      {"a=b", "a=3Db"},
      {"x_y-z", "x_y-z"},
      {"", "="},
      {"\xC3\xA9", "=C3=A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeToken(c.in), c.out) << c.in;
    // This check does not lean on the expected column: the dot separates tokens in a NATS subject,
    // * and > are its wildcards, and blanks may not stand in one, so a mistaken row above cannot
    // let any of these through.
    for (const char ch : {'.', '*', '>', ' ', '\t'}) {
      EXPECT_EQ(escapeToken(c.in).find(ch), std::string::npos) << c.in;
    }
  }
  // Two texts never share a token.
  EXPECT_NE(escapeToken("A.B"), escapeToken("A=2EB"));
}

// The subject follows from the type of the record, which is why default-constructed records are
// enough here. A quote also carries its symbol; the others end in a fixed word for their kind.
// Session and symbol go through the same escaping, so the dots in LP.1 and BRK.B add no tokens and
// a subscriber's wildcard pattern keeps matching by position.
TEST(SubjectToken, SubjectsOfRecords) {
  MarketData q;
  q.Symbol = "BRK.B";
  EXPECT_EQ(recordSubject("RUZU1", q), "fix.md.RUZU1.BRK=2EB");
  EXPECT_EQ(recordSubject("LP.1", ExecutionReport{}), "fix.evt.LP=2E1.exec");
  EXPECT_EQ(recordSubject("X", OrderStatus{}), "fix.evt.X.order");
  EXPECT_EQ(recordSubject("X", Position{}), "fix.evt.X.position");
  EXPECT_EQ(recordSubject("X", TradeCapture{}), "fix.evt.X.trade");
  EXPECT_EQ(recordSubject("X", MarketDataReject{}), "fix.evt.X.mdreject");
  EXPECT_EQ(recordSubject("X", SecurityList{}), "fix.evt.X.seclist");
  EXPECT_EQ(statusSubject("a b"), "fix.status.a=20b");
  EXPECT_EQ(requestSubject("RUZU1", "order"), "fix.req.RUZU1.order");
}

// Of a read's records, the quotes that a later record of the same message
// completes for the same symbol are left off the bus: one quote per symbol
// and message, the last.
TEST(SubjectToken, OneQuotePerSymbolAndMessage) {
  // Only what can matter to the decision is set: the symbol, the message the quote came in and its
  // place there. The sending time defaults to T1, so rows with equal numbers belong to one message
  // unless they say otherwise.
  auto quote = [](int64_t seq, std::string symbol, int place, std::string sent = "T1") {
    MarketData q;
    q.Symbol = std::move(symbol);
    return HandedRecord{
        .MsgSeqNum = seq, .Place = place, .SendingTime = std::move(sent), .Item = q};
  };
  // The expected flags stand one for each record, in the order of the records; true marks a quote
  // that is left off.
  struct Case {
    const char* name;
    std::vector<HandedRecord> records;
    std::vector<bool> superseded;
  };
  // In the interleaved row, place 2 completes EURUSD of place 0 and place 3 completes GBPUSD of
  // place 1, giving true, true, false, false. A message is known by number and sending time
  // together: two quotes numbered 5 but sent at T1 and T2 are both kept. A report in between is
  // never flagged, nor does it hide the later quote from the earlier one.
  const Case cases[] = {
      {"bid then offer of one message",
       {quote(5, "EURUSD", 0), quote(5, "EURUSD", 1)},
       {true, false}},
      {"two symbols interleaved",
       {quote(5, "EURUSD", 0), quote(5, "GBPUSD", 1), quote(5, "EURUSD", 2), quote(5, "GBPUSD", 3)},
       {true, true, false, false}},
      {"one symbol in two messages",
       {quote(5, "EURUSD", 0), quote(6, "EURUSD", 0)},
       {false, false}},
      {"the same number sent at another time",
       {quote(5, "EURUSD", 0), quote(5, "EURUSD", 0, "T2")},
       {false, false}},
      {"a report between keeps its place",
       {quote(5, "EURUSD", 0),
        HandedRecord{.MsgSeqNum = 5, .Place = 1, .SendingTime = "T1", .Item = ExecutionReport{}},
        quote(5, "EURUSD", 2)},
       {true, false, false}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vectors are compared, so the result must also have the right length, and no
    // records must give no flags.
    EXPECT_EQ(supersededQuotes(c.records), c.superseded);
  }
}

TEST(RecordJSON, NamesAndMessageID) {
  ExecutionReport r;
  r.OrderID = "O1";
  r.LPOrderID = "E1";
  r.ClOrdID = "C1";
  r.OrdStatus = "FILLED";
  r.CumQty = 5;
  r.Text = "bad \xFF byte";
  // The sequence number and the place differ (42 and 1), so that the ID expected below would show
  // it if the two were swapped.
  HandedRecord h{.MsgSeqNum = 42, .Place = 1, .SendingTime = "20260101-10:00:00.000", .Item = r};
  // The message's own number is written into the same object as the fields of the record, not into
  // an object around them.
  const nlohmann::json j = recordJSON(h);
  EXPECT_EQ(j["orderID"], "O1");
  EXPECT_EQ(j["lpOrderID"], "E1");
  EXPECT_EQ(j["clOrdID"], "C1");
  EXPECT_EQ(j["ordStatus"], "FILLED");
  EXPECT_EQ(j["cumQty"], 5);
  EXPECT_EQ(j["msgSeqNum"], 42);
  EXPECT_NE(dumpJSON(j).find("bad"), std::string::npos);  // invalid UTF-8 does not throw
  // The ID joins session, sending time, sequence number and place. The place tells apart several
  // records of one message; the sending time tells apart messages that bear the same number, as
  // can happen once a session's numbering starts again. It is built from the record alone, so the
  // same record yields the same ID each time.
  EXPECT_EQ(messageID("RUZU1", h), "RUZU1:20260101-10:00:00.000:42:1");

  SecurityList l;
  l.Securities.push_back({"EURUSD", "FOR", "EUR"});
  // A list stays one record with an array inside, one object for each security; the second member
  // of the initializer above is the one read back as securityType.
  const nlohmann::json lj = recordJSON({.Item = l});
  EXPECT_EQ(lj["securities"][0]["securityType"], "FOR");
}

// The text published is valid JSON whatever the record holds: quotes,
// backslashes and control bytes escaped, invalid UTF-8 replaced by U+FFFD,
// valid UTF-8 kept, numbers read back exactly.
TEST(RecordJSON, TextsAndNumbersSurviveTheWriting) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not sequence by sequence: the cut-off \xE2\x82 gives two U+FFFD
  // and the surrogate \xED\xA0\x80 gives three. The last row passes its length, 10, to the string
  // constructor, because a plain literal would end at the NUL and the row would no longer test it.
  const struct {
    std::string in, out;
  } texts[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\"b\\c"},
      {"line\nbreak\ttab\x01\x1F", "line\nbreak\ttab\x01\x1F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1 caf\xE9", "latin1 caf" + fffd},
      {"cut \xE2\x82", "cut " + fffd + fffd},
      {"overlong \xC0\xAF", "overlong " + fffd + fffd},
      {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
      {std::string("nul \0 byte", 10), std::string("nul \0 byte", 10)},
  };
  for (const auto& t : texts) {
    // The text is parsed back rather than compared as written, so the writer is free to choose how
    // it escapes a character. The parse is told not to throw; bad JSON then gives a discarded
    // value, which fails the is_object check and shows the text.
    const std::string text = recordText({.Item = ExecutionReport{.Text = t.in}});
    const auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << text;
    EXPECT_EQ(j["text"], t.out) << text;
  }
  // The comparison is exact, so the writer must give enough digits to restore the same double: 0.1
  // + 0.2 is 0.30000000000000004, and rounding it to 0.3 would fail. Whether 1e15 is written as an
  // integer or with an exponent does not matter, since get<double> converts either.
  for (const double v : {0.0, 1.1, 0.1 + 0.2, 1e6, 123456.78901234, 1e15, -2.5e-7}) {
    const auto j = nlohmann::json::parse(recordText({.Item = ExecutionReport{.AvgPx = v}}));
    EXPECT_EQ(j["avgPx"].get<double>(), v);
  }
}

// One spelling of each enumeration on every subject, whatever the record
// holds: FIX's code or the library's word.
TEST(RecordJSON, OneSpellingOfEachEnumeration) {
  // A code without a word of its own, such as 5, is passed on unchanged instead of being dropped,
  // and an empty side stays empty, so a consumer can still see what the counterparty sent.
  const struct {
    std::string side, want;
  } sides[] = {{"1", "buy"}, {"2", "sell"}, {"BUY", "buy"}, {"SELL", "sell"}, {"5", "5"}, {"", ""}};
  // Four record types carry a side, and each is checked against the same table so that none can
  // drift to a spelling of its own.
  for (const auto& c : sides) {
    EXPECT_EQ(recordJSON({.Item = ExecutionReport{.Side = c.side}})["side"], c.want) << c.side;
    EXPECT_EQ(recordJSON({.Item = OrderStatus{.Side = c.side}})["side"], c.want) << c.side;
    EXPECT_EQ(recordJSON({.Item = Position{.Side = c.side}})["side"], c.want) << c.side;
    EXPECT_EQ(recordJSON({.Item = TradeCapture{.Side = c.side}})["side"], c.want) << c.side;
  }
  // Unlike the sides, these words stay in upper case. A word already spelled out is left alone,
  // and the unknown code Z passes through.
  const struct {
    std::string code, want;
  } execTypes[] = {{"NEW", "NEW"}, {"5", "REPLACED"}, {"I", "ORDER_STATUS"}, {"Z", "Z"}};
  for (const auto& c : execTypes) {
    EXPECT_EQ(recordJSON({.Item = ExecutionReport{.ExecType = c.code}})["execType"], c.want);
  }
  EXPECT_EQ(recordJSON({.Item = OrderStatus{.OrdType = "1"}})["ordType"], "market");
  EXPECT_EQ(recordJSON({.Item = OrderStatus{.OrdType = "2"}})["ordType"], "limit");
  // LastQty and LastPx by their names, and by the old ones for now.
  const nlohmann::json fill = recordJSON({.Item = ExecutionReport{.Volume = 3, .Price = 1.5}});
  EXPECT_EQ(fill["lastQty"], 3);
  EXPECT_EQ(fill["lastPx"], 1.5);
  EXPECT_EQ(fill["volume"], 3);
  EXPECT_EQ(fill["price"], 1.5);
}

// An order's type and instructions, and the fields the decoder left, are
// on the report when it carries them, and absent when it does not.
TEST(RecordJSON, OrderTermsWhenGiven) {
  // The codes here are FIX's own, while the JSON uses the words a request uses: TimeInForce 6
  // comes out as gtd and OrdType 4 as stop_limit. Texts without such a mapping, such as 6 M, are
  // copied as they are.
  const OrderInstructions in{.TimeInForce = "6",
                             .StopPx = 1.25,
                             .ExpireDate = "20270105",
                             .MinQty = 2,
                             .MaxFloor = 5,
                             .ExecInst = "6 M",
                             .ExDestination = "XLON",
                             .Currency = "GBP",
                             .SecurityID = "GB0002634946",
                             .SecurityIDSource = "4"};
  const nlohmann::json report = recordJSON(
      {.Item = ExecutionReport{
           .Unread = {{.Tag = 5001, .Value = "x"}}, .OrdType = "4", .Instructions = in}});
  // This table serves twice: each key must be present with its value on the full report, and
  // missing from the plain one further down. A key added here is therefore checked both ways.
  const nlohmann::json want{{"ordType", "stop_limit"},
                            {"timeInForce", "gtd"},
                            {"stopPx", 1.25},
                            {"expireDate", "20270105"},
                            {"minQty", 2},
                            {"maxFloor", 5},
                            {"execInst", "6 M"},
                            {"exDestination", "XLON"},
                            {"currency", "GBP"},
                            {"securityID", "GB0002634946"},
                            {"securityIDSource", "4"},
                            {"unread", {{{"tag", 5001}, {"value", "x"}}}}};
  for (const auto& [key, value] : want.items()) EXPECT_EQ(report[key], value) << key;
  const nlohmann::json order =
      recordJSON({.Item = OrderStatus{.OrdType = "3", .Instructions = in}});
  EXPECT_EQ(order["ordType"], "stop");
  EXPECT_EQ(order["stopPx"], 1.25);
  EXPECT_EQ(order["timeInForce"], "gtd");
  EXPECT_FALSE(order.contains("unread"));
  const nlohmann::json plain = recordJSON({.Item = ExecutionReport{}});
  // Absent means that the key is not there at all, not that it is null or zero; a consumer could
  // otherwise take a stop price of 0 for a real one.
  for (const auto& [key, value] : want.items()) EXPECT_FALSE(plain.contains(key)) << key;
  EXPECT_EQ(recordJSON({.Item = OrderStatus{.Instructions = {.TimeInForce = "Q"}}})["timeInForce"],
            "Q");
  // Every decoded record passes on what its decoder did not read.
  const std::vector<Field> unread{{.Tag = 5030, .Value = "VENUE"}, {.Tag = 100, .Value = "XLON"}};
  // Arrays compare in order, and 5030 stands before 100, so a writer that sorted the fields by tag
  // would fail.
  const nlohmann::json wantUnread =
      nlohmann::json::parse(R"([{"tag":5030,"value":"VENUE"},{"tag":100,"value":"XLON"}])");
  const Record records[] = {MarketData{.Unread = unread},   MarketDataReject{.Unread = unread},
                            Position{.Unread = unread},     TradeCapture{.Unread = unread},
                            SecurityList{.Unread = unread}, ExecutionReport{.Unread = unread}};
  for (const Record& r : records) {
    // The subject is printed only to show which type of record failed.
    EXPECT_EQ(recordJSON({.Item = r})["unread"], wantUnread) << recordSubject("S", r);
  }
}

TEST(Requests, ReadsEachOp) {
  // The op decides which part of the result is filled: an order goes to order, a replace to
  // origClOrdID and change, a subscription to symbol. The ASSERT on the result must come before
  // any access through it, since a refused request holds an error and no value.
  auto o = parseRequest(
      "order",
      R"({"side":"sell","qty":5,"symbol":"EUR/USD","price":1.1,"tif":"ioc","account":"A","clordid":"C"})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->order.side, Side::kSell);
  EXPECT_EQ(o->order.Quantity, 5);
  EXPECT_EQ(o->order.Symbol, "EUR/USD");
  EXPECT_EQ(o->order.Price, 1.1);
  EXPECT_EQ(o->order.TIF, TimeInForce::kImmediateOrCancel);
  EXPECT_EQ(o->order.ClOrdID, "C");
  auto r = parseRequest("replace", R"({"orig_clordid":"C","qty":7,"tif":"gtc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origClOrdID, "C");
  EXPECT_EQ(r->change.Quantity, 7);
  EXPECT_EQ(r->change.TIF, TimeInForce::kGoodTillCancel);
  // A price not given stays unset, which is not the same as a price of 0: the change must be able
  // to say that it leaves the price out.
  EXPECT_FALSE(r->change.Price);
  // An empty body counts as an empty object for an op that requires no field.
  EXPECT_TRUE(parseRequest("trades", ""));
  EXPECT_TRUE(parseRequest("seclist", "{}"));
  EXPECT_EQ(parseRequest("unsubscribe", R"({"symbol":"X"})")->symbol, "X");
}

TEST(Requests, RefusesBadOnes) {
  // Each row holds a piece that the error must contain, so a row may pin the field and the reason
  // without the whole wording. The bounds work on magnitude, so -2e15 is refused like 1.5e15. The
  // odd tags guard against narrowing: 4294967297 is 2^32 + 1 and would become 1 in 32 bits, and
  // 18446744073709551615 would become -1 as a signed 64-bit number. The error must quote the
  // number as it was given.
  const struct {
    std::string op, body, error;
  } cases[] = {
      {"order", "{", "malformed JSON"},
      {"order", "[1]", "must be a JSON object"},
      {"fly", "{}", "unknown op \"fly\""},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","colour":"red"})",
       "unknown field \"colour\""},
      {"order", R"({"side":"buy","qty":"1","symbol":"X"})", "qty must be a number"},
      {"order", R"({"side":"buy","symbol":"X"})", "missing field \"qty\""},
      {"order", R"({"side":"hold","qty":1,"symbol":"X"})", "side must be buy or sell"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","tif":"gtx"})", "tif must be"},
      {"cancel", R"({"orig_clordid":7})", "orig_clordid must be a string"},
      {"status", "{}", "missing field \"clordid\""},
      {"trades", R"({"x":1})", "unknown field \"x\""},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","qty":2})", "field \"qty\" is given twice"},
      {"cancel", R"({"orig_clordid":"A","clordid":"B","clordid":"B"})",
       "field \"clordid\" is given twice"},
      {"order", R"({"side":"buy","qty":1e308,"symbol":"X"})", "qty is too large: at most"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","price":-2e15})", "price is too large"},
      {"replace", R"({"orig_clordid":"A","qty":1.5e15})", "qty is too large"},
      {"order", R"({"side":"buy","qty":1,"symbol":")" + std::string(257, 'S') + "\"}",
       "symbol is too long: 257 bytes, at most 256"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","account":")" + std::string(300, 'A') + "\"}",
       "account is too long"},
      {"status", R"({"clordid":")" + std::string(5000, 'C') + "\"}", "clordid is too long"},
      {"subscribe", R"({"symbol":")" + std::string(900 * 1024, 'S') + "\"}", "symbol is too long"},
      // Extra fields: one form only, bounded like every text.
      {"order", R"({"side":"buy","qty":1,"symbol":"X","fields":["5001=A"]})",
       R"(fields[0]: a field is {"tag": N, "value": "..."}, not a "tag=value" string)"},
      {"cancel", R"({"orig_clordid":"A","fields":{"tag":1,"value":"x"}})",
       "fields must be an array"},
      {"status", R"({"clordid":"A","fields":[{"tag":"5001","value":"x"}]})",
       "fields[0]: tag must be a whole number"},
      {"positions", R"({"fields":[{"tag":5001.5,"value":"x"}]})", "tag must be a whole number"},
      {"trades", R"({"fields":[{"tag":0,"value":"x"}]})", "fields[0]: tag 0 is not a positive"},
      {"seclist", R"({"fields":[{"tag":1,"value":"a"},{"tag":4294967297,"value":"x"}]})",
       "fields[1]: tag 4294967297 is not a positive"},
      {"trades", R"({"fields":[{"tag":18446744073709551615,"value":"x"}]})",
       "fields[0]: tag 18446744073709551615 is not a positive"},
      {"trades", R"({"fields":[{"tag":-5,"value":"x"}]})", "fields[0]: tag -5 is not a positive"},
      {"subscribe", R"({"symbol":"X","fields":[{"tag":5001}]})",
       "fields[0]: value must be a string"},
      {"subscribe", R"({"symbol":"X","fields":[{"tag":5001,"value":7}]})",
       "value must be a string"},
      {"send", R"({"msg_type":"U1","fields":[{"tag":5001,"value":"x","secret":true}]})",
       "fields[0]: unknown key \"secret\""},
      {"send",
       R"({"msg_type":"U1","fields":[{"tag":5001,"value":")" + std::string(257, 'v') + "\"}]}",
       "fields[0]: value is too long: 257 bytes, at most 256"},
      {"send",
       R"({"msg_type":"U1","fields":[)" +
           [] {
             std::string many;
             // The <= makes one field more than the limit. The expected text spells the numbers
             // out (65 given, at most 64), so a change of kMaxFields needs a change there as well.
             for (size_t i = 0; i <= kMaxFields; ++i) many += R"({"tag":5001,"value":"x"},)";
             // The last comma has to go: with it the array would be malformed JSON, and the
             // request would be refused before its fields were counted.
             many.pop_back();
             return many;
           }() +
           "]}",
       "fields: 65 given, at most 64"},
      {"send", R"({"fields":[]})", "missing field \"msg_type\""},
      {"send", R"({"msg_type":")" + std::string(300, 'U') + "\"}", "msg_type is too long"},
      // Order types and instructions.
      {"order", R"({"side":"buy","qty":1,"symbol":"X","type":"stoplimit"})",
       "type must be market, limit, stop or stop_limit"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","stop_px":"1.2"})",
       "stop_px must be a number"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","min_qty":1e16})", "min_qty is too large"},
      {"replace", R"({"orig_clordid":"A","qty":1,"max_floor":2e15})", "max_floor is too large"},
      {"order",
       R"({"side":"buy","qty":1,"symbol":"X","ex_destination":")" + std::string(257, 'D') + "\"}",
       "ex_destination is too long"},
      {"replace", R"({"orig_clordid":"A","qty":1,"currency":"USD"})",
       "unknown field \"currency\" for replace"},
      {"replace", R"({"orig_clordid":"A","qty":1,"type":"stop"})", "unknown field \"type\""},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.op, c.body);
    // A request accepted by mistake ends the whole test here, because there is then no error to
    // read in the next check.
    ASSERT_FALSE(r) << c.op << " " << c.body;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.body << ": " << r.error().message();
  }
}

// Times of expiry in RFC 3339: offsets and fractions read, anything else
// refused with the form wanted.
TEST(Requests, ReadsExpireTimes) {
  // The day is fixed at 4 January 2027, and each accepted row names a moment on it, in UTC.
  const auto at = [](int h, int m, int s) {
    return std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + std::chrono::hours(h) +
           std::chrono::minutes(m) + std::chrono::seconds(s);
  };
  // The offset is taken off to reach UTC: 17:30 at +01:30 and 10:00 at -06:00 are both 16:00.
  // Digits beyond the ninth are cut, so .123456789123 becomes 123456789 ns. Refused are dates that
  // do not exist (30 February), hour 24, a point without digits, a trailing blank and FIX's own
  // form of a time.
  const struct {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"2027-01-04T16:00:00Z", at(16, 0, 0)},
      {"2027-01-04t16:00:00z", at(16, 0, 0)},
      {"2027-01-04T17:30:00+01:30", at(16, 0, 0)},
      {"2027-01-04T10:00:00-06:00", at(16, 0, 0)},
      {"2027-01-04T16:00:00.25Z", at(16, 0, 0) + std::chrono::milliseconds(250)},
      {"2027-01-04T16:00:00.123456789123Z", at(16, 0, 0) + std::chrono::nanoseconds(123456789)},
      {"2027-01-04T16:00:00", std::nullopt},  // no offset
      {"2027-01-04 16:00:00Z", std::nullopt},
      {"2027-02-30T16:00:00Z", std::nullopt},
      {"2027-01-04T24:00:00Z", std::nullopt},
      {"2027-01-04T16:00:00.Z", std::nullopt},
      {"2027-01-04T16:00:00Z ", std::nullopt},
      {"20270104-16:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseRequest("order", R"({"side":"buy","qty":1,"symbol":"X","tif":"gtd",)"
                                   R"("expire_time":")" +
                                       c.text + "\"}");
    if (!c.want) {
      ASSERT_FALSE(r) << c.text;
      // The whole message is compared here, not a piece of it, as it must show both the form
      // wanted and the text refused, even when that text is empty.
      EXPECT_EQ(
          r.error().message(),
          "expire_time must be an RFC 3339 time (2027-01-04T16:00:00Z), not \"" + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->order.ExpireTime, c.want) << c.text;
    EXPECT_EQ(r->order.TIF, TimeInForce::kGoodTillDate);
  }
}

// Every op but send passes its extra fields on in the order given; an
// order and a replace carry them in their terms.
TEST(Requests, ExtraFieldsOnEveryOp) {
  // This is only a member of an object, without the braces, so that each body below can splice it
  // in after its own fields. Tag 5001 stands before 100 on purpose: sorted output would not equal
  // the list wanted.
  const std::string fields = R"("fields":[{"tag":5001,"value":"B"},{"tag":100,"value":"A"}])";
  const std::vector<Field> want{{.Tag = 5001, .Value = "B"}, {.Tag = 100, .Value = "A"}};
  // The checks after the loop pick rows 0, 2 and 9 by index (order, replace and send), so a new
  // row belongs at the end.
  const struct {
    std::string op, body;
  } cases[] = {
      {"order", R"({"side":"buy","qty":1,"symbol":"X",)" + fields + "}"},
      {"cancel", R"({"orig_clordid":"A",)" + fields + "}"},
      {"replace", R"({"orig_clordid":"A","qty":2,)" + fields + "}"},
      {"status", R"({"clordid":"A",)" + fields + "}"},
      {"positions", "{" + fields + "}"},
      {"trades", "{" + fields + "}"},
      {"seclist", "{" + fields + "}"},
      {"subscribe", R"({"symbol":"X",)" + fields + "}"},
      {"unsubscribe", R"({"symbol":"X",)" + fields + "}"},
      {"send", R"({"msg_type":"U1",)" + fields + "}"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.op, c.body);
    ASSERT_TRUE(r) << c.op << ": " << r.error().message();
    // The general list is filled for each op, the order and the replace included; these two hold
    // the same fields a second time in their terms, as checked below.
    EXPECT_EQ(r->fields, want) << c.op;
  }
  EXPECT_EQ(parseRequest("order", cases[0].body)->order.Fields, want);
  EXPECT_EQ(parseRequest("replace", cases[2].body)->change.Fields, want);
  EXPECT_EQ(parseRequest("send", cases[9].body)->msgType, "U1");
  // No fields, and an empty list, are the same.
  EXPECT_TRUE(parseRequest("trades", R"({"fields":[]})")->fields.empty());
  EXPECT_TRUE(parseRequest("send", R"({"msg_type":"U1"})")->fields.empty());
}

// The order types and instructions reach NewOrder and OrderChange.
TEST(Requests, ReadsOrderTypesAndInstructions) {
  auto o = parseRequest(
      "order", R"({"side":"buy","qty":10,"symbol":"X","type":"stop_limit","price":1.2,)"
               R"("stop_px":1.25,"tif":"gtd","expire_date":"20270105","min_qty":2,)"
               R"("max_floor":5,"exec_inst":"6 M","ex_destination":"XLON",)"
               R"("currency":"GBP","security_id":"GB0002634946","security_id_source":"4"})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->order.Type, OrdType::kStopLimit);
  EXPECT_EQ(o->order.StopPx, 1.25);
  EXPECT_EQ(o->order.TIF, TimeInForce::kGoodTillDate);
  EXPECT_EQ(o->order.ExpireDate, "20270105");
  // A gtd order may carry a date or a time. Given only the date, the time stays unset rather than
  // being worked out from it.
  EXPECT_FALSE(o->order.ExpireTime);
  EXPECT_EQ(o->order.MinQty, 2);
  EXPECT_EQ(o->order.MaxFloor, 5);
  EXPECT_EQ(o->order.ExecInst, "6 M");
  EXPECT_EQ(o->order.ExDestination, "XLON");
  EXPECT_EQ(o->order.Currency, "GBP");
  EXPECT_EQ(o->order.SecurityID, "GB0002634946");
  EXPECT_EQ(o->order.SecurityIDSource, "4");
  // The first element names the pair type, and the braced ones after it take theirs from it. The
  // word is then a const char*, so it must be made a std::string before it can be joined to the
  // literals.
  for (const auto& [word, type] : {std::pair{"market", OrdType::kMarket},
                                   {"limit", OrdType::kLimit},
                                   {"stop", OrdType::kStop}}) {
    auto t = parseRequest(
        "order", R"({"side":"buy","qty":1,"symbol":"X","type":")" + std::string(word) + "\"}");
    ASSERT_TRUE(t) << word;
    EXPECT_EQ(t->order.Type, type) << word;
  }
  // Not given: none, so that the library takes the type the prices make.
  EXPECT_FALSE(parseRequest("order", R"({"side":"buy","qty":1,"symbol":"X"})")->order.Type);

  // A replace takes the terms that may change, expiry and quantities among them; type and currency
  // are refused for it, as the table of bad requests shows.
  auto r =
      parseRequest("replace", R"({"orig_clordid":"A","qty":3,"stop_px":1.3,"tif":"gtd",)"
                              R"("expire_time":"2027-01-05T12:00:00Z","min_qty":1,"max_floor":2,)"
                              R"("exec_inst":""})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->change.StopPx, 1.3);
  EXPECT_EQ(r->change.TIF, TimeInForce::kGoodTillDate);
  // Only the presence of the time is checked here; how its text is read is covered by
  // ReadsExpireTimes.
  EXPECT_TRUE(r->change.ExpireTime);
  EXPECT_EQ(r->change.MinQty, 1);
  EXPECT_EQ(r->change.MaxFloor, 2);
  EXPECT_EQ(r->change.ExecInst, "");  // given empty: cleared, not kept
  EXPECT_FALSE(parseRequest("replace", R"({"orig_clordid":"A","qty":3})")->change.ExecInst);
}

// The limits themselves are allowed.
TEST(Requests, TakesTheLimits) {
  // Exactly kMaxTextField bytes must pass, while the table of bad requests refuses 257. Together
  // with the quantity of 1e15 this pins both limits as inclusive.
  const std::string longest(kMaxTextField, 'x');
  auto o = parseRequest("order", R"({"side":"buy","qty":1e15,"symbol":")" + longest +
                                     R"(","clordid":")" + longest + "\"}");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->order.Quantity, 1e15);
  EXPECT_EQ(o->order.ClOrdID, longest);
  // The same key in two objects is no repeat (refused as a field anyway,
  // but not as a duplicate).
  auto nested = parseRequest("order", R"({"side":"buy","qty":1,"symbol":"X","x":{"side":1}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "unknown field \"x\" for order");
}

// An error reply says whether the same request may be sent again: only
// while what it needs is out of reach for the moment.
TEST(Requests, ErrorRepliesSayWhetherToRetry) {
  // The reply is compared as parsed JSON, so the order of its keys is free. A message not known to
  // be passing gets retry false.
  EXPECT_EQ(nlohmann::json::parse(errorReply("bad")),
            (nlohmann::json{{"ok", false}, {"error", "bad"}, {"retry", false}}));
  // The decision rests on the text of the error, so rewording one of these messages elsewhere can
  // change the answer. Where the words stand matters too: a message that begins with throttled may
  // be retried, but ExecInst throttled: X may not, so a search for the word anywhere would be
  // wrong.
  const struct {
    std::string error;
    bool retry;
  } cases[] = {
      {"session not logged in: DISCONNECTED", true},
      {"connection not available", true},
      {"throttled: session RUZU1 is at its limit (1 a second, burst 1)", true},
      {"ExecInst throttled: X", false},
      {"order not sent: the ClOrdID store is unavailable (Timeout)", true},
      {"unknown order: X", false},
      {"duplicate ClOrdID: X", false},
      {"quantity must be positive: -1", false},
      {"session not found: X", false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable(Error(c.error)), c.retry) << c.error;
}

// What the bucket keeps of an order's terms reads back as the same order.
TEST(Requests, OrderTermsReadBackAsTheyWere) {
  // Each term that tells one order from another does.
  const NewOrder base{.side = Side::kBuy, .Quantity = 1, .Symbol = "X"};
  // Each change touches one term of the base order and nothing else. The lambdas capture nothing,
  // which is what lets them be held as plain function pointers.
  const std::vector<void (*)(NewOrder&)> changes{
      [](NewOrder& o) { o.Type = OrdType::kMarket; },
      [](NewOrder& o) { o.StopPx = 1; },
      [](NewOrder& o) { o.ExpireDate = "20270105"; },
      [](NewOrder& o) { o.MinQty = 1; },
      [](NewOrder& o) { o.MaxFloor = 1; },
      [](NewOrder& o) { o.ExecInst = "6"; },
      [](NewOrder& o) { o.ExDestination = "XLON"; },
      [](NewOrder& o) { o.Currency = "USD"; },
      [](NewOrder& o) { o.SecurityID = "1"; },
      [](NewOrder& o) { o.SecurityIDSource = "8"; },
      [](NewOrder& o) { o.Fields = {{.Tag = 5001, .Value = "A"}}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    NewOrder other = base;
    changes[i](other);
    // If orderFields left a term out, two orders differing only in that term would look like one
    // and the second would pass for a repeat. A new term of NewOrder that matters needs a line in
    // the list above.
    EXPECT_NE(orderFields(other), orderFields(base)) << i;
  }
  NewOrder reordered = base, fields = base;
  fields.Fields = {{.Tag = 1, .Value = "a"}, {.Tag = 2, .Value = "b"}};
  reordered.Fields = {{.Tag = 2, .Value = "b"}, {.Tag = 1, .Value = "a"}};
  // The order of the extra fields counts as part of the terms: the same two fields the other way
  // round make another order.
  EXPECT_NE(orderFields(fields), orderFields(reordered));

  // The second order leaves price, time in force, type and account out, to show that what is unset
  // comes back unset. The third sets the instructions and expires at 2027-01-03 18:13:20.123456789
  // UTC, so its time survives only if all nine digits of the fraction are written.
  const NewOrder orders[] = {
      {.side = Side::kSell,
       .Quantity = 5,
       .Symbol = "EUR/USD",
       .Price = 1.1,
       .TIF = TimeInForce::kFillOrKill,
       .Account = "A"},
      {.side = Side::kBuy, .Quantity = 1e6, .Symbol = "BRK.B"},
      {.side = Side::kBuy,
       .Quantity = 10,
       .Symbol = "X",
       .Price = 1.2,
       .TIF = TimeInForce::kGoodTillDate,
       .Fields = {{.Tag = 5001, .Value = "B"}, {.Tag = 100, .Value = "A"}},
       .Type = OrdType::kStopLimit,
       .StopPx = 1.25,
       .ExpireTime = std::chrono::system_clock::time_point(
           std::chrono::nanoseconds(1'799'000'000'123'456'789)),
       .MinQty = 2,
       .MaxFloor = 5,
       .ExecInst = "6 M",
       .ExDestination = "XLON",
       .Currency = "GBP",
       .SecurityID = "GB0002634946",
       .SecurityIDSource = "4"},
  };
  for (const NewOrder& o : orders) {
    // What orderFields writes is itself the body of an order request. Each key it uses must
    // therefore be one that parseRequest knows, or the stored order would be refused as having an
    // unknown field.
    auto back = parseRequest("order", orderFields(o).dump());
    ASSERT_TRUE(back) << back.error().message();
    // What tells a repeat from another order sees them as the same.
    EXPECT_EQ(orderFields(back->order), orderFields(o));
    // The terms are also compared one by one, because a term that orderFields forgot would be
    // missing on both sides of the comparison above and go unnoticed there.
    EXPECT_EQ(back->order.Fields, o.Fields);
    EXPECT_EQ(back->order.Type, o.Type);
    EXPECT_EQ(back->order.StopPx, o.StopPx);
    EXPECT_EQ(back->order.ExpireTime, o.ExpireTime);
    EXPECT_EQ(back->order.MinQty, o.MinQty);
    EXPECT_EQ(back->order.MaxFloor, o.MaxFloor);
    EXPECT_EQ(back->order.ExecInst, o.ExecInst);
    EXPECT_EQ(back->order.ExDestination, o.ExDestination);
    EXPECT_EQ(back->order.Currency, o.Currency);
    EXPECT_EQ(back->order.SecurityID, o.SecurityID);
    EXPECT_EQ(back->order.SecurityIDSource, o.SecurityIDSource);
    EXPECT_EQ(back->order.side, o.side);
    EXPECT_EQ(back->order.Quantity, o.Quantity);
    EXPECT_EQ(back->order.Symbol, o.Symbol);
    EXPECT_EQ(back->order.Price, o.Price);
    EXPECT_EQ(back->order.TIF, o.TIF);
    EXPECT_EQ(back->order.Account, o.Account);
  }
}

// The answer to the status request for an order left pending by a crash:
// any report of an order the counterparty knows means it was sent, a
// rejected one included; its "unknown order", or silence, means not.
TEST(Requests, WhatTheStatusAnswerSaysOfAPendingOrder) {
  // An empty why means that the order was sent. REJECTED alone does not decide it: with the
  // OrderID NONE, or with none at all, the counterparty does not know the order, whereas with a
  // real one such as O2 it had the order and turned it down. The report's text goes in the
  // parentheses, which stay empty when there is none.
  const struct {
    const char* name;
    std::optional<nlohmann::json> report;
    std::optional<std::string> why;
  } cases[] = {
      {"no report", std::nullopt, "the counterparty did not report it within 7s"},
      {"unknown order",
       nlohmann::json{
           {"ordStatus", "REJECTED"}, {"orderID", "NONE"}, {"text", "Unknown order: P-1"}},
       "the counterparty does not know it (Unknown order: P-1)"},
      {"unknown, no OrderID", nlohmann::json{{"ordStatus", "REJECTED"}},
       "the counterparty does not know it ()"},
      {"resting", nlohmann::json{{"ordStatus", "NEW"}, {"orderID", "O1"}}, std::nullopt},
      {"filled", nlohmann::json{{"ordStatus", "FILLED"}, {"orderID", "O1"}}, std::nullopt},
      {"rejected on its terms", nlohmann::json{{"ordStatus", "REJECTED"}, {"orderID", "O2"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing report is passed as a null pointer, and the seconds given are the ones named in
    // the reason.
    EXPECT_EQ(whyNotSent(c.report ? &*c.report : nullptr, std::chrono::seconds(7)), c.why)
        << c.name;
  }
}

TEST(Settings, EnvironmentWinsOverTheTable) {
  testing::TempDir dir;
  const std::string file = dir.file("sessions.toml");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // loadSettings reads the file. The table holds the name of the variable with the password, PW,
  // and not the password itself.
  std::ofstream(file) << "[bridge]\nnats_url = \"nats://a:1, nats://b:2\"\nsessions = [\"S1\"]\n"
                         "replicas = 3\nevents_max_age = 3600\nnats_user = \"u\"\n"
                         "nats_password_env = \"PW\"\npending_wait = 30\nnats_wait = 0\n";
  std::map<std::string, std::string> env{{"FIX_SESSIONS_FILE", file}, {"PW", "secret"}};
  // This stands in for getenv: null for a variable that is not set. It holds the map by reference,
  // so the entries added below are seen by the second load; the pointer it returns points into the
  // map and lasts only while that entry is left alone.
  auto lookup = [&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto s = loadSettings(lookup);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->natsURLs, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_EQ(s->sessions, std::vector<std::string>{"S1"});
  EXPECT_EQ(s->replicas, 3);
  EXPECT_EQ(s->password, "secret");
  EXPECT_EQ(duplicateWindow(*s), std::chrono::hours(1));  // clamped to MaxAge
  // The file does not set this one, so seven days is the default.
  EXPECT_EQ(s->ordersTTL, std::chrono::hours(24 * 7));
  EXPECT_EQ(s->pendingWait, std::chrono::seconds(30));
  EXPECT_EQ(s->natsWait, std::chrono::seconds(0));  // not at all
  EXPECT_FALSE(s->ha);
  // Without a name of its own, an instance is named with its process ID at the end, which keeps
  // two bridges running side by side on one machine apart.
  EXPECT_TRUE(s->instance.ends_with("-" + std::to_string(getpid()))) << s->instance;

  // The file is still named in the environment and read again. The variables win one setting at a
  // time: the maximum age, which has none here, stays at the file's 3600 seconds, so the duplicate
  // window is still one hour.
  env["FIX_BRIDGE_HA"] = "true";
  env["FIX_BRIDGE_INSTANCE"] = "east-1";
  env["FIX_BRIDGE_SESSIONS"] = "A,B";
  env["FIX_BRIDGE_REPLICAS"] = "1";
  env["FIX_NATS_URL"] = "nats://c:3";
  env["FIX_BRIDGE_PENDING_WAIT"] = "2";
  env["FIX_BRIDGE_NATS_WAIT"] = "90";
  s = loadSettings(lookup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->natsWait, std::chrono::seconds(90));
  EXPECT_EQ(s->sessions, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s->replicas, 1);
  EXPECT_EQ(s->natsURLs, std::vector<std::string>{"nats://c:3"});
  EXPECT_EQ(duplicateWindow(*s), std::chrono::hours(1));
  EXPECT_EQ(s->pendingWait, std::chrono::seconds(2));
  EXPECT_TRUE(s->ha);
  EXPECT_EQ(s->instance, "east-1");
}

TEST(Settings, Errors) {
  // Except for the first two, each row names a valid session, so that the error comes from the
  // setting under test and not from the missing sessions. Zero is refused for the pending wait,
  // which starts at 1, but allowed for the NATS wait, where only -1 fails. Ages are plain numbers,
  // so 7d is refused.
  const struct {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "FIX_BRIDGE_SESSIONS is required"},
      {{{"FIX_BRIDGE_SESSIONS", "a/b"}}, "is not a session ID"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_REPLICAS", "0"}}, "FIX_BRIDGE_REPLICAS must be"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_EVENTS_MAX_AGE", "7d"}},
       "FIX_BRIDGE_EVENTS_MAX_AGE must be"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_PENDING_WAIT", "0"}},
       "FIX_BRIDGE_PENDING_WAIT must be a whole number from 1 to 3600"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_NATS_WAIT", "-1"}},
       "FIX_BRIDGE_NATS_WAIT must be a whole number from 0 to"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_NATS_PASSWORD", "p"}}, "needs FIX_NATS_USER"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_HA", "yes"}},
       "FIX_BRIDGE_HA must be true or false"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_LEASE_TTL", "4"}},
       "FIX_BRIDGE_LEASE_TTL must be a whole number from 5 to 3600"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_NATS_USER", "u"}, {"FIX_NATS_CREDS", "f"}}, "not both"},
  };
  for (const auto& c : cases) {
    // The lookup is made anew for each row, since it reads that row's own map; without an entry
    // for FIX_SESSIONS_FILE the settings come from the variables alone.
    auto lookup = [&](const char* k) -> const char* {
      auto it = c.env.find(k);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto s = loadSettings(lookup);
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace fix::bridge
