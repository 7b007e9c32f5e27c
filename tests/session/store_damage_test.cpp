// The store's files damaged in ordinary ways (a full disk, a crash in a
// write, an operator's edit, a directory removed, a second gateway), each
// against the scripted counterparty on loopback: no number is used twice
// and nothing broken is resent. A full disk is a small tmpfs made by the
// test (skipped where the machine does not allow the mount).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// A tmpfs of `kib` KiB mounted on a directory of its own, unmounted at the
// end; `mounted()` is false where the machine refuses the mount.
class SmallDisk {
 public:
  explicit SmallDisk(int kib) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  // Writes a filler file until the disk is full.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  void free() { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return dir_.path() + "/filler"; }
  TempDir dir_;
  bool mounted_ = false;
};

class StoreDamage : public GatewayFixture {
 protected:
  void SetUp() override { start(); }

  // Builds the gateway on `storeDir` (the fixture's directory by default),
  // with only the messages the tests send (no Heartbeats).
  void start(const std::function<void(GatewayConfig&)>& adjust = {}) {
    Timings t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);
    // Every save and append checks its file still has its name.
    t.seqFileRecheck = Duration::zero();
    t.historyRecheck = Duration::zero();
    makeGateway(
        [&](GatewayConfig& c) {
          if (!storeDir.empty()) c.StoreDir = storeDir;
          if (adjust) adjust(c);
        },
        t);
  }
  // Ends the session and builds the gateway again over the same store, as a
  // restart does.
  void restart(const std::function<void(GatewayConfig&)>& adjust = {}) {
    (void)gw->Disconnect("RUZU2");
    ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
    peer.close();
    gw.reset();
    s.reset();
    start(adjust);
  }
  std::string file(const std::string& name) const {
    return (storeDir.empty() ? dir.path() : storeDir) + "/" + name;
  }

  // The highest MsgSeqNum in the history.
  int64_t highestInHistory() const {
    int64_t highest = 0;
    const std::string text = readFile(file("RUZU2.msgs")).value_or("");
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      highest = std::max<int64_t>(highest, std::stoll(text.substr(at, text.find('|', at) - at)));
      if (text.find('\n', at) == std::string::npos) break;
    }
    return highest;
  }

  // Sends n orders and reads them; their ClOrdIDs by MsgSeqNum.
  std::map<int64_t, std::string> sendOrders(int n) {
    std::map<int64_t, std::string> sent;
    for (int i = 0; i < n; ++i) {
      auto id = gw->SendOrder(
          "RUZU2",
          NewOrder{.side = Side::kBuy, .Quantity = 1000, .Symbol = "EURUSD", .Price = 1.0851});
      EXPECT_TRUE(id.has_value());
      auto msg = peer.readType("D");
      EXPECT_TRUE(msg.has_value());
      if (!msg) break;
      sent[std::stoll(std::string(extractTag(*msg, "34")))] = std::string(extractTag(*msg, "11"));
    }
    return sent;
  }

  // What the gateway answered a ResendRequest with.
  struct Answer {
    std::map<int64_t, std::string> resent;  // ClOrdID of each copy, by its MsgSeqNum
    std::set<int64_t> gapFilled;
    std::vector<std::string> broken;  // copies that do not frame as whole messages
    bool complete = false;
  };
  // Asks for everything from 1 and reads the answer through `through`:
  // every message must frame whole, carry PossDupFlag, and copies and gap
  // fills cover the range in order.
  Answer askForEverything(int64_t through) {
    Answer a;
    peer.sendMsg("2", "7=1|16=0|");
    int64_t next = 1;
    while (next <= through) {
      auto msg = peer.read();
      if (!msg) return a;
      if (!validateMessage(*msg) || !isCompleteMessage(*msg) || !msg->starts_with("8=FIX.4.4")) {
        a.broken.push_back(*msg);
        continue;
      }
      if (!containsTag(*msg, "43", "Y")) continue;  // not part of the answer
      const int64_t seq = std::stoll(std::string(extractTag(*msg, "34")));
      EXPECT_EQ(seq, next) << "answer out of order";
      if (extractTag(*msg, "35") == "4") {
        EXPECT_TRUE(containsTag(*msg, "123", "Y"));
        const int64_t newSeqNo = std::stoll(std::string(extractTag(*msg, "36")));
        for (int64_t n = seq; n < newSeqNo; ++n) a.gapFilled.insert(n);
        next = newSeqNo;
      } else {
        a.resent[seq] = std::string(extractTag(*msg, "11"));
        next = seq + 1;
      }
    }
    a.complete = true;
    return a;
  }

  static std::string resentID(const Answer& a, int64_t seq) {
    const auto it = a.resent.find(seq);
    return it == a.resent.end() ? "<not resent>" : it->second;
  }

  std::string storeDir;  // empty: the fixture's directory
};

