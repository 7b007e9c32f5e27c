// The outbound message store: the in-memory map used for resends and the
// append-only .msgs history with masked passwords.
#include "fix/session/message_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fix/codec/message.h"
#include "fix/gateway_impl.h"
#include "support/env.h"
#include "support/fix_text.h"
#include "support/gateway_fixture.h"
#include "support/log_capture.h"

namespace fix {
namespace {

using testing::soh;

std::string logon(std::string_view password) {
  std::string body = "35=A|49=RUZU2|56=RUZU|34=1|52=20240102-03:04:05.678|98=0|108=30|553=RUZU2|";
  if (!password.empty()) body += "554=" + std::string(password) + "|";
  return buildMessage("FIX.4.4", soh(body));
}

class MessageStore : public ::testing::Test {
 protected:
  MessageStore() : umask_(022) { storeDir = dir.path(); }

  std::shared_ptr<GatewayImpl> build() {
    return *newGatewayImpl(testing::testConfig(storeDir, 1), Timings::production());
  }
  std::string msgsText() const {
    return testing::readFile(dir.file("RUZU2.msgs")).value_or("<no file>");
  }

  testing::ScopedUmask umask_;
  testing::TempDir dir;
  std::string storeDir;
  testing::LogCapture log;
};

TEST_F(MessageStore, LookupReturnsTheExactText) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  const std::string m = buildMessage(
      "FIX.4.4", soh("35=V|49=RUZU2|56=RUZU|34=5|52=20240102-03:04:05.678|262=MD_1|55=EURUSD|"));
  s->outbound().store(5, m);
  EXPECT_EQ(s->outbound().stored(5), m);  // SOH bytes and all
  EXPECT_EQ(s->outbound().stored(4), std::nullopt);
  EXPECT_EQ(s->outbound().stored(6), std::nullopt);
}

// Session messages are never resent: they get their history line but stay
// out of memory, also when one takes a number that held something else.
TEST_F(MessageStore, OnlyApplicationMessagesStayInMemory) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  struct Case {
    std::string msgType;
    bool kept;
  };
  const Case cases[] = {{"A", false}, {"0", false}, {"1", false}, {"2", false},
                        {"3", false}, {"4", false}, {"5", false}, {"V", true},
                        {"D", true},  {"AE", true}, {"00", true}, {"", true}};
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgType);
    const std::string m = soh("35=" + c.msgType + "|34=" + std::to_string(++n) + "|");
    s->outbound().store(n, soh("35=V|held before|"));
    s->outbound().store(n, m);
    EXPECT_EQ(s->outbound().stored(n), c.kept ? std::optional(m) : std::nullopt);
  }
  const std::string text = msgsText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * n);  // every message has its line
  EXPECT_NE(text.find("\n1|35=A^A34=1^A\n"), std::string::npos);
}

