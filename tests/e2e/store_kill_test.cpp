// A gateway process (order_sender) killed with SIGKILL at random moments
// while it sends orders, and started again over the same store, round after
// round. The counterparty checks every message: each one frames whole, no
// MsgSeqNum is used twice or goes backwards, every resend it asks for is
// answered with whole copies (the same orders) or gap fills, in order, and
// at the end the whole range is accounted for. Every other kill follows the
// sequence file cut to two bytes. A second process on the store meanwhile is
// refused, naming the first one's lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "fix/base/fail.h"
#include "fix/base/text.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/counterparty.h"
#include "support/env.h"
#include "support/process.h"

namespace fix::testing {
namespace {

using std::chrono::milliseconds;

int64_t numberOf(const std::string& msg) { return parseInt64(extractTag(msg, "34")).value_or(-1); }

// Everything the counterparty has seen of the gateway's numbers.
class NumberChecker {
 public:
  explicit NumberChecker(Counterparty& peer) : peer_(peer) {}

  // Takes one message from the gateway; false (with a test failure) when it
  // breaks a rule.
  bool take(const std::string& msg) {
    if (!validateMessage(msg) || !isCompleteMessage(msg) || !msg.starts_with("8=FIX.4.4")) {
      ADD_FAILURE() << "not a whole message: " << bars(msg);
      return false;
    }
    const int64_t seq = numberOf(msg);
    const std::string_view type = extractTag(msg, "35");
    if (containsTag(msg, "43", "Y")) return takeResent(msg, seq, type);
    if (seq <= highest_) {
      ADD_FAILURE() << "MsgSeqNum " << seq << " after " << highest_ << ": " << bars(msg);
      return false;
    }
    highest_ = seq;
    if (type == "D") orders_[seq] = std::string(extractTag(msg, "11"));
    if (type == "2") {
      // The gateway asks for our numbers it lost with its process: a gap
      // fill up to the next one.
      const int64_t begin = parseInt64(extractTag(msg, "7")).value_or(1);
      peer_.send(peer_.make("4", fmt::format("43=Y|123=Y|36={}|", peer_.nextSeq), begin));
    }
    return true;
  }

  // Asks for everything from `from`; the answer is checked as it arrives.
  void askFrom(int64_t from) {
    answerNext_ = from;
    peer_.sendMsg("2", fmt::format("7={}|16=0|", from));
  }
  // Whether the answer asked for has come through `through`.
  bool answeredThrough(int64_t through) const { return answerNext_ > through; }

  int64_t highest() const { return highest_; }
  int64_t resentOrders() const { return resentOrders_; }
  int64_t gapFilled() const { return gapFilled_; }

 private:
  bool takeResent(const std::string& msg, int64_t seq, std::string_view type) {
    if (seq != answerNext_) {
      ADD_FAILURE() << "resend answer at " << seq << ", expected " << answerNext_;
      return false;
    }
    if (type == "4") {
      const int64_t newSeqNo = parseInt64(extractTag(msg, "36")).value_or(0);
      if (!containsTag(msg, "123", "Y") || newSeqNo <= seq) {
        ADD_FAILURE() << "not a gap fill forward: " << bars(msg);
        return false;
      }
      gapFilled_ += newSeqNo - seq;
      answerNext_ = newSeqNo;
      return true;
    }
    // A resent copy is the order sent under that number, when we saw it.
    if (type != "D" || seq > highest_) {
      ADD_FAILURE() << "resent something never sent: " << bars(msg);
      return false;
    }
    if (auto it = orders_.find(seq); it != orders_.end() && it->second != extractTag(msg, "11")) {
      ADD_FAILURE() << "message " << seq << " resent as another order: " << bars(msg);
      return false;
    }
    ++resentOrders_;
    answerNext_ = seq + 1;
    return true;
  }

