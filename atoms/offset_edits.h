#pragma once
// The size changes a rewrite makes, in the order it makes them, held in a
// few bytes each: a movie of a million fragments with an atom inserted into
// each has a million of them, and they are kept to the end of the run (the
// output check corrects every offset again).
//
// Each edit has a key, a position on the line of half input positions that
// offset_fixups.cpp describes, and a delta in bytes. The output position of
// an input position is the position plus the sum of the deltas of the edits
// whose key is at most its own.
#include <cstddef>
#include <cstdint>
#include <vector>

struct OffsetEdit {
  int64_t Key = 0;
  int64_t Delta = 0;
};

constexpr size_t kEditsPerBlock = 64;

struct OffsetEditLog {
  // Closed blocks of kEditsPerBlock edits: the first key, the sum of the
  // deltas before the block, and where its bytes start (each edit as the
  // difference of its key from the one before and its delta, both zigzag
  // variable-length numbers).
  struct Block {
    int64_t FirstKey = 0;
    int64_t SumBefore = 0;
    uint64_t At = 0;
  };
  std::vector<Block> Blocks;
  std::vector<uint8_t> Bytes;
  // The last edits, not packed yet, and the running sums up to each.
  std::vector<OffsetEdit> Open;
  std::vector<int64_t> OpenSums;
  int64_t Sum = 0;
  int64_t LastKey = 0;
  size_t Count = 0;
  bool InOrder = true;  // every key at least the one before
};

void AddOffsetEdit(OffsetEditLog& log, int64_t key, int64_t delta);
// Every edit, in the order made.
std::vector<OffsetEdit> AllOffsetEdits(const OffsetEditLog& log);

// Sums of the deltas of the edits whose key is at most a key. A log in key
// order is searched where it lies, with the block looked at last kept
// unpacked (the positions asked for mostly move forward); any other is
// sorted once.
struct EditSums {
  const OffsetEditLog* Log = nullptr;
  size_t Block = SIZE_MAX;  // the closed block unpacked in Keys and Sums
  int64_t Keys[kEditsPerBlock];
  int64_t Sums[kEditsPerBlock];
  std::vector<OffsetEdit> Sorted;  // a log out of key order, sorted
  std::vector<int64_t> SortedSums;
};
EditSums MakeEditSums(const OffsetEditLog& log);
int64_t SumAtOrBefore(EditSums& sums, int64_t key);