TEST_F(MessageStore, FileLineMasksThePasswordAndShowsSohAsCaretA) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  log.clear();
  const std::string m = logon("s3cret");
  s->outbound().store(1, m);
  std::string want = "1|" + m + "\n";
  want.replace(want.find("s3cret"), 6, "********");
  for (size_t p; (p = want.find('\x01')) != std::string::npos;) want.replace(p, 1, "^A");
  EXPECT_EQ(msgsText(), want);
  EXPECT_TRUE(msgsText().starts_with("1|8=FIX.4.4^A9="));
  EXPECT_TRUE(msgsText().ends_with("^A\n"));
  EXPECT_EQ(testing::permissionBits(dir.file("RUZU2.msgs")), 0644);
  // A Logon without a password has no 554 field at all.
  s->outbound().store(2, logon(""));
  EXPECT_EQ(msgsText().find("554=", msgsText().find("\n2|")), std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

TEST(MaskedFileCopy, OnlyPasswordFieldsAreMasked) {
  struct Case {
    std::string msg;  // '|' for SOH
    std::string want;
  };
  const Case cases[] = {
      {"554=secret|", "554=********^A"},
      {"35=A|554=x|58=y|", "35=A^A554=********^A58=y^A"},
      {"554=averyveryverylongpassword|", "554=********^A"},
      {"554=|", "554=********^A"},            // whatever the length
      {"35=A|554=pw", "35=A^A554=********"},  // last field, no SOH
      {"554=a|554=b|", "554=********^A554=********^A"},
      {"1554=x|", "1554=x^A"},
      {"5540=x|", "5540=x^A"},
      {"58=554=x|", "58=554=x^A"},  // inside a value, not a field
      {"553=user|", "553=user^A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskedFileCopy(soh(c.msg)), c.want) << c.msg;
}

// The copy, one byte at a time, as the file's format states it.
std::string fileCopyByteByByte(std::string_view msg) {
  std::string out;
  bool fieldStart = true;
  for (size_t i = 0; i < msg.size();) {
    if (fieldStart && msg.substr(i).starts_with("554=")) {
      out += "554=********";
      while (i < msg.size() && msg[i] != kSOH) ++i;
      fieldStart = false;
      continue;
    }
    fieldStart = msg[i] == kSOH;
    out += fieldStart ? std::string_view("^A") : msg.substr(i, 1);
    ++i;
  }
  return out;
}

// Messages of every length around the sixteen-byte steps the copy takes,
// with fields short and long, SOHs side by side, carets and passwords
// anywhere, and no SOH at the end.
TEST(MaskedFileCopy, EveryShapeOfMessageMatchesTheByteByByteCopy) {
  std::mt19937 random(7);
  const std::string_view tags[] = {"35=", "554=", "58=", "1554=", "11=", ""};
  for (int n = 0; n < 5000; ++n) {
    // Half of them hold no caret, as nearly every real message.
    const std::string_view bytes = n % 2 == 0 ? "aZ9=^A^^\x01" : "aZ9=\x01";
    std::string msg;
    const int fields = static_cast<int>(random() % 12);
    for (int f = 0; f < fields; ++f) {
      msg += tags[random() % std::size(tags)];
      const size_t length = random() % 40;
      for (size_t k = 0; k < length; ++k) msg += bytes[random() % bytes.size()];
      if (f + 1 < fields || random() % 2 == 0) msg += kSOH;
    }
    ASSERT_EQ(maskedFileCopy(msg), fileCopyByteByByte(msg)) << msg;
  }
}

TEST_F(MessageStore, SameNumberTwiceKeepsTheSecondInMemoryAndBothLines) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  s->outbound().store(3, soh("first|"));
  s->outbound().store(3, soh("second|"));
  EXPECT_EQ(s->outbound().stored(3), soh("second|"));
  EXPECT_EQ(msgsText(), "3|first^A\n3|second^A\n");
}

TEST_F(MessageStore, UnwritableStoreStillServesLookups) {
  storeDir = dir.unusableDir();
  auto gw = build();
  auto s = gw->session("RUZU2");
  log.clear();
  for (int64_t n = 1; n <= 3; ++n) s->outbound().store(n, "m" + std::to_string(n));
  for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(s->outbound().stored(n), "m" + std::to_string(n));
  // The failure is told once, at the first write.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[FIX] Could not write the message history of RUZU2: open " + storeDir +
                "/RUZU2.msgs: Not a directory; messages are missing from it until a "
                "write works"});
}

TEST_F(MessageStore, ResetEmptiesTheMapButKeepsTheFileLines) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  s->outbound().store(1, soh("a|"));
  s->outbound().store(2, soh("b|"));
  s->resetSequenceNumbers();
  EXPECT_EQ(s->outbound().stored(1), std::nullopt);
  EXPECT_EQ(s->outbound().stored(2), std::nullopt);
  s->outbound().store(1, soh("c|"));
  EXPECT_EQ(s->outbound().stored(1), soh("c|"));
  EXPECT_EQ(msgsText(), "1|a^A\n2|b^A\n1|c^A\n");
}

TEST_F(MessageStore, LinesSurviveARestartAndTheMapDoesNot) {
  {
    auto gw = build();
    gw->session("RUZU2")->outbound().store(1, soh("a|"));
  }
  auto gw = build();
  auto s = gw->session("RUZU2");
  EXPECT_EQ(s->outbound().stored(1), std::nullopt);
  s->outbound().store(2, soh("b|"));
  EXPECT_EQ(msgsText(), "1|a^A\n2|b^A\n");
}

TEST_F(MessageStore, ConcurrentStoresNeverInterleaveLines) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  const std::string payload = soh(std::string(300, 'p') + "|");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) s->outbound().store(t * kEach + i + 1, payload);
      });
    }
  }
  const std::string text = msgsText();
  std::vector<bool> seen(kThreads * kEach + 1, false);
  size_t start = 0, lines = 0;
  const std::string tail = "|" + std::string(300, 'p') + "^A";
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = text.substr(start, nl - start);
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_EQ(line.substr(bar), tail) << "torn line " << lines;
    const int n = std::stoi(line.substr(0, bar));
    ASSERT_FALSE(seen.at(n)) << "number " << n << " twice";
    seen[n] = true;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, size_t{kThreads * kEach});
  for (int n = 1; n <= kThreads * kEach; ++n) EXPECT_EQ(s->outbound().stored(n), payload);
}

