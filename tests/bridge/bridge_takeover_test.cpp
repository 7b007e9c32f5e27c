// Two fix_bridge processes for one session under high availability, each
// with a store directory of its own, against a three-node nats-server
// cluster and lp_simulator: the active killed, paused past its lease, both
// started at once, and the node leading the session's stream lost. The
// acceptor's message log is the judge: no reset, no number too low or
// used twice, no order twice; FIX_EVENTS holds each execution report once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/nats_support.h"
#include "fix/codec/message.h"
#include "support/engine_fixture.h"
#include "support/env.h"
#include "support/loopback.h"
#include "support/process.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStep = seconds(10);
constexpr auto kTTL = seconds(5);
// From the loss of the active to the standby's Logon, at most.
constexpr auto kTakeover = kTTL + seconds(10);
// Elections of the cluster's streams after a node is lost.
constexpr auto kElection = seconds(30);

const std::string kOrderSubject = "fix.req.RUZU1.order";

std::string orderBody(const std::string& clOrdID) {
  return R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":")" + clOrdID + R"("})";
}

// One message of the acceptor's log, the direction told by SenderCompID.
struct Logged {
  std::string line;   // the message alone
  bool ours = false;  // sent by the bridge (49=RUZU1)
  int64_t seq = 0;
  std::string type;
  bool possDup = false;
};

std::vector<Logged> acceptorMessages(const std::string& dir) {
  std::vector<Logged> out;
  std::istringstream lines(engineLog(dir, "messages"));
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("8=FIX");
    if (start == std::string::npos) continue;
    Logged m;
    m.line = line.substr(start);
    m.ours = extractTag(m.line, "49") == "RUZU1";
    m.seq = std::atoll(std::string(extractTag(m.line, "34")).c_str());
    m.type = extractTag(m.line, "35");
    m.possDup = extractTag(m.line, "43") == "Y";
    out.push_back(std::move(m));
  }
  return out;
}

// A message's business: its fields less the header's and trailer's that a
// resend may change (8, 9, 10, 43, 52, 97, 122).
std::string contents(const std::string& msg) {
  static const std::set<std::string> moving = {"8", "9", "10", "43", "52", "97", "122"};
  std::string out;
  size_t at = 0;
  while (at < msg.size()) {
    size_t end = msg.find('\x01', at);
    if (end == std::string::npos) end = msg.size();
    const std::string field = msg.substr(at, end - at);
    if (!moving.contains(field.substr(0, field.find('=')))) out += field + "|";
    at = end + 1;
  }
  return out;
}

class BridgeTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure()) << "the cluster did not start";
    simPort = freeLoopbackPort();
    sim = startSimulator(simPort, simDir.path());
    ASSERT_TRUE(sim->waitForLine(kSimulatorListening, kEngineStep)) << sim->output();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& [name, p] : bridges) {
      if (p) std::cerr << "--- fix_bridge " << name << ":\n" << p->output();
    }
    std::cerr << "--- lp_simulator:\n" << sim->output();
    std::cerr << "--- lp_simulator's events:\n" << engineLog(simDir.path(), "event");
    for (int i = 0; i < NatsCluster::kSize; ++i) {
      std::cerr << "--- nats-server n" << i << ":\n" << cluster.node(i).process().output();
    }
  }

  // An instance of the bridge for RUZU1, named `name`, with a store
  // directory of its own; its session's heartbeat interval `heartbeat`
  // seconds (the acceptor times a silent connection out after about 2.4
  // of them), reconnecting after a loss.
  ChildProcess& launch(const std::string& name, int heartbeat = 30) {
    const std::string sessions = dirs.file(name + ".toml");
    writeFile(sessions, "[[session]]\nid = \"RUZU1\"\nhost = \"127.0.0.1\"\nport = " +
                            std::to_string(simPort) +
                            "\nsender_comp_id = \"RUZU1\"\ntarget_comp_id = \"RUZU\"\n"
                            "username = \"RUZU1\"\ntrading_account = \"00000\"\n"
                            "reconnect_interval = 1\nheartbeat_interval = " +
                            std::to_string(heartbeat) + "\n");
    std::map<std::string, std::string> e = bridgeEnv(dirs.file(name), simPort, cluster.urls());
    e["FIX_SESSIONS_FILE"] = sessions;
    e["FIX_BRIDGE_HA"] = "true";
    e["FIX_BRIDGE_INSTANCE"] = name;
    e["FIX_BRIDGE_REPLICAS"] = "3";
    e["FIX_BRIDGE_LEASE_TTL"] = std::to_string(kTTL.count());
    auto p = std::make_unique<ChildProcess>(FIX_TEST_FIX_BRIDGE_BIN, std::vector<std::string>{}, e);
    ChildProcess& ref = *p;
    bridges[name] = std::move(p);
    return ref;
  }

  // `active` logged on, and `standby` waiting behind it.
  void startPair(const std::string& active, const std::string& standby, int heartbeat = 30) {
    ChildProcess& a = launch(active, heartbeat);
    ASSERT_TRUE(a.waitForLine("[FIX] Logged in to", kStep)) << a.output();
    ChildProcess& s = launch(standby, heartbeat);
    ASSERT_TRUE(s.waitForLine("[BRIDGE] RUZU1 standby: " + active + " holds the lease", kStep))
        << s.output();
  }

  // The MsgSeqNum of the Logon that `p` sent last; 0 when it sent none
  // without a reset.
  static int64_t lastLogon(const ChildProcess& p) {
    static const std::regex logon(R"(Sending Logon to [^\n]*SeqNum=(\d+), ResetSeqNum=false)");
    const std::string out = p.output();
    int64_t seq = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), logon), end; it != end; ++it) {
      seq = std::stoll((*it)[1].str());
    }
    return seq;
  }

  // Whether `p` said last that it is active.
  static bool isActive(const ChildProcess& p) {
    const std::string out = p.output();
    const size_t active = out.rfind("[BRIDGE] RUZU1 active");
    const size_t fenced = out.rfind("[BRIDGE] RUZU1 fenced");
    return active != std::string::npos && (fenced == std::string::npos || fenced < active);
  }

  // Places an order as a client would: a reply that says retry, or none in
  // time, is asked again with the same ClOrdID, until `deadline`.
  static nlohmann::json placeOrder(NatsClient& c, const std::string& clOrdID,
                                   Clock::time_point deadline) {
    nlohmann::json reply;
    for (;;) {
      reply = c.request(kOrderSubject, orderBody(clOrdID), seconds(3));
      if (!reply.is_object()) reply = {{"noReply", "not JSON"}};
      const bool again = reply.contains("noReply") || reply.value("retry", false);
      if (!again || Clock::now() >= deadline) return reply;
      std::this_thread::sleep_for(milliseconds(200));  // the client's back-off
    }
  }

  // Orders placed one after another from a thread of their own until
  // stopped, each asked until it is answered for good: taken, or refused
  // (an order the bridge says it never sent, say one that a killed active
  // had not yet appended; the client would place it anew).
  class OrderFlow {
   public:
    OrderFlow(const std::string& url, std::string prefix) : client_(url), prefix_(prefix) {
      client_.setReadReplicas(3);
      thread_ = std::thread([this] { run(); });
    }
    ~OrderFlow() { stop(); }
    // Waits until n orders were taken; false after the time-out.
    bool waitFor(size_t n, milliseconds timeout) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, timeout, [&] { return taken_.size() >= n || unanswered_; });
    }
    size_t taken() {
      std::lock_guard lock(mu_);
      return taken_.size();
    }
    void stop() {
      stopping_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> ids() {
      std::lock_guard lock(mu_);
      return taken_;
    }
    std::vector<std::string> refusedIDs() {
      std::lock_guard lock(mu_);
      std::vector<std::string> out;
      for (const auto& [id, reply] : refused_) out.push_back(id);
      return out;
    }
    // An order still to be retried when its time ran out: the bridge never
    // answered it for good.
    bool unanswered() {
      std::lock_guard lock(mu_);
      return unanswered_;
    }
    // For a failure's message: what was taken and refused.
    std::string why() {
      std::lock_guard lock(mu_);
      nlohmann::json refused = nlohmann::json::object();
      for (const auto& [id, reply] : refused_) refused[id] = reply;
      return std::to_string(taken_.size()) + " taken; refused: " + refused.dump() +
             (unanswered_ ? "; one left unanswered: " + last_.dump() : "");
    }

   private:
    void run() {
      for (int i = 0; !stopping_; ++i) {
        const std::string id = prefix_ + std::to_string(i);
        const auto reply = placeOrder(client_, id, Clock::now() + kTakeover + kElection);
        std::lock_guard lock(mu_);
        if (reply.value("ok", false)) {
          taken_.push_back(id);
        } else if (reply.contains("noReply") || reply.value("retry", false)) {
          unanswered_ = true;
          last_ = reply;
        } else {
          refused_.emplace_back(id, reply);
        }
        cv_.notify_all();
        if (unanswered_) return;
      }
    }

    NatsClient client_;
    const std::string prefix_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> taken_;
    std::vector<std::pair<std::string, nlohmann::json>> refused_;
    bool unanswered_ = false;
    nlohmann::json last_;
    std::thread thread_;
  };

  // The flow's end: every order answered for good, those taken sent once
  // and those refused never.
  void expectSound(OrderFlow& flow) {
    flow.stop();
    EXPECT_FALSE(flow.unanswered()) << flow.why();
    expectSound(flow.ids(), flow.refusedIDs());
  }

  // What every run must leave: the acceptor saw no reset, no number too
  // low and rejected nothing; no MsgSeqNum of ours came twice with other
  // contents; each order taken came once and each refused never; each
  // execution report it sent is in FIX_EVENTS once.
  void expectSound(const std::vector<std::string>& orders,
                   const std::vector<std::string>& refused = {}) {
    const std::string events = engineLog(simDir.path(), "event");
    EXPECT_EQ(events.find("too low"), std::string::npos) << events;
    // "Connection reset by peer" is only the killed one's socket, and a
    // SequenceReset the acceptor sends is its gap fill.
    EXPECT_FALSE(
        std::regex_search(events, std::regex("reject|ResetSeqNum|resetting", std::regex::icase)))
        << events;
    EXPECT_EQ(sim->countLines("[LP] Reject to "), 0u) << sim->output();

    std::map<int64_t, std::string> original;          // MsgSeqNum -> contents
    std::map<std::string, std::set<int64_t>> placed;  // ClOrdID -> its numbers
    std::set<std::string> execIDs;
    for (const Logged& m : acceptorMessages(simDir.path())) {
      if (!m.ours) {
        EXPECT_NE(m.type, "3") << "the acceptor rejected: " << m.line;
        EXPECT_NE(m.type, "j") << "the acceptor rejected: " << m.line;
        if (m.type == "8") execIDs.insert(std::string(extractTag(m.line, "17")));
        continue;
      }
      EXPECT_NE(extractTag(m.line, "141"), "Y") << m.line;
      if (m.type == "4") {
        EXPECT_EQ(extractTag(m.line, "123"), "Y") << "a reset: " << m.line;
      }
      if (m.possDup) {
        // A resend is the message first sent, or a gap fill over it; an
        // order may reach the acceptor first as a resend, when the one
        // that appended it was lost before writing it.
        if (m.type == "D") placed[std::string(extractTag(m.line, "11"))].insert(m.seq);
        const auto it = original.find(m.seq);
        if (it != original.end() && m.type != "4") {
          EXPECT_EQ(contents(m.line), it->second) << "resent with other contents: " << m.line;
        }
        continue;
      }
      const auto [it, first] = original.emplace(m.seq, contents(m.line));
      EXPECT_TRUE(first) << "MsgSeqNum " << m.seq << " sent twice:\n"
                         << it->second << "\n"
                         << contents(m.line);
      if (m.type == "D") placed[std::string(extractTag(m.line, "11"))].insert(m.seq);
    }
    // Each order under one number, taken once by the acceptor.
    for (const std::string& id : orders) {
      EXPECT_EQ(placed[id].size(), 1u) << id;
      EXPECT_EQ(sim->countLines("[LP] NewOrderSingle from RUZU1: ClOrdID=" + id + ","), 1u) << id;
    }
    for (const std::string& id : refused) {
      EXPECT_EQ(placed[id].size(), 0u) << id << " refused, yet sent";
      EXPECT_EQ(sim->countLines("[LP] NewOrderSingle from RUZU1: ClOrdID=" + id + ","), 0u) << id;
    }
    EXPECT_EQ(placed.size(), orders.size() + refused.size());

    // Each report once, by ExecID, once all orders are filled.
    NatsClient c(cluster.node(liveNode).url());
    ASSERT_TRUE(c.connected());
    c.setReadReplicas(3);
    const auto filled = [&](const std::vector<nlohmann::json>& got) {
      return got.size() >= execIDs.size();
    };
    const auto stored = c.read("fix.evt.RUZU1.exec", filled, kStep);
    std::map<std::string, int> seen;
    for (const auto& r : stored) ++seen[r.value("lpOrderID", "")];
    for (const std::string& id : execIDs) EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(stored.size(), execIDs.size());
  }

  // The standby after the active's loss at `lost`: logged on within
  // `bound` (the lease's TTL plus ten seconds), with the number after the
  // last one the stream holds, no reset. The time it took.
  milliseconds expectTakeover(ChildProcess& standby, Clock::time_point lost,
                              milliseconds bound = kTakeover) {
    const size_t logons = standby.countLines("[FIX] Logged in to");
    const size_t taken = standby.countLines("[BRIDGE] RUZU1 active (");
    const auto left = [&] {
      return std::max(milliseconds(1),
                      std::chrono::duration_cast<milliseconds>(lost + bound - Clock::now()));
    };
    EXPECT_TRUE(standby.waitForCount("[BRIDGE] RUZU1 active (", taken + 1, left()))
        << standby.output();
    const auto leased = std::chrono::duration_cast<milliseconds>(Clock::now() - lost);
    EXPECT_TRUE(standby.waitForCount("[FIX] Logged in to", logons + 1, left())) << standby.output();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - lost);
    const std::string out = standby.output();
    static const std::regex loaded(R"(Loaded RUZU1 from its store: OutSeqNum=(\d+))");
    std::smatch m;
    std::string last;
    for (std::sregex_iterator it(out.begin(), out.end(), loaded), end; it != end; ++it) {
      last = (*it)[1].str();
    }
    EXPECT_FALSE(last.empty()) << out;
    if (!last.empty()) {
      EXPECT_EQ(lastLogon(standby), std::stoll(last) + 1) << out;
    }
    EXPECT_GT(std::stoll(last.empty() ? "0" : last), 1) << out;
    std::cerr << "takeover: " << took.count() << " ms from the loss to the Logon, "
              << leased.count() << " ms to the lease\n";
    return took;
  }

  TempDir dirs, simDir;
  int simPort = 0;
  NatsCluster cluster;
  int liveNode = 0;  // a node that is up, for the checks at the end
  std::unique_ptr<ChildProcess> sim;
  std::map<std::string, std::unique_ptr<ChildProcess>> bridges;
};

