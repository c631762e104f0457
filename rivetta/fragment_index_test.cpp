#include "rivetta/fragment_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

// Starts an index entry as a "moof" does and fills it as the rewrite does.
void AddEntry(const FragmentIndexEntry& filled) { StartIndexEntry(FragmentIndex) = filled; }

// The index as its rules make it, from the entries themselves: version 1
// when a time or moof offset needs 64 bits, and the traf, trun and sample
// numbers 1, 1, 1 in mode 2 or for an entry that names no sample, else their
// low 8 bits.
ByteString ExpectedIndex(const std::vector<FragmentIndexEntry>& entries, uint32_t trackID, int32_t mode) {
  bool wide = false;
  for (const FragmentIndexEntry& e : entries)
    wide = wide || e.Time > UINT32_MAX || uint64_t(e.MoofOffset) > UINT32_MAX;
  ByteString body = U32(wide ? 0x01000000 : 0) + U32(trackID) + U32(0) + U32(uint32_t(entries.size()));
  for (const FragmentIndexEntry& e : entries) {
    body += wide ? U64(e.Time) + U64(uint64_t(e.MoofOffset))
                 : U32(uint32_t(e.Time)) + U32(uint32_t(e.MoofOffset));
    bool first = mode == 2 || e.TrafNumber == 0 || (e.TrunNumber == 0 && e.SampleNumber == 0);
    body += first ? U8(1) + U8(1) + U8(1)
                  : U8(e.TrafNumber & 0xFF) + U8(e.TrunNumber & 0xFF) + U8(e.SampleNumber & 0xFF);
  }
  uint32_t mfraSize = uint32_t(8 + 8 + body.size() + 16);
  return U32(mfraSize) + "mfra" + U32(uint32_t(8 + body.size())) + "tfra" + body + U32(16) + "mfro" + U32(0) +
         U32(mfraSize);
}

// Bytes already in the output before the index: the index goes after them.
const ByteString kWrittenMovie = Bytes({Leaf("ftyp", "isom"), Leaf("mdat", "media bytes")});

class FragmentIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    Facts.VideoTrackID = 1;
  }

  // Writes the movie bytes, builds the index after them and returns only
  // what the builder added.
  ByteString BuildAfterMovie(int32_t mode) {
    std::string path = TempDir() + "/out.mp4";
    FileHandle output = CreateForReadWrite(path);
    EXPECT_TRUE(IsOpen(output));
    WriteBytes(output, kWrittenMovie.data(), int64_t(kWrittenMovie.size()));
    BuildFragmentIndex(output, mode);
    CloseFile(output);
    ByteString bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, kWrittenMovie.size()), kWrittenMovie);
    return bytes.substr(kWrittenMovie.size());
  }

  void AddFragments(size_t count) {
    for (size_t i = 0; i < count; ++i)
      AddEntry({int64_t(1000 + 500 * i), uint32_t(3000 * i), 1, 1, uint32_t(i % 3)});
  }
};

TEST_F(FragmentIndexTest, IndexBytes) {
  Facts.VideoTrackID = 7;
  // The numbers keep their low 8 bits.
  AddEntry({0x10, 1000, 1, 2, 3});
  AddEntry({5000, 2000, 0x101, 1, 0x205});
  ByteString expected = U32(70) + "mfra" + U32(46) + "tfra" + U32(0) +  // version 0, flags
                        U32(7) +                                        // track ID
                        U32(0) +  // one-byte traf, trun and sample numbers
                        U32(2) +  // entries
                        U32(1000) + U32(0x10) + U8(1) + U8(2) + U8(3) + U32(2000) + U32(5000) + U8(1) +
                        U8(1) + U8(5) + U32(16) + "mfro" + U32(0) + U32(70);
  EXPECT_EQ(BuildAfterMovie(1), expected);
}

TEST_F(FragmentIndexTest, VersionOneWhenATimeOrAMoofOffsetNeeds64Bits) {
  struct Case {
    const char* name;
    int64_t moof;
    uint64_t time;
  };
  for (const Case& c :
       {Case{"moof past 4 GiB", 0x100000010LL, 1000}, Case{"time past 2^32", 0x10, 0x123456789ull}}) {
    ResetRunState();
    Facts.VideoTrackID = 7;
    AddEntry({c.moof, c.time, 1, 2, 3});
    AddEntry({5000, 2000, 1, 1, 1});
    ByteString expected =
        U32(48 + 2 * 19) + "mfra" + U32(24 + 2 * 19) + "tfra" + U32(0x01000000) +  // version 1
        U32(7) + U32(0) + U32(2) + U32(uint32_t(c.time >> 32)) + U32(uint32_t(c.time)) +
        U32(uint32_t(uint64_t(c.moof) >> 32)) + U32(uint32_t(c.moof)) + U8(1) + U8(2) + U8(3) + U32(0) +
        U32(2000) + U32(0) + U32(5000) + U8(1) + U8(1) + U8(1) + U32(16) + "mfro" + U32(0) + U32(48 + 2 * 19);
    EXPECT_EQ(BuildAfterMovie(1), expected) << c.name;
  }
}

