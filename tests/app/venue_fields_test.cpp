// A venue's own fields and messages against the scripted counterparty: the
// extra fields of every request and of the Logon on the wire, their
// refusals, secrets kept out of the history and the log, any application
// message sent, and received messages handed over raw.
#include <map>
#include <mutex>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(std::to_string(f.Tag) + "=" + f.Value);
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each list of the session differs, so a request that took another's
// fields shows.
SessionFields everyListSet() {
  return SessionFields{.Order = {{5010, "DESK-7"}, {100, "XLON"}},
                       .Cancel = {{5011, "C"}},
                       .Replace = {{5012, "R"}},
                       .OrderStatus = {{5013, "S"}},
                       .MarketData = {{207, "LPX"}, {15, ""}, {5014, "M"}},
                       .Positions = {{5015, "P"}},
                       .TradeCapture = {{5016, "T"}},
                       .SecurityList = {{5017, "L"}}};
}

class VenueFieldsTest : public GatewayFixture {
 protected:
  // A gateway whose RUZU2 has `fields`, attached to the peer by hand (the
  // Logon took number 1).
  void attachWith(SessionFields fields) {
    makeGateway([&](GatewayConfig& c) { c.Sessions[0].Fields = std::move(fields); },
                Timings::production());
    ASSERT_TRUE(attachPeer());
    s->setOutSeqNumForTest(1);
  }

  // An order the gateway knows, answered NEW; its ClOrdID.
  std::string restingOrder() {
    auto id = gw->SendOrder("RUZU2", NewOrder{.Quantity = 1000, .Symbol = "EURUSD", .Price = 1.1});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(peer.read().has_value());
    gw->handleExecutionReport(
        direct, *s,
        MessageView(fixMsg("35=8|37=O-1|11=" + id.value_or("") +
                           "|17=E-1|150=0|39=0|55=EURUSD|54=1|38=1000|40=2|44=1.1|")));
    return id.value_or("");
  }
};

// Each request with no fields of the call, and with some: the session's
// list after the gateway's fields, then the call's, and nothing else moved.
TEST_F(VenueFieldsTest, EachRequestCarriesTheSessionsFieldsThenTheCalls) {
  attachWith(everyListSet());
  const SessionFields own = everyListSet();
  const std::string resting = restingOrder();
  const std::vector<Field> call = {{9001, "first"}, {9002, "x=y"}};
  const RequestOptions options{.Fields = call};
  struct Case {
    const char* name;
    std::function<bool(const std::vector<Field>&)> send;
    const std::vector<Field>& session;
    size_t gatewayFields;  // how many the gateway writes itself
  };
  const NewOrder order{.Quantity = 5, .Symbol = "GBPUSD"};
  const std::vector<Case> cases = {
      {"order",
       [&](const std::vector<Field>& f) {
         NewOrder o = order;
         o.Fields = f;
         return gw->SendOrder("RUZU2", o).has_value();
       },
       own.Order, 8},
      {"cancel",
       [&](const std::vector<Field>& f) {
         return gw->CancelOrder("RUZU2", resting, "", {.Fields = f}).has_value();
       },
       own.Cancel, 7},
      {"replace",
       [&](const std::vector<Field>& f) {
         return gw->ReplaceOrder("RUZU2", resting, OrderChange{.Quantity = 7, .Fields = f})
             .has_value();
       },
       own.Replace, 10},
      {"order status",
       [&](const std::vector<Field>& f) {
         return gw->RequestOrderStatus("RUZU2", resting, {.Fields = f}).has_value();
       },
       own.OrderStatus, 4},
      {"positions",
       [&](const std::vector<Field>& f) {
         return gw->RequestPositions("RUZU2", "", {.Fields = f}).has_value();
       },
       own.Positions, 6},
      {"trade capture",
       [&](const std::vector<Field>& f) {
         return gw->RequestTradeCaptureReports("RUZU2", {.Fields = f}).has_value();
       },
       own.TradeCapture, 3},
      {"security list",
       [&](const std::vector<Field>& f) {
         return gw->RequestSecurityList("RUZU2", {.Fields = f}).has_value();
       },
       own.SecurityList, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool withCall : {false, true}) {
      ASSERT_TRUE(c.send(withCall ? call : std::vector<Field>{}));
      const auto body = bodyFields(peer.read().value_or(""));
      ASSERT_EQ(body.size(), c.gatewayFields + c.session.size() + (withCall ? call.size() : 0));
      const std::vector<std::string> tail(body.begin() + static_cast<long>(c.gatewayFields),
                                          body.end());
      EXPECT_EQ(tail, withCall ? joined(texts(c.session), texts(call)) : texts(c.session));
    }
  }
}

