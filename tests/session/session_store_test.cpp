// A session whose numbers and messages live in a store of the program's
// (GatewayConfig::SessionStores) instead of the files: it starts from the
// store, appends every number before the write, serves resends from it, and
// stops at once, without a Logout, when an append is refused.
#include "fix/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/gateway_fixture.h"

namespace fix {
namespace {

using testing::fixMsg;

// What the store holds, shared between the test and the session's store.
struct Held {
  std::mutex mu;
  SessionStore::Numbers numbers;
  std::map<int64_t, std::string> messages;  // number -> bytes (empty: number only)
  bool refuseAppends = false;
  bool refuseLoad = false;
  int loads = 0;
};

// A store in memory, as a program might keep one.
class MemoryStore final : public SessionStore {
 public:
  explicit MemoryStore(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  Result<Numbers> load() override {
    std::lock_guard lock(held_->mu);
    ++held_->loads;
    if (held_->refuseLoad) return fail("unreachable");
    Numbers n = held_->numbers;
    if (!held_->messages.empty()) n.out = std::max(n.out, held_->messages.rbegin()->first);
    return n;
  }
  Result<void> saveNumbers(const Numbers& n) override {
    std::lock_guard lock(held_->mu);
    held_->numbers = n;
    return {};
  }
  Result<void> append(int64_t seqNum, std::string_view msg) override {
    std::lock_guard lock(held_->mu);
    if (held_->refuseAppends) return fail("a newer writer holds the session");
    held_->messages[seqNum] = std::string(msg);
    return {};
  }
  std::optional<std::string> get(int64_t seqNum) override {
    std::lock_guard lock(held_->mu);
    auto it = held_->messages.find(seqNum);
    if (it == held_->messages.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  Result<void> reset() override {
    std::lock_guard lock(held_->mu);
    held_->messages.clear();
    held_->numbers = {};
    return {};
  }

 private:
  std::shared_ptr<Held> held_;
};

class SessionStoreTest : public testing::GatewayFixture {
 protected:
  void build(std::function<void(GatewayConfig&)> more = {}) {
    makeGateway([&](GatewayConfig& c) {
      c.SessionStores =
          [h = held](const SessionSettings&) -> Result<std::unique_ptr<SessionStore>> {
        return std::unique_ptr<SessionStore>(std::make_unique<MemoryStore>(h));
      };
      c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
      if (more) more(c);
    });
  }
  std::shared_ptr<Held> held = std::make_shared<Held>();
};

TEST_F(SessionStoreTest, StartsFromTheStoreAppendsEveryNumberAndResendsFromIt) {
  // An earlier run sent 1..10 and handed over 5; 8 was an order.
  const std::string order =
      fixMsg("35=D|49=RUZU2|56=RUZU|34=8|52=20270104-10:00:00.000|11=A1|55=EURUSD|54=1|38=1|40=1|");
  held->numbers = {.out = 10, .in = 5};
  held->messages = {{8, order}, {9, ""}, {10, ""}};
  build();
  peer.nextSeq = 6;
  const std::string logon = logIn();
  EXPECT_EQ(extractTag(logon, "34"), "11");
  EXPECT_EQ(inSeqNum(), 6);  // 5 loaded, then the Logon answer
  EXPECT_TRUE(log.contains("[FIX] Loaded RUZU2 from its store: OutSeqNum=10, InSeqNum=5"));
  auto md = gw->SubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_TRUE(md.has_value()) << md.error().message();
  ASSERT_TRUE(peer.readType("V").has_value());
  {
    std::lock_guard lock(held->mu);
    // The Logon is kept by its number alone (it carries the password); the
    // request whole.
    ASSERT_EQ(held->messages.count(11), 1u);
    EXPECT_EQ(held->messages[11], "");
    EXPECT_EQ(extractTag(held->messages[12], "262"), *md);
  }
  // No file takes the store's place.
  EXPECT_FALSE(std::filesystem::exists(storePath("RUZU2.seqnums")));
  EXPECT_FALSE(std::filesystem::exists(storePath("RUZU2.msgs")));

  peer.sendMsg("2", "7=7|16=12|");
  auto fill = peer.read();
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(extractTag(*fill, "35"), "4");
  EXPECT_EQ(extractTag(*fill, "34"), "7");
  EXPECT_EQ(extractTag(*fill, "36"), "8");
  auto copy = peer.read();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(extractTag(*copy, "35"), "D");
  EXPECT_EQ(extractTag(*copy, "34"), "8");
  EXPECT_EQ(extractTag(*copy, "43"), "Y");
  auto fill2 = peer.read();
  ASSERT_TRUE(fill2.has_value());
  EXPECT_EQ(extractTag(*fill2, "34"), "9");
  EXPECT_EQ(extractTag(*fill2, "36"), "12");
  auto again = peer.read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(extractTag(*again, "35"), "V");
  EXPECT_EQ(extractTag(*again, "34"), "12");
}

// The append refused: the message never reaches the socket, the caller is
// told, the connection closes without a Logout, and nothing more is sent or
// tried until the caller connects again, which reads the store afresh.
TEST_F(SessionStoreTest, RefusedAppendStopsAtOnceAndClosesWithoutLogout) {
  build();
  logIn();
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = true;
  }
  auto md = gw->SubscribeMarketData("RUZU2", "EURUSD");
  EXPECT_FALSE(md.has_value());
  EXPECT_TRUE(
      log.waitFor("[FIX] The store of RUZU2 refused message 2: a newer writer holds the "
                  "session; sending stops and the connection closes without a Logout"));
  EXPECT_TRUE(peer.waitClosed());
  for (const std::string& m : peer.readAvailable(std::chrono::milliseconds(300))) {
    ADD_FAILURE() << "sent after the refusal: " << m;
  }
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  EXPECT_FALSE(log.contains("Sent Logout"));
  // No reconnect: the interval is one second.
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(1500)));
  EXPECT_FALSE(gw->SubscribeMarketData("RUZU2", "GBPUSD").has_value());

