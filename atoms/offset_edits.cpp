#include "atoms/offset_edits.h"

#include <algorithm>

#include "atoms/bytes.h"

namespace {

// Packs the open edits into a closed block.
void CloseBlock(OffsetEditLog& log) {
  OffsetEditLog::Block block;
  block.FirstKey = log.Open.front().Key;
  block.SumBefore = log.OpenSums.front() - log.Open.front().Delta;
  block.At = log.Bytes.size();
  int64_t key = block.FirstKey;
  for (const OffsetEdit& edit : log.Open) {
    PutVarint(log.Bytes, Zigzag(uint64_t(edit.Key - key)));
    PutVarint(log.Bytes, Zigzag(uint64_t(edit.Delta)));
    key = edit.Key;
  }
  log.Blocks.push_back(block);
  log.Open.clear();
  log.OpenSums.clear();
}

// The keys and running sums of a closed block.
void Unpack(const OffsetEditLog& log, size_t b, int64_t* keys, int64_t* sums) {
  const OffsetEditLog::Block& block = log.Blocks[b];
  size_t at = size_t(block.At);
  int64_t key = block.FirstKey, sum = block.SumBefore;
  for (size_t i = 0; i < kEditsPerBlock; ++i) {
    key += int64_t(Unzigzag(GetVarint(log.Bytes.data(), at)));
    sum += int64_t(Unzigzag(GetVarint(log.Bytes.data(), at)));
    keys[i] = key;
    sums[i] = sum;
  }
}

// The sum of the last of `n` edits whose key is at most `key`, or `none`.
int64_t LastAtOrBefore(const int64_t* keys, const int64_t* sums, size_t n, int64_t key, int64_t none) {
  const int64_t* it = std::upper_bound(keys, keys + n, key);
  return it == keys ? none : sums[it - keys - 1];
}

}  // namespace

void AddOffsetEdit(OffsetEditLog& log, int64_t key, int64_t delta) {
  if (log.Count > 0 && key < log.LastKey) log.InOrder = false;
  log.LastKey = key;
  log.Sum += delta;
  log.Open.push_back({key, delta});
  log.OpenSums.push_back(log.Sum);
  log.Count += 1;
  if (log.Open.size() == kEditsPerBlock) CloseBlock(log);
}

std::vector<OffsetEdit> AllOffsetEdits(const OffsetEditLog& log) {
  std::vector<OffsetEdit> edits;
  edits.reserve(log.Count);
  for (size_t b = 0; b < log.Blocks.size(); ++b) {
    int64_t keys[kEditsPerBlock], sums[kEditsPerBlock];
    Unpack(log, b, keys, sums);
    for (size_t i = 0; i < kEditsPerBlock; ++i)
      edits.push_back({keys[i], sums[i] - (i == 0 ? log.Blocks[b].SumBefore : sums[i - 1])});
  }
  edits.insert(edits.end(), log.Open.begin(), log.Open.end());
  return edits;
}

EditSums MakeEditSums(const OffsetEditLog& log) {
  EditSums sums;
  sums.Log = &log;
  if (log.InOrder) return sums;
  // Sorting keeps the sums right for edits made in any order, since a sum
  // does not depend on it.
  sums.Sorted = AllOffsetEdits(log);
  std::stable_sort(sums.Sorted.begin(), sums.Sorted.end(),
                   [](const OffsetEdit& a, const OffsetEdit& b) { return a.Key < b.Key; });
  int64_t running = 0;
  for (const auto& e : sums.Sorted) sums.SortedSums.push_back(running += e.Delta);
  return sums;
}

int64_t SumAtOrBefore(EditSums& sums, int64_t key) {
  const OffsetEditLog& log = *sums.Log;
  if (!log.InOrder) {
    auto it = std::upper_bound(sums.Sorted.begin(), sums.Sorted.end(), key,
                               [](int64_t k, const OffsetEdit& e) { return k < e.Key; });
    return it == sums.Sorted.begin() ? 0 : sums.SortedSums[size_t(it - sums.Sorted.begin()) - 1];
  }
  // Most positions asked for lie near the last edits (the fragment the
  // rewrite has just passed): the open edits are looked at first.
  if (!log.Open.empty() && key >= log.Open.front().Key) {
    size_t n = log.Open.size();
    for (size_t back = 0; back < 4 && back < n; ++back)
      if (log.Open[n - 1 - back].Key <= key) return log.OpenSums[n - 1 - back];
    auto it = std::upper_bound(log.Open.begin(), log.Open.end(), key,
                               [](int64_t k, const OffsetEdit& e) { return k < e.Key; });
    return log.OpenSums[size_t(it - log.Open.begin()) - 1];
  }
  // The last closed block that starts at or before the key.
  auto block = std::upper_bound(log.Blocks.begin(), log.Blocks.end(), key,
                                [](int64_t k, const OffsetEditLog::Block& b) { return k < b.FirstKey; });
  if (block == log.Blocks.begin()) return 0;
  size_t b = size_t(block - log.Blocks.begin()) - 1;
  if (sums.Block != b) {
    Unpack(log, b, sums.Keys, sums.Sums);
    sums.Block = b;
  }
  return LastAtOrBefore(sums.Keys, sums.Sums, kEditsPerBlock, key, log.Blocks[b].SumBefore);
}
