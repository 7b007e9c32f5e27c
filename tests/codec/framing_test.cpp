#include "fix/codec/framing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fix/codec/message.h"
#include "support/fix_text.h"

namespace fix {
namespace {

using testing::bars;
using testing::soh;

std::string heartbeat(int seqNum) {
  return buildMessage(
      "FIX.4.4", soh(fmt::format("35=0|49=RUZU|56=RUZU2|34={}|52=20240102-03:04:05.678|", seqNum)));
}

std::string snapshot(int seqNum) {
  return buildMessage(
      "FIX.4.4",
      soh(fmt::format("35=W|49=RUZU|56=RUZU2|34={}|52=20240102-03:04:05.678|262=MD1|55=EURUSD|"
                      "268=2|269=0|270=1.08123|271=1000000|269=1|270=1.08125|271=1000000|",
                      seqNum)));
}

// A position report: its PosReqID (710) and a 110 field both end in "10=".
std::string positionReport() {
  return buildMessage("FIX.4.4", soh("35=AP|49=RUZU|56=RUZU1|34=9|52=20240102-03:04:05.678|"
                                     "710=REQ1|110=5|1=ACC|55=EURUSD|704=1000|730=1.08|"));
}

// The reader loop's use of the splitter: the carried text goes in front of
// each chunk; complete messages are handed on, an incomplete last element is
// carried to the next chunk.
struct Reader {
  std::vector<std::string> messages;
  std::string carried;
  std::vector<std::string_view> parts;  // reused from read to read, as the reader does

  void feed(std::string_view chunk) {
    const std::string data = carried + std::string(chunk);
    carried.clear();
    splitFIXMessages(data, parts);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size() && !isCompleteMessage(parts[i])) {
        carried = parts[i];
      } else {
        messages.emplace_back(parts[i]);
      }
    }
  }
};

std::vector<std::string> split(std::string_view data) {
  std::vector<std::string_view> parts;
  splitFIXMessages(data, parts);
  return {parts.begin(), parts.end()};
}

// ---- Splitting ----

TEST(SplitFIXMessages, TwoMessagesInOneChunk) {
  const std::string a = heartbeat(1), b = snapshot(2);
  EXPECT_EQ(split(a + b), (std::vector<std::string>{a, b}));
}

TEST(SplitFIXMessages, EmptyInputGivesNothing) {
  std::vector<std::string_view> parts{"left from an earlier split"};
  splitFIXMessages("", parts);
  EXPECT_TRUE(parts.empty());
}

TEST(SplitFIXMessages, MessageCutAtEveryByte) {
  const std::string a = heartbeat(1), b = snapshot(2);
  const std::string stream = a + b;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}: {}", cut, bars(stream.substr(0, cut))));
    Reader r;
    r.feed(stream.substr(0, cut));
    // What is carried is exactly what follows the last complete message.
    const size_t done = cut >= a.size() ? a.size() : 0;
    EXPECT_EQ(r.messages.size(), cut >= a.size() ? 1u : 0u);
    EXPECT_EQ(r.carried, stream.substr(done, cut - done));
    r.feed(stream.substr(cut));
    EXPECT_EQ(r.messages, (std::vector<std::string>{a, b}));
    EXPECT_EQ(r.carried, "");
    if (HasFailure()) return;
  }
}

TEST(SplitFIXMessages, AnyChunkSizeWithNoiseBetweenMessages) {
  const std::string a = heartbeat(1), b = snapshot(2), c = positionReport();
  const std::string stream = "\r\nnoise" + a + b +
                             "junk\x01"
                             "10=" +
                             c;
  for (size_t size = 1; size <= 64; ++size) {
    Reader r;
    for (size_t pos = 0; pos < stream.size(); pos += size) r.feed(stream.substr(pos, size));
    EXPECT_EQ(r.messages, (std::vector<std::string>{a, b, c})) << "chunks of " << size;
  }
}

TEST(SplitFIXMessages, ChunkEndingInsideTheMessageStart) {
  const std::string a = heartbeat(1), b = heartbeat(2);
  EXPECT_EQ(split(a + "8=FI"), (std::vector<std::string>{a, "8=FI"}));
  Reader r;
  r.feed(a + "8=FI");
  EXPECT_EQ(r.carried, "8=FI");
  r.feed(b.substr(4));
  EXPECT_EQ(r.messages, (std::vector<std::string>{a, b}));
}

TEST(SplitFIXMessages, BytesBeforeAMessageStartAreDropped) {
  const std::string a = heartbeat(1);
  EXPECT_EQ(split("garbage\x01"
                  "35=0\x01" +
                  a),
            (std::vector<std::string>{a}));
  // Bytes with no message start come back as the remainder, which is not a
  // complete message, and are dropped once a message start follows.
  EXPECT_EQ(split(a + "noise"), (std::vector<std::string>{a, "noise"}));
  EXPECT_FALSE(isCompleteMessage("noise"));
  Reader r;
  r.feed("line noise ");
  r.feed(a);
  EXPECT_EQ(r.messages, (std::vector<std::string>{a}));
}

