// MessageView against the byte search it stands in for: for every tag a
// message holds and a few it does not, the view's lookup must give what
// extractTag gives (the same bytes of the message) and its contains what
// containsTag gives, over hand-made edge cases, the fuzz seed corpora and
// the messages written in the tests' own sources.
#include "fix/codec/message_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fix/codec/message.h"

namespace fix {
namespace {

std::string soh(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '|') c = kSOH;
  }
  return out;
}

// Tags looked up in every message besides those it holds.
constexpr int kAlwaysAsked[] = {0,  1,  7,  8,  9,  10,  16,  34,  35,  36,  43,
                                49, 52, 56, 58, 97, 112, 122, 123, 262, 269, 9999};

// Whether "<tag>=" starts a field: the plainest search there is.
bool heldInBytes(std::string_view msg, const std::string& tag) {
  return msg.starts_with(tag + "=") || msg.find(kSOH + tag + "=") != std::string_view::npos;
}

// Compares every answer of the view with the byte search's. `where` names
// the message in a failure.
void expectSameAnswers(const MessageView& view, std::string_view msg, const std::string& where) {
  std::set<int> tags(std::begin(kAlwaysAsked), std::end(kAlwaysAsked));
  std::vector<std::string_view> values = {"", "Y", "A", "0"};
  for (const MessageView::Field& f : view.fields()) {
    if (f.tag != MessageView::kNoTag) tags.insert(f.tag);
    values.push_back(view.value(f));
  }
  for (int tag : tags) {
    const std::string text = std::to_string(tag);
    const std::string_view want = extractTag(msg, text);
    const std::string_view got = view.get(tag);
    ASSERT_EQ(got, want) << where << ": tag " << tag;
    // The same bytes of the message, not a copy.
    if (!want.empty()) {
      EXPECT_EQ(got.data(), want.data()) << where << ": tag " << tag;
    }
    EXPECT_EQ(view.has(text), heldInBytes(msg, text)) << where << ": tag " << tag;
    for (std::string_view v : values) {
      ASSERT_EQ(view.contains(text, v), containsTag(msg, text, v))
          << where << ": tag " << tag << " value " << formatFIXMessage(v);
    }
  }
}

void expectSameAnswers(std::string_view msg, const std::string& where) {
  const MessageView view(msg);
  EXPECT_EQ(view.message(), msg);
  expectSameAnswers(view, msg, where);
}

struct EdgeCase {
  const char* name;
  std::string msg;  // '|' is SOH
};