int64_t logonSeq(const std::string& logon) {
  return std::stoll(std::string(extractTag(logon, "34")));
}

// The disk fills while orders are sent: one line is cut in the middle of
// its write. After the disk frees and the gateway restarts, the cut order is
// gap-filled, never sent cut or glued to what follows, and every whole
// order is resent as it was.
TEST_F(StoreDamage, LineCutByAFullDiskIsGapFilledAfterARestart) {
  SmallDisk disk(512);
  if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a tmpfs mount";
  storeDir = disk.path();
  restart();
  logIn();
  std::map<int64_t, std::string> sent = sendOrders(3);
  // Fill the disk; the history's last page still takes a few lines, and
  // the one that reaches past it is cut. A line that happens to end exactly
  // there cuts nothing: the disk is freed, and filled again a few lines on.
  bool cut = false;
  for (int attempt = 0; attempt < 4 && !cut; ++attempt) {
    disk.fill();
    for (int i = 0; i < 40 && s->outbound().historyWriteFailures() == 0; ++i) {
      sent.merge(sendOrders(1));
    }
    ASSERT_GT(s->outbound().historyWriteFailures(), 0);
    cut = !readFile(file("RUZU2.msgs")).value_or("").ends_with("\n");
    disk.free();
    if (!cut) sent.merge(sendOrders(3));
  }
  ASSERT_TRUE(cut) << "no append was cut in four tries";
  const int64_t last = sent.rbegin()->first;
  restart();
  EXPECT_TRUE(log.contains("[FIX] Message history of RUZU2: 1 line(s) are not a whole message"));
  const int64_t logon = logonSeq(logIn());
  EXPECT_GT(logon, last + 1);  // after the Logout too
  const Answer a = askForEverything(logon - 1);
  ASSERT_TRUE(a.complete);
  EXPECT_TRUE(a.broken.empty()) << bars(a.broken.front());
  // Every order is either resent whole, with its own ClOrdID, or gap-filled.
  int gapFilledOrders = 0;
  for (const auto& [seq, id] : sent) {
    SCOPED_TRACE(seq);
    if (a.gapFilled.contains(seq)) {
      ++gapFilledOrders;
    } else {
      ASSERT_TRUE(a.resent.contains(seq));
      EXPECT_EQ(a.resent.at(seq), id);
    }
  }
  EXPECT_GE(gapFilledOrders, 1);  // the cut one
  for (const auto& [seq, id] : a.resent) EXPECT_TRUE(sent.contains(seq)) << seq;
}