TEST(SplitFIXMessages, FieldsEndingInTenAreNotTrailers) {
  const std::string p = positionReport();
  EXPECT_EQ(split(p), (std::vector<std::string>{p}));
  EXPECT_TRUE(validateMessage(p).has_value());
  // Cut right after "710=REQ1|" and after "110=5|": still one incomplete piece.
  for (std::string_view field : {"710=REQ1\x01", "110=5\x01"}) {
    const std::string head = p.substr(0, p.find(field) + field.size());
    EXPECT_EQ(split(head), (std::vector<std::string>{head}));
    EXPECT_FALSE(isCompleteMessage(head));
  }
}

// The trailer search looks at sixteen positions at a time: a trailer (or a
// field that only looks like one, "<SOH>10=" inside the body) at every
// offset from a block boundary, and near the end of the data, is found.
TEST(SplitFIXMessages, TrailerFoundAtEveryOffset) {
  for (size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string text(pad, 'x');
    const std::string msg = buildMessage("FIX.4.4", soh("35=0|58=" + text + "|"));
    EXPECT_EQ(split(msg), (std::vector<std::string>{msg}));
    // The first "<SOH>10=" ends the message, even one inside the body.
    const std::string early =
        "8=FIX.4.4\x01"
        "58=" +
        text +
        "\x01"
        "10=1\x01"
        "11=2\x01";
    EXPECT_EQ(split(early),
              (std::vector<std::string>{early.substr(0, early.size() - 5), "11=2\x01"}));
    // A trailer whose value is cut off at the end of the data.
    const std::string cut =
        "8=FIX.4.4\x01"
        "58=" +
        text +
        "\x01"
        "10=";
    EXPECT_EQ(split(cut), (std::vector<std::string>{cut}));
  }
}

TEST(SplitFIXMessages, SecondStartBeforeATrailerIsNotResynchronised) {
  const std::string a = heartbeat(1), b = heartbeat(2);
  const std::string cutShort = a.substr(0, 30);  // no trailer
  const std::string data = cutShort + b;
  std::vector<std::string_view> parts;  // views into data
  splitFIXMessages(data, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], data);
  const auto r = validateMessage(parts[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("checksum validation failed: "))
      << r.error().message();
}

TEST(IsCompleteMessage, EndsWithTheSohOfAField10) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"8=FIX.4.4|9=5|35=0|10=163|", true},
      {"10=163|", true},  // a single SOH: the field runs from the start
      {"8=FIX.4.4|9=5|35=0|10=163", false},
      {"8=FIX.4.4|9=5|35=0|", false},
      {"8=FIX.4.4|110=5|", false},
      {"8=FIX.4.4|58=10=1|", false},
      {"8=FIX", false},
      {"|", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCompleteMessage(soh(c.text)), c.want) << c.text;
}

// ---- Validation ----

TEST(ValidateMessage, WorkedExamplePasses) {
  // "8=FIX.4.4|9=5|35=0|" sums to 931 = 3 * 256 + 163; the body "35=0|" is 5 bytes.
  EXPECT_TRUE(validateMessage(soh("8=FIX.4.4|9=5|35=0|10=163|")).has_value());
  EXPECT_TRUE(validateMessage(heartbeat(7)).has_value());
  EXPECT_TRUE(validateMessage(snapshot(8)).has_value());
}

TEST(ValidateMessage, Errors) {
  struct Case {
    std::string msg;  // '|' for SOH
    std::string error;
  };
  const Case cases[] = {
      {"8=FIX.4.4|9=5|35=0|", "checksum validation failed: checksum tag (10) not found"},
      {"8=FIX.4.4|9=5|35=0|10=7|", "checksum validation failed: invalid checksum format: 7"},
      {"8=FIX.4.4|9=5|35=0|10=1630|", "checksum validation failed: invalid checksum format: 1630"},
      {"8=FIX.4.4|9=5|35=0|10=|", "checksum validation failed: invalid checksum format: "},
      {"8=FIX.4.4|9=5|35=0|10=ABC|", "checksum validation failed: invalid checksum value: ABC"},
      {"8=FIX.4.4|9=5|35=0|10= 63|", "checksum validation failed: invalid checksum value:  63"},
      {"8=FIX.4.4|9=5|35=0|10=164|",
       "checksum validation failed: checksum mismatch: declared=164, calculated=163"},
      {"8=FIX.4.4|9=5|35=0|10=-01|",
       "checksum validation failed: checksum mismatch: declared=-01, calculated=163"},
      // The trailer's value may lack its SOH: it runs to the end.
      {"8=FIX.4.4|9=5|35=0|10=164",
       "checksum validation failed: checksum mismatch: declared=164, calculated=163"},
      // The checksum covers the SOH in front of "10=": without it the sum is 162.
      {"8=FIX.4.4|9=5|35=010=163|",
       "checksum validation failed: checksum mismatch: declared=163, calculated=162"},
  };
  for (const auto& c : cases) {
    const auto r = validateMessage(soh(c.msg));
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().message(), c.error) << c.msg;
  }
}

