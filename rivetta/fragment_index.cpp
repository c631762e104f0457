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

}  // namespace

void BuildFragmentIndex(FileHandle& output, int32_t mode) {
  if (FragmentIndex.empty() || Facts.VideoTrackID == 0) return;
  // Version 1 only when a time or a moof offset needs 64 bits, so that
  // every movie under 4 GiB gets the index it always got.
  bool wide = false;
  for (const FragmentIndexEntry& entry : FragmentIndex)
    wide = wide || entry.Time > UINT32_MAX || uint64_t(entry.MoofOffset) > UINT32_MAX;
  const int64_t width = wide ? 8 : 4;
  const int64_t entrySize = 2 * width + kTfraNumbersSize;
  int64_t n = int64_t(FragmentIndex.size());
  int64_t tfraSize = kTfraHeaderSize + entrySize * n;
  int64_t mfraSize = tfraSize + kMfraOverhead;
  // Atom sizes are 32-bit: an index that cannot state its own size is not
  // written at all.
  if (mfraSize > int64_t(UINT32_MAX)) return;

  WriteAtom(output, "mfra", nullptr, mfraSize, 0);

  // The whole "tfra" body in one buffer of its exact size.
  std::vector<uint8_t> tfra(size_t(tfraSize - 8), 0);
  WriteU32BE(tfra.data(), 0, wide ? 0x01000000 : 0);  // version, flags 0
  WriteU32BE(tfra.data(), 4, Facts.VideoTrackID);
  WriteU32BE(tfra.data(), 8, 0);  // reserved, and one-byte traf/trun/sample numbers
  WriteU32BE(tfra.data(), 12, uint32_t(n));
  int64_t at = 16;
  for (const FragmentIndexEntry& entry : FragmentIndex) {
    if (wide) {
      WriteU64BE(tfra.data() + at, entry.Time);
      WriteU64BE(tfra.data() + at + 8, uint64_t(entry.MoofOffset));
    } else {
      WriteU32BE(tfra.data(), at, uint32_t(entry.Time));
      WriteU32BE(tfra.data(), at + 4, uint32_t(entry.MoofOffset));
    }
    WriteEntryNumbers(tfra.data() + at + 2 * width, entry, mode);
    at += entrySize;
  }
  WriteAtom(output, "tfra", tfra.data(), tfraSize, int64_t(tfra.size()));

  // "mfro": version and flags, then the size of the whole "mfra", so that a
  // reader can find the index from the end of the file.
  uint8_t mfro[8];
  WriteU32BE(mfro, 0, 0);
  WriteU32BE(mfro, 4, uint32_t(mfraSize));
  WriteAtom(output, "mfro", mfro, 16, 8);
}