TEST_F(FragmentIndexTest, SizeIs48Plus11PerFragment) {
  for (size_t n : {size_t(1), size_t(3), size_t(400)}) {
    ResetRunState();
    Facts.VideoTrackID = 1;
    AddFragments(n);
    ByteString index = BuildAfterMovie(1);
    ASSERT_EQ(index.size(), 48 + 11 * n) << n;
    EXPECT_EQ(ReadU32BE(index.data(), 0), 48 + 11 * n) << n;
    EXPECT_EQ(ReadU32BE(index.data(), 8), 24 + 11 * n) << n;
    EXPECT_EQ(ReadU32BE(index.data(), 28), n) << n;
    // The last four bytes repeat the size, so a reader finds the index from
    // the end of the file.
    EXPECT_EQ(ReadU32BE(index.data(), int64_t(index.size()) - 4), index.size()) << n;
    std::vector<ParsedAtom> atoms = ParseAtoms(index);
    ASSERT_EQ(atoms.size(), 1u);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(index.size()))) << n;
    ASSERT_EQ(atoms[0].children.size(), 2u);
    EXPECT_EQ(atoms[0].children[0].type, "tfra");
    EXPECT_EQ(atoms[0].children[1].type, "mfro");
  }
}

TEST_F(FragmentIndexTest, EntriesFollowFragmentOrder) {
  AddFragments(5);
  ByteString index = BuildAfterMovie(1);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ReadU32BE(index.data(), int64_t(32 + 11 * i)), 3000 * i) << i;
    EXPECT_EQ(ReadU32BE(index.data(), int64_t(36 + 11 * i)), 1000 + 500 * i) << i;
  }
}

TEST_F(FragmentIndexTest, EntryNumbersRules) {
  struct Case {
    int32_t mode;
    uint32_t traf, trun, sample;
    ByteString written;
  } cases[] = {
      {1, 1, 2, 3, U8(1) + U8(2) + U8(3)},
      {2, 1, 2, 3, U8(1) + U8(1) + U8(1)},  // mode 2: always 1, 1, 1
      {1, 0, 2, 3, U8(1) + U8(1) + U8(1)},  // no traf
      {1, 2, 0, 0, U8(1) + U8(1) + U8(1)},  // neither trun nor sample
      {1, 2, 0, 5, U8(2) + U8(0) + U8(5)},
      {1, 2, 3, 0, U8(2) + U8(3) + U8(0)},
      {1, 0x101, 0x102, 0x1FF, U8(1) + U8(2) + U8(0xFF)},
      {3, 1, 2, 3, U8(1) + U8(2) + U8(3)},  // other non-zero modes are mode 1
  };
  for (const Case& c : cases) {
    ResetRunState();
    Facts.VideoTrackID = 1;
    AddEntry({100, 0, c.traf, c.trun, c.sample});
    ByteString index = BuildAfterMovie(c.mode);
    ASSERT_EQ(index.size(), 59u);
    EXPECT_EQ(index.substr(40, 3), c.written)
        << "mode " << c.mode << " " << c.traf << "/" << c.trun << "/" << c.sample;
  }
}

TEST_F(FragmentIndexTest, NothingWithoutFragmentsOrVideoTrack) {
  EXPECT_EQ(BuildAfterMovie(1), "");

  AddFragments(2);
  Facts.VideoTrackID = 0;
  EXPECT_EQ(BuildAfterMovie(1), "");
  EXPECT_EQ(BuildAfterMovie(2), "");
}