// The disk stays full: the messages whose append failed are kept only up to
// the bound, the oldest dropped, logged and counted, and gap-filled.
TEST_F(StoreDamage, FullDiskKeepsFailedAppendsUpToTheBound) {
  SmallDisk disk(512);
  if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a tmpfs mount";
  storeDir = disk.path();
  restart([](GatewayConfig& c) { c.MaxUnsavedMessages = 20; });
  logIn();
  disk.fill();
  std::map<int64_t, std::string> sent;
  while (s->outbound().historyWriteFailures() == 0 && sent.size() < 100) {
    sent.merge(sendOrders(1));
  }
  ASSERT_GT(s->outbound().historyWriteFailures(), 0);
  const int64_t firstFailed = sent.rbegin()->first;
  constexpr int kFailed = 300;
  sent.merge(sendOrders(kFailed - 1));
  EXPECT_EQ(s->outbound().heldWhole(), 20u);
  EXPECT_EQ(s->info().UnsavedMessagesDropped, kFailed - 20);
  EXPECT_EQ(log.count("[FIX] Too many messages missing from the message history of RUZU2: "
                      "message " +
                      std::to_string(firstFailed) + " is no longer kept"),
            1u);
  const int64_t last = sent.rbegin()->first;
  const Answer a = askForEverything(last);
  ASSERT_TRUE(a.complete);
  EXPECT_TRUE(a.broken.empty());
  // The latest stay whole in memory; older failed ones are gap-filled.
  for (int64_t seq = last - OutboundStore::kCachedMessages + 1; seq <= last; ++seq) {
    EXPECT_EQ(a.resent.count(seq), 1u) << seq;
  }
  EXPECT_TRUE(a.gapFilled.contains(firstFailed + 1));
  for (const auto& [seq, id] : a.resent) EXPECT_EQ(sent.at(seq), id) << seq;
}

// A sequence file that exists but gives no numbers (empty, garbage, NULs,
// cut to two bytes) while the history holds the numbers taken: the history
// settles it, the log says so, and the Logon goes on after the last number.
TEST_F(StoreDamage, DamagedSequenceFileLeavesTheHistoryAsWitness) {
  logIn();
  sendOrders(21);  // 2 to 22; the Logout takes 23
  const std::string good = readFile(file("RUZU2.seqnums")).value_or("");
  for (const std::string& content :
       {std::string(), std::string("garbage"), std::string(8, '\0'), good.substr(0, 2)}) {
    SCOPED_TRACE(bars(content));
    restart();
    writeFile(file("RUZU2.seqnums"), content);
    log.clear();
    start();
    EXPECT_TRUE(log.contains("[FIX] Stored sequence numbers of RUZU2 cannot be used: " +
                             file("RUZU2.seqnums")));
    // After the Logout, and the ResendRequest for the inbound numbers that
    // were lost with the file.
    const int64_t taken = highestInHistory();
    EXPECT_EQ(logonSeq(logIn()), taken + 1);
  }
}

// A sequence file the process may only write, or only read (for a process
// that is not root, which reads and writes any file).
TEST_F(StoreDamage, SequenceFileWithoutPermissionsLeavesTheHistoryAsWitness) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes the file whatever its mode";
  auto logInAfterTheHistory = [&] {
    const int64_t taken = highestInHistory();
    EXPECT_EQ(logonSeq(logIn()), taken + 1);
  };
  logIn();
  sendOrders(5);
  restart();
  // Write-only: it cannot be read, which is not "no stored numbers".
  std::filesystem::permissions(file("RUZU2.seqnums"), std::filesystem::perms::owner_write);
  restart();
  EXPECT_TRUE(log.contains("(it cannot be opened: Permission denied)"));
  logInAfterTheHistory();
  restart();
  // Read-only: every save fails, and the restart takes the history's.
  std::filesystem::permissions(file("RUZU2.seqnums"), std::filesystem::perms::owner_read);
  restart();
  logInAfterTheHistory();
  sendOrders(5);
  EXPECT_GT(s->info().SeqFileSaveFailures, 0);
  restart();
  EXPECT_TRUE(log.contains("[FIX] Sequence numbers of RUZU2 disagree: "));
  logInAfterTheHistory();
}