// The venue fields of a MarketDataRequest are settings: a value given
// replaces the built-in one in its place, an empty one leaves the field
// out, and the call's beat the session's.
TEST_F(VenueFieldsTest, MarketDataVenueFieldsAreTheSessionsAndTheCalls) {
  attachWith(everyListSet());
  const std::vector<std::string> head = {"263=1", "264=0", "267=2",     "269=0",
                                         "269=1", "146=1", "55=EURUSD", "460=4"};
  auto body = [&](const RequestOptions& options) {
    auto id = gw->SubscribeMarketData("RUZU2", "EURUSD", options);
    EXPECT_TRUE(id.has_value());
    auto fields = bodyFields(peer.read().value_or(""));
    EXPECT_EQ(fields.at(0), "262=" + id.value_or(""));
    return std::vector<std::string>(fields.begin() + 1, fields.end());
  };
  EXPECT_EQ(body({}), joined(head, {"167=FXSPOT", "207=LPX", "5014=M"}));
  EXPECT_EQ(body({.Fields = {{167, "SPOT"}, {15, "EUR"}, {9001, "c"}}}),
            joined(head, {"167=SPOT", "207=LPX", "15=EUR", "5014=M", "9001=c"}));
  // The end of a subscription carries the same.
  ASSERT_TRUE(gw->UnsubscribeMarketData("RUZU2", "EURUSD", {.Fields = {{207, ""}}}));
  auto end = bodyFields(peer.read().value_or(""));
  EXPECT_EQ(std::vector<std::string>(end.begin() + 8, end.end()),
            (std::vector<std::string>{"460=4", "167=FXSPOT", "5014=M"}));
}

