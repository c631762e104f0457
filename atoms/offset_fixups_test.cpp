#include "atoms/offset_fixups.h"

#include <gtest/gtest.h>

#include "atoms/atom_io.h"
#include "testing/movie_builder.h"

namespace {

// Records an absolute 32-bit field at input position `position` holding `value`.
OffsetFixup& Record(int64_t position, uint64_t value, int width = 4) {
  return AddOffsetFixup(OffsetSource::ChunkOffset, position, value, width);
}

enum class EditKind { Insert, Grow, Delete };
struct Edit {
  EditKind kind;
  int64_t position;
  int64_t size;
};

void Make(const Edit& e) {
  switch (e.kind) {
    case EditKind::Insert:
      ShiftOffsetFixups(e.size, e.position);
      break;
    case EditKind::Grow:
      GrowAtomEndingAt(e.size, e.position);
      break;
    case EditKind::Delete:
      NoteDeletedAtom(e.position, e.size);
      break;
  }
}

CorrectedField Corrected(size_t i) { return CorrectOffsetFixup(Fixups(), Fixups().Entries[i]); }

}  // namespace

TEST(OffsetFixups, AbsoluteOffsetsFollowTheEdits) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    int64_t position;
    uint64_t value;
    int64_t wantPosition;
    int64_t wantValue;
  };
  const int64_t P = 1000;
  const auto I = EditKind::Insert, G = EditKind::Grow, D = EditKind::Delete;
  const Case cases[] = {
      {"insert at P moves a field and an offset at P", {{I, P, 100}}, P, P, P + 100, P + 100},
      {"insert at P leaves P - 1", {{I, P, 100}}, P - 1, P - 1, P - 1, P - 1},
      {"an atom grown at its end moves what starts there", {{G, P, 16}}, P, P, P + 16, P + 16},
      {"delete lowers offsets behind and into the deleted atom", {{D, P, 500}}, 5000, P + 20, 4500, P - 480},
      {"an offset naming the deleted atom now names what follows it", {{D, P, 500}}, 5000, P, 4500, P},
      {"edits add up", {{I, 10, 8}, {D, P, 500}, {I, 2000, 36}}, 3000, 2500, 3000 - 456, 2500 - 456},
      {"edits in any order", {{I, 2000, 36}, {I, 10, 8}}, 2000, 10, 2044, 18},
      {"offsets above 4 GiB", {{I, 0, 100}}, 50, 0x1FFFFFFF0ull, 150, 0x200000054ll},
  };
  for (const auto& c : cases) {
    ResetOffsetFixups();
    Record(c.position, c.value, c.value > UINT32_MAX ? 8 : 4);
    for (const auto& e : c.edits) Make(e);
    CorrectedField f = Corrected(0);
    EXPECT_EQ(f.OutputPosition, c.wantPosition) << c.name;
    EXPECT_EQ(int64_t(f.Value), c.wantValue) << c.name;
    EXPECT_TRUE(f.Fits) << c.name;
  }
}

TEST(OffsetFixups, ValuesThatNoLongerFitTheirFieldAreNeverWrapped) {
  ResetOffsetFixups();
  Record(8, 0xFFFFFFF0u);      // 32-bit chunk offset pushed past 2^32
  Record(12, 0xFFFFFFF0u, 8);  // the same in 64 bits
  OffsetFixup& run = AddOffsetFixup(OffsetSource::RunDataOffset, 16, 0x7FFFFFF0, 4);
  run.Base = 0;  // a signed offset from the start
  run.Signed = true;
  ShiftOffsetFixups(100, 4);
  EXPECT_FALSE(Corrected(0).Fits);
  EXPECT_TRUE(Corrected(1).Fits);
  EXPECT_EQ(Corrected(1).Value, 0xFFFFFFF0ull + 100);
  EXPECT_FALSE(Corrected(2).Fits);

  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  ByteString blank(32, '\xEE');
  WriteBytes(out, blank.data(), int64_t(blank.size()));
  std::vector<size_t> overflowing = ApplyOffsetFixups(out);
  CloseFile(out);
  EXPECT_EQ(overflowing, (std::vector<size_t>{0, 2}));
  // Only the 64-bit field is written, at 12 + 100: the file grows to hold it.
  ByteString written = ReadFile(dir + "/out");
  EXPECT_EQ(written.substr(0, 32), blank);
  EXPECT_EQ(written.substr(112, 8), U32(1) + U32(0xFFFFFFF0u + 100));
}

