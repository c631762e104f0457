#include "atoms/offset_edits.h"

#include <gtest/gtest.h>

#include <random>

namespace {

int64_t PlainSum(const std::vector<OffsetEdit>& edits, int64_t key) {
  int64_t sum = 0;
  for (const auto& e : edits)
    if (e.Key <= key) sum += e.Delta;
  return sum;
}

// Logs of every shape: empty, inside one open block, exactly filling
// blocks, in order with equal keys across block boundaries, out of order;
// deltas of both signs and of many sizes. Every sum must equal the plain
// one, asked for in order, backwards and at random.
TEST(OffsetEdits, SumsEqualThePlainSumsForLogsOfEveryShape) {
  std::mt19937_64 random(7);
  struct Case {
    const char* name;
    size_t count;
    bool ordered;
  } cases[] = {{"empty", 0, true},           {"one open block", 17, true},
               {"whole blocks", 128, true},  {"many blocks", 5000, true},
               {"out of order", 300, false}, {"out of order, many", 5000, false}};
  for (const Case& c : cases) {
    OffsetEditLog log;
    std::vector<OffsetEdit> plain;
    int64_t key = 0;
    for (size_t i = 0; i < c.count; ++i) {
      // Equal keys now and then, large jumps now and then.
      int64_t step = random() % 4 == 0 ? 0 : int64_t(random() % (random() % 8 == 0 ? 1u << 30 : 300u));
      key = c.ordered ? key + step : int64_t(random() % 100000);
      int64_t delta = int64_t(random() % 2000) - 1000;
      if (random() % 16 == 0) delta *= int64_t(1) << 33;
      AddOffsetEdit(log, key, delta);
      plain.push_back({key, delta});
    }
    EXPECT_EQ(log.InOrder, c.ordered || c.count < 2) << c.name;
    std::vector<OffsetEdit> all = AllOffsetEdits(log);
    ASSERT_EQ(all.size(), plain.size()) << c.name;
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].Key, plain[i].Key) << c.name << " edit " << i;
      ASSERT_EQ(all[i].Delta, plain[i].Delta) << c.name << " edit " << i;
    }
    std::vector<int64_t> asked = {-1, 0, key, key + 1};
    for (const auto& e : plain) asked.insert(asked.end(), {e.Key - 1, e.Key, e.Key + 1});
    for (int i = 0; i < 200; ++i) asked.push_back(int64_t(random() % uint64_t(key + 2)));
    EditSums sums = MakeEditSums(log);
    for (int64_t k : asked) ASSERT_EQ(SumAtOrBefore(sums, k), PlainSum(plain, k)) << c.name << " key " << k;
    for (auto k = asked.rbegin(); k != asked.rend(); ++k)
      ASSERT_EQ(SumAtOrBefore(sums, *k), PlainSum(plain, *k)) << c.name << " key " << *k;
  }
}

}  // namespace