// A call's field is refused before a number is taken, naming the tag.
TEST_F(VenueFieldsTest, RefusedCallFieldsSendNothing) {
  attachWith({});
  const struct {
    Field field;
    std::string error;
  } cases[] = {
      {{0, "x"}, "field tag 0 is not a positive number"},
      {{-7, "x"}, "field tag -7 is not a positive number"},
      {{5010, ""}, "field 5010: empty value"},
      {{5010,
        "a\x01"
        "58=evil"},
       "field 5010: value holds SOH"},
      {{49, "OTHER"}, "field 49 is written by the session"},
      {{52, "x"}, "field 52 is written by the session"},
      {{97, "Y"}, "field 97 is written by the session"},
      // Empty only for the venue fields the market data request writes.
      {{15, ""}, "field 15: empty value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto sent = gw->SendOrder("RUZU2", NewOrder{.Quantity = 1, .Symbol = "X", .Fields = {c.field}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    auto status = gw->RequestSecurityList("RUZU2", {.Fields = {c.field}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
  EXPECT_EQ(outSeqNum(), 1);
  // The Logon's own tags are the Logon's only.
  EXPECT_TRUE(
      gw->SendOrder("RUZU2", NewOrder{.Quantity = 1, .Symbol = "X", .Fields = {{98, "0"}}}));
}

// Settings a program fills itself are checked when the gateway is built.
TEST_F(VenueFieldsTest, RefusedSessionFieldsFailTheGateway) {
  const struct {
    SessionFields fields;
    std::vector<std::string> raw;
    std::string error;
  } cases[] = {
      {{.Logon = {{141, "Y"}}},
       {},
       "logon fields of session \"RUZU2\": field 141 is written by the session"},
      {{.Order = {{5010, ""}}}, {}, "order fields of session \"RUZU2\": field 5010: empty value"},
      {{.Message = {{8, "FIX.4.2"}}},
       {},
       "message fields of session \"RUZU2\": field 8 is written by the session"},
      {{},
       {"U 2"},
       "raw message type \"U 2\" of session \"RUZU2\" is not 1 to 16 letters and digits"},
  };
  for (const auto& c : cases) {
    GatewayConfig config = testConfig();
    config.Sessions[0].Fields = c.fields;
    config.Sessions[0].RawMessageTypes = c.raw;
    auto made = newGatewayImpl(config, fastTimings());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

// A secret's value goes on the wire, is masked in the history and in no
// log line, and a resend from memory carries it again.
TEST_F(VenueFieldsTest, SecretsAreSentButNeitherStoredNorLogged) {
  const std::string secret = "s3cr3t-PW";
  makeGateway([&](GatewayConfig& c) {
    c.Sessions[0].Fields.Logon = {{1408, "FIX44-2.1"}, {5001, secret, true}};
    c.Sessions[0].Fields.Order = {{5002, secret, true}};
  });
  const std::string logon = logIn();
  EXPECT_EQ(bodyFields(logon), (std::vector<std::string>{"98=0", "108=30", "553=RUZU2",
                                                         "1408=FIX44-2.1", "5001=" + secret}));

  auto id = gw->SendOrder(
      "RUZU2",
      NewOrder{.Quantity = 1, .Symbol = "EURUSD", .Fields = {{5003, "call-" + secret, true}}});
  ASSERT_TRUE(id) << id.error().message();
  const std::string order = peer.readType("D").value_or("");
  const auto body = bodyFields(order);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(body.end() - 2, body.end()),
            (std::vector<std::string>{"5002=" + secret, "5003=call-" + secret}));

  // The counterparty asks again: the copy has the values, from memory.
  peer.sendMsg("2", "7=2|16=2|");
  const std::string again = peer.readType("D").value_or("");
  EXPECT_NE(again.find("\x01"
                       "43=Y\x01"),
            std::string::npos)
      << bars(again);
  EXPECT_NE(again.find("\x01"
                       "5002=" +
                       secret +
                       "\x01"
                       "5003=call-" +
                       secret + "\x01"),
            std::string::npos)
      << bars(again);

  const std::string history = readFile(storePath("RUZU2.msgs")).value_or("");
  EXPECT_EQ(history.find(secret), std::string::npos) << history;
  EXPECT_NE(history.find("^A5001=********^A"), std::string::npos) << history;
  EXPECT_NE(history.find("^A5002=********^A5003=********^A"), std::string::npos) << history;
  EXPECT_NE(history.find("^A1408=FIX44-2.1^A"), std::string::npos) << history;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A line whose value was masked is never resent after a restart: the
// counterparty gets a gap fill instead of a message without its secret.
TEST_F(VenueFieldsTest, AMaskedMessageIsGapFilledAfterARestart) {
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].Fields.Order = {{5002, "pw", true}}; });
  logIn();
  ASSERT_TRUE(gw->SendOrder("RUZU2", NewOrder{.Quantity = 1, .Symbol = "EURUSD"}));
  ASSERT_TRUE(peer.readType("D"));
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  ASSERT_TRUE(gw->waitForTasks(3s));
  gw.reset();

  makeGateway([&](GatewayConfig& c) { c.Sessions[0].Fields.Order = {{5002, "pw", true}}; });
  logIn();
  peer.sendMsg("2", "7=2|16=2|");
  const std::string fill = peer.readType("4").value_or("");
  EXPECT_NE(fill.find("\x01"
                      "123=Y\x01"),
            std::string::npos)
      << bars(fill);
}

// A reconnect sends the subscriptions again with the fields their calls
// had, and the session's.
TEST_F(VenueFieldsTest, AReconnectResubscribesWithTheCallsFields) {
  Timings timings = fastTimings();
  timings.reconnectSecond = 50ms;
  makeGateway(
      [&](GatewayConfig& c) {
        c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
        c.Sessions[0].Fields.MarketData = {{207, "LPX"}};
      },
      timings);
  logIn();
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD", {.Fields = {{15, "EUR"}, {9001, "a"}}}));
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "GBPUSD"));
  ASSERT_TRUE(peer.readType("V"));
  ASSERT_TRUE(peer.readType("V"));
  peer.close();
  ASSERT_TRUE(peer.acceptLogon());
  std::map<std::string, std::vector<std::string>> venueFields;  // symbol -> fields after 460
  for (int i = 0; i < 2; ++i) {
    const auto body = bodyFields(peer.readType("V").value_or(""));
    ASSERT_GE(body.size(), 9u);
    venueFields[body[7].substr(3)] = std::vector<std::string>(body.begin() + 9, body.end());
  }
  EXPECT_EQ(venueFields["EURUSD"],
            (std::vector<std::string>{"167=FXSPOT", "207=LPX", "15=EUR", "9001=a"}));
  EXPECT_EQ(venueFields["GBPUSD"], (std::vector<std::string>{"167=FXSPOT", "207=LPX", "15=USD"}));
}

