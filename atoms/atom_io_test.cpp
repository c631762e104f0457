/*
 * Tests for the atom header reader and writers, run against real files in a temporary directory.
 * The header rules are checked from single files and their byte counts, the container rule from
 * headers built in memory, and the writers against the exact bytes they leave. The last test holds
 * the four-bytes-at-once container match to byte-by-byte ASCII lowering.
 */
#include "atoms/atom_io.h"

#include <gtest/gtest.h>

#include "testing/movie_builder.h"

namespace {
// Each call overwrites the same file in `dir`, so only one handle should be open on it at a time.
FileHandle OpenBytes(const std::string& dir, const ByteString& bytes) {
  WriteFile(dir + "/in", bytes);
  return OpenForReading(dir + "/in");
}
}  // namespace

TEST(AtomIo, HeaderRulesForSmallSizesAndShortFiles) {
  struct Case {
    const char* name;
    ByteString bytes;
    HeaderRead read;
    uint64_t size;
    int64_t headerSize;
  };
  // Every case starts from a fresh AtomHeader. Where the read stops early, the size keeps whatever
  // was set before the stop: 1 for a cut 64-bit header, 16 for a cut type, and the default 0 for
  // three bytes.
  const Case cases[] = {
      {"size 0 runs to the end of the file", U32(0) + "mdat" + Zeros(12), HeaderRead::RunsToEnd, 20, 8},
      {"size 1 with a 64-bit size", U32(1) + "mdat" + U32(0) + U32(24) + Zeros(8), HeaderRead::Ok, 24, 16},
      {"size 1 with a 64-bit size above 4 GiB", U32(1) + "mdat" + U32(1) + U32(16), HeaderRead::Ok,
       0x100000010ull, 16},
      {"size 1 with a 64-bit size below 16", U32(1) + "moov" + U32(0) + U32(15), HeaderRead::SizeBelow8, 15,
       8},
      {"size 1 cut short", U32(1) + "moov" + U32(0), HeaderRead::EndOfFile, 1, 8},
      {"size 7", U32(7) + "free", HeaderRead::SizeBelow8, 7, 8},
      {"size 8", U32(8) + "free", HeaderRead::Ok, 8, 8},
      {"size past the end", U32(1000) + "mdat", HeaderRead::Ok, 1000, 8},
      {"three bytes", ByteString("\0\0\0", 3), HeaderRead::EndOfFile, 0, 8},
      {"type cut short", U32(16) + "mo", HeaderRead::EndOfFile, 16, 8},
      {"empty", "", HeaderRead::EndOfFile, 0, 8},
  };
  std::string dir = TempDir();
  for (const auto& c : cases) {
    FileHandle f = OpenBytes(dir, c.bytes);
    AtomHeader h;
    EXPECT_EQ(ReadAtomHeader(f, h), c.read) << c.name;
    EXPECT_EQ(h.size, c.size) << c.name;
    EXPECT_EQ(h.headerSize, c.headerSize) << c.name;
    if (c.read == HeaderRead::Ok || c.read == HeaderRead::RunsToEnd) {
      // Each atom starts at position 0, so the body lies at headerSize: 8, or 16 for a 64-bit
      // size.
      EXPECT_EQ(CurrentPosition(f), c.headerSize) << c.name << ": left at the body";
    }
    if (c.read == HeaderRead::EndOfFile) {
      EXPECT_TRUE(h.type.empty()) << c.name;
    }
    CloseFile(f);
  }
  // 0x100000010 splits into a high word of 1 and a low word of 16.
  EXPECT_EQ(AtomHeaderBytes("mdat", 0x100000010ull, 16), U32(1) + "mdat" + U32(1) + U32(16));
  EXPECT_EQ(AtomHeaderBytes("free", 20, 8), U32(20) + "free");
}

TEST(AtomIo, ContainerRuleNeedsListedTypeAndSixteenBytes) {
  AtomHeader h;
  h.type = "udta";
  h.size = 12;
  // A body of 12 - 8 = 4 bytes is below the 8 a walked container needs; size 16 gives 8.
  EXPECT_FALSE(IsWalkedContainer(h, TypeMatch::Exact));
  h.size = 16;
  EXPECT_TRUE(IsWalkedContainer(h, TypeMatch::Exact));
  h.type = "MOOV";
  EXPECT_FALSE(IsWalkedContainer(h, TypeMatch::Exact));
  EXPECT_TRUE(IsWalkedContainer(h, TypeMatch::IgnoringCase));
  // "drm" fails on its length alone, since every listed type has four bytes.
  for (const char* type : {"meta", "ilst", "stsd", "drm", "mdat"})
    EXPECT_FALSE(IsContainerType(type, TypeMatch::IgnoringCase)) << type;
  for (const char* type : {"skip", "drm ", "mfra", "edts"})
    EXPECT_TRUE(IsContainerType(type, TypeMatch::Exact)) << type;
  EXPECT_EQ(ChildPath("\\moov\\", "udta"), "\\moov\\udta\\");
}

TEST(AtomIo, WritingAtoms) {
  std::string dir = TempDir();
  FileHandle f = CreateForReadWrite(dir + "/out");
  // Four bytes of data plus the four-byte size field give 8.
  EXPECT_EQ(WriteAtomString(f, "udta"), 8);
  // The size field can claim more bytes than are written: 20 is stored, and only the header goes
  // out.
  ASSERT_TRUE(WriteAtom(f, "free", nullptr, 20, 0));
  ASSERT_TRUE(WriteAtom(f, "abcd", "xyz", 11, 3));
  ASSERT_TRUE(WriteAtom(f, "", nullptr, 0x100000004LL, 0));  // low 32 bits, no type
  CloseFile(f);
  // The 31 bytes break down as 8 (udta) + 8 (free) + 11 (abcd with xyz) + 4 (the size alone).
  EXPECT_EQ(ReadFile(dir + "/out"), ByteString("\0\0\0\x08udta\0\0\0\x14"
                                               "free\0\0\0\x0B"
                                               "abcdxyz\0\0\0\x04",
                                               31));
}

// The container test lowers all four bytes at once: every byte value in
// every place must give what lowering ASCII capitals one by one gives.
TEST(AtomIo, ContainerTypesMatchWithoutRegardToCaseForEveryByte) {
  auto listed = [](std::string type) {
    for (int i = 0; i < kContainerTypeCount; ++i)
      if (ContainerTypes()[i] == type) return true;
    return false;
  };
  auto lowered = [](std::string type) {
    for (char& c : type)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return type;
  };
  std::vector<std::string> types;
  // Each of the 14 types gets 4 places × 256 byte values. Bytes 0x80 and above are included, so
  // 0xC1, whose low seven bits read as 'A', must not be lowered.
  for (int i = 0; i < kContainerTypeCount; ++i) {
    const std::string base = ContainerTypes()[i];
    for (int place = 0; place < 4; ++place)
      for (int byte = 0; byte < 256; ++byte) {
        std::string t = base;
        t[size_t(place)] = char(byte);
        types.push_back(t);
      }
    // Every listed type is lowercase, so this adds a copy with its first letter capitalised, such
    // as "Moov".
    types.push_back(lowered(base) == base ? std::string{char(base[0] - 32), base[1], base[2], base[3]}
                                          : base);
  }
  for (const std::string& t : types) {
    EXPECT_EQ(IsContainerType(t, TypeMatch::IgnoringCase), listed(lowered(t))) << t;
    EXPECT_EQ(IsContainerType(t, TypeMatch::Exact), listed(t)) << t;
  }
}