// The active killed while orders flow: the standby takes the lease once it
// runs out and logs on with the next number; an order in flight at the
// kill is either taken (sent once, perhaps as the resend of what the killed
// one appended) or refused as never sent.
TEST_F(BridgeTakeoverTest, ActiveKilledStandbyGoesOnWithTheNextNumbers) {
  ASSERT_NO_FATAL_FAILURE(startPair("east", "west"));
  ChildProcess& east = *bridges["east"];
  ChildProcess& west = *bridges["west"];
  OrderFlow flow(cluster.node(1).url(), "K-");
  ASSERT_TRUE(flow.waitFor(5, kStep)) << flow.why();

  east.kill();
  const auto lost = Clock::now();
  expectTakeover(west, lost);
  const size_t before = flow.taken();
  ASSERT_TRUE(flow.waitFor(before + 5, kStep)) << flow.why();
  expectSound(flow);
}

// The active paused past its lease and the acceptor's heartbeat time-out
// (its heartbeat interval 1 s): the standby takes over. Resumed, the old
// one finds its lease over at its first write and its renewal refused: it
// sends nothing more, logs the fence and stays a standby.
TEST_F(BridgeTakeoverTest, PausedActiveIsFencedWhenResumedAndStaysStandby) {
  ASSERT_NO_FATAL_FAILURE(startPair("east", "west", /*heartbeat=*/1));
  ChildProcess& east = *bridges["east"];
  ChildProcess& west = *bridges["west"];
  std::vector<std::string> orders, refused;
  {
    OrderFlow flow(cluster.node(1).url(), "P-");
    ASSERT_TRUE(flow.waitFor(5, kStep)) << flow.why();
    ASSERT_EQ(::kill(east.pid(), SIGSTOP), 0);
    const auto paused = Clock::now();
    expectTakeover(west, paused);
    const size_t before = flow.taken();
    ASSERT_TRUE(flow.waitFor(before + 5, kStep)) << flow.why();
    flow.stop();
    EXPECT_FALSE(flow.unanswered()) << flow.why();
    orders = flow.ids();
    refused = flow.refusedIDs();
  }
  // The acceptor timed the paused one's connection out meanwhile.
  EXPECT_NE(engineLog(simDir.path(), "event").find("Timed out waiting for heartbeat"),
            std::string::npos);

  const size_t seenBefore = acceptorMessages(simDir.path()).size();
  const size_t eastBefore = east.output().size();
  const auto connections = [&] {
    const std::string events = engineLog(simDir.path(), "event");
    size_t n = 0;
    for (size_t at = events.find("Accepted connection"); at != std::string::npos;
         at = events.find("Accepted connection", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t connectionsBefore = connections();
  ASSERT_EQ(::kill(east.pid(), SIGCONT), 0);
  EXPECT_TRUE(east.waitForLine("[BRIDGE] RUZU1 fenced: ", kStep)) << east.output();
  EXPECT_TRUE(east.waitForLine("[BRIDGE] RUZU1 standby: west holds the lease", kStep))
      << east.output();
  // Two of its reconnect attempts and a renewal period more: still nothing
  // sent, no Logon, and west still logged on.
  NatsClient c(cluster.node(2).url());
  ASSERT_TRUE(c.connected());
  const auto after = placeOrder(c, "P-after", Clock::now() + kStep);
  EXPECT_EQ(after.value("ok", false), true) << after;
  orders.push_back("P-after");
  std::this_thread::sleep_for(seconds(3));
  const std::string resumed = east.output().substr(eastBefore);
  // Its old connection was closed by the acceptor's time-out; whatever it
  // still wrote there (a message it had appended before it was paused)
  // reached no one, and it opened no other.
  EXPECT_EQ(connections(), connectionsBefore);
  EXPECT_EQ(resumed.find("Connecting to"), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("Sending Logon"), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("[BRIDGE] RUZU1 active"), std::string::npos) << resumed;
  EXPECT_EQ(west.countLines("[FIX] Logged in to"), 1u) << west.output();
  const auto seen = acceptorMessages(simDir.path());
  for (size_t i = seenBefore; i < seen.size(); ++i) {
    // Whatever came in since is west's: numbered after its Logon.
    if (seen[i].ours && !seen[i].possDup) {
      EXPECT_GT(seen[i].seq, lastLogon(west)) << seen[i].line;
    }
  }
  expectSound(orders, refused);
}

// Both instances started at once, a few rounds: one logs on, the other
// waits. The first round races two creates of the lease; the later ones,
// after an orderly stop handed it over, two updates of the empty value.
TEST_F(BridgeTakeoverTest, BothStartedAtOnceExactlyOneLogsOn) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess& east = launch("east");
    ChildProcess& west = launch("west");
    const auto deadline = Clock::now() + kStep;
    ChildProcess* active = nullptr;
    while (active == nullptr && Clock::now() < deadline) {
      if (east.waitForLine("[FIX] Logged in to", milliseconds(100))) active = &east;
      if (west.waitForLine("[FIX] Logged in to", milliseconds(100))) active = &west;
    }
    ASSERT_NE(active, nullptr);
    ChildProcess& standby = active == &east ? west : east;
    const std::string activeName = active == &east ? "east" : "west";
    EXPECT_TRUE(
        standby.waitForLine("[BRIDGE] RUZU1 standby: " + activeName + " holds the lease", kStep))
        << standby.output();
    // A few of the standby's tries later, still the one.
    std::this_thread::sleep_for(kTTL / 2);
    EXPECT_EQ(active->countLines("[FIX] Logged in to"), 1u) << active->output();
    EXPECT_EQ(standby.countLines("Connecting to"), 0u) << standby.output();
    EXPECT_EQ(standby.countLines("Sending Logon"), 0u) << standby.output();
    // The standby first, so that it does not take the lease handed over.
    for (ChildProcess* p : {&standby, active}) {
      p->terminate();
      EXPECT_EQ(p->wait(kStep), 0) << p->output();
    }
    if (HasFailure()) return;
    bridges.clear();
  }
  size_t logons = 0;
  for (const Logged& m : acceptorMessages(simDir.path())) logons += m.ours && m.type == "A";
  EXPECT_EQ(logons, 3u);
  expectSound({});
}

// The node leading the session's stream killed while orders flow: the
// active goes on through the other two (or, fenced by an append left
// unanswered, the lease goes to whoever reads the stream afresh); then the
// active is killed and the standby takes over from what the two hold.
TEST_F(BridgeTakeoverTest, StreamLeaderLostThenActiveKilled) {
  ASSERT_NO_FATAL_FAILURE(startPair("east", "west"));
  ChildProcess& east = *bridges["east"];
  ChildProcess& west = *bridges["west"];
  int leader = -1;
  NatsClient c(cluster.node(0).url());
  ASSERT_TRUE(c.connected());
  const auto info = c.request("$JS.API.STREAM.INFO.FIX_SESSION_RUZU1", "");
  leader = NatsCluster::index(info.value("/cluster/leader"_json_pointer, std::string()));
  ASSERT_GE(leader, 0) << info;
  const int other = (leader + 1) % NatsCluster::kSize;
  liveNode = other;

  OrderFlow flow(cluster.node(other).url(), "L-");
  ASSERT_TRUE(flow.waitFor(5, kStep)) << flow.why();
  ASSERT_TRUE(cluster.kill(leader, kElection)) << "no new metadata leader";
  size_t before = flow.taken();
  // The elections, and a takeover when they cost the active its lease.
  ASSERT_TRUE(flow.waitFor(before + 5, kElection + kTakeover)) << flow.why();

  // Whichever holds the session now is killed.
  const bool eastActive = isActive(east);
  ChildProcess& active = eastActive ? east : west;
  ChildProcess& standby = eastActive ? west : east;
  active.kill();
  // The standby's first read of the stream may still wait for what the
  // lost node led (a consumer placed there, say): a few seconds more.
  expectTakeover(standby, Clock::now(), kTakeover + kTTL);
  before = flow.taken();
  ASSERT_TRUE(flow.waitFor(before + 5, kElection)) << flow.why();
  expectSound(flow);
}

}  // namespace
}  // namespace fix::testing