// Builds a message with the given BodyLength text and the right checksum.
std::string withBodyLength(std::string_view lengthText, std::string_view body) {
  const std::string head = soh(fmt::format("8=FIX.4.4|9={}|{}", lengthText, body));
  return head + fmt::format("10={:03d}\x01", calculateChecksum(head));
}

TEST(ValidateMessage, BodyLengthErrors) {
  const std::string body = soh("35=0|49=RUZU|");  // 13 bytes
  struct Case {
    std::string msg;
    std::string error;
  };
  const std::string noNine = soh("8=FIX.4.4|35=0|");
  const std::string noNineTrailer = fmt::format("10={:03d}\x01", calculateChecksum(noNine));
  const std::string early = soh("8=FIX9=13|9=13|") + body;
  const Case cases[] = {
      {withBodyLength("12", body),
       "body length validation failed: body length mismatch: declared=12, actual=13"},
      {withBodyLength("+13", body), ""},
      {withBodyLength("-13", body),
       "body length validation failed: body length mismatch: declared=-13, actual=13"},
      {withBodyLength("abc", body),
       "body length validation failed: invalid body length value: abc"},
      {withBodyLength("99999999999999999999", body),
       "body length validation failed: invalid body length value: 99999999999999999999"},
      {noNine + noNineTrailer, "body length validation failed: body length tag (9) not found"},
      // The body starts after the first "9=13|" anywhere, here inside the
      // BeginString: five bytes earlier than the BodyLength field's.
      {early + fmt::format("10={:03d}\x01", calculateChecksum(early)),
       "body length validation failed: body length mismatch: declared=13, actual=18"},
      // Tag 9 only after the trailer, without an SOH: no body start.
      {noNine + noNineTrailer + "9=5", "body length validation failed: could not find body start"},
  };
  for (const auto& c : cases) {
    const auto r = validateMessage(c.msg);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << bars(c.msg) << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << bars(c.msg);
      EXPECT_EQ(r.error().message(), c.error) << bars(c.msg);
    }
  }
}

TEST(ValidateMessage, BothWrongReportsOnlyTheChecksum) {
  const auto r = validateMessage(soh("8=FIX.4.4|9=4|35=0|10=000|"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "checksum validation failed: checksum mismatch: declared=000, calculated=162");
}

// What validateMessage must answer: its two tests in turn, each error
// wrapped.
std::string byItsTests(std::string_view m) {
  if (auto r = validateChecksum(m); !r) return "checksum validation failed: " + r.error().message();
  if (auto r = validateBodyLength(m); !r)
    return "body length validation failed: " + r.error().message();
  return "";
}

// Every byte of a few messages changed to bytes that matter to the framing
// (digits, '=', SOH, '9', '8'), each with its CheckSum left as it was and
// made right again, so that the BodyLength test is reached too.
TEST(ValidateMessage, AnswersAsItsTwoTestsOnEveryChangedByte) {
  const std::string messages[] = {heartbeat(7), snapshot(8), soh("8=FIX.4.4|9=5|35=0|10=163|"),
                                  withBodyLength("13", soh("35=0|49=RUZU|"))};
  const char replacements[] = {'0', '1', '5', '9', '8', '=', '\x01', 'x', '+'};
  for (const std::string& original : messages) {
    for (size_t i = 0; i < original.size(); ++i) {
      for (const char c : replacements) {
        std::string changed = original;
        changed[i] = c;
        std::string fixed = changed;
        if (const size_t t = fixed.rfind("10="); t != std::string::npos && fixed.size() - t == 7)
          fixed.replace(t + 3, 3, fmt::format("{:03d}", calculateChecksum(fixed.substr(0, t))));
        for (const std::string& m : {changed, fixed}) {
          const auto r = validateMessage(m);
          EXPECT_EQ(r ? std::string() : r.error().message(), byItsTests(m)) << bars(m);
        }
      }
    }
  }
}

TEST(ValidateBodyLength, NeedsATrailerOfItsOwn) {
  const auto r = validateBodyLength(soh("8=FIX.4.4|9=5|35=0|"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "checksum tag not found for body length calculation");
}

TEST(ValidateChecksum, AnyChangedByteBeforeTheTrailerIsCaught) {
  const std::string m = snapshot(3);
  const size_t trailer = m.rfind("10=");
  for (size_t i = 0; i < trailer; ++i) {
    std::string bad = m;
    bad[i] = static_cast<char>(bad[i] + 1);
    if (bad.rfind("10=") != trailer) continue;  // the change made a later "10="
    EXPECT_FALSE(validateChecksum(bad).has_value()) << "byte " << i;
  }
}

}  // namespace
}  // namespace fix