// A long TestRequest flood against a running session: the Heartbeats that
// answer it are in the history and nowhere in memory, and serving the range
// afterwards still resends the one application message and gap-fills the
// session messages around it.
class MessageStoreFlood : public testing::GatewayFixture {};

TEST_F(MessageStoreFlood, HeartbeatsStayOutOfMemory) {
  auto t = testing::fastTimings();
  t.heartbeat = std::chrono::hours(1);  // only the answers, however long the flood takes
  makeGateway(nullptr, t);
  logIn();  // Logon 1
  constexpr int kFlood = 100000;
  constexpr int kPerWrite = 700;  // about 64 KiB per write
  int sent = 0, answered = 0;
  int64_t mdSeq = 0;
  std::string original;
  while (sent < kFlood) {
    std::string burst;
    for (int i = 0; i < kPerWrite && sent < kFlood; ++i, ++sent) burst += peer.make("1", "112=T|");
    ASSERT_TRUE(peer.send(burst));
    while (answered < sent) {
      const auto got = peer.readAvailable();
      ASSERT_FALSE(got.empty()) << answered << " of " << sent << " answered";
      for (const auto& m : got) answered += containsTag(m, "112", "T");
    }
    if (mdSeq == 0 && sent >= kFlood / 2) {  // one application message in the middle
      ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
      auto request = peer.readType("V");
      ASSERT_TRUE(request.has_value());
      original = *request;
      mdSeq = std::stoll(std::string(extractTag(original, "34")));
    }
  }
  const int64_t total = kFlood + 2;  // the Logon, the Heartbeats, the MarketDataRequest
  ASSERT_EQ(outSeqNum(), total);
  EXPECT_EQ(s->outbound().resendable(), 1u);
  EXPECT_EQ(s->outbound().heldWhole(), 0u);
  EXPECT_EQ(s->outbound().stored(mdSeq), original);
  // The history: one line per message, in the order of their numbers.
  const std::string text = testing::readFile(dir.file("RUZU2.msgs")).value_or("");
  int64_t lines = 0;
  for (size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) {
    ASSERT_EQ(text.substr(pos, text.find('|', pos) - pos), std::to_string(++lines));
  }
  EXPECT_EQ(lines, total);

  peer.sendMsg("2", "7=1|16=0|");
  struct Want {
    std::string msgType;
    int64_t seq, newSeqNo;  // newSeqNo for a gap fill
  };
  for (const Want& w :
       {Want{"4", 1, mdSeq}, Want{"V", mdSeq, 0}, Want{"4", mdSeq + 1, total + 1}}) {
    auto m = peer.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(extractTag(*m, "35"), w.msgType);
    EXPECT_EQ(extractTag(*m, "34"), std::to_string(w.seq));
    EXPECT_EQ(extractTag(*m, "43"), "Y");
    if (w.msgType == "4") {
      EXPECT_EQ(extractTag(*m, "36"), std::to_string(w.newSeqNo));
    } else {
      EXPECT_EQ(extractTag(*m, "122"), extractTag(original, "52"));
      EXPECT_EQ(extractTag(*m, "262"), extractTag(original, "262"));
    }
  }
  EXPECT_FALSE(peer.read(std::chrono::milliseconds(200)).has_value());
}

}  // namespace
}  // namespace fix

namespace fix {
namespace {

using testing::soh;

// The store alone, over its own history file.
class HistoryTest : public ::testing::Test {
 protected:
  std::string order(int64_t seq, std::string_view text = "x") const {
    return buildMessage("FIX.4.4", soh(fmt::format("35=D|49=RUZU2|56=RUZU|34={}|52=20240102-03:04:"
                                                   "05.678|11=ID{}|58={}|",
                                                   seq, seq, text)));
  }
  std::string path() const { return dir.file("RUZU2.msgs"); }

