#include "rivetta/fragment_index.h"

#include <cstdint>
#include <vector>

#include "atoms/atom_io.h"
#include "atoms/bytes.h"
#include "rivetta/state.h"

namespace {

// ISO/IEC 14496-12 section 8.8.10, "tfra": version 0 holds a 32-bit time and
// moof offset per entry, version 1 64-bit ones; with all three length-size
// fields 0 the traf, trun and sample numbers take one byte each.
constexpr int64_t kTfraNumbersSize = 1 + 1 + 1;
// Size, type, version and flags, track ID, length sizes, entry count.
constexpr int64_t kTfraHeaderSize = 24;
// The "mfra" header and the 16-byte "mfro".
constexpr int64_t kMfraOverhead = 8 + 16;

// The traf, trun and sample numbers of an entry as written: 1, 1, 1 in mode
// 2 and for an entry that names no sample (no traf, or neither trun nor
// sample); else their low 8 bits.
void WriteEntryNumbers(uint8_t* at, const FragmentIndexEntry& entry, int32_t mode) {
  bool firstSample = mode == 2 || entry.TrafNumber == 0 || (entry.TrunNumber == 0 && entry.SampleNumber == 0);
  at[0] = firstSample ? 1 : uint8_t(entry.TrafNumber);
  at[1] = firstSample ? 1 : uint8_t(entry.TrunNumber);
  at[2] = firstSample ? 1 : uint8_t(entry.SampleNumber);
}

void WriteU64BE(uint8_t* at, uint64_t value) {
  WriteU32BE(at, 0, uint32_t(value >> 32));
  WriteU32BE(at, 4, uint32_t(value));
}

// The "tfra" entries go out in pieces of at most this many bytes, so the
// body of an index of millions of fragments is never held whole.
constexpr size_t kPieceSize = 64 * 1024;

// A finished index entry is packed as a tag byte, then (unless the tag holds
// them) the traf, trun and sample numbers as varints, then the differences
// of its moof offset and time from the previous entry's as zigzag varints
// (a time may go backwards: a decode time lower than the entry before it).
// A fragment of typical size and duration takes 4 to 7 bytes.
constexpr uint8_t kFromDecodeTime = 0x80;
// The three numbers are below 4 and held in the tag's low six bits, two each.
constexpr uint8_t kSmallNumbers = 0x40;
// Tag, three 32-bit numbers and two 64-bit differences, as varints.
constexpr size_t kMaxPackedSize = 1 + 3 * 5 + 2 * 10;
// Packed entries go into blocks of this capacity.
constexpr size_t kBlockCapacity = 64 * 1024;

bool NeedsWide(const FragmentIndexEntry& entry) {
  return entry.Time > UINT32_MAX || uint64_t(entry.MoofOffset) > UINT32_MAX;
}

// Packs the last entry after the finished ones.
void PackLastEntry(FragmentIndexList& index) {
  const FragmentIndexEntry& entry = index.Last;
  if (index.Blocks.empty() || index.Blocks.back().size() + kMaxPackedSize > kBlockCapacity) {
    index.Blocks.emplace_back();
    index.Blocks.back().reserve(kBlockCapacity);
  }
  std::vector<uint8_t>& block = index.Blocks.back();
  uint8_t tag = entry.FromDecodeTime ? kFromDecodeTime : 0;
  if (entry.TrafNumber < 4 && entry.TrunNumber < 4 && entry.SampleNumber < 4) {
    block.push_back(tag | kSmallNumbers |
                    uint8_t(entry.TrafNumber << 4 | entry.TrunNumber << 2 | entry.SampleNumber));
  } else {
    block.push_back(tag);
    PutVarint(block, entry.TrafNumber);
    PutVarint(block, entry.TrunNumber);
    PutVarint(block, entry.SampleNumber);
  }
  PutVarint(block, Zigzag(uint64_t(entry.MoofOffset) - uint64_t(index.PackedMoofOffset)));
  PutVarint(block, Zigzag(entry.Time - index.PackedTime));
  index.Wide = index.Wide || NeedsWide(entry);
  index.PackedMoofOffset = entry.MoofOffset;
  index.PackedTime = entry.Time;
}

}  // namespace

FragmentIndexEntry& StartIndexEntry(FragmentIndexList& index) {
  if (index.Count > 0) PackLastEntry(index);
  index.Last = FragmentIndexEntry{};
  index.Count += 1;
  return index.Last;
}

FragmentIndexEntry& LastIndexEntry(FragmentIndexList& index) { return index.Last; }