// Any application message: numbered, stored, logged without its values and
// resent as a possible duplicate; the session's own types are refused.
TEST_F(VenueFieldsTest, SendMessageSendsAnyApplicationType) {
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].Fields.Message = {{5020, "DESK"}}; });
  logIn();
  auto seq = gw->SendMessage("RUZU2", "U7", {{20001, "ON"}, {453, "1"}, {448, "P"}});
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, 2);
  const std::string msg = peer.readType("U7").value_or("");
  EXPECT_EQ(bodyFields(msg), (std::vector<std::string>{"5020=DESK", "20001=ON", "453=1", "448=P"}));
  EXPECT_TRUE(log.contains("[FIX] Sent message U7 to RUZU Market Data Feed: Fields=4, SeqNum=2"));
  EXPECT_EQ(s->outbound().stored(2), msg);

  peer.sendMsg("2", "7=2|16=0|");
  const std::string again = peer.readType("U7").value_or("");
  EXPECT_NE(again.find("\x01"
                       "43=Y\x01"),
            std::string::npos)
      << bars(again);
  EXPECT_EQ(bodyFields(again).back(), "448=P");

  const struct {
    std::string type;
    std::vector<Field> fields;
    std::string error;
  } refused[] = {
      {"A", {}, "session MsgType not allowed: A"},
      {"0", {}, "session MsgType not allowed: 0"},
      {"5", {}, "session MsgType not allowed: 5"},
      {"", {}, "invalid MsgType:  (1 to 16 letters and digits)"},
      {"U\x01"
       "1",
       {},
       "invalid MsgType: U\\x011 (1 to 16 letters and digits)"},
      {"U7", {{34, "9"}}, "field 34 is written by the session"},
  };
  for (const auto& r : refused) {
    auto sent = gw->SendMessage("RUZU2", r.type, r.fields);
    ASSERT_FALSE(sent) << r.type;
    EXPECT_EQ(sent.error().message(), r.error);
  }
  EXPECT_EQ(outSeqNum(), 2);
  auto closed = gw->SendMessage("NOPE", "U7", {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "session not found: NOPE");
}

// A consumer that keeps what it is handed on the reader.
class RawKeeper : public RecordConsumer {
 public:
  RecordKinds kinds() const override { return {RecordKind::kRawMessage}; }
  bool consume(HandOver& read) override {
    std::lock_guard lock(mu_);
    for (auto& r : read.records()) kept_.push_back(std::move(r));
    return true;
  }
  std::vector<HandedRecord> kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  std::mutex mu_;
  std::vector<HandedRecord> kept_;
};

// Messages of the types a session names arrive as raw records, with every
// field in wire order and groups flat, and get no Reject or
// BusinessMessageReject; the next thing the gateway sends is the answer to
// a TestRequest that follows them.
TEST_F(VenueFieldsTest, NamedTypesArriveRawAndUnrejected) {
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].RawMessageTypes = {"U2", "e"}; });
  logIn();
  // U2 is no FIX 4.4 type, e (SecurityStatusRequest) one the gateway does
  // not decode.
  peer.sendMsg("U2", "5020=R-1|453=2|448=P1|447=D|448=P2|447=D|5021=OPEN|");
  peer.sendMsg("e", "324=T-1|55=EURUSD|263=0|");
  peer.sendMsg("1", "112=after|");
  const std::string next = peer.read().value_or("");
  EXPECT_NE(next.find("\x01"
                      "35=0\x01"),
            std::string::npos)
      << bars(next);
  EXPECT_NE(next.find("112=after"), std::string::npos) << bars(next);

  auto first = gw->GetRawMessages().takeUntil(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MsgType, "U2");
  EXPECT_EQ(first->MsgSeqNum, 2);
  EXPECT_EQ(first->SessionID, "RUZU2");
  auto fields = texts(first->Fields);
  ASSERT_EQ(fields.size(), 12u) << ::testing::PrintToString(fields);
  EXPECT_EQ(fields[0], "35=U2");
  EXPECT_EQ(fields[1], "49=RUZU");
  EXPECT_EQ(fields[2], "56=RUZU2");
  EXPECT_EQ(fields[3], "34=2");
  EXPECT_TRUE(fields[4].starts_with("52="));
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 5, fields.end()),
            (std::vector<std::string>{"5020=R-1", "453=2", "448=P1", "447=D", "448=P2", "447=D",
                                      "5021=OPEN"}));
  auto second = gw->GetRawMessages().takeUntil(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->MsgType, "e");
  EXPECT_EQ(texts(second->Fields).back(), "263=0");
  EXPECT_EQ(log.count("Sent BusinessMessageReject"), 0u);
  EXPECT_EQ(log.count("Sent Reject"), 0u);
}

