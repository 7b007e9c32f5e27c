// FieldWalker: the fields of a message in wire order, as the decoders see
// them.
#include "fix/app/fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fix/codec/tags.h"
#include "support/fix_text.h"

namespace fix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs walk(std::string_view msg) {
  Pairs out;
  FieldWalker w(msg);
  while (auto f = w.next()) out.emplace_back(f->tag, f->value);
  return out;
}

TEST(FieldWalker, VisitsEveryFieldInOrder) {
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
      {"noequals|55=X|", {{"", "noequals"}, {"55", "X"}}},
      {"=v|55=|", {{"", "v"}, {"55", ""}}},  // empty tag, empty value
      {"270=1.08505|271=1000000|269=1|270=1.08515|271=2000000|",
       {{"270", "1.08505"},
        {"271", "1000000"},
        {"269", "1"},
        {"270", "1.08515"},
        {"271", "2000000"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(testing::soh(c.msg)), c.want) << c.msg;
  }
}

// Field ends are looked for in windows of 64 bytes, each read sixteen at a
// time: values of every length up to three windows, with and without a
// final SOH, so that the next field's tag, '=' and SOH fall on every side of
// a window boundary, and the long field's '=' lies one or two windows before
// its SOH.
TEST(FieldWalker, FieldsOfEveryLengthAcrossWindows) {
  for (size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::string value(n, 'v');
    const Pairs want = Pairs{{"58", value}, {"55", "X"}};
    EXPECT_EQ(walk(testing::soh("58=" + value + "|55=X|")), want);
    EXPECT_EQ(walk(testing::soh("58=" + value + "|55=X")), want);
    // A piece with no '=' after a boundary takes no '=' from an earlier field.
    EXPECT_EQ(walk(testing::soh("58=" + value + "|noequals|")),
              (Pairs{{"58", value}, {"", "noequals"}}));
    if (HasFailure()) return;
  }
}

// The key of a field's tag, for the decoders' dispatch: it equals the key
// of the same tag and of no other, wherever the field lies (near the end
// of the message its bytes are read differently), so that "055" or "555"
// never passes for "55".
TEST(FieldWalker, TagKeysMatchOnlyTheSameTag) {
  struct Case {
    std::string msg;  // the field looked at is the last one
    std::string_view tag;
    bool match;
  };
  const Case cases[] = {
      {"55=EURUSD", "55", true},
      {"55=X", "55", true},  // the whole message shorter than a word
      {"58=some text|55=X", "55", true},
      {"58=some text|55=X|", "55", true},
      {"58=some text|269=0", "269", true},
      {"1234567=x", "1234567", true},  // the longest tag with a key
      {"055=EURUSD", "55", false},
      {"555=EURUSD", "55", false},
      {"5=EURUSD", "55", false},
      {"55=EURUSD", "5", false},
      {"58=some text|5=X", "55", false},
      {"12345678=x", "1234567", false},
  };
  for (const auto& c : cases) {
    const std::string msg = testing::soh(c.msg);
    FieldWalker w(msg);
    std::optional<Field> last;
    while (auto f = w.next()) last = f;
    ASSERT_TRUE(last.has_value()) << c.msg;
    EXPECT_EQ(last->key == tag::key(c.tag), c.match) << c.msg << " against " << c.tag;
  }
  // A tag too long for a key, and a piece with no tag, have key 0.
  for (std::string_view piece : {"12345678=x", "=x", "noequals"}) {
    FieldWalker w(piece);
    EXPECT_EQ(w.next()->key, 0u) << piece;
  }
}

}  // namespace
}  // namespace fix