// The store directory removed under a running gateway is made again by the
// next save and append: the restart goes on from the last number.
TEST_F(StoreDamage, StoreDirectoryRemovedIsMadeAgain) {
  storeDir = dir.file("store");
  restart();
  logIn();
  sendOrders(3);  // 2 to 4
  std::filesystem::remove_all(storeDir);
  const std::map<int64_t, std::string> after = sendOrders(3);  // 5 to 7
  EXPECT_EQ(readFile(file("RUZU2.seqnums")), "7:1");
  const std::string history = readFile(file("RUZU2.msgs")).value_or("");
  EXPECT_TRUE(history.starts_with("5|8=FIX.4.4^A")) << history;
  EXPECT_EQ(s->info().SeqFileSaveFailures, 0);
  restart();
  EXPECT_EQ(logonSeq(logIn()), 9);  // the Logout took 8
  const Answer a = askForEverything(8);
  ASSERT_TRUE(a.complete);
  for (const auto& [seq, id] : after) EXPECT_EQ(resentID(a, seq), id) << seq;
}

// The history edited by hand: a number found again is no reset, the order
// of the lines does not matter, and a copy is resent only under its own
// MsgSeqNum.
TEST_F(StoreDamage, HistoryEditedByHandResendsOnlyRightCopies) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;  // the lines, in file order
    std::set<int64_t> gapFilledOrders;
  };
  // Lines 0..12: the Logon (1), the orders 2 to 12, the Logout (13).
  const Case cases[] = {
      {"a line duplicated at the end", [](auto& l) { l.push_back(l[4]); }, {}},
      {"two lines swapped", [](auto& l) { std::swap(l[2], l[3]); }, {}},
      {"a line whose number says 5 holding message 6",
       [](auto& l) { l[4] = "5|" + l[5].substr(l[5].find('|') + 1); },
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeDir = dir.file("store" + std::to_string(&c - cases));
    restart();
    peer.nextSeq = 1;  // a new store: the counterparty starts afresh too
    logIn();
    const std::map<int64_t, std::string> sent = sendOrders(11);
    restart();
    std::vector<std::string> lines;
    const std::string text = readFile(file("RUZU2.msgs")).value_or("");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl + 1 - at));
    }
    ASSERT_EQ(lines.size(), 13u);
    c.edit(lines);
    std::string edited;
    for (const std::string& l : lines) edited += l;
    writeFile(file("RUZU2.msgs"), edited);
    restart();
    const int64_t logon = logonSeq(logIn());
    EXPECT_EQ(logon, 14);
    const Answer a = askForEverything(logon - 1);
    ASSERT_TRUE(a.complete);
    EXPECT_TRUE(a.broken.empty());
    for (const auto& [seq, id] : sent) {
      SCOPED_TRACE(seq);
      if (c.gapFilledOrders.contains(seq)) {
        EXPECT_TRUE(a.gapFilled.contains(seq));
      } else {
        EXPECT_EQ(resentID(a, seq), id);
      }
    }
  }
}

// Two gateways on one store: the second refuses to connect the session,
// naming the lock and the process that holds it, until the first is gone.
TEST_F(StoreDamage, SecondGatewayOnTheStoreRefusesToConnect) {
  logIn();
  Timings t = fastTimings();
  auto second = newGatewayImpl(testConfig(), t);
  ASSERT_TRUE(second.has_value());
  const auto refused = (*second)->Connect("RUZU2");
  ASSERT_FALSE(refused.has_value());
  const std::string want =
      "cannot connect RUZU2: the store is in use by another process: " + file("RUZU2.lock") +
      " is locked by process " + std::to_string(::getpid());
  EXPECT_EQ(refused.error().message(), want);
  EXPECT_TRUE(log.contains("[FIX] Cannot connect RUZU2: the store is in use by another process"));
  EXPECT_EQ((*second)->GetDetailedStatus().at("RUZU2").Status, kDisconnected);
  // The first gone, its lock goes with it.
  (void)gw->Disconnect("RUZU2");
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
  peer.close();
  gw.reset();
  s.reset();
  ASSERT_TRUE((*second)->Connect("RUZU2").has_value());
  auto logon = peer.acceptLogon();
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logonSeq(*logon), 3);
  (void)(*second)->Disconnect("RUZU2");
  EXPECT_TRUE((*second)->waitForTasks(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace fix::testing