  // The caller's Connect reads the store again and goes on from it.
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = false;
  }
  // 2 was taken (and saved) but never sent: the next number is 3, and the
  // counterparty's ResendRequest for 2 gets a gap fill.
  const std::string logon = logIn();
  EXPECT_EQ(extractTag(logon, "34"), "3");
  EXPECT_TRUE(log.contains("[FIX] The store of RUZU2 refused a write: reading it again"));
}

// An order whose append was refused never went out: once the session is
// back, the same ClOrdID is taken and sent, once.
TEST_F(SessionStoreTest, AnOrderTheStoreRefusedMayBeSentAgainUnderItsClOrdID) {
  build();
  logIn();
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = true;
  }
  const NewOrder order{.side = Side::kBuy, .Quantity = 1000, .Symbol = "EURUSD", .ClOrdID = "R-1"};
  EXPECT_FALSE(gw->SendOrder("RUZU2", order).has_value());
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = false;
  }
  logIn();
  const auto again = gw->SendOrder("RUZU2", order);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, "R-1");
  int orders = 0;
  for (const std::string& m : peer.readAvailable(std::chrono::milliseconds(300))) {
    orders += extractTag(m, "35") == "D" && extractTag(m, "11") == "R-1";
  }
  EXPECT_EQ(orders, 1);
}

TEST_F(SessionStoreTest, AStoreThatCannotBeOpenedOrReadKeepsTheSessionOff) {
  struct Case {
    const char* name;
    bool factoryFails;
    const char* error;
  };
  const Case cases[] = {
      {"open", true, "the store of RUZU2 cannot be opened: no route"},
      {"load", false, "the store of RUZU2 cannot be read: unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held = std::make_shared<Held>();
    held->refuseLoad = !c.factoryFails;
    makeGateway([&](GatewayConfig& g) {
      if (c.factoryFails) {
        g.SessionStores = [](const SessionSettings&) -> Result<std::unique_ptr<SessionStore>> {
          return fail("no route");
        };
      } else {
        g.SessionStores =
            [h = held](const SessionSettings&) -> Result<std::unique_ptr<SessionStore>> {
          return std::unique_ptr<SessionStore>(std::make_unique<MemoryStore>(h));
        };
      }
    });
    auto connected = gw->Connect("RUZU2");
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().message(), c.error);
    EXPECT_FALSE(peer.accept(std::chrono::milliseconds(200)));
    EXPECT_TRUE(gw->Close().has_value());
    gw.reset();
  }
}

}  // namespace
}  // namespace fix