// A type taken raw is still held to the header's rules: a stale
// SendingTime gets its Reject (SessionRejectReason 10) and no record.
TEST_F(VenueFieldsTest, ATypeTakenRawKeepsTheHeaderRules) {
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].RawMessageTypes = {"U2"}; });
  logIn();
  peer.send(fixMsg("35=U2|49=RUZU|56=RUZU2|34=" + std::to_string(peer.nextSeq++) +
                   "|52=20200101-00:00:00.000|5020=R-1|"));
  const std::string reject = peer.readType("3").value_or("");
  EXPECT_NE(reject.find("\x01"
                        "373=10\x01"),
            std::string::npos)
      << bars(reject);
  EXPECT_FALSE(gw->GetRawMessages().tryTake());
}

// Unnamed, the same types are refused as before: a Reject for a type FIX
// does not define, a BusinessMessageReject for one it does.
TEST_F(VenueFieldsTest, UnnamedTypesAreRefusedAsBefore) {
  makeGateway();
  logIn();
  peer.sendMsg("U2", "5020=R-1|");
  const std::string reject = peer.read().value_or("");
  EXPECT_NE(reject.find("\x01"
                        "35=3\x01"),
            std::string::npos)
      << bars(reject);
  peer.sendMsg("e", "324=T-1|55=EURUSD|263=0|");
  const std::string bmr = peer.read().value_or("");
  EXPECT_NE(bmr.find("\x01"
                     "35=j\x01"),
            std::string::npos)
      << bars(bmr);
  EXPECT_FALSE(gw->GetRawMessages().tryTake());
}

// "*" takes every application message, decoded ones too (their records
// come as well), and raw records reach a consumer on the reader.
TEST_F(VenueFieldsTest, EveryTypeRawThroughTheHandOver) {
  auto keeper = std::make_shared<RawKeeper>();
  makeGateway([&](GatewayConfig& c) { c.Sessions[0].RawMessageTypes = {"*"}; });
  ASSERT_TRUE(gw->SetRecordConsumer(keeper));
  logIn();
  peer.sendMsg("8", "37=O-1|11=C-1|17=E-1|150=0|39=0|55=EURUSD|54=1|38=1|");
  peer.sendMsg("U9", "5020=x|");
  ASSERT_TRUE(waitUntil([&] { return keeper->kept().size() == 2; }));
  const auto kept = keeper->kept();
  const auto* report = std::get_if<RawMessage>(&kept[0].Item);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->MsgType, "8");
  EXPECT_EQ(kept[0].MsgSeqNum, 2);
  EXPECT_EQ(texts(report->Fields).back(), "38=1");
  const auto* venue = std::get_if<RawMessage>(&kept[1].Item);
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->MsgType, "U9");
  EXPECT_EQ(venue->MsgSeqNum, 3);
  // The report's decoded record took its queue as ever; nothing raw did.
  EXPECT_TRUE(gw->GetExecReports().takeUntil(std::chrono::steady_clock::now() + 3s));
  EXPECT_FALSE(gw->GetRawMessages().tryTake());
}

// With UnreadFields, a decoded record carries the fields its decoder did
// not read: a venue's own on a standard message, in wire order, and
// nothing of the header. Without it, none.
TEST_F(VenueFieldsTest, DecodedRecordsCarryWhatTheirDecoderDidNotRead) {
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked);
    makeGateway([&](GatewayConfig& c) {
      c.StoreDir = dir.file(asked ? "asked" : "not");
      c.Sessions[0].UnreadFields = asked;
    });
    peer.nextSeq = 1;
    logIn();
    peer.sendMsg("8", "37=O-1|11=C-1|5030=VENUE|17=E-1|150=0|39=0|55=EURUSD|54=1|38=1|100=XLON|");
    peer.sendMsg("W", "262=M-1|55=EURUSD|268=2|269=0|270=1.1|271=1|5031=b|269=1|270=1.2|271=1|");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    auto report = gw->GetExecReports().takeUntil(deadline);
    ASSERT_TRUE(report);
    auto quote = gw->GetMarketData().takeUntil(deadline);
    ASSERT_TRUE(quote);
    if (asked) {
      EXPECT_EQ(texts(report->Unread), (std::vector<std::string>{"5030=VENUE", "100=XLON"}));
      EXPECT_EQ(texts(quote->Unread), (std::vector<std::string>{"5031=b"}));
    } else {
      EXPECT_TRUE(report->Unread.empty());
      EXPECT_TRUE(quote->Unread.empty());
    }
    // The order's new state comes as ever (it has no Unread: no message is its own).
    EXPECT_TRUE(gw->GetOrderStatuses().takeUntil(deadline));
    TearDown();
  }
}

}  // namespace
}  // namespace fix::testing
