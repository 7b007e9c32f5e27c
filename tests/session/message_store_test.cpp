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
  // Framed, each with its own number: the older ones are read back whole.
  auto payload = [](int n) {
    return buildMessage("FIX.4.4",
                        soh("35=D|34=" + std::to_string(n) + "|58=" + std::string(300, 'p') + "|"));
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          s->outbound().store(t * kEach + i + 1, payload(t * kEach + i + 1));
        }
      });
    }
  }
  const std::string text = msgsText();
  std::vector<bool> seen(kThreads * kEach + 1, false);
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = text.substr(start, nl - start);
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const int n = std::stoi(line.substr(0, bar));
    ASSERT_EQ(line.substr(bar + 1), maskedFileCopy(payload(n))) << "torn line " << lines;
    ASSERT_FALSE(seen.at(n)) << "number " << n << " twice";
    seen[n] = true;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, size_t{kThreads * kEach});
  for (int n = 1; n <= kThreads * kEach; ++n) EXPECT_EQ(s->outbound().stored(n), payload(n));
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

// A stored copy is whole when its frame says so: BeginString, BodyLength
// equal to the body, CheckSum present and right, SOH at the end, and the
// number asked for. A line end added after a cut decides nothing.
TEST(WholeCopy, TheFrameDecides) {
  const std::string order = buildMessage(
      "FIX.4.4", soh("35=D|49=RUZU2|56=RUZU|34=75|52=20240102-03:04:05.678|11=ID75|55=EURUSD|"));
  const std::string next = buildMessage("FIX.4.4", soh("35=D|34=76|52=20240102-03:04:05.678|"));
  std::string badSum = order;
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  std::string otherBody = order;
  otherBody.replace(otherBody.find("EURUSD"), 6, "EURGBP");
  struct Case {
    std::string name, copy;
    int64_t seq;
    const char* why;  // null: whole
  };
  const Case cases[] = {
      {"whole", order, 75, nullptr},
      {"another number asked for", order, 74, "another MsgSeqNum"},
      {"cut in the body", order.substr(0, 40), 75, "cut short"},
      {"cut in the CheckSum", order.substr(0, order.size() - 2), 75, "cut short"},
      {"without its last SOH", order.substr(0, order.size() - 1), 75, "cut short"},
      {"cut and glued to the next", order.substr(0, 40) + next, 75, "its BodyLength is wrong"},
      {"followed by more", order + next, 75, "its BodyLength is wrong"},
      {"a CheckSum of the wrong value", badSum, 75, "a wrong CheckSum"},
      {"a byte changed", otherBody, 75, "a wrong CheckSum"},
      {"no CheckSum field", order.substr(0, order.size() - 7) + soh("58=abc|"), 75, "no CheckSum"},
      {"no BeginString", order.substr(1), 75, "no BeginString"},
      {"no BodyLength", soh("8=FIX.4.4|35=D|10=000|"), 75, "no BodyLength"},
      {"BodyLength not a number", soh("8=FIX.4.4|9=1x|35=D|10=000|"), 75,
       "an unreadable BodyLength"},
      {"no MsgSeqNum", buildMessage("FIX.4.4", soh("35=D|52=20240102-03:04:05.678|")), 75,
       "another MsgSeqNum"},
      {"empty", "", 75, "no BeginString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* why = notWholeBecause(c.copy, c.seq);
    EXPECT_EQ(why == nullptr ? std::string("whole") : std::string(why),
              c.why == nullptr ? std::string("whole") : std::string(c.why));
  }
}

// A new store (a restart) indexes the history again: the current series
// (since the last Logon with ResetSeqNumFlag), the last whole copy of each
// number, in whatever order the lines are; lines that are not whole are set
// aside, their numbers still counted as taken.
TEST_F(HistoryTest, LoadTable) {
  const std::string resetLogon =
      buildMessage("FIX.4.4", soh("35=A|34=1|52=20240102-03:04:05.678|98=0|108=30|141=Y|554=pw|"));
  const std::string plainLogon =
      buildMessage("FIX.4.4", soh("35=A|34=1|52=20240102-03:04:05.678|98=0|108=30|"));
  auto line = [](int64_t seq, const std::string& msg) {
    return fmt::format("{}|{}\n", seq, maskedFileCopy(msg));
  };
  auto lines = [&](int64_t from, int64_t to, std::string_view text = "x") {
    std::string out;
    for (int64_t seq = from; seq <= to; ++seq) out += line(seq, order(seq, text));
    return out;
  };
  const std::string cut = line(4, order(4)).substr(0, 40);  // no line end
  struct Case {
    std::string name, history;
    int64_t highest, damaged;
    // Numbers and what get() gives back: the order with this text, or none.
    std::vector<std::pair<int64_t, std::optional<std::string>>> want;
  };
  const Case cases[] = {
      {"whole", lines(1, 3), 3, 0, {{1, "x"}, {3, "x"}, {4, std::nullopt}}},
      {"last line cut by a crash", lines(1, 3) + cut, 4, 1, {{3, "x"}, {4, std::nullopt}}},
      {"a cut line in the middle, the next glued to it",
       lines(1, 3) + cut + lines(5, 6) + lines(7, 7),
       7,
       1,
       {{3, "x"}, {4, std::nullopt}, {5, std::nullopt}, {6, "x"}, {7, "x"}}},
      {"a cut line in the middle, given its own line end later",
       lines(1, 3) + cut + "\n" + lines(5, 6),
       6,
       1,
       {{4, std::nullopt}, {5, "x"}, {6, "x"}}},
      {"a line duplicated at the end",
       lines(1, 11) + line(5, order(5)),
       11,
       0,
       {{1, "x"}, {5, "x"}, {11, "x"}}},
      {"two lines swapped",
       lines(1, 1) + lines(3, 3) + lines(2, 2) + lines(4, 5),
       5,
       0,
       {{1, "x"}, {2, "x"}, {3, "x"}, {5, "x"}}},
      {"a line whose number is not its message's",
       lines(1, 4) + "5|" + maskedFileCopy(order(6)) + "\n" + lines(6, 7),
       7,
       1,
       {{5, std::nullopt}, {6, "x"}, {7, "x"}}},
      {"the last whole copy counts",
       lines(1, 3, "old") + lines(2, 2, "new") + cut,
       4,
       1,
       {{1, "old"}, {2, "new"}, {3, "old"}}},
      {"a reset Logon starts a new series",
       lines(1, 9, "old") + line(1, resetLogon) + lines(2, 3, "new"),
       3,
       0,
       {{1, std::nullopt}, {2, "new"}, {3, "new"}, {4, std::nullopt}, {9, std::nullopt}}},
      {"a Logon without the reset does not",
       lines(1, 9) + line(1, plainLogon),
       9,
       0,
       {{1, std::nullopt}, {2, "x"}, {9, "x"}}},
      {"damage before a reset is forgotten",
       cut + "\n" + line(1, resetLogon) + lines(2, 2),
       2,
       0,
       {{2, "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path(), c.history);
    testing::LogCapture log;
    OutboundStore store(dir.path(), "RUZU2");
    const OutboundStore::Loaded loaded = store.load();
    EXPECT_EQ(loaded.highest, c.highest);
    EXPECT_EQ(loaded.damaged, c.damaged);
    EXPECT_EQ(log.count("[FIX] Message history of RUZU2: "), c.damaged > 0 ? 1u : 0u);
    for (const auto& [seq, text] : c.want) {
      SCOPED_TRACE(seq);
      EXPECT_EQ(store.get(seq), text ? std::optional(order(seq, *text)) : std::nullopt);
    }
    // The next line starts a line of its own after a cut one.
    ASSERT_TRUE(store.add(c.highest + 1, order(c.highest + 1)).has_value());
    EXPECT_TRUE(testing::readFile(path()).value_or("").ends_with(
        "\n" + line(c.highest + 1, order(c.highest + 1))));
    EXPECT_EQ(store.get(c.highest + 1), order(c.highest + 1));
  }
}

// A line changed behind us after the start is not resent: it is gap-filled,
// said once.
TEST_F(HistoryTest, LineChangedInPlaceIsNotResent) {
  {
    OutboundStore store(dir.path(), "RUZU2");
    for (int64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(store.add(seq, order(seq)).has_value());
  }
  OutboundStore store(dir.path(), "RUZU2");
  store.load();
  std::string text = testing::readFile(path()).value_or("");
  text.replace(text.rfind("ID2"), 3, "ID9");
  testing::writeFile(path(), text);
  testing::LogCapture log;
  EXPECT_EQ(store.get(2), std::nullopt);
  EXPECT_EQ(store.get(2), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] Stored copy of message 2 of RUZU2 is not "
                                                  "whole (a wrong CheckSum); a gap fill stands in "
                                                  "for it"});
  EXPECT_EQ(store.get(3), order(3));
}

// Messages whose append failed are kept up to the bound, the oldest dropped
// first (said at the first drop, and counted); the latest stay resendable.
TEST_F(HistoryTest, FailedAppendsAreKeptUpToTheBound) {
  std::filesystem::create_directory(path());  // every append fails
  OutboundStore store(dir.path(), "RUZU2");
  store.setUnsavedLimit(5);
  testing::LogCapture log;
  constexpr int64_t n = OutboundStore::kCachedMessages + 20;
  for (int64_t seq = 1; seq <= n; ++seq) EXPECT_FALSE(store.add(seq, order(seq)).has_value());
  EXPECT_EQ(store.heldWhole(), 5u);
  EXPECT_EQ(store.unsavedDropped(), n - 5);
  EXPECT_EQ(log.count("[FIX] Too many messages missing from the message history of RUZU2: "
                      "message 1 is no longer kept for resending and a resend gap-fills it "
                      "(1 dropped so far)"),
            1u);
  EXPECT_EQ(log.count("[FIX] Too many messages"), 1u);
  EXPECT_EQ(store.get(1), std::nullopt);
  EXPECT_EQ(store.get(n - OutboundStore::kCachedMessages - 1), std::nullopt);
  EXPECT_EQ(store.get(n), order(n));
  // Held ones outside the cache are still found; a reset forgets them.
  store.setUnsavedLimit(OutboundStore::kCachedMessages + 20);
  for (int64_t seq = n + 1; seq <= 2 * n; ++seq) (void)store.add(seq, order(seq));
  EXPECT_EQ(store.get(n + 1), order(n + 1));
  store.clear();
  EXPECT_EQ(store.heldWhole(), 0u);
}

// A store directory removed under us is made again at the next append.
TEST_F(HistoryTest, RemovedDirectoryIsMadeAgain) {
  const std::string storeDir = dir.file("store");
  std::filesystem::create_directory(storeDir);
  OutboundStore store(storeDir, "RUZU2");
  ASSERT_TRUE(store.add(1, order(1)).has_value());
  std::filesystem::remove_all(storeDir);
  ASSERT_TRUE(store.add(2, order(2)).has_value());
  EXPECT_EQ(testing::readFile(storeDir + "/RUZU2.msgs"),
            fmt::format("2|{}\n", maskedFileCopy(order(2))));
  EXPECT_EQ(testing::permissionBits(storeDir) & 022, 0);
}

}  // namespace
}  // namespace fix
