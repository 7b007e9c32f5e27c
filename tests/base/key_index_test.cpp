#include "fix/base/key_index.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>

namespace fix {
namespace {

// Random inserts, erases and moves of an entry to another copy of its key,
// checked against std::map after every step. Few distinct keys and many
// erases: entries pile up around their homes and across the table's end,
// where a wrong backward shift would lose or hide one.
TEST(KeyIndex, AgreesWithAMapThroughInsertsErasesAndRekeys) {
  for (const int distinct : {5, 40, 700}) {
    SCOPED_TRACE(distinct);
    std::mt19937 rng(static_cast<unsigned>(distinct));
    std::deque<std::string> copies;  // every key's bytes stay alive
    std::deque<int> values;
    KeyIndex<int> index;
    std::map<std::string, int*> want;
    for (int step = 0; step < 20000; ++step) {
      const std::string text = "ID" + std::to_string(rng() % static_cast<unsigned>(distinct));
      const std::string_view key = copies.emplace_back(text);
      switch (rng() % 3) {
        case 0: {
          int* v = &values.emplace_back(step);
          EXPECT_EQ(index.insert(key, v), want.emplace(text, v).second);
          break;
        }
        case 1:
          if (auto* s = index.slot(key)) {
            EXPECT_EQ(s->key(), key);
            index.erase(s);
          }
          want.erase(text);
          break;
        default:
          if (auto* s = index.slot(key)) s->data = key.data();  // the same text elsewhere
          break;
      }
      ASSERT_EQ(index.size(), want.size());
      if (step % 97 == 0) {
        for (int k = 0; k < distinct; ++k) {
          const std::string probe = "ID" + std::to_string(k);
          const auto it = want.find(probe);
          ASSERT_EQ(index.find(probe), it == want.end() ? nullptr : it->second) << probe;
        }
        std::map<std::string, int*> seen;
        index.forEach([&](std::string_view k, int* v) { seen.emplace(std::string(k), v); });
        ASSERT_EQ(seen, want);
      }
    }
  }
}

TEST(KeyIndex, KeepsEveryEntryAcrossGrowth) {
  std::deque<std::string> keys;
  std::deque<int> values;
  KeyIndex<int> index;
  EXPECT_EQ(index.find("none"), nullptr);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(index.insert(keys.emplace_back("O" + std::to_string(i)), &values.emplace_back(i)));
  }
  EXPECT_FALSE(index.insert("O5", &values.front()));
  for (int i = 0; i < 100000; i += 7) ASSERT_EQ(*index.find("O" + std::to_string(i)), i);
  EXPECT_EQ(index.find("O100000"), nullptr);
}

}  // namespace
}  // namespace fix
