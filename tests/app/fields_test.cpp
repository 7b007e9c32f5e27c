// FieldWalker: the fields of a message in wire order, as the decoders see
// them.
#include "fix/app/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// Field ends are looked for sixteen bytes at a time: values of every length
// around those blocks, with and without a final SOH.
TEST(FieldWalker, FieldsOfEveryLengthAcrossBlocks) {
  for (size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string value(n, 'v');
    const Pairs want = n == 0 ? Pairs{{"58", ""}, {"55", "X"}} : Pairs{{"58", value}, {"55", "X"}};
    EXPECT_EQ(walk(testing::soh("58=" + value + "|55=X|")), want);
    EXPECT_EQ(walk(testing::soh("58=" + value + "|55=X")), want);
  }
}

}  // namespace
}  // namespace fix
