// The sessions' store in JetStream against a real nats-server: the fence
// (two writers with the same view, exactly one accepted), what a store
// reads back, and a gateway whose append is refused.
#include "cmd/fix_bridge/jetstream_store.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/nats_support.h"
#include "support/gateway_fixture.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using bridge::newJetStreamStore;
using testing::fixMsg;

// A connection and a JetStream context of the test's own, with the stream.
class JetStream {
 public:
  explicit JetStream(const std::string& url, int replicas = 1) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    replicas_ = replicas;
  }
  ~JetStream() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  std::unique_ptr<SessionStore> store(const std::string& instance,
                                      const std::string& session = "RUZU2") {
    auto made = bridge::ensureSessionStream(js_, session, replicas_);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return newJetStreamStore(js_, session, instance, 2000ms);
  }
  // A record as `instance` would write it on the view `lastSeq`, whose
  // answer never came back to it.
  bool publishAsIfLost(const std::string& session, const std::string& instance, uint64_t lastSeq,
                       int64_t msgSeqNum) {
    natsMsg* m = nullptr;
    const std::string subject = bridge::sessionStateSubject(session);
    if (natsMsg_Create(&m, subject.c_str(), nullptr, nullptr, 0) != NATS_OK) return false;
    const std::string seq = std::to_string(msgSeqNum);
    natsMsgHeader_Set(m, "Fix-Kind", "msg");
    natsMsgHeader_Set(m, "Fix-Instance", instance.c_str());
    natsMsgHeader_Set(m, "Fix-MsgSeqNum", seq.c_str());
    const std::string id = bridge::recordMsgID(instance, lastSeq, "msg", seq);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.ExpectLastSeq = lastSeq;
    po.ExpectLastSubjectSeq = lastSeq;
    po.MaxWait = 5000;
    jsPubAck* ack = nullptr;
    const natsStatus s = js_PublishMsg(&ack, js_, m, &po, nullptr);
    natsMsg_Destroy(m);
    if (ack != nullptr) jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }
  // The records the session's stream holds.
  uint64_t records(const std::string& session = "RUZU2") {
    jsStreamInfo* info = nullptr;
    const std::string stream = bridge::sessionStreamName(session);
    if (js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    const uint64_t n = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return n;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  int replicas_ = 1;
};

class JetStreamStoreTest : public ::testing::Test {
 protected:
  testing::NatsServer server;
  JetStream js{server.url()};
};

const std::string kOrder =
    fixMsg("35=D|49=RUZU2|56=RUZU|34=2|52=20270104-10:00:00.000|11=A1|55=EURUSD|54=1|38=1|40=1|");

// Two instances read the session at the same point and append at once:
// the server takes exactly one, on an empty subject and on one with records
// alike; the other stays refused until it reads the session again, and
// then sees what the winner wrote.
TEST_F(JetStreamStoreTest, TwoWritersWithTheSameViewExactlyOneIsAccepted) {
  for (const std::string session : {"EMPTY", "WRITTEN"}) {
    SCOPED_TRACE(session);
    if (session == "WRITTEN") {
      auto earlier = js.store("earlier", session);
      ASSERT_TRUE(earlier->load().has_value());
      ASSERT_TRUE(earlier->append(1, "").has_value());
      ASSERT_TRUE(earlier->saveNumbers({.out = 1, .in = 3}).has_value());
    }
    auto a = js.store("a", session);
    auto b = js.store("b", session);
    ASSERT_TRUE(a->load().has_value());
    ASSERT_TRUE(b->load().has_value());
    const int64_t next = session == "EMPTY" ? 1 : 2;

    std::atomic<bool> go{false};
    Result<void> results[2];
    SessionStore* writers[2] = {a.get(), b.get()};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = writers[i]->append(next, i == 0 ? kOrder : std::string(""));
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_NE(results[0].has_value(), results[1].has_value());
    const int winner = results[0] ? 0 : 1;
    SessionStore& loser = *writers[1 - winner];
    EXPECT_NE(
        results[1 - winner].error().message().find("another instance wrote fix.ha." + session),
        std::string::npos)
        << results[1 - winner].error().message();
    // Refused until read again: even a write that would fit now.
    EXPECT_FALSE(loser.append(next + 1, "").has_value());
    EXPECT_FALSE(loser.saveNumbers({.out = next + 1, .in = 9}).has_value());

    auto reread = loser.load();
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->out, next);
    EXPECT_EQ(reread->in, session == "EMPTY" ? 0 : 3);
    EXPECT_EQ(loser.get(next).has_value(), winner == 0);
    EXPECT_TRUE(loser.append(next + 1, "").has_value());
    // And now the winner is the stale one.
    EXPECT_FALSE(writers[winner]->append(next + 1, "").has_value());
  }
}

// The same race on a three-node cluster, the stream on all three: the
// fence is the stream leader's, whichever node each writer is connected to.
TEST(JetStreamStoreCluster, TwoWritersOnDifferentNodesExactlyOneIsAccepted) {
  testing::NatsCluster cluster;
  JetStream toFirst(cluster.node(0).url(), 3);
  JetStream toSecond(cluster.node(1).url(), 3);
  auto a = toFirst.store("a");
  auto b = toSecond.store("b");
  for (int64_t next = 1; next <= 3; ++next) {
    SCOPED_TRACE(next);
    ASSERT_TRUE(a->load().has_value());
    ASSERT_TRUE(b->load().has_value());
    std::atomic<bool> go{false};
    Result<void> ra, rb;
    std::thread ta([&] {
      while (!go.load()) std::this_thread::yield();
      ra = a->append(next, "");
    });
    std::thread tb([&] {
      while (!go.load()) std::this_thread::yield();
      rb = b->append(next, "");
    });
    go.store(true);
    ta.join();
    tb.join();
    EXPECT_NE(ra.has_value(), rb.has_value());
  }
}