TEST(OffsetFixups, DistancesBetweenAtomsKeepTheirEnds) {
  // A segment index at 0..40 whose first offset (field at 20) spans a "free"
  // at 40..56 to a moof at 56; its one reference (field at 32) spans 56..156.
  auto make = [] {
    ResetOffsetFixups();
    OffsetFixup& first = AddOffsetFixup(OffsetSource::SegmentFirstOffset, 20, 16, 4);
    first.Base = 40;
    first.BaseAnchor = Anchor::End;
    OffsetFixup& size = AddOffsetFixup(OffsetSource::SegmentReferenceSize, 32, 100, 4);
    size.Base = 56;
    size.TargetAnchor = Anchor::End;
    size.Size31 = true;
    size.TopBit = true;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    int64_t first, size;
  };
  const auto I = EditKind::Insert, G = EditKind::Grow, D = EditKind::Delete;
  const Case cases[] = {
      {"the free between them deleted", {{D, 40, 16}}, 0, 100},
      {"an atom inserted in front of the moof's first child", {{I, 64, 20}}, 16, 120},
      {"the moof grown at its end", {{G, 120, 12}}, 16, 112},
      {"an item after the last atom of the file", {{I, 156, 30}}, 16, 100},
      {"an item in front of the file", {{I, 0, 30}}, 16, 100},
      {"the atom after the range deleted", {{D, 156, 8}}, 16, 100},
  };
  for (const auto& c : cases) {
    make();
    for (const auto& e : c.edits) Make(e);
    EXPECT_EQ(int64_t(Corrected(0).Value), c.first) << c.name;
    EXPECT_EQ(int64_t(Corrected(1).Value), c.size) << c.name;
    uint8_t bytes[4];
    EncodeOffsetField(Fixups().Entries[1], Corrected(1).Value, bytes);
    EXPECT_EQ(ReadU32BE(bytes, 0), 0x80000000u | uint32_t(c.size)) << c.name << ": the type bit is kept";
  }
}

TEST(OffsetFixups, ApplyWritesOnlyLiveEntriesInPlace) {
  ResetOffsetFixups();
  Record(8, 100);   // moves with an insert at 0
  Record(12, 104);  // same run as the first
  Record(40, 60);   // lies inside the deleted atom 32..48: never written
  Record(60, 200);
  Record(20, 0x100000000ull, 8);  // a 64-bit field
  ShiftOffsetFixups(4, 0);
  NoteDeletedAtom(32, 16);

  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  ByteString blank(64, '\xEE');
  WriteBytes(out, blank.data(), int64_t(blank.size()));
  SeekTo(out, 17);
  EXPECT_TRUE(ApplyOffsetFixups(out).empty());
  EXPECT_EQ(CurrentPosition(out), 17);  // position left where it was
  CloseFile(out);

  ByteString expected = blank;
  expected.replace(12, 8, U32(88) + U32(92));  // values past 32 also lose 16
  expected.replace(48, 4, U32(188));
  expected.replace(24, 8, U32(0) + U32(0xFFFFFFF4u));  // 2^32 + 4 - 16
  EXPECT_EQ(ReadFile(dir + "/out"), expected);
  EXPECT_TRUE(InDeletedRange(Fixups(), 40));
  EXPECT_FALSE(InDeletedRange(Fixups(), 48));
}