  Counterparty& peer_;
  int64_t highest_ = 0;
  std::map<int64_t, std::string> orders_;  // ClOrdIDs of the orders seen new
  int64_t answerNext_ = 1;
  int64_t resentOrders_ = 0;
  int64_t gapFilled_ = 0;
};

TEST(StoreKill, KilledAtRandomMomentsNoNumberIsReusedAndResendsAreWhole) {
  TempDir store;
  Counterparty peer;
  NumberChecker checker(peer);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> args = {store.path(), std::to_string(peer.port())};

  // Starts the sender, answers its Logon and asks for the range from
  // `askFrom`; the Logon's number.
  auto logOn = [&](ChildProcess& child, int64_t askFrom) -> std::optional<int64_t> {
    if (!peer.accept(milliseconds(10'000))) {
      ADD_FAILURE() << "no connection: " << child.output();
      return std::nullopt;
    }
    auto logon = peer.read(milliseconds(5'000));
    if (!logon || extractTag(*logon, "35") != "A" || !checker.take(*logon)) {
      ADD_FAILURE() << "no Logon: " << child.output();
      return std::nullopt;
    }
    peer.sendMsg("A", "98=0|108=30|");
    checker.askFrom(askFrom);
    return numberOf(*logon);
  };

  constexpr int kRounds = 12;
  int cutFilesFound = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess child(FIX_TEST_ORDER_SENDER_BIN, args);
    const int64_t before = checker.highest();
    std::uniform_int_distribution<int64_t> from(std::max<int64_t>(1, before - 30),
                                                std::max<int64_t>(1, before));
    const auto logon = logOn(child, from(random));
    ASSERT_TRUE(logon.has_value());
    // Logged before the connect: the cut file was found, not taken.
    if (child.output().find("Stored sequence numbers of RUZU2 cannot be used") !=
        std::string::npos) {
      ++cutFilesFound;
    }
    if (round == 0) {
      // A second process on the same store is refused, naming the lock.
      ASSERT_TRUE(child.waitForLine("order_sender: sending orders", milliseconds(5'000)));
      ChildProcess second(FIX_TEST_ORDER_SENDER_BIN, args);
      EXPECT_EQ(second.wait(milliseconds(10'000)), 2);
      EXPECT_NE(second.output().find(store.path() + "/RUZU2.lock is locked by process " +
                                     std::to_string(child.pid())),
                std::string::npos)
          << second.output();
    }
    // The kill lands at a random moment while orders flow and the resend
    // is being answered.
    const auto killAt = std::chrono::steady_clock::now() +
                        milliseconds(std::uniform_int_distribution<int>(20, 250)(random));
    for (auto now = std::chrono::steady_clock::now(); now < killAt;
         now = std::chrono::steady_clock::now()) {
      auto msg = peer.read(std::chrono::duration_cast<milliseconds>(killAt - now));
      if (msg) {
        ASSERT_TRUE(checker.take(*msg));
      }
    }
    if (round % 2 == 1) {
      // The sequence file cut to two bytes under load, the kill following
      // at once: the restart must not take the cut file's numbers.
      ASSERT_EQ(::truncate((store.path() + "/RUZU2.seqnums").c_str(), 2), 0);
    }
    child.kill();
    // What was written before the kill still arrives.
    while (auto msg = peer.read(milliseconds(200))) ASSERT_TRUE(checker.take(*msg));
    peer.close();
    EXPECT_GT(checker.highest(), before);
  }

  // A last start: everything from 1 is accounted for, with whole copies or
  // gap fills.
  ChildProcess child(FIX_TEST_ORDER_SENDER_BIN, args);
  const auto logon = logOn(child, 1);
  ASSERT_TRUE(logon.has_value());
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20'000);
  while (!checker.answeredThrough(*logon) && std::chrono::steady_clock::now() < deadline) {
    auto msg = peer.read(milliseconds(5'000));
    ASSERT_TRUE(msg.has_value()) << "the resend stopped: " << child.output();
    ASSERT_TRUE(checker.take(*msg));
  }
  EXPECT_TRUE(checker.answeredThrough(*logon));
  EXPECT_GT(checker.resentOrders(), 0);
  RecordProperty("highest", std::to_string(checker.highest()));
  RecordProperty("resentOrders", std::to_string(checker.resentOrders()));
  RecordProperty("gapFilled", std::to_string(checker.gapFilled()));
  RecordProperty("cutFilesFound", std::to_string(cutFilesFound));
  child.kill();
}

}  // namespace
}  // namespace fix::testing