  testing::ScopedUmask umask_{022};
  testing::TempDir dir;
};

// Where each message comes back from: the cache of the latest ones, the
// history read back for older ones, and memory for those whose line does
// not give them back.
TEST_F(HistoryTest, MessagesOlderThanTheCacheAreReadBackFromTheHistory) {
  OutboundStore store(dir.path(), "RUZU2");
  // Every tenth a Heartbeat, the last one too.
  constexpr int64_t n = 400;
  static_assert(n > 2 * OutboundStore::kCachedMessages);
  std::vector<std::string> sent(n + 1);
  for (int64_t seq = 1; seq <= n; ++seq) {
    sent[seq] = seq % 10 == 0 ? soh("35=0|34=" + std::to_string(seq) + "|") : order(seq);
    ASSERT_TRUE(store.add(seq, sent[seq]).has_value());
  }
  struct Case {
    int64_t seq;
    bool found;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{10, false}, Case{n - 1, true},
                       Case{n, false}, Case{n + 1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(store.get(c.seq), c.found ? std::optional(sent[c.seq]) : std::nullopt);
  }
  EXPECT_EQ(store.heldWhole(), 0u);
  EXPECT_EQ(store.resendable(), static_cast<size_t>(n - n / 10));

  // A value that holds "^A", or a password: the line does not give the
  // message back, so memory keeps it.
  const std::string caret = order(n + 1, "a^Ab");
  const std::string password = buildMessage("FIX.4.4", soh("35=BE|34=1|554=pw|"));
  ASSERT_TRUE(store.add(n + 1, caret).has_value());
  ASSERT_TRUE(store.add(n + 2, password).has_value());
  for (int64_t seq = n + 3; seq <= n + 3 + OutboundStore::kCachedMessages; ++seq) {
    ASSERT_TRUE(store.add(seq, order(seq)).has_value());
  }
  EXPECT_EQ(store.heldWhole(), 2u);
  EXPECT_EQ(store.get(n + 1), caret);
  EXPECT_EQ(store.get(n + 2), password);
}

// A history moved away (or removed) is created afresh at the next append;
// the lines it took with it are missing, and only the cache still has them.
TEST_F(HistoryTest, HistoryMovedAwayIsReopened) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove);
    OutboundStore store(dir.path(), "RUZU2");  // checks at every append
    const int64_t n = OutboundStore::kCachedMessages + 2;
    for (int64_t seq = 1; seq <= n; ++seq) ASSERT_TRUE(store.add(seq, order(seq)).has_value());
    if (remove) {
      std::filesystem::remove(path());
    } else {
      std::filesystem::rename(path(), path() + ".1");
    }
    ASSERT_TRUE(store.add(n + 1, order(n + 1)).has_value());
    EXPECT_EQ(testing::readFile(path()),
              fmt::format("{}|{}\n", n + 1, maskedFileCopy(order(n + 1))));
    EXPECT_EQ(store.get(1), std::nullopt);      // gone with the old file
    EXPECT_EQ(store.get(n), order(n));          // cached
    EXPECT_EQ(store.get(n + 1), order(n + 1));  // in the new file
    if (!remove) {
      EXPECT_TRUE(testing::readFile(path() + ".1").value_or("").starts_with("1|8=FIX.4.4^A"));
      std::filesystem::remove(path() + ".1");
    }
    std::filesystem::remove(path());
  }
}

// A new store (a restart) finds the application messages again from the
// history, the latest line of each number, up to the last number sent;
// numbers that start again from 1 (a reset) forget the series before.
TEST_F(HistoryTest, LoadFindsTheLatestSeriesUpToTheLastNumberSent) {
  {
    OutboundStore store(dir.path(), "RUZU2");
    for (int64_t seq = 1; seq <= 5; ++seq)
      ASSERT_TRUE(store.add(seq, order(seq, "old")).has_value());
    ASSERT_TRUE(store.add(1, soh("35=A|34=1|554=pw|")).has_value());  // a reset Logon
    ASSERT_TRUE(store.add(2, order(2, "new")).has_value());
    ASSERT_TRUE(store.add(3, order(3, "unsaved")).has_value());  // past the saved number
  }
  // A torn last line, as a crash in a write leaves it.
  {
    std::ofstream out(path(), std::ios::app);
    out << "4|8=FIX.4.4^A9=";
  }
  OutboundStore store(dir.path(), "RUZU2");
  store.load(2);
  EXPECT_EQ(store.get(1), std::nullopt);  // the Logon
  EXPECT_EQ(store.get(2), order(2, "new"));
  EXPECT_EQ(store.get(3), std::nullopt);
  EXPECT_EQ(store.get(4), std::nullopt);  // from the series before the reset
  EXPECT_EQ(store.resendable(), 1u);
  // The next line starts a line of its own after the torn one.
  ASSERT_TRUE(store.add(3, order(3)).has_value());
  EXPECT_TRUE(testing::readFile(path()).value_or("").ends_with("4|8=FIX.4.4^A9=\n3|" +
                                                               maskedFileCopy(order(3)) + "\n"));
  EXPECT_EQ(store.get(2), order(2, "new"));
  EXPECT_EQ(store.get(3), order(3));

  // A line changed in place behind us is not sent as the number's message.
  OutboundStore again(dir.path(), "RUZU2");
  std::string text = testing::readFile(path()).value_or("");
  text.replace(text.rfind("ID2"), 3, "ID9");
  testing::writeFile(path(), text);
  again.load(2);
  EXPECT_EQ(again.get(2), std::nullopt);
}

}  // namespace
}  // namespace fix
