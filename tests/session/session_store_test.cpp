// A session whose numbers and messages live in a store of the program's
// (GatewayConfig::SessionStores) instead of the files: it starts from the
// store, appends every number before the write, serves resends from it, and
// stops at once, without a Logout, when an append is refused.
#include "fix/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fix/session/file_store.h"
#include "support/env.h"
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
  // What refusalFences() says.
  bool fences = true;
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
  bool refusalFences() const override {
    std::lock_guard lock(held_->mu);
    return held_->fences;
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

// A Connect that comes while the fenced connection is still closing lifts no
// fence: that connection's end sends no Logout, even once the store would
// take one, and the session connects again once it is down.
TEST_F(SessionStoreTest, AConnectWhileTheFencedConnectionClosesLiftsNoFence) {
  build();
  logIn();
  // The reader is held in its hand-over while the fence falls.
  std::promise<void> inHandOver;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  gw->session("RUZU2")->setBeforeHandOverForTest([&, done = false]() mutable {
    if (done) return;
    done = true;
    inHandOver.set_value();
    released.wait();
  });
  peer.sendMsg("0");
  ASSERT_EQ(inHandOver.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = true;
  }
  EXPECT_FALSE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  auto early = gw->Connect("RUZU2");
  EXPECT_FALSE(early.has_value());
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = false;
  }
  release.set_value();
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  EXPECT_FALSE(log.contains("Sent Logout"));
  {
    std::lock_guard lock(held->mu);
    EXPECT_EQ(held->messages.rbegin()->first, 1) << "a message was kept after the refusal";
  }
  // Down now: the caller's Connect reads the store and goes on from it.
  const std::string logon = logIn();
  EXPECT_EQ(extractTag(logon, "34"), "3");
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

// A store that only falls behind when a write fails (as the files do) keeps
// the session sending: the message goes out and the session stays logged on.
TEST_F(SessionStoreTest, ARefusalThatDoesNotFenceLetsTheSessionGoOn) {
  held->fences = false;
  build();
  logIn();
  {
    std::lock_guard lock(held->mu);
    held->refuseAppends = true;
  }
  auto md = gw->SubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_TRUE(md.has_value()) << md.error().message();
  auto request = peer.readType("V");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(extractTag(*request, "34"), "2");
  EXPECT_FALSE(log.contains("refused"));
  EXPECT_EQ(gw->session("RUZU2")->status(), "LOGGED_IN");
}

// The contract, through the interface alone, of the files the session has by
// default and of a program's store: a reopened store gives back the numbers
// (the outbound one never below the highest appended, though its save lagged)
// and the resendable messages, never a session message or a secret, and a
// reset followed by a new series forgets what came before.
TEST(SessionStoreContract, NumbersAndMessagesThroughTheInterface) {
  testing::TempDir dir;
  auto held = std::make_shared<Held>();
  struct Kind {
    const char* name;
    // A new instance over the same files or memory, as a restart opens it.
    std::function<std::unique_ptr<SessionStore>()> open;
    // Every byte the store keeps.
    std::function<std::string()> kept;
    bool fences;
  };
  const Kind kinds[] = {
      {"files",
       [&] { return std::make_unique<FileStore>(dir.path(), "RUZU2", FileStore::Options{}); },
       [&] { return testing::readFile(dir.file("RUZU2.msgs")).value_or(""); }, false},
      {"memory", [&] { return std::make_unique<MemoryStore>(held); },
       [&] {
         std::lock_guard lock(held->mu);
         std::string all;
         for (const auto& [n, bytes] : held->messages) all += bytes;
         return all;
       },
       true},
  };
  const std::string logon =
      fixMsg("35=A|49=RUZU2|56=RUZU|34=1|52=20270104-10:00:00.000|98=0|108=30|554=hunter2|");
  const std::string order =
      fixMsg("35=D|49=RUZU2|56=RUZU|34=2|52=20270104-10:00:01.000|11=A1|55=EURUSD|54=1|38=1|40=1|");
  const std::string withSecret =
      fixMsg("35=D|49=RUZU2|56=RUZU|34=3|52=20270104-10:00:02.000|11=A2|9001=s3cret|");
  const std::vector<int> secretTags{9001};
  const std::string resetLogon =
      fixMsg("35=A|49=RUZU2|56=RUZU|34=1|52=20270104-11:00:00.000|98=0|108=30|141=Y|554=hunter2|");
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<SessionStore> store = k.open();
    EXPECT_EQ(store->refusalFences(), k.fences);
    auto fresh = store->load();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(fresh->out, 0);
    EXPECT_EQ(fresh->in, 0);

    // What the session hands over for a Logon, an order and an order with
    // a secret; the numbers' save lags behind the appends.
    ASSERT_TRUE(store->appendMessage({.msgSeqNum = 1, .msg = logon}).has_value());
    ASSERT_TRUE(store->saveNumbers({.out = 1, .in = 4}).has_value());
    ASSERT_TRUE(
        store->appendMessage({.msgSeqNum = 2, .msg = order, .resendable = true}).has_value());
    ASSERT_TRUE(store->appendMessage({.msgSeqNum = 3, .msg = withSecret, .secretTags = secretTags})
                    .has_value());
    EXPECT_EQ(store->get(2), order);
    EXPECT_EQ(store->get(1), std::nullopt);
    // Nothing secret is kept in the clear.
    EXPECT_EQ(k.kept().find("hunter2"), std::string::npos);
    EXPECT_EQ(k.kept().find("s3cret"), std::string::npos);

    store = k.open();
    auto loaded = store->load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->out, 3);
    EXPECT_EQ(loaded->in, 4);
    EXPECT_EQ(store->get(2), order);
    EXPECT_EQ(store->get(1), std::nullopt);
    const auto secret = store->get(3);
    EXPECT_TRUE(!secret || secret->find("s3cret") == std::string::npos) << *secret;

    // A reset as the session makes it: the zeroes saved, the store reset,
    // then the new series' Logon.
    ASSERT_TRUE(store->saveNumbers({}).has_value());
    ASSERT_TRUE(store->reset().has_value());
    EXPECT_EQ(store->get(2), std::nullopt);
    ASSERT_TRUE(store->appendMessage({.msgSeqNum = 1, .msg = resetLogon}).has_value());
    ASSERT_TRUE(store->saveNumbers({.out = 1, .in = 0}).has_value());
    store = k.open();
    auto after = store->load();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(after->out, 1);
    EXPECT_EQ(after->in, 0);
    EXPECT_EQ(store->get(2), std::nullopt);
  }
}

}  // namespace
}  // namespace fix