TEST_F(FragmentIndexTest, EntriesComeBackAsFilled) {
  EXPECT_TRUE(IndexIsEmpty(FragmentIndex));
  EXPECT_EQ(IndexEntryCount(FragmentIndex), 0);
  // Gaps from none to past 4 GiB either way, times that go backwards,
  // 64-bit moof offsets and times, numbers above 255 and decode-time
  // entries, many enough to fill several blocks of packed entries and
  // several pieces of the written index.
  std::mt19937_64 random(7);
  std::vector<FragmentIndexEntry> narrow, wide;
  int64_t moof = 0;
  uint64_t time = 0;
  for (int i = 0; i < 12000; ++i) {
    uint64_t r = random();
    int64_t gaps[] = {0,
                      1,
                      int64_t(r % 200),
                      int64_t(r % 70000),
                      -int64_t(r % 5000),
                      int64_t(1) << 40,
                      -(int64_t(1) << 40)};
    moof = std::max<int64_t>(0, moof + gaps[r % 7]);
    uint64_t steps[] = {
        0, 3000, r % 100000, uint64_t(-int64_t(r % 9000)), uint64_t(1) << 35, ~uint64_t(0) - time};
    time += steps[(r >> 8) % 6];
    uint32_t numbers[] = {0, 1, 2, 3, 4, 255, 256, 0x1FF, 0x10000, UINT32_MAX};
    FragmentIndexEntry entry{moof,
                             time,
                             numbers[(r >> 16) % 10],
                             numbers[(r >> 24) % 10],
                             numbers[(r >> 32) % 10],
                             ((r >> 40) & 1) != 0};
    wide.push_back(entry);
    entry.MoofOffset = int64_t(uint64_t(entry.MoofOffset) & UINT32_MAX);
    entry.Time &= UINT32_MAX;
    narrow.push_back(entry);
  }
  wide.push_back({INT64_MAX, ~uint64_t(0), UINT32_MAX, 0, 0, true});
  wide.push_back({0, 0, 0, 0, 0, false});

  for (const std::vector<FragmentIndexEntry>* entries : {&narrow, &wide}) {
    ResetRunState();
    Facts.VideoTrackID = 9;
    for (const FragmentIndexEntry& e : *entries) {
      // Started with its moof offset and time, then filled while its
      // fragment is walked, as the rewrite does.
      FragmentIndexEntry& started = StartIndexEntry(FragmentIndex);
      started.MoofOffset = e.MoofOffset;
      started.Time = e.Time;
      LastIndexEntry(FragmentIndex) = e;
    }
    ASSERT_EQ(IndexEntryCount(FragmentIndex), int64_t(entries->size()));
    EXPECT_FALSE(IndexIsEmpty(FragmentIndex));
    EXPECT_EQ(IndexNeeds64Bits(FragmentIndex), entries == &wide);
    FragmentIndexReader reader;
    FragmentIndexEntry read;
    for (size_t i = 0; i < entries->size(); ++i) {
      ASSERT_TRUE(ReadIndexEntry(FragmentIndex, reader, read)) << i;
      const FragmentIndexEntry& e = (*entries)[i];
      ASSERT_TRUE(read.MoofOffset == e.MoofOffset && read.Time == e.Time && read.TrafNumber == e.TrafNumber &&
                  read.TrunNumber == e.TrunNumber && read.SampleNumber == e.SampleNumber &&
                  read.FromDecodeTime == e.FromDecodeTime)
          << i;
    }
    EXPECT_FALSE(ReadIndexEntry(FragmentIndex, reader, read));
    for (int32_t mode : {1, 2}) EXPECT_EQ(BuildAfterMovie(mode), ExpectedIndex(*entries, 9, mode)) << mode;
  }

  ClearIndex(FragmentIndex);
  EXPECT_TRUE(IndexIsEmpty(FragmentIndex));
  EXPECT_EQ(IndexEntryCount(FragmentIndex), 0);
  EXPECT_FALSE(IndexNeeds64Bits(FragmentIndex));
  EXPECT_EQ(BuildAfterMovie(1), "");
}

TEST_F(FragmentIndexTest, TypicalFragmentsTakeFewBytes) {
  // A million fragments must not cost tens of megabytes: fragments of a few
  // to a hundred kilobytes, two seconds each at 90 kHz, the video "traf"
  // first or second.
  std::mt19937 random(3);
  const int64_t n = 100000;
  std::vector<FragmentIndexEntry> entries;
  int64_t moof = 40;
  for (int64_t i = 0; i < n; ++i) {
    entries.push_back({moof, uint64_t(180000 * i), uint32_t(1 + random() % 2), 1, 1, true});
    AddEntry(entries.back());
    moof += 2000 + random() % 100000;
  }
  size_t held = 0;
  for (const std::vector<uint8_t>& block : FragmentIndex.Blocks) held += block.capacity();
  EXPECT_LE(held, size_t(8 * n));
  EXPECT_EQ(BuildAfterMovie(1), ExpectedIndex(entries, 1, 1));
}

}  // namespace