TEST(MessageView, AnswersAsTheByteSearchOnEdgeCases) {
  const EdgeCase cases[] = {
      {"SOH at the end", "8=FIX.4.4|9=12|35=A|34=1|10=000|"},
      {"no SOH at the end", "8=FIX.4.4|35=A|49=X"},
      {"duplicate tags", "35=A|35=B|34=1|34=2|"},
      {"'=' in a value", "35=A|58=a=b=c|"},
      {"leading zeros never answer", "035=X|0035=Y|34=07|"},
      {"leading zeros before the field", "035=X|35=Y|"},
      {"tag not decimal", "3a=X|a35=Y|35a=Z|"},
      {"bytes next to the digits in tags of one to four characters",
       "/=a|:=b|1/=c|1:=d|/1=e|35:=f|3/5=g|:35=h|269/=i|1:00=j|35=k|"},
      {"piece without '='", "35|35=Z|"},
      {"empty values", "35=|49=|56=T|"},
      {"empty value at the end", "35=A|49="},
      {"empty pieces", "||35=A||49=B|||"},
      {"leading SOH", "|35=A|"},
      {"tag 0", "0=x|00=y|"},
      {"tag of ten digits", "1234567890=x|35=A|"},
      {"tag of nine digits", "123456789=x|35=A|"},
      {"empty tag", "=x|35=A|"},
      {"RawData with SOH and '='", "95=7|96=a|35=R|b=|35=S|"},
      {"RawData with no '=' after SOH", "95=3|96=a|bc|58=t|"},
      {"only text", "no fields here"},
      {"empty", ""},
      {"just SOH", "|"},
      {"just '='", "="},
  };
  for (const EdgeCase& c : cases) expectSameAnswers(soh(c.msg), c.name);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The fields of the view as the text of each tag and its value.
Pairs fieldsOf(const MessageView& view) {
  Pairs out;
  for (const MessageView::Field& f : view.fields()) {
    out.emplace_back(view.tagText(f), view.value(f));
  }
  return out;
}

TEST(MessageView, HoldsEveryFieldInOrder) {
  struct Case {
    std::string msg;
    Pairs want;
  };
  const Case cases[] = {
      {"35=W|55=EURUSD|269=0|270=1.1|",
       {{"35", "W"}, {"55", "EURUSD"}, {"269", "0"}, {"270", "1.1"}}},
      {"", {}},
      {"|||", {}},                                 // empty pieces hold no field
      {"55=A||56=B", {{"55", "A"}, {"56", "B"}}},  // no final SOH
      {"58=a=b|", {{"58", "a=b"}}},                // '=' inside a value
      {"noequals|55=X|", {{"55", "X"}}},           // text without '=' is no field
      {"=v|55=|", {{"", "v"}, {"55", ""}}},        // empty tag, empty value
      {"055=A|555=B|5=C|", {{"055", "A"}, {"555", "B"}, {"5", "C"}}},
  };
  for (const auto& c : cases) {
    const std::string msg = soh(c.msg);
    EXPECT_EQ(fieldsOf(MessageView(msg)), c.want) << c.msg;
  }
}

// The bytes are looked at in windows of 64: values of every length up to
// three windows, with and without a final SOH, so that the next field's
// tag, '=' and SOH fall on every side of a window boundary, and the long
// field's '=' lies one or two windows before its SOH.
TEST(MessageView, FieldsOfEveryLengthAcrossWindows) {
  MessageView view;
  for (size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::string value(n, 'v');
    const Pairs want = {{"58", value}, {"55", "X"}};
    for (const std::string& msg : {soh("58=" + value + "|55=X|"), soh("58=" + value + "|55=X")}) {
      view.parse(msg);
      EXPECT_EQ(fieldsOf(view), want);
      expectSameAnswers(view, msg, "value of " + std::to_string(n));
    }
    // Text with no '=' after a boundary takes no '=' from an earlier field.
    const std::string noEquals = soh("58=" + value + "|noequals|");
    view.parse(noEquals);
    EXPECT_EQ(fieldsOf(view), (Pairs{{"58", value}}));
    // A tag of every length up to past a window, and its '=' with it.
    const std::string longTag = soh("35=A|" + std::string(n + 1, '7') + "=x|55=X|");
    view.parse(longTag);
    expectSameAnswers(view, longTag, "tag of " + std::to_string(n + 1));
    EXPECT_EQ(view.fields().size(), 3u);
    if (HasFailure()) return;
  }
}

TEST(MessageView, PicksTheFirstFieldWrittenAsTheTag) {
  const std::string msg = soh("035=X|3a=Q|35=Y|35=Z|58=a=b|49=|96=a|35=R");
  const MessageView view(msg);
  EXPECT_EQ(view.get(35), "Y");
  EXPECT_EQ(view.get(tag::Text), "a=b");
  ASSERT_NE(view.find(tag::SenderCompID), nullptr);
  EXPECT_EQ(view.get(tag::SenderCompID), "");
  EXPECT_EQ(view.find(tag::TargetCompID), nullptr);
  EXPECT_TRUE(view.contains(tag::MsgType, "Z"));
  // The last field runs to the end without an SOH: no "35=R<SOH>".
  EXPECT_FALSE(view.contains(tag::MsgType, "R"));
  // A value that spans fields matches as the bytes do.
  EXPECT_TRUE(view.contains(tag::MsgType, soh("Y|35=Z")));
  // Text that is no tag as FIX writes one answers for nothing.
  EXPECT_EQ(view.get("035"), "");
  EXPECT_FALSE(view.contains("035", "X"));
  // The fields as they stand, a tag that is not a number with its text.
  ASSERT_EQ(view.fields().size(), 8u);
  EXPECT_EQ(view.fields()[0].tag, MessageView::kNoTag);
  EXPECT_EQ(view.tagText(view.fields()[0]), "035");
  EXPECT_EQ(view.tagText(view.fields()[1]), "3a");
  EXPECT_EQ(view.value(view.fields()[7]), "R");
}

// More fields than the view holds inline, then a short message in the same
// view: the grown array is reused and nothing of the long one is left.
TEST(MessageView, GrowsForLongMessagesAndIsReused) {
  std::string longMsg = "8=FIX.4.4|35=W|";
  for (int i = 0; i < 300; ++i) longMsg += "269=" + std::to_string(i % 2) + "|270=1.5|";
  longMsg += "58=last|";
  longMsg = soh(longMsg);
  MessageView view;
  view.parse(longMsg);
  EXPECT_EQ(view.fields().size(), 603u);
  EXPECT_EQ(view.get(tag::Text), "last");
  expectSameAnswers(view, longMsg, "long message");
  const std::string shortMsg = soh("8=FIX.4.4|35=0|");
  view.parse(shortMsg);
  EXPECT_EQ(view.fields().size(), 2u);
  EXPECT_EQ(view.get(tag::Text), "");
  EXPECT_EQ(view.get(tag::MsgType), "0");
  expectSameAnswers(view, shortMsg, "short message after a long one");
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MessageView, AnswersAsTheByteSearchOnTheFuzzCorpora) {
  const std::filesystem::path corpora = std::filesystem::path(FIX_SOURCE_DIR) / "fuzz" / "corpus";
  size_t files = 0;
  MessageView view;  // one view for all, as the reader keeps one
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpora)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = readFile(entry.path());
    view.parse(bytes);
    expectSameAnswers(view, bytes, entry.path().string());
    ++files;
  }
  EXPECT_GT(files, 0u) << "no corpus under " << corpora;
}

// The string literals of a test source that look like message text (they
// hold a '='), with '|' and "\x01" as SOH.
std::vector<std::string> messageLiterals(const std::string& source) {
  std::vector<std::string> found;
  for (size_t i = source.find('"'); i != std::string::npos; i = source.find('"', i + 1)) {
    std::string text;
    size_t j = i + 1;
    for (; j < source.size() && source[j] != '"' && source[j] != '\n'; ++j) {
      if (source[j] == '\\' && j + 1 < source.size()) {
        if (source.compare(j, 4, "\\x01") == 0) {
          text.push_back(kSOH);
          j += 3;
        } else {
          text.push_back(source[++j]);
        }
      } else {
        text.push_back(source[j] == '|' ? kSOH : source[j]);
      }
    }
    if (text.find('=') != std::string::npos) found.push_back(std::move(text));
    i = j;
  }
  return found;
}

TEST(MessageView, AnswersAsTheByteSearchOnTheTestsMessages) {
  const std::filesystem::path tests = std::filesystem::path(FIX_SOURCE_DIR) / "tests";
  size_t messages = 0;
  MessageView view;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tests)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    for (const std::string& msg : messageLiterals(readFile(entry.path()))) {
      view.parse(msg);
      expectSameAnswers(view, msg, entry.path().filename().string() + ": " + formatFIXMessage(msg));
      ++messages;
    }
  }
  EXPECT_GT(messages, 0u) << "no messages under " << tests;
}

}  // namespace
}  // namespace fix