TEST(OffsetFixups, LaterEntryAtTheSamePlaceWins) {
  ResetOffsetFixups();
  Record(0, 1);
  Record(0, 2);
  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  WriteBytes(out, "\0\0\0\0", 4);
  ApplyOffsetFixups(out);
  CloseFile(out);
  EXPECT_EQ(ReadFile(dir + "/out"), U32(2));
}

TEST(OffsetFixups, EmptyTableWritesNothing) {
  ResetOffsetFixups();
  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  WriteBytes(out, "abcdefgh", 8);
  SeekTo(out, 3);
  ApplyOffsetFixups(out);
  EXPECT_EQ(CurrentPosition(out), 3);
  CloseFile(out);
  EXPECT_EQ(ReadFile(dir + "/out"), "abcdefgh");
}

TEST(OffsetFixups, ManyEditsAgainstManyEntriesMatchTheDirectSums) {
  // Every entry's correction equals the plain sum of the inserts in front of
  // it, whatever order the edits came in.
  ResetOffsetFixups();
  std::vector<std::pair<int64_t, int64_t>> edits;
  for (int i = 0; i < 3000; ++i) edits.push_back({int64_t(i) * 97 % 20011, (i % 7) - 3});
  for (int i = 0; i < 3000; ++i) Record(int64_t(i) * 13 % 20011, uint32_t(i * 31 % 20011));
  for (const auto& [position, delta] : edits) ShiftOffsetFixups(delta, position);
  ForEachCorrectedFixup(Fixups(), [&](size_t i, const CorrectedField& f) {
    const OffsetFixup& entry = Fixups().Entries[i];
    int64_t p = entry.Position, v = int64_t(entry.Value);
    for (const auto& [position, delta] : edits) {
      if (entry.Position >= position) p += delta;
      if (int64_t(entry.Value) >= position) v += delta;
    }
    ASSERT_EQ(f.OutputPosition, p);
    ASSERT_EQ(int64_t(f.Value), v);
  });
}

TEST(OffsetFixups, SettledWhileGatheredOnceFieldAndTargetArePassed) {
  // Output bytes still gathered (not yet handed to the kernel): a field at
  // input 20 pointing back at 0 settles as soon as the walk passes 24; one
  // pointing forward at 100 only once the walk passes 100.
  ResetOffsetFixups();
  Record(20, 0);
  Record(28, 100);
  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  ByteString bytes(64, '\xEE');
  ASSERT_TRUE(WriteBytes(out, bytes.data(), int64_t(bytes.size())));
  ShiftOffsetFixups(8, 0);  // an insert at the start moves everything by 8
  SettleOffsetFixups(out, 40);
  EXPECT_TRUE(Fixups().Entries[0].Written);
  EXPECT_FALSE(Fixups().Entries[1].Written);
  NoteDeletedAtom(50, 4);  // a deletion between the second field and its target
  SettleOffsetFixups(out, 101);
  EXPECT_TRUE(Fixups().Entries[1].Written);
  ApplyOffsetFixups(out);  // nothing left to write
  CloseFile(out);
  ByteString expected = bytes;
  expected.replace(28, 4, U32(8));        // 0 + 8, at 20 + 8
  expected.replace(36, 4, U32(100 + 4));  // 100 + 8 - 4, at 28 + 8
  EXPECT_EQ(ReadFile(dir + "/out"), expected);
}