bool IndexIsEmpty(const FragmentIndexList& index) { return index.Count == 0; }

int64_t IndexEntryCount(const FragmentIndexList& index) { return index.Count; }

void ClearIndex(FragmentIndexList& index) { index = FragmentIndexList{}; }

bool IndexNeeds64Bits(const FragmentIndexList& index) {
  return index.Wide || (index.Count > 0 && NeedsWide(index.Last));
}

bool ReadIndexEntry(const FragmentIndexList& index, FragmentIndexReader& reader, FragmentIndexEntry& entry) {
  if (reader.Read >= index.Count) return false;
  reader.Read += 1;
  if (reader.Read == index.Count) {
    entry = index.Last;
    return true;
  }
  if (reader.At >= index.Blocks[reader.Block].size()) {
    reader.Block += 1;
    reader.At = 0;
  }
  const uint8_t* bytes = index.Blocks[reader.Block].data();
  uint8_t tag = bytes[reader.At++];
  entry.FromDecodeTime = (tag & kFromDecodeTime) != 0;
  if (tag & kSmallNumbers) {
    entry.TrafNumber = (tag >> 4) & 3;
    entry.TrunNumber = (tag >> 2) & 3;
    entry.SampleNumber = tag & 3;
  } else {
    entry.TrafNumber = uint32_t(GetVarint(bytes, reader.At));
    entry.TrunNumber = uint32_t(GetVarint(bytes, reader.At));
    entry.SampleNumber = uint32_t(GetVarint(bytes, reader.At));
  }
  reader.MoofOffset = int64_t(uint64_t(reader.MoofOffset) + Unzigzag(GetVarint(bytes, reader.At)));
  reader.Time += Unzigzag(GetVarint(bytes, reader.At));
  entry.MoofOffset = reader.MoofOffset;
  entry.Time = reader.Time;
  return true;
}

void BuildFragmentIndex(FileHandle& output, int32_t mode) {
  if (IndexIsEmpty(FragmentIndex) || Facts.VideoTrackID == 0) return;
  // Version 1 only when a time or a moof offset needs 64 bits, so that
  // every movie under 4 GiB gets the index it always got.
  bool wide = IndexNeeds64Bits(FragmentIndex);
  const int64_t width = wide ? 8 : 4;
  const int64_t entrySize = 2 * width + kTfraNumbersSize;
  int64_t n = IndexEntryCount(FragmentIndex);
  int64_t tfraSize = kTfraHeaderSize + entrySize * n;
  int64_t mfraSize = tfraSize + kMfraOverhead;
  // Atom sizes are 32-bit: an index that cannot state its own size is not
  // written at all.
  if (mfraSize > int64_t(UINT32_MAX)) return;

  WriteAtom(output, "mfra", nullptr, mfraSize, 0);

  uint8_t head[16];
  WriteU32BE(head, 0, wide ? 0x01000000 : 0);  // version, flags 0
  WriteU32BE(head, 4, Facts.VideoTrackID);
  WriteU32BE(head, 8, 0);  // reserved, and one-byte traf/trun/sample numbers
  WriteU32BE(head, 12, uint32_t(n));
  WriteAtom(output, "tfra", head, tfraSize, int64_t(sizeof head));

  std::vector<uint8_t> piece(kPieceSize);
  size_t used = 0;
  FragmentIndexReader reader;
  FragmentIndexEntry entry;
  while (ReadIndexEntry(FragmentIndex, reader, entry)) {
    if (used + size_t(entrySize) > piece.size()) {
      WriteBytes(output, piece.data(), int64_t(used));
      used = 0;
    }
    uint8_t* at = piece.data() + used;
    if (wide) {
      WriteU64BE(at, entry.Time);
      WriteU64BE(at + 8, uint64_t(entry.MoofOffset));
    } else {
      WriteU32BE(at, 0, uint32_t(entry.Time));
      WriteU32BE(at, 4, uint32_t(entry.MoofOffset));
    }
    WriteEntryNumbers(at + 2 * width, entry, mode);
    used += size_t(entrySize);
  }
  WriteBytes(output, piece.data(), int64_t(used));

  // "mfro": version and flags, then the size of the whole "mfra", so that a
  // reader can find the index from the end of the file.
  uint8_t mfro[8];
  WriteU32BE(mfro, 0, 0);
  WriteU32BE(mfro, 4, uint32_t(mfraSize));
  WriteAtom(output, "mfro", mfro, 16, 8);
}