// A write whose first copy got in but whose answer was lost is asked again
// under the same Nats-Msg-Id: one server answers it as a duplicate; a
// cluster refuses it as stale (it checks the expected sequence first), and
// the store finds its own copy last. Either way the writer goes on, and the
// stream holds the record once.
TEST(JetStreamStoreRetry, AWriteAskedAgainAfterALostAnswerIsTakenOnce) {
  for (const bool clustered : {false, true}) {
    SCOPED_TRACE(clustered ? "cluster" : "one server");
    std::unique_ptr<testing::NatsServer> server;
    std::unique_ptr<testing::NatsCluster> cluster;
    std::string url;
    if (clustered) {
      cluster = std::make_unique<testing::NatsCluster>();
      url = cluster->node(1).url();
    } else {
      server = std::make_unique<testing::NatsServer>();
      url = server->url();
    }
    JetStream js(url, clustered ? 3 : 1);
    auto a = js.store("a");
    ASSERT_TRUE(a->load().has_value());  // an empty stream: "open" is its first record
    ASSERT_TRUE(js.publishAsIfLost("RUZU2", "a", 1, 1));
    const auto again = a->append(1, "");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(a->append(2, "").has_value());

    auto b = js.store("b");
    auto loaded = b->load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->out, 2);
    // Three records: open, 1 and 2; so b writes on sequence 3.
    EXPECT_FALSE(js.publishAsIfLost("RUZU2", "b", 2, 3));
    EXPECT_TRUE(js.publishAsIfLost("RUZU2", "b", 3, 3));
  }
}

TEST_F(JetStreamStoreTest, ReadsBackNumbersAndMessagesAndForgetsThemAtAReset) {
  auto first = js.store("first");
  ASSERT_TRUE(first->load().has_value());
  ASSERT_TRUE(first->append(1, "").has_value());  // a Logon: the number alone
  ASSERT_TRUE(first->append(2, kOrder).has_value());
  ASSERT_TRUE(first->saveNumbers({.out = 2, .in = 5}).has_value());
  ASSERT_TRUE(first->append(3, "").has_value());

  auto next = js.store("next");
  auto loaded = next->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->out, 3);
  EXPECT_EQ(loaded->in, 5);
  EXPECT_EQ(next->get(2), kOrder);
  EXPECT_FALSE(next->get(1).has_value());
  EXPECT_FALSE(next->get(4).has_value());

  ASSERT_TRUE(next->saveNumbers({.out = 0, .in = 0}).has_value());
  ASSERT_TRUE(next->reset().has_value());
  // What came before the reset is gone from the stream; the reset is kept.
  EXPECT_EQ(js.records(), 1u);
  ASSERT_TRUE(next->append(1, "").has_value());
  auto after = js.store("after");
  loaded = after->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->out, 1);
  EXPECT_EQ(loaded->in, 0);
  EXPECT_FALSE(after->get(2).has_value());
  // The purge left the fence as it was: a writer whose view is from before
  // the reset is still refused, the one that read after it is taken.
  EXPECT_FALSE(first->append(4, "").has_value());
  EXPECT_TRUE(after->append(2, "").has_value());
}

TEST(JetStreamStoreDown, AStoreThatCannotReachTheServerRefusesToLoad) {
  std::unique_ptr<JetStream> js;
  std::unique_ptr<SessionStore> store;
  {
    testing::NatsServer server;
    js = std::make_unique<JetStream>(server.url());
    store = js->store("alone");
  }  // the server is gone
  auto loaded = store->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(store->append(1, "").has_value());
}

// A gateway on the store: another instance writes the session while it is
// logged on, and its next message is refused: it never reaches the
// counterparty, the connection closes without a Logout, and the log says so.
class FencedGatewayTest : public testing::GatewayFixture {
 protected:
  testing::NatsServer server;
  JetStream js{server.url()};
};

TEST_F(FencedGatewayTest, RefusedAppendStopsSendingAndClosesWithoutLogout) {
  makeGateway([&](GatewayConfig& c) {
    c.SessionStores = [&](const SessionSettings& s) -> Result<std::unique_ptr<SessionStore>> {
      return js.store("gateway", s.ID);
    };
  });
  logIn();
  auto md = gw->SubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_TRUE(md.has_value()) << md.error().message();
  ASSERT_TRUE(peer.readType("V").has_value());

  // The other instance takes the session over: it reads it and writes.
  auto other = js.store("other");
  auto loaded = other->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->out, 2);
  ASSERT_TRUE(other->append(loaded->out + 1, "").has_value());

  EXPECT_FALSE(gw->SubscribeMarketData("RUZU2", "GBPUSD").has_value());
  EXPECT_TRUE(
      log.waitFor("[FIX] The store of RUZU2 refused message 3: another instance wrote "
                  "fix.ha.RUZU2 since this one read it"));
  EXPECT_TRUE(peer.waitClosed());
  for (const std::string& m : peer.readAvailable(300ms)) {
    ADD_FAILURE() << "sent after the refusal: " << m;
  }
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  EXPECT_FALSE(log.contains("Sent Logout"));
}

}  // namespace
}  // namespace fix