// Entries written while the rewrite runs are let go a whole atom at a time:
// what stays keeps its atom, its number in it and its table, and is still
// written by the final pass.
TEST(OffsetFixups, WrittenEntriesAreLetGoWithWholeAtomsAndWhatWaitsStays) {
  ResetOffsetFixups();
  // 40,000 atoms of one field each pointing back at 0, settled as soon as
  // they are passed, with a chunk offset table recorded whole among them;
  // then one atom of three fields whose middle one points far ahead.
  constexpr int kAtoms = 40000;
  const int stcoAt = kAtoms / 2;
  const int64_t stco = 100 + 16 * int64_t(stcoAt);
  for (int i = 0; i < kAtoms; ++i) {
    if (i == stcoAt) {
      BeginOffsetAtom(stco, 16, AtomTypeNumber("stco"), 0);
      OffsetTableMinimum = 4;
      ASSERT_TRUE(AddOffsetTable(OffsetSource::ChunkOffset, stco + 8, 2, 4, 4));
      OffsetTableMinimum = 4096;
      continue;
    }
    BeginOffsetAtom(100 + 16 * int64_t(i), 16, AtomTypeNumber("tfhd"), 0);
    Record(100 + 16 * int64_t(i) + 8, 0);
  }
  const int64_t waiting = 100 + 16 * int64_t(kAtoms);
  BeginOffsetAtom(waiting, 20, AtomTypeNumber("trun"), 0);
  Record(waiting + 8, 0);
  Record(waiting + 12, 1000000);
  Record(waiting + 16, 0);
  // The output as a rewrite writes it: 8 bytes inserted in front, then the
  // input's bytes, settled as they are passed.
  std::string dir = TempDir();
  FileHandle out = CreateForReadWrite(dir + "/out");
  ShiftOffsetFixups(8, 0);
  const ByteString head(8 + 100, '\xEE'), atom(16, '\xEE'), tail(40, '\xEE');
  ASSERT_TRUE(WriteBytes(out, head.data(), int64_t(head.size())));
  for (int i = 0; i < kAtoms; ++i) {
    ASSERT_TRUE(WriteBytes(out, atom.data(), int64_t(atom.size())));
    SettleOffsetFixups(out, 100 + 16 * int64_t(i + 1));
  }
  ASSERT_TRUE(WriteBytes(out, tail.data(), int64_t(tail.size())));
  SettleOffsetFixups(out, waiting + 20);
  const OffsetFixupTable& table = Fixups();
  // Most written tfhd entries are gone (those written since the last time
  // wait for the next); the table's atom and the whole trun stay, its
  // written entries with it.
  EXPECT_LT(table.Atoms.size(), size_t(kAtoms / 4));
  ASSERT_EQ(table.Tables.size(), 1u);
  EXPECT_EQ(table.Atoms[table.Tables[0].Atom].Type, AtomTypeNumber("stco"));
  EXPECT_EQ(table.Atoms[table.Tables[0].Atom].Position, stco);
  EXPECT_EQ(table.Atoms.back().Type, AtomTypeNumber("trun"));
  ASSERT_EQ(table.Atoms.back().EntryCount, 3u);
  const size_t first = table.Atoms.back().FirstEntry;
  EXPECT_TRUE(table.Entries[first].Written);
  EXPECT_FALSE(table.Entries[first + 1].Written);
  EXPECT_EQ(DescribeOffsetFixup(table, first + 1), "trun at input position " + std::to_string(waiting) +
                                                       ", chunk offset 1 (field at input position " +
                                                       std::to_string(waiting + 12) + ")");
  EXPECT_EQ(DescribeTableField(table, 0, 2), "stco at input position " + std::to_string(stco) +
                                                 ", chunk offset 2 (field at input position " +
                                                 std::to_string(stco + 12) + ")");
  // The one left waiting is written by the final pass.
  EXPECT_TRUE(ApplyOffsetFixups(out).empty());
  CloseFile(out);
  ByteString written = ReadFile(dir + "/out");
  EXPECT_EQ(written.substr(size_t(waiting + 12 + 8), 4), U32(1000000 + 8));
  EXPECT_EQ(written.substr(size_t(waiting + 16 + 8), 4), U32(8));
  for (int i : {0, 1, stcoAt + 1, kAtoms - 1})
    EXPECT_EQ(written.substr(size_t(100 + 16 * i + 8 + 8), 4), U32(8)) << i;
}
