// The rewrite as a whole run over built movies: deletions, inserts, edit
// lists, size patches, offsets, the random-access index and the flag word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/offset_fixups.h"
#include "platform/files.h"
#include "rivetta/run.h"
#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

struct Result {
  int32_t status = 0;
  std::string console;
  ByteString output;
};

// Runs rivetta in this process on `input` with the settings text.
Result Rewrite(const ByteString& input, const std::string& settings) {
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", input);
  WriteFile(dir + "/s.ini", settings);
  std::vector<std::string> args = {"rivetta", dir + "/in.mp4", dir + "/out.mp4", dir + "/s.ini", "T"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Result r;
  testing::internal::CaptureStdout();
  r.status = RunRivetta(int(argv.size()), argv.data());
  r.console = testing::internal::GetCapturedStdout();
  r.output = ReadFile(dir + "/out.mp4");
  return r;
}

// A movie whose chunk offsets point at marked bytes in "mdat", with a "free"
// before the media data and user data in the movie.
ByteString MovieWithChunks(bool moovFirst) {
  TestAtom moov = Box(
      "moov", {Leaf("mvhd", MvhdBody(3261822309u, 600, 1200)),
               Box("trak", {Leaf("tkhd", TkhdBody(1, 176, 144, 0, 1200)),
                            Box("edts", {Leaf("elst", U32(0) + U32(0))}),
                            Box("mdia", {Leaf("mdhd", MdhdBody(600)),
                                         Box("minf", {Box("stbl", {Leaf("stco", StcoBody({0, 0, 0}))})})})}),
               Box("udta", {Leaf("free", "xx")})});
  TestAtom mdat = Leaf("mdat", "chunk-A.chunk-B.chunk-C.");
  std::vector<TestAtom> atoms = {Leaf("ftyp", "3gp4" + U32(0)), Leaf("free", Zeros(5))};
  if (moovFirst)
    atoms.insert(atoms.end(), {moov, mdat});
  else
    atoms.insert(atoms.end(), {mdat, moov});
  ByteString bytes = Bytes(atoms);
  // Point the three chunk offsets at "chunk-A", "chunk-B", "chunk-C".
  auto parsed = ParseAtoms(bytes);
  int64_t stco = FindAtom(parsed, "moov/trak/mdia/minf/stbl/stco")->offset + 8;
  for (int i = 0; i < 3; ++i) {
    int64_t at = int64_t(bytes.find("chunk-" + std::string(1, char('A' + i))));
    WriteU32BE(bytes.data(), stco + 8 + 4 * i, uint32_t(at));
  }
  return bytes;
}

// The bytes at each chunk offset of the movie's first "stco".
std::vector<ByteString> ChunkBytes(const ByteString& movie) {
  std::vector<ByteString> chunks;
  auto atoms = ParseAtoms(movie);
  auto stco = FindAtom(atoms, "moov/trak/mdia/minf/stbl/stco");
  if (!stco) return chunks;
  for (uint32_t i = 0; i < ReadU32BE(stco->body.data(), 4); ++i)
    chunks.push_back(movie.substr(ReadU32BE(stco->body.data(), 8 + 4 * i), 7));
  return chunks;
}

const std::vector<ByteString> kChunks = {"chunk-A", "chunk-B", "chunk-C"};

}  // namespace

TEST(Rewrite, EmptySettingsCopyTheMovieByteForByte) {
  for (bool moovFirst : {true, false}) {
    ByteString movie = MovieWithChunks(moovFirst);
    Result r = Rewrite(movie, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, movie);
  }
}

TEST(Rewrite, DeletionsAndInsertsKeepEveryOffsetAndSize) {
  const std::string settings =
      "[DeleteAtom]\nItem0=FREE\nItem1=\\moov\\udta\n"
      "[InsertAtom]\n"
      "Item0=head%00%01\n"
      "Item1=/tail%00%02\n"
      "Item2=\\moov\\trak\\trk1\n"
      "Item3=/moov/trak/trk2\n"
      "Item4=/moov/udta/none\n";
  for (bool moovFirst : {true, false}) {
    ByteString movie = MovieWithChunks(moovFirst);
    Result r = Rewrite(movie, settings);
    ASSERT_EQ(r.status, 0);
    auto atoms = ParseAtoms(r.output);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size())));
    EXPECT_EQ(ChunkBytes(r.output), kChunks) << moovFirst;
    // Head insert opens the file, tail insert follows the last atom.
    EXPECT_EQ(r.output.substr(0, 10), ByteString("\0\0\0\x0Ahead\0\x01", 10));
    EXPECT_EQ(atoms.back().type, "tail");
    // Every free atom is gone, whatever the case; a path value deletes nothing.
    EXPECT_EQ(r.output.find("free"), ByteString::npos);
    auto trak = FindAtom(atoms, "moov/trak");
    ASSERT_TRUE(trak);
    EXPECT_EQ(trak->children.front().type, "trk1");
    EXPECT_EQ(trak->children.back().type, "trk2");
    // The udta was a container in the input: it loses its child and still
    // receives its insert.
    auto udta = FindAtom(atoms, "moov/udta");
    ASSERT_TRUE(udta);
    ASSERT_EQ(udta->children.size(), 1u);
    EXPECT_EQ(udta->children[0].type, "none");
  }
}

TEST(Rewrite, EditListsFollowMediaTrackHeaders) {
  ByteString movie = Bytes({Box("moov", {Leaf("mvhd", MvhdBody(1, 600, 900)),
                                         Box("trak", {Leaf("tkhd", TkhdBody(1, 176, 144, 0, 900)),
                                                      Box("edts", {Leaf("elst", U32(0) + U32(0))})}),
                                         Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100, 0))}),
                                         Box("trak", {Leaf("tkhd", TkhdBody(3, 0, 0, 0, 500))})})});
  Result r = Rewrite(movie, "[Config]\nBuild_edts=1\n");
  auto atoms = ParseAtoms(r.output);
  EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size())));
  auto traks = FindAll(atoms, "moov/trak");
  ASSERT_EQ(traks.size(), 3u);
  // A media track with a duration: exactly one new edit list after its header.
  ASSERT_EQ(traks[0]->children.size(), 2u);
  EXPECT_EQ(r.output.substr(size_t(traks[0]->children[1].offset), 36),
            U32(36) + "edts" + U32(0x1C) + "elst" + U32(0) + U32(1) + U32(900) + U32(0) + U32(0x10000));
  // Zero duration, or no size and no volume: no edit list at all.
  EXPECT_EQ(traks[1]->children.size(), 1u);
  EXPECT_EQ(traks[2]->children.size(), 1u);
}

TEST(Rewrite, SizeBelowEightCopiesTheRestOfTheLevel) {
  ByteString movie =
      Bytes({Box("moov", {Leaf("mvhd", MvhdBody(1)), Leaf("bad!", "tail-bytes"), Leaf("free", "zz")}),
             Leaf("free", "yy"), Leaf("mdat", "media")});
  size_t bad = movie.find("bad!");
  WriteU32BE(movie.data(), int64_t(bad) - 4, 3);
  // A head insert into moov changes its size; the bytes after the bad size
  // are copied as they are and counted.
  Result r = Rewrite(movie, "[InsertAtom]\nItem0=\\moov\\ins1\n[DeleteAtom]\nItem0=free\n");
  ByteString moov = movie.substr(0, ReadU32BE(movie.data(), 0));
  uint32_t newSize = ReadU32BE(r.output.data(), 0);
  EXPECT_EQ(newSize, moov.size() + 8);
  EXPECT_EQ(r.output.substr(newSize - (moov.size() - bad + 4)),
            moov.substr(bad - 4) + Bytes(Leaf("mdat", "media")));
}

TEST(Rewrite, DcmdFlagWordAndWarnings) {
  ByteString dcmd = Bytes(Leaf("dcmd", U16(0) + "rest"));
  struct Case {
    const char* name;
    std::vector<TestAtom> atoms;
    bool iMotion;
    uint32_t word;  // 0: none written
    int warnings;
  };
  ByteString oddMoov = Bytes(Box("moov", {Leaf("mvhd", MvhdBody(1)), Leaf("free", "x")}));
  const Case cases[] = {
      {"even sizes", {Leaf("ftyp", "3gp4"), Leaf("dcmd", U16(0) + "ab")}, true, 0x0909, 0},
      {"odd output", {Leaf("ftyp", "3gp4"), Leaf("dcmd", U16(0) + "abc")}, true, 0x090D, 0},
      {"odd moov",
       {Box("moov", {Leaf("mvhd", MvhdBody(1)), Leaf("free", "x")}), Leaf("dcmd", U16(0) + "a")},
       true,
       0x090B,
       0},
      {"two dcmd: the first", {Leaf("dcmd", U16(0) + "ab"), Leaf("dcmd", U16(0) + "ab")}, true, 0x0909, 1},
      {"off", {Leaf("dcmd", U16(0) + "ab")}, false, 0, 0},
  };
  for (const auto& c : cases) {
    Result r = Rewrite(Bytes(c.atoms), c.iMotion ? "[Config]\niMotion=1\n" : "");
    size_t at = r.output.find("dcmd");
    ASSERT_NE(at, ByteString::npos) << c.name;
    EXPECT_EQ(ReadU16BE(r.output.data(), int64_t(at) + 4), c.word) << c.name;
    size_t warnings = 0;
    for (size_t p = 0; (p = r.console.find("A>Warning: dcmd atom", p)) != std::string::npos; ++p) ++warnings;
    EXPECT_EQ(int(warnings), c.warnings) << c.name;
  }
  Result none = Rewrite(Bytes(Leaf("ftyp", "3gp4")), "[Config]\niMotion=1\n");
  EXPECT_NE(none.console.find(
                "A>Warning: dcmd atom\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\r\n"),
            std::string::npos);
  EXPECT_EQ(none.status, 0);
  (void)oddMoov;
  (void)dcmd;
}

namespace {

// A fragmented movie: moov with trex defaults for track 1, then fragments
// whose track runs carry per-sample flags, then an old random-access index.
ByteString FragmentedMovie() {
  auto trex = U32(0) + U32(1) + U32(1) + U32(100) + U32(0) + U32(0x00010000);
  auto tfhd = [](uint32_t track) { return U32(0x000001) + U32(track) + U32(0) + U32(0); };
  // Three samples: durations 10, 20, 30; the second is the sync sample.
  auto trun = U32(0x000501) + U32(3) + U32(0) + U32(10) + U32(0x00010000) + U32(20) + U32(0) + U32(30) +
              U32(0x00010000);
  auto moof = [&](uint32_t seq) {
    return Box("moof", {Leaf("mfhd", U32(0) + U32(seq)),
                        Box("traf", {Leaf("tfhd", tfhd(2)), Leaf("trun", U32(1) + U32(0) + U32(0))}),
                        Box("traf", {Leaf("tfhd", tfhd(1)), Leaf("trun", trun)})});
  };
  ByteString bytes =
      Bytes({Leaf("ftyp", "isom"),
             Box("moov",
                 {Leaf("mvhd", MvhdBody(1, 1000, 0)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))}),
                  Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))}), Box("mvex", {Leaf("trex", trex)})}),
             moof(1), Leaf("mdat", "fragment-one"), moof(2), Leaf("mdat", "fragment-two"),
             Box("mfra", {Leaf("tfra", U32(0) + U32(1) + U32(0) + U32(2) + U32(0) + U32(0) + Zeros(3) +
                                           U32(0) + U32(0) + Zeros(3)),
                          Leaf("mfro", U32(0) + U32(0))})});
  // Base data offsets point at each fragment's mdat; the old tfra at each moof.
  auto atoms = ParseAtoms(bytes);
  auto moofs = FindAll(atoms, "moof");
  auto tfhds = FindAll(atoms, "moof/traf/tfhd");
  auto tfra = FindAtom(atoms, "mfra/tfra");
  for (size_t i = 0; i < tfhds.size(); ++i) {
    size_t mdat = bytes.find(i < 2 ? "fragment-one" : "fragment-two");
    WriteU32BE(bytes.data(), tfhds[i]->offset + 8 + 12, uint32_t(mdat));
  }
  for (size_t i = 0; i < moofs.size(); ++i)
    WriteU32BE(bytes.data(), tfra->offset + 8 + 20 + 11 * int64_t(i), uint32_t(moofs[i]->offset));
  return bytes;
}

}  // namespace

TEST(Rewrite, FragmentOffsetsAndTheNewIndex) {
  ByteString movie = FragmentedMovie();
  // Insert into every traf and at the top; the old index is dropped.
  Result r =
      Rewrite(movie, "[Config]\nBuild_mfra=1\n[InsertAtom]\nItem0=\\top%00\nItem1=/moof/traf/pad!%00%00\n");
  ASSERT_EQ(r.status, 0);
  auto atoms = ParseAtoms(r.output);
  EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size())));
  // Base data offsets still point at their media data.
  auto tfhds = FindAll(atoms, "moof/traf/tfhd");
  ASSERT_EQ(tfhds.size(), 4u);
  for (size_t i = 0; i < tfhds.size(); ++i)
    EXPECT_EQ(r.output.substr(ReadU32BE(tfhds[i]->body.data(), 12), 12),
              i < 2 ? "fragment-one" : "fragment-two");
  // One mfra, at the end: entries point at the moofs, with the sync sample
  // found in the second run (the video traf is the second of each moof).
  auto mfras = FindAll(atoms, "mfra");
  ASSERT_EQ(mfras.size(), 1u);
  EXPECT_EQ(mfras[0]->size, 48u + 11 * 2);
  auto tfra = FindAtom(atoms, "mfra/tfra");
  auto moofs = FindAll(atoms, "moof");
  const ByteString& body = tfra->body;
  EXPECT_EQ(ReadU32BE(body.data(), 4), 1u);
  for (int i = 0; i < 2; ++i) {
    int64_t e = 16 + 11 * i;
    EXPECT_EQ(ReadU32BE(body.data(), e + 4), uint32_t(moofs[size_t(i)]->offset));
    EXPECT_EQ(body.substr(size_t(e + 8), 3), ByteString("\x02\x02\x02", 3)) << i;
  }
  // Times: the movie duration (0 here) per fragment plus the durations in
  // front of the sync sample; what was pending is dropped at a new moof.
  EXPECT_EQ(ReadU32BE(body.data(), 16), 10u);
  EXPECT_EQ(ReadU32BE(body.data(), 27), 10u);
  // The old index's entries were inside the deleted mfra: the bytes in front
  // of its place are untouched, so the last mdat still reads whole.
  EXPECT_NE(r.output.find(Bytes(Leaf("mdat", "fragment-two"))), ByteString::npos);

  Result mode2 = Rewrite(movie, "[Config]\nBuild_mfra=2\n");
  auto mode2Atoms = ParseAtoms(mode2.output);
  auto tfra2 = FindAtom(mode2Atoms, "mfra/tfra");
  ASSERT_TRUE(tfra2);
  EXPECT_EQ(tfra2->body.substr(24, 3), ByteString("\x01\x01\x01", 3));

  // Deleted moofs get no entry: without fragments no index is written, and
  // the input's own index is dropped all the same.
  Result deleted = Rewrite(movie, "[Config]\nBuild_mfra=1\n[DeleteAtom]\nItem0=MOOF\n");
  auto deletedAtoms = ParseAtoms(deleted.output);
  EXPECT_EQ(FindAtom(deletedAtoms, "mfra"), nullptr);
  EXPECT_EQ(FindAtom(deletedAtoms, "moof"), nullptr);
}

TEST(Rewrite, A5504TFoldsBaseOffsetsIntoRunOffsets) {
  ByteString movie = FragmentedMovie();
  // Give the video run a data offset of 4 relative to its base.
  auto atoms = ParseAtoms(movie);
  auto truns = FindAll(atoms, "moof/traf/trun");
  for (auto* t : truns) WriteU32BE(movie.data(), t->offset + 8 + 8, 4);
  Result r = Rewrite(movie, "[Config]\nA5504T=1\n[InsertAtom]\nItem0=\\top%00\n");
  auto out = ParseAtoms(r.output);
  auto tfhds = FindAll(out, "moof/traf/tfhd");
  auto outTruns = FindAll(out, "moof/traf/trun");
  for (size_t i = 0; i < tfhds.size(); ++i) {
    EXPECT_EQ(ReadU32BE(tfhds[i]->body.data(), 12), 0u);
    // The run's offset is now absolute: 4 bytes into its fragment's media data.
    EXPECT_EQ(r.output.substr(ReadU32BE(outTruns[i]->body.data(), 8), 8), i < 2 ? "ment-one" : "ment-two");
  }
}

TEST(Rewrite, TimestampsComeFromTheMovieHeader) {
  EXPECT_EQ(TimestampTextOf(3261822309u), "2007/05/12 13:45:09");
  EXPECT_EQ(TimestampEscapedOf(3261822309u), "%C2%6B%75%65");
  EXPECT_EQ(TimestampTextOf(2082844800u), "1970/01/01 00:00:00");
  EXPECT_EQ(TimestampEscapedOf(2082844800u), "%7C%25%B0%80");
  struct Rate {
    double fps;
    const char* text;
  };
  for (Rate c :
       {Rate{15, "15.00"}, Rate{30000.0 / 1001, "29.97"}, Rate{1, "1.00"}, Rate{59.94005994, "59.94"},
        Rate{119.8801, "119.88"}, Rate{1234.567, "1234.60"}, Rate{0.0999999, "0.10"}})
    EXPECT_EQ(FrameRateText(c.fps), c.text);
  // The placeholder takes the four bytes of the movie's creation time.
  ByteString movie = Bytes({Box("moov", {Leaf("mvhd", MvhdBody(2082844800u))})});
  Result r = Rewrite(movie, "[InsertAtom]\nItem0=time<%timestamp%>\n");
  EXPECT_EQ(r.output.substr(0, 12), U32(12) + "time" + ByteString("\x7C\x25\xB0\x80", 4));
}

namespace {

uint64_t ReadU64(const ByteString& bytes, int64_t at) {
  return uint64_t(ReadU32BE(bytes.data(), at)) << 32 | ReadU32BE(bytes.data(), at + 4);
}

void WriteU64(ByteString& bytes, int64_t at, uint64_t value) {
  WriteU32BE(bytes.data(), at, uint32_t(value >> 32));
  WriteU32BE(bytes.data(), at + 4, uint32_t(value));
}

// Writes a field of 4 or 8 bytes.
void WriteField(ByteString& bytes, int64_t at, uint64_t value, int width) {
  if (width == 8)
    WriteU64(bytes, at, value);
  else
    WriteU32BE(bytes.data(), at, uint32_t(value));
}

uint64_t ReadField(const ByteString& bytes, int64_t at, int width) {
  return width == 8 ? ReadU64(bytes, at) : width == 4 ? ReadU32BE(bytes.data(), at) : 0;
}

// Where a mark (unique in the fixture) lies.
int64_t MarkAt(const ByteString& bytes, const ByteString& mark) { return int64_t(bytes.find(mark)); }

// `count` bytes at a position read from the file, or a note when it lies
// outside.
ByteString BytesAt(const ByteString& file, uint64_t at, size_t count) {
  return at < file.size() ? file.substr(size_t(at), count) : ByteString("outside the file");
}

// A movie with two tracks whose chunk tables ("stco" or "co64") point at
// marked chunks in "mdat": track 1 at A and C, track 2 at B and D. The
// movie, its user data and the media data can be written with 64-bit sizes.
struct ChunkMovieShape {
  bool moovFirst = true;
  bool co64 = false;
  bool largeMdat = false;
  bool largeMoov = false;  // "moov" and its "udta"
};

const ByteString kChunkData = "chunk-A.chunk-B.chunk-C.chunk-D.";
const std::vector<ByteString> kChunkTargets = {"chunk-A", "chunk-C", "chunk-B", "chunk-D"};
// A head insert at the top, one into every track and one at the end of the
// movie's user data.
const std::string kChunkEdits =
    "[InsertAtom]\nItem0=head%00%01\nItem1=\\moov\\trak\\trk1%00\nItem2=/moov/udta/none\n";

std::vector<const ParsedAtom*> ChunkTables(const std::vector<ParsedAtom>& atoms) {
  std::vector<const ParsedAtom*> tables;
  for (const ParsedAtom* trak : FindAll(atoms, "moov/trak"))
    for (const char* type : {"stco", "co64"})
      for (const ParsedAtom* t : FindAll(trak->children, std::string("mdia/minf/stbl/") + type))
        tables.push_back(t);
  return tables;
}

// The seven bytes at every chunk offset, table by table.
std::vector<ByteString> ChunkTargets(const ByteString& file) {
  std::vector<ByteString> targets;
  auto atoms = ParseAtoms(file);
  for (const ParsedAtom* t : ChunkTables(atoms)) {
    int width = t->type == "co64" ? 8 : 4;
    for (uint32_t i = 0; i < ReadU32BE(t->body.data(), 4); ++i)
      targets.push_back(BytesAt(file, ReadField(t->body, 8 + width * int64_t(i), width), 7));
  }
  return targets;
}

ByteString ChunkMovie(const ChunkMovieShape& shape) {
  int width = shape.co64 ? 8 : 4;
  auto trak = [&](uint32_t id) {
    TestAtom table = shape.co64 ? Leaf("co64", Co64Body({0, 0})) : Leaf("stco", StcoBody({0, 0}));
    return Box("trak", {Leaf("tkhd", TkhdBody(id, 176, 144, 0, 1200)),
                        Box("mdia", {Leaf("mdhd", MdhdBody(600)), Box("minf", {Box("stbl", {table})})})});
  };
  TestAtom udta = Box("udta", {Leaf("free", "xx")});
  TestAtom moov = Box(
      "moov", {Leaf("mvhd", MvhdBody(1, 600, 1200)), trak(1), trak(2), shape.largeMoov ? Large(udta) : udta});
  TestAtom mdat = Leaf("mdat", kChunkData);
  if (shape.largeMoov) moov = Large(moov);
  if (shape.largeMdat) mdat = Large(mdat);
  std::vector<TestAtom> atoms = {Leaf("ftyp", "isom" + U32(0))};
  if (shape.moovFirst)
    atoms.insert(atoms.end(), {moov, mdat});
  else
    atoms.insert(atoms.end(), {mdat, moov});
  ByteString bytes = Bytes(atoms);
  auto parsed = ParseAtoms(bytes);
  auto tables = ChunkTables(parsed);
  const char* marks[2][2] = {{"chunk-A", "chunk-C"}, {"chunk-B", "chunk-D"}};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 2; ++i)
      WriteField(bytes, tables[size_t(t)]->BodyOffset() + 8 + width * i, uint64_t(MarkAt(bytes, marks[t][i])),
                 width);
  return bytes;
}

}  // namespace

TEST(Rewrite, Co64OffsetsFollowTheirChunks) {
  for (bool moovFirst : {true, false}) {
    ByteString movie = ChunkMovie({moovFirst, true});
    ASSERT_EQ(ChunkTargets(movie), kChunkTargets);
    Result r = Rewrite(movie, kChunkEdits);
    ASSERT_EQ(r.status, 0) << r.console;
    auto atoms = ParseAtoms(r.output);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size()))) << moovFirst;
    EXPECT_EQ(FindAll(atoms, "moov/trak/trk1").size(), 2u);
    EXPECT_EQ(FindAll(atoms, "moov/trak/mdia/minf/stbl/co64").size(), 2u);
    EXPECT_EQ(ChunkTargets(r.output), kChunkTargets) << moovFirst;
  }
}

TEST(Rewrite, SixtyFourBitSizesArePatchedAndFollowed) {
  struct Case {
    const char* name;
    ChunkMovieShape shape;
  };
  const Case cases[] = {
      {"64-bit mdat after moov", {true, false, true, false}},
      {"64-bit mdat before moov", {false, false, true, false}},
      {"64-bit moov and udta", {true, false, false, true}},
      {"everything 64-bit, moov last, co64", {false, true, true, true}},
  };
  for (const auto& c : cases) {
    ByteString movie = ChunkMovie(c.shape);
    auto in = ParseAtoms(movie);
    ASSERT_EQ(ChunkTargets(movie), kChunkTargets) << c.name;
    Result r = Rewrite(movie, kChunkEdits);
    ASSERT_EQ(r.status, 0) << c.name << r.console;
    auto out = ParseAtoms(r.output);
    // Sizes read from the 64-bit fields: every container exactly filled.
    EXPECT_TRUE(ContainersExact(out, int64_t(r.output.size()))) << c.name;
    const ParsedAtom* moov = FindAtom(out, "moov");
    const ParsedAtom* udta = FindAtom(out, "moov/udta");
    const ParsedAtom* mdat = FindAtom(out, "mdat");
    ASSERT_TRUE(moov && udta && mdat) << c.name;
    EXPECT_EQ(moov->sizeField == 1, c.shape.largeMoov) << c.name;
    EXPECT_EQ(udta->sizeField == 1, c.shape.largeMoov) << c.name;
    EXPECT_EQ(mdat->sizeField == 1, c.shape.largeMdat) << c.name;
    // Two track inserts of 9 bytes and the user data's 8.
    EXPECT_EQ(moov->size, FindAtom(in, "moov")->size + 26) << c.name;
    EXPECT_EQ(udta->size, FindAtom(in, "moov/udta")->size + 8) << c.name;
    EXPECT_EQ(mdat->body, kChunkData) << c.name;
    EXPECT_EQ(ChunkTargets(r.output), kChunkTargets) << c.name;
  }
}

TEST(Rewrite, AtomRunningToTheEndIsClosedOnlyWhenFollowed) {
  ByteString movie = ChunkMovie({true});
  WriteU32BE(movie.data(), FindAtom(ParseAtoms(movie), "mdat")->offset, 0);
  ASSERT_EQ(ChunkTargets(movie), kChunkTargets);

  Result kept = Rewrite(movie, kChunkEdits);
  ASSERT_EQ(kept.status, 0) << kept.console;
  auto atoms = ParseAtoms(kept.output);
  ASSERT_EQ(atoms.back().type, "mdat");
  EXPECT_EQ(atoms.back().sizeField, 0u);
  EXPECT_EQ(atoms.back().body, kChunkData);
  EXPECT_EQ(ChunkTargets(kept.output), kChunkTargets);

  // An atom appended at the end: the media data gets its real size first.
  Result closed = Rewrite(movie, kChunkEdits + "Item3=/tail%00%02\n");
  ASSERT_EQ(closed.status, 0) << closed.console;
  atoms = ParseAtoms(closed.output);
  ASSERT_GE(atoms.size(), 2u);
  const ParsedAtom& mdat = atoms[atoms.size() - 2];
  EXPECT_EQ(mdat.type, "mdat");
  EXPECT_EQ(mdat.sizeField, 8 + kChunkData.size());
  EXPECT_EQ(mdat.body, kChunkData);
  EXPECT_EQ(closed.output.substr(size_t(atoms.back().offset)), Bytes(Leaf("tail", ByteString("\0\x02", 2))));
  EXPECT_TRUE(ContainersExact(atoms, int64_t(closed.output.size())));
  EXPECT_EQ(ChunkTargets(closed.output), kChunkTargets);
}

namespace {

// A fragmented movie as written with a global segment index: one "sidx" per
// track in front of the fragments (sidx version as given; the audio one marks
// its second reference as one to an index), a "junk" atom, three fragments
// whose runs count from their "moof" (default-base-is-moof), and, when asked
// for, an index of version 1 "tfra" and "mfro" at the end.
ByteString SegmentedMovie(int sidxVersion, bool withIndex) {
  auto fragment = [](int n) {
    auto traf = [](uint32_t track) {
      return Box("traf", {Leaf("tfhd", TfhdBody(0x020000, track)),
                          Leaf("trun", TrunBody(0x000301, 0, {{10, 12, 0}}))});
    };
    std::string id = std::to_string(n);
    return std::vector<TestAtom>{Box("moof", {Leaf("mfhd", U32(0) + U32(uint32_t(n))), traf(1), traf(2)}),
                                 Leaf("mdat", "frag-" + id + "-video|frag-" + id + "-audio|")};
  };
  ByteString tfra = U32(0x01000000) + U32(1) + U32(0) + U32(3);
  for (int i = 0; i < 3; ++i) tfra += U64(uint64_t(i) * 1000) + U64(0) + ByteString("\x01\x01\x01", 3);
  std::vector<TestAtom> atoms = {
      Leaf("ftyp", "iso6" + U32(0)),
      Box("moov", {Leaf("mvhd", MvhdBody(1, 1000, 0)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))}),
                   Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))}),
                   Box("mvex", {Leaf("trex", U32(0) + U32(1) + U32(1) + U32(10) + U32(0) + U32(0))})}),
      Leaf("sidx", SidxBody(sidxVersion, 1, 0, {{false, 0, 1000}, {false, 0, 1000}, {false, 0, 1000}})),
      Leaf("sidx", SidxBody(sidxVersion, 2, 0, {{false, 0, 1000}, {true, 0, 1000}, {false, 0, 1000}})),
      Leaf("junk", "abc")};
  for (int n = 1; n <= 3; ++n)
    for (auto& a : fragment(n)) atoms.push_back(a);
  if (withIndex) atoms.push_back(Box("mfra", {Leaf("tfra", tfra), Leaf("mfro", U32(0) + U32(0))}));
  ByteString bytes = Bytes(atoms);

  auto parsed = ParseAtoms(bytes);
  auto moofs = FindAll(parsed, "moof");
  auto mdats = FindAll(parsed, "mdat");
  int width = sidxVersion == 1 ? 8 : 4;
  for (const ParsedAtom* sidx : FindAll(parsed, "sidx")) {
    int64_t body = sidx->BodyOffset();
    WriteField(bytes, body + 12 + width, uint64_t(moofs[0]->offset - sidx->End()), width);
    for (int i = 0; i < 3; ++i) {
      int64_t next = i < 2 ? moofs[size_t(i) + 1]->offset : mdats.back()->End();
      int64_t at = body + 12 + 2 * width + 4 + 12 * i;
      WriteU32BE(bytes.data(), at,
                 (ReadU32BE(bytes.data(), at) & 0x80000000u) | uint32_t(next - moofs[size_t(i)]->offset));
    }
  }
  auto truns = FindAll(parsed, "moof/traf/trun");
  for (size_t i = 0; i < truns.size(); ++i) {
    std::string mark = "frag-" + std::to_string(i / 2 + 1) + (i % 2 ? "-audio" : "-video");
    WriteU32BE(bytes.data(), truns[i]->BodyOffset() + 8,
               uint32_t(MarkAt(bytes, mark) - moofs[i / 2]->offset));
  }
  if (!withIndex) return bytes;
  const ParsedAtom* tfraAtom = FindAtom(parsed, "mfra/tfra");
  for (int i = 0; i < 3; ++i)
    WriteU64(bytes, tfraAtom->BodyOffset() + 16 + 19 * i + 8, uint64_t(moofs[size_t(i)]->offset));
  WriteU32BE(bytes.data(), FindAtom(parsed, "mfra/mfro")->BodyOffset() + 4, FindAtom(parsed, "mfra")->size);
  return bytes;
}

// Every distance of the segment indexes, run data offset, index moof offset
// and the "mfro" size, followed in the file.
void ExpectSegmentsFollowed(const ByteString& file, const std::string& label) {
  auto atoms = ParseAtoms(file);
  auto moofs = FindAll(atoms, "moof");
  auto mdats = FindAll(atoms, "mdat");
  auto sidxs = FindAll(atoms, "sidx");
  ASSERT_EQ(moofs.size(), 3u) << label;
  ASSERT_EQ(mdats.size(), 3u) << label;
  ASSERT_EQ(sidxs.size(), 2u) << label;
  for (size_t s = 0; s < sidxs.size(); ++s) {
    const ByteString& b = sidxs[s]->body;
    int width = b[0] == 1 ? 8 : 4;
    EXPECT_EQ(sidxs[s]->End() + int64_t(ReadField(b, 12 + width, width)), moofs[0]->offset)
        << label << ": first offset of sidx " << s;
    int64_t refs = 12 + 2 * width + 4;
    ASSERT_EQ(ReadU16BE(b.data(), refs - 2), 3u) << label;
    for (size_t i = 0; i < 3; ++i) {
      uint32_t word = ReadU32BE(b.data(), refs + 12 * int64_t(i));
      int64_t next = i < 2 ? moofs[i + 1]->offset : mdats.back()->End();
      EXPECT_EQ(int64_t(word & 0x7FFFFFFF), next - moofs[i]->offset)
          << label << ": sidx " << s << " ref " << i;
      EXPECT_EQ(word >> 31, s == 1 && i == 1 ? 1u : 0u) << label << ": sidx " << s << " ref " << i;
    }
  }
  auto truns = FindAll(atoms, "moof/traf/trun");
  ASSERT_EQ(truns.size(), 6u) << label;
  for (size_t i = 0; i < truns.size(); ++i) {
    int64_t at = moofs[i / 2]->offset + int32_t(ReadU32BE(truns[i]->body.data(), 8));
    EXPECT_EQ(BytesAt(file, uint64_t(at), 12),
              "frag-" + std::to_string(i / 2 + 1) + (i % 2 ? "-audio" : "-video"))
        << label << ": trun " << i;
  }
  if (!FindAtom(atoms, "mfra")) return;
  const ParsedAtom* tfra = FindAtom(atoms, "mfra/tfra");
  const ParsedAtom* mfro = FindAtom(atoms, "mfra/mfro");
  ASSERT_TRUE(tfra && mfro) << label;
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ReadU64(tfra->body, 16 + 19 * int64_t(i) + 8), uint64_t(moofs[i]->offset))
        << label << ": tfra " << i;
  EXPECT_EQ(ReadU32BE(mfro->body.data(), 4), FindAtom(atoms, "mfra")->size) << label;
}

}  // namespace

TEST(Rewrite, SegmentIndexDistancesFollowTheFragments) {
  // The junk between the indexes and the first fragment deleted; atoms in
  // front of every mfhd, at the head of every traf, at the end of every moof,
  // at the head of the index and at the end of the file (right behind the
  // last fragment when there is no index: the last referenced size must not
  // take it in).
  const std::string settings =
      "[DeleteAtom]\nItem0=junk\n"
      "[InsertAtom]\nItem0=\\moof\\pre!%00\nItem1=\\moof\\traf\\pad!%00%00\nItem2=/moof/post\n"
      "Item3=\\mfra\\xtra%00\nItem4=/tail%00\n";
  for (int run = 0; run < 4; ++run) {
    const int version = run % 2;
    const bool withIndex = run < 2;
    const std::string label = "sidx version " + std::to_string(version) + (withIndex ? " with mfra" : "");
    ByteString movie = SegmentedMovie(version, withIndex);
    ExpectSegmentsFollowed(movie, label + " input");
    Result r = Rewrite(movie, settings);
    ASSERT_EQ(r.status, 0) << label << r.console;
    auto atoms = ParseAtoms(r.output);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size()))) << label;
    EXPECT_EQ(FindAtom(atoms, "junk"), nullptr);
    EXPECT_EQ(FindAll(atoms, "moof/pre!").size(), 3u);
    EXPECT_EQ(FindAll(atoms, "moof/traf/pad!").size(), 6u);
    EXPECT_EQ(FindAll(atoms, "moof/post").size(), 3u);
    EXPECT_EQ(atoms.back().type, "tail") << label;
    if (withIndex) {
      EXPECT_EQ(FindAtom(atoms, "mfra")->children.front().type, "xtra");
    }
    for (const ParsedAtom* sidx : FindAll(atoms, "sidx")) EXPECT_EQ(int(sidx->body[0]), version) << label;
    ExpectSegmentsFollowed(r.output, label);
  }
}

namespace {

// Auxiliary information offsets: a "saio" in the track's sample table
// (absolute, at marks in the first "mdat") and one in the video "traf" of a
// fragment (at the two marks in the "senc" beside it), counted from the
// "moof" (default-base-is-moof) or from an explicit base data offset naming
// the "moof". The video traf is the second, so the base is what its header
// says.
struct AuxCase {
  const char* name;
  int version;
  bool withType;
  bool explicitBase;
};

// Where the offsets of a "saio" body start: after the aux info type and its
// parameter when flag 1 is set.
int64_t FirstSaioOffsetAt(const ParsedAtom& saio) { return (ReadU32BE(saio.body.data(), 0) & 1) ? 16 : 8; }

ByteString AuxMovie(const AuxCase& c) {
  uint32_t flags = c.explicitBase ? 0x000001 : 0x020000;
  ByteString bytes = Bytes(
      {Leaf("ftyp", "iso6" + U32(0)),
       Box("moov",
           {Leaf("mvhd", MvhdBody(1, 1000, 0)),
            Box("trak",
                {Leaf("tkhd", TkhdBody(1, 160, 120, 0)),
                 Box("mdia",
                     {Leaf("mdhd", MdhdBody(1000)),
                      Box("minf", {Box("stbl", {Leaf("stco", StcoBody({0})),
                                                Leaf("saio", SaioBody(c.version, c.withType, {0, 0}))})})})}),
            Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))})}),
       Leaf("mdat", "sample-0|stbl-aux-1|stbl-aux-2|"),
       Box("moof",
           {Leaf("mfhd", U32(0) + U32(1)),
            Box("traf", {Leaf("tfhd", TfhdBody(flags, 2)), Leaf("trun", TrunBody(0x000200, 0, {{0, 4, 0}}))}),
            Box("traf", {Leaf("tfhd", TfhdBody(flags, 1)), Leaf("trun", TrunBody(0x000201, 0, {{0, 12, 0}})),
                         Leaf("senc", U32(0) + U32(2) + "senc-aux-1" + "senc-aux-2"),
                         Leaf("saio", SaioBody(c.version, c.withType, {0, 0}))})}),
       Leaf("mdat", "aud!frag-sample!")});
  auto atoms = ParseAtoms(bytes);
  const ParsedAtom* moof = FindAtom(atoms, "moof");
  int width = c.version == 1 ? 8 : 4;
  WriteU32BE(bytes.data(), FindAtom(atoms, "moov/trak/mdia/minf/stbl/stco")->BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "sample-0")));
  const ParsedAtom* stblSaio = FindAtom(atoms, "moov/trak/mdia/minf/stbl/saio");
  for (int i = 0; i < 2; ++i)
    WriteField(bytes, stblSaio->BodyOffset() + FirstSaioOffsetAt(*stblSaio) + width * i,
               uint64_t(MarkAt(bytes, "stbl-aux-" + std::to_string(i + 1))), width);
  const ParsedAtom& traf = *FindAll(atoms, "moof/traf")[1];
  if (c.explicitBase)
    for (const ParsedAtom* tfhd : FindAll(atoms, "moof/traf/tfhd"))
      WriteU64(bytes, tfhd->BodyOffset() + 8, uint64_t(moof->offset));
  WriteU32BE(bytes.data(), traf.children[1].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "frag-sample!") - moof->offset));
  const ParsedAtom& saio = traf.children[3];
  for (int i = 0; i < 2; ++i)
    WriteField(bytes, saio.BodyOffset() + FirstSaioOffsetAt(saio) + width * i,
               uint64_t(MarkAt(bytes, "senc-aux-" + std::to_string(i + 1)) - moof->offset), width);
  return bytes;
}

// What every "saio" offset and the video run's data offset point at: sample
// table offsets are positions, fragment ones count from the fragment's base
// (the tfhd's base data offset when present, else the moof).
std::vector<ByteString> AuxTargets(const ByteString& file) {
  std::vector<ByteString> targets;
  auto atoms = ParseAtoms(file);
  auto offsetsOf = [&](const ParsedAtom& saio, int64_t base) {
    int width = saio.body[0] == 1 ? 8 : 4;
    int64_t first = FirstSaioOffsetAt(saio);
    for (uint32_t i = 0; i < ReadU32BE(saio.body.data(), first - 4); ++i)
      targets.push_back(
          BytesAt(file, uint64_t(base) + ReadField(saio.body, first + width * int64_t(i), width), 10));
  };
  for (const ParsedAtom* saio : FindAll(atoms, "moov/trak/mdia/minf/stbl/saio")) offsetsOf(*saio, 0);
  for (const ParsedAtom* moof : FindAll(atoms, "moof"))
    for (const ParsedAtom* traf : FindAll(moof->children, "traf")) {
      const ParsedAtom* tfhd = FindAtom(traf->children, "tfhd");
      int64_t base = (ReadU32BE(tfhd->body.data(), 0) & 1) ? int64_t(ReadU64(tfhd->body, 8)) : moof->offset;
      for (const ParsedAtom* trun : FindAll(traf->children, "trun"))
        if (ReadU32BE(trun->body.data(), 0) & 1)
          targets.push_back(BytesAt(file, uint64_t(base + int32_t(ReadU32BE(trun->body.data(), 8))), 12));
      for (const ParsedAtom* saio : FindAll(traf->children, "saio")) offsetsOf(*saio, base);
    }
  return targets;
}

const std::vector<ByteString> kAuxTargets = {"stbl-aux-1", "stbl-aux-2", "frag-sample!", "senc-aux-1",
                                             "senc-aux-2"};

}  // namespace

TEST(Rewrite, AuxiliaryOffsetsFollowTheirBytes) {
  const AuxCase cases[] = {
      {"v0, moof base", 0, false, false},
      {"v1 with type, moof base", 1, true, false},
      {"v0 with type, explicit base", 0, true, true},
      {"v1, explicit base", 1, false, true},
  };
  // Inserts at the top, into the track (in front of the sample table), at
  // the head of every traf (between the moof and the senc) and at the end of
  // every traf (behind it).
  const std::string settings =
      "[InsertAtom]\nItem0=\\top%00\nItem1=\\moov\\trak\\trk1%00\nItem2=\\moof\\traf\\pad!%00%00\n"
      "Item3=/moof/traf/end!\n";
  for (const auto& c : cases) {
    ByteString movie = AuxMovie(c);
    ASSERT_EQ(AuxTargets(movie), kAuxTargets) << c.name;
    Result r = Rewrite(movie, settings);
    ASSERT_EQ(r.status, 0) << c.name << r.console;
    auto atoms = ParseAtoms(r.output);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size()))) << c.name;
    EXPECT_EQ(FindAll(atoms, "moof/traf/pad!").size(), 2u) << c.name;
    for (const ParsedAtom* saio : FindAll(atoms, "moov/trak/mdia/minf/stbl/saio"))
      EXPECT_EQ(int(saio->body[0]), c.version);
    for (const ParsedAtom* saio : FindAll(atoms, "moof/traf/saio")) EXPECT_EQ(int(saio->body[0]), c.version);
    EXPECT_EQ(AuxTargets(r.output), kAuxTargets) << c.name;
  }
}

namespace {

// Item locations in a "meta" at the top, in "moov" or in a "trak": item 1
// (construction method 0) from a base offset naming the media data when the
// layout has one, item 2 with absolute extents, and from version 1 on item 3
// in the meta's own "idat" (method 1), whose offset counts inside it.
struct IlocCase {
  const char* name;
  IlocLayout layout;
  const char* where;  // "", "moov" or "trak"
};

struct DecodedExtent {
  int method;
  uint64_t base, offset, length;
};

std::vector<DecodedExtent> DecodeIloc(const ByteString& b, const IlocLayout& l) {
  std::vector<DecodedExtent> extents;
  int idWidth = l.version == 2 ? 4 : 2;
  int64_t at = 6;
  uint64_t items = l.version == 2 ? ReadU32BE(b.data(), at) : ReadU16BE(b.data(), at);
  at += idWidth;
  for (uint64_t i = 0; i < items; ++i) {
    at += idWidth;
    int method = 0;
    if (l.version >= 1) {
      method = int(ReadU16BE(b.data(), at) & 15);
      at += 2;
    }
    at += 2;
    uint64_t base = ReadField(b, at, l.baseSize);
    at += l.baseSize;
    uint32_t count = ReadU16BE(b.data(), at);
    at += 2;
    for (uint32_t e = 0; e < count; ++e) {
      if (l.version >= 1) at += l.indexSize;
      uint64_t offset = ReadField(b, at, l.offsetSize);
      uint64_t length = ReadField(b, at + l.offsetSize, l.lengthSize);
      at += l.offsetSize + l.lengthSize;
      extents.push_back({method, base, offset, length});
    }
  }
  return extents;
}

const ParsedAtom* MetaOf(const std::vector<ParsedAtom>& atoms, const std::string& where) {
  return FindAtom(atoms, where.empty() ? "meta" : where == "moov" ? "moov/meta" : "moov/trak/meta");
}

// The "iloc" inside a meta (an ISO meta: version and flags, then atoms).
const ParsedAtom* IlocIn(const ParsedAtom& meta, std::vector<ParsedAtom>& children) {
  children = ParseAtoms(meta.body.substr(4));
  return FindAtom(children, "iloc");
}

ByteString IlocMovie(const IlocCase& c, const std::vector<IlocItem>& items) {
  TestAtom meta = Leaf(
      "meta", MetaBody(Bytes(Leaf("idat", "idat-bytes")) + Bytes(Leaf("iloc", IlocBody(c.layout, items)))));
  std::string where = c.where;
  std::vector<TestAtom> trak = {Leaf("tkhd", TkhdBody(1, 0, 0, 0))};
  std::vector<TestAtom> moov = {Leaf("mvhd", MvhdBody(1))};
  if (where == "trak") trak.push_back(meta);
  moov.push_back(Box("trak", trak));
  if (where == "moov") moov.push_back(meta);
  std::vector<TestAtom> atoms = {Leaf("ftyp", "heic" + U32(0))};
  if (where.empty()) atoms.push_back(meta);
  atoms.push_back(Box("moov", moov));
  atoms.push_back(Leaf("mdat", "item-1-a|item-1-b|item-2-c|"));
  return Bytes(atoms);
}

// What each extent names: eight bytes of the file for method 0, its offset
// within the "idat" for method 1.
std::vector<ByteString> ItemTargets(const ByteString& file, const IlocCase& c) {
  auto atoms = ParseAtoms(file);
  const ParsedAtom* meta = MetaOf(atoms, c.where);
  if (!meta) return {"no meta"};
  std::vector<ParsedAtom> children;
  const ParsedAtom* iloc = IlocIn(*meta, children);
  if (!iloc) return {"no iloc"};
  std::vector<ByteString> targets;
  for (const auto& e : DecodeIloc(iloc->body, c.layout))
    targets.push_back(e.method == 0 ? BytesAt(file, e.base + e.offset, 8)
                                    : "idat@" + std::to_string(e.offset));
  return targets;
}

}  // namespace

TEST(Rewrite, ItemLocationsFollowTheirItems) {
  const IlocCase cases[] = {
      {"v0, base 4", {0, 4, 4, 4, 0}, ""},
      {"v0, no base, offsets 8", {0, 8, 4, 0, 0}, "moov"},
      {"v1, base 8, index 4", {1, 8, 8, 8, 4}, ""},
      {"v1, base 4, index 8, no lengths", {1, 4, 0, 4, 8}, "trak"},
      {"v2, base 8", {2, 4, 4, 8, 0}, "moov"},
      {"v2, no base, offsets 8, index 4", {2, 8, 4, 0, 4}, ""},
  };
  for (const auto& c : cases) {
    // Built once with zero fields to find the places, then with the values.
    auto items = [&](uint64_t mdatBody, const std::vector<uint64_t>& marks) {
      uint64_t base = c.layout.baseSize ? mdatBody : 0;
      std::vector<IlocItem> list = {{1, 0, base, {{1, marks[0] - base, 8}, {2, marks[1] - base, 8}}},
                                    {2, 0, 0, {{0, marks[2], 8}}}};
      if (c.layout.version >= 1) list.push_back({3, 1, 0, {{0, 4, 6}}});
      return list;
    };
    ByteString draft = IlocMovie(c, items(0, {0, 0, 0}));
    ByteString movie =
        IlocMovie(c, items(uint64_t(FindAtom(ParseAtoms(draft), "mdat")->BodyOffset()),
                           {uint64_t(MarkAt(draft, "item-1-a")), uint64_t(MarkAt(draft, "item-1-b")),
                            uint64_t(MarkAt(draft, "item-2-c"))}));
    ASSERT_EQ(movie.size(), draft.size());
    std::vector<ByteString> want = {"item-1-a", "item-1-b", "item-2-c"};
    if (c.layout.version >= 1) want.push_back("idat@4");
    ASSERT_EQ(ItemTargets(movie, c), want) << c.name;

    Result r = Rewrite(movie, "[InsertAtom]\nItem0=\\head%00%00%00\nItem1=\\moov\\trak\\trk1%00\n");
    ASSERT_EQ(r.status, 0) << c.name << r.console;
    EXPECT_EQ(r.output.substr(4, 4), "head") << c.name;
    EXPECT_EQ(ItemTargets(r.output, c), want) << c.name;
  }
}

namespace {

// One fragment with explicit base data offsets for both tracks: the audio
// traf has a run without a data offset (its samples start at the base) and
// one with an offset; the video traf's two runs both have offsets, and its
// "saio" (when asked for) names auxiliary bytes in the media data, counted
// from the base like the runs. A second "saio" offset, when asked for, names
// the position `farAux` (past the file).
ByteString FoldMovie(bool withAux, uint64_t farAux = 0) {
  std::vector<TestAtom> video = {Leaf("tfhd", TfhdBody(0x000001, 1)),
                                 Leaf("trun", TrunBody(0x000201, 0, {{0, 10, 0}})),
                                 Leaf("trun", TrunBody(0x000201, 0, {{0, 10, 0}}))};
  if (withAux)
    video.push_back(
        Leaf("saio", SaioBody(0, false, farAux ? std::vector<uint64_t>{0, 0} : std::vector<uint64_t>{0})));
  ByteString bytes = Bytes(
      {Leaf("ftyp", "iso6" + U32(0)),
       Box("moov", {Leaf("mvhd", MvhdBody(1, 1000, 0)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))}),
                    Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))})}),
       Box("moof", {Leaf("mfhd", U32(0) + U32(1)),
                    Box("traf", {Leaf("tfhd", TfhdBody(0x000001, 2)),
                                 Leaf("trun", TrunBody(0x000200, 0, {{0, 10, 0}})),
                                 Leaf("trun", TrunBody(0x000201, 0, {{0, 10, 0}}))}),
                    Box("traf", video)}),
       Leaf("mdat", "audio-data|audio-more|video-one|video-two|aux-bytes|")});
  auto atoms = ParseAtoms(bytes);
  auto trafs = FindAll(atoms, "moof/traf");
  int64_t mdatBody = FindAtom(atoms, "mdat")->BodyOffset();
  int64_t audioBase = MarkAt(bytes, "audio-data");
  WriteU64(bytes, trafs[0]->children[0].BodyOffset() + 8, uint64_t(audioBase));
  WriteU32BE(bytes.data(), trafs[0]->children[2].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "audio-more") - audioBase));
  WriteU64(bytes, trafs[1]->children[0].BodyOffset() + 8, uint64_t(mdatBody));
  WriteU32BE(bytes.data(), trafs[1]->children[1].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "video-one") - mdatBody));
  WriteU32BE(bytes.data(), trafs[1]->children[2].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "video-two") - mdatBody));
  if (withAux)
    WriteU32BE(bytes.data(), trafs[1]->children[3].BodyOffset() + 8,
               uint32_t(MarkAt(bytes, "aux-bytes") - mdatBody));
  if (withAux && farAux)
    WriteU32BE(bytes.data(), trafs[1]->children[3].BodyOffset() + 12, uint32_t(farAux - uint64_t(mdatBody)));
  return bytes;
}

const std::string kFoldSettings =
    "[Config]\nA5504T=1\n[InsertAtom]\nItem0=\\top%00\nItem1=\\moof\\traf\\pad!%00%00\n";

}  // namespace

TEST(Rewrite, A5504TFoldsOnlyTrafsWhoseRunsAllHaveDataOffsets) {
  Result r = Rewrite(FoldMovie(false), kFoldSettings);
  ASSERT_EQ(r.status, 0) << r.console;
  auto atoms = ParseAtoms(r.output);
  EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size())));
  auto trafs = FindAll(atoms, "moof/traf");
  ASSERT_EQ(trafs.size(), 2u);
  // Audio: a run without a data offset, so the base stays (moved with the
  // media data) and the other run still counts from it.
  const ParsedAtom* tfhd = FindAtom(trafs[0]->children, "tfhd");
  auto truns = FindAll(trafs[0]->children, "trun");
  uint64_t base = ReadU64(tfhd->body, 8);
  EXPECT_EQ(BytesAt(r.output, base, 10), "audio-data");
  EXPECT_EQ(BytesAt(r.output, base + int32_t(ReadU32BE(truns[1]->body.data(), 8)), 10), "audio-more");
  // Video: every run has a data offset, so the base is folded into them: the
  // base's low half is 0 and the runs hold positions.
  tfhd = FindAtom(trafs[1]->children, "tfhd");
  truns = FindAll(trafs[1]->children, "trun");
  EXPECT_EQ(ReadU64(tfhd->body, 8), 0u);
  EXPECT_EQ(BytesAt(r.output, ReadU32BE(truns[0]->body.data(), 8), 9), "video-one");
  EXPECT_EQ(BytesAt(r.output, ReadU32BE(truns[1]->body.data(), 8), 9), "video-two");
}

TEST(Rewrite, A5504TFoldedTrafKeepsItsAuxiliaryOffsetPointing) {
  // The saio of a folded traf counts from the same base as its runs; once the
  // base reads 0 its offset must be the position of the auxiliary bytes.
  Result r = Rewrite(FoldMovie(true), kFoldSettings);
  ASSERT_EQ(r.status, 0) << r.console;
  auto atoms = ParseAtoms(r.output);
  const ParsedAtom* traf = FindAll(atoms, "moof/traf")[1];
  uint64_t base = ReadU64(FindAtom(traf->children, "tfhd")->body, 8);
  const ParsedAtom* saio = FindAtom(traf->children, "saio");
  ASSERT_TRUE(saio);
  EXPECT_EQ(BytesAt(r.output, base + ReadU32BE(saio->body.data(), 8), 9), "aux-bytes") << "base " << base;
}

TEST(Rewrite, A5504TFoldedSaioWidenedLastIsCheckedWhereItIsWritten) {
  // The folded traf's "saio" is the movie's last atom with offsets, and its
  // second offset passes 4 GiB once the inserts move it: the "saio" is
  // written as version 1, and the output check finds both its fields in the
  // widened atom, not at their old places.
  Result r = Rewrite(FoldMovie(true, 0xFFFFFFF0), kFoldSettings);
  ASSERT_EQ(r.status, 0) << r.console;
  auto atoms = ParseAtoms(r.output);
  const ParsedAtom* traf = FindAll(atoms, "moof/traf")[1];
  const ParsedAtom* saio = FindAtom(traf->children, "saio");
  ASSERT_TRUE(saio);
  ASSERT_EQ(uint8_t(saio->body[0]), 1) << "saio version";
  uint64_t base = ReadU64(FindAtom(traf->children, "tfhd")->body, 8);
  EXPECT_EQ(BytesAt(r.output, base + ReadU64(saio->body, 8), 9), "aux-bytes") << "base " << base;
  EXPECT_GT(ReadU64(saio->body, 16), uint64_t(UINT32_MAX));
}

namespace {

// Two fragments of an audio and a video track (the audio traf first in the
// first fragment, last in the second), each traf with a decode time when
// asked for. The video runs: durations 10, 20 (the sync sample), 30; then 40
// (sync), 50. The movie header's duration is 500.
ByteString DecodeTimeMovie(bool withTfdt, uint64_t secondTime) {
  auto traf = [&](uint32_t track, int version, uint64_t time, const ByteString& trun) {
    std::vector<TestAtom> children = {Leaf("tfhd", TfhdBody(0x020000, track))};
    if (withTfdt) children.push_back(Leaf("tfdt", TfdtBody(version, time)));
    children.push_back(Leaf("trun", trun));
    return Box("traf", children);
  };
  const uint32_t nonSync = 0x00010000;
  ByteString audio = TrunBody(0x000100, 0, {{5}, {5}});
  ByteString video1 = TrunBody(0x000500, 0, {{10, 0, nonSync}, {20, 0, 0}, {30, 0, nonSync}});
  ByteString video2 = TrunBody(0x000500, 0, {{40, 0, 0}, {50, 0, nonSync}});
  auto trex = [&](uint32_t track) {
    return Leaf("trex", U32(0) + U32(track) + U32(1) + U32(100) + U32(0) + U32(nonSync));
  };
  return Bytes(
      {Leaf("ftyp", "iso6" + U32(0)),
       Box("moov",
           {Leaf("mvhd", MvhdBody(1, 1000, 500)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))}),
            Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))}), Box("mvex", {trex(1), trex(2)})}),
       Box("moof", {Leaf("mfhd", U32(0) + U32(1)), traf(2, 0, 7777, audio), traf(1, 0, 1000, video1)}),
       Leaf("mdat", "one"),
       Box("moof", {Leaf("mfhd", U32(0) + U32(2)), traf(1, 1, secondTime, video2), traf(2, 1, 9999, audio)}),
       Leaf("mdat", "two")});
}

}  // namespace

TEST(Rewrite, IndexTimesComeFromDecodeTimes) {
  struct Case {
    const char* name;
    bool withTfdt;
    uint64_t secondTime;
    std::vector<uint64_t> times;
    int version;
  };
  const Case cases[] = {
      // The video traf's decode time plus the durations before its sync
      // sample; the audio traf's decode time and durations do not count.
      {"tfdt", true, 2000, {1010, 2000}, 0},
      {"tfdt past 32 bits", true, 0x100000100ull, {1010, 0x100000100ull}, 1},
      // Without: the movie duration per fragment, plus the durations in front
      // of the sync sample within the fragment (the audio run's first).
      {"no tfdt", false, 0, {520, 1000}, 0},
  };
  for (const auto& c : cases) {
    Result r = Rewrite(DecodeTimeMovie(c.withTfdt, c.secondTime), "[Config]\nBuild_mfra=1\n");
    ASSERT_EQ(r.status, 0) << c.name << r.console;
    auto atoms = ParseAtoms(r.output);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(r.output.size()))) << c.name;
    const ParsedAtom* tfra = FindAtom(atoms, "mfra/tfra");
    ASSERT_TRUE(tfra) << c.name;
    const ByteString& b = tfra->body;
    ASSERT_EQ(int(b[0]), c.version) << c.name;
    int width = c.version == 1 ? 8 : 4;
    ASSERT_EQ(ReadU32BE(b.data(), 12), 2u) << c.name;
    ASSERT_EQ(b.size(), size_t(16 + 2 * (2 * width + 3))) << c.name;
    auto moofs = FindAll(atoms, "moof");
    for (size_t i = 0; i < 2; ++i) {
      int64_t e = 16 + int64_t(i) * (2 * width + 3);
      EXPECT_EQ(ReadField(b, e, width), c.times[i]) << c.name << " entry " << i;
      EXPECT_EQ(ReadField(b, e + width, width), uint64_t(moofs[i]->offset)) << c.name << " entry " << i;
    }
  }
}

namespace {

// The output check's test hook: writes `Damage` at `DamageAt` of the output
// and notes its name.
int64_t DamageAt = 0;
ByteString Damage;
ByteString CheckedOutput;

void DamageOutput(const ByteString& outFile) {
  CheckedOutput = outFile;
  ByteString bytes = ReadFile(outFile);
  bytes.replace(size_t(DamageAt), Damage.size(), Damage);
  WriteFile(outFile, bytes);
}

struct HookGuard {
  HookGuard() { BeforeOutputCheck = DamageOutput; }
  ~HookGuard() { BeforeOutputCheck = nullptr; }
};

}  // namespace

TEST(Rewrite, DamagedOutputIsReportedAndRemoved) {
  ByteString movie = MovieWithChunks(true);
  auto in = ParseAtoms(movie);
  const ParsedAtom* stco = FindAtom(in, "moov/trak/mdia/minf/stbl/stco");
  const ParsedAtom* udta = FindAtom(in, "moov/udta");
  const int64_t shift = 9;  // the head insert "head%00"
  const int64_t field = stco->BodyOffset() + 12;
  ASSERT_EQ(stco->offset + stco->size, udta->offset);  // the "udta" follows the last chunk offset
  const uint32_t corrected = ReadU32BE(movie.data(), field) + uint32_t(shift);
  struct Case {
    const char* name;
    int64_t at;
    ByteString damage;
    std::string what;
  };
  const Case cases[] = {
      {"chunk offset", field + shift, U32(0x01020304),
       "stco at input position " + std::to_string(stco->offset) +
           ", chunk offset 1 (field at input position " + std::to_string(field) + "): output position " +
           std::to_string(field + shift) + " holds 16909060, not the corrected " + std::to_string(corrected)},
      {"container size", udta->offset + shift, U32(udta->size + 4),
       "udta at position " + std::to_string(udta->offset + shift) + " runs 4 bytes past the end of its moov"},
      // The last chunk offset and the size of the "udta" right after it:
      // the broken structure is told, not the offset checked before it.
      {"chunk offset and container size", udta->offset + shift - 4, U32(0x01020304) + U32(udta->size + 4),
       "udta at position " + std::to_string(udta->offset + shift) + " runs 4 bytes past the end of its moov"},
  };
  for (const auto& c : cases) {
    DamageAt = c.at;
    Damage = c.damage;
    CheckedOutput.clear();
    Result r;
    {
      HookGuard hook;
      r = Rewrite(movie, "[InsertAtom]\nItem0=head%00\n");
    }
    ASSERT_FALSE(CheckedOutput.empty()) << c.name;
    EXPECT_EQ(r.status, -1) << c.name;
    // The hook sees the output under its temporary name beside the final one;
    // the message names the final one.
    const std::string finalName = CheckedOutput.substr(0, CheckedOutput.rfind('/')) + "/out.mp4";
    EXPECT_NE(CheckedOutput, finalName) << c.name;
    const std::string line =
        "A>" + finalName +
        "\x82\xCC\x8C\x9F\x8D\xB8\x82\xC5\x95\x73\x90\xAE\x8D\x87\x82\xAA\x8C\xA9\x82\xC2\x82\xA9"
        "\x82\xE8\x82\xDC\x82\xB5\x82\xBD: " +
        c.what + "\r\n";
    ASSERT_GE(r.console.size(), line.size()) << c.name;
    EXPECT_EQ(r.console.substr(r.console.size() - line.size()), line) << c.name;
    EXPECT_FALSE(FileExists(CheckedOutput)) << c.name;
    EXPECT_FALSE(FileExists(finalName)) << c.name;
  }
  EXPECT_EQ(BeforeOutputCheck, nullptr);
  // Without the damage the same run succeeds.
  EXPECT_EQ(Rewrite(movie, "[InsertAtom]\nItem0=head%00\n").status, 0);
}

TEST(Rewrite, MediaBytesChangedAtATargetAreReportedFirstInTableOrder) {
  // Three chunk offsets into an mdat of 300,000 bytes: one near its header
  // (whose bytes the check's lookups have just read, so they are compared at
  // once) and two far into it (compared later, in the order of the targets).
  const int64_t near = 16, far = 295000, middle = 280000;
  TestAtom moov =
      Box("moov",
          {Leaf("mvhd", MvhdBody(3261822309u, 600, 1200)),
           Box("trak", {Leaf("tkhd", TkhdBody(1, 176, 144, 0, 1200)),
                        Box("mdia", {Leaf("mdhd", MdhdBody(600)),
                                     Box("minf", {Box("stbl", {Leaf("stco", StcoBody({0, 0, 0}))})})})})});
  ByteString media;
  for (int i = 0; i < 300000; ++i) media += char('a' + i % 23);
  ByteString movie = Bytes({Leaf("ftyp", "3gp4" + U32(0)), moov, Leaf("mdat", media)});
  auto atoms = ParseAtoms(movie);
  const ParsedAtom* stco = FindAtom(atoms, "moov/trak/mdia/minf/stbl/stco");
  const int64_t body = FindAtom(atoms, "mdat")->BodyOffset();
  // Chunk 0 points far, chunk 1 near, chunk 2 in the middle.
  const int64_t targets[] = {body + far, body + near, body + middle};
  for (int i = 0; i < 3; ++i) WriteU32BE(movie.data(), stco->BodyOffset() + 8 + 4 * i, uint32_t(targets[i]));
  const std::string settings = "[InsertAtom]\nItem0=head%00\n";
  const int64_t shift = 9;  // the head insert
  ASSERT_EQ(Rewrite(movie, settings).status, 0);
  auto message = [&](int chunk) {
    return "stco at input position " + std::to_string(stco->offset) + ", chunk offset " +
           std::to_string(chunk) + " (field at input position " +
           std::to_string(stco->BodyOffset() + 8 + 4 * chunk) + "): points at output position " +
           std::to_string(targets[chunk] + shift) + ", not at what input position " +
           std::to_string(targets[chunk]) + " held";
  };
  struct Case {
    const char* name;
    std::vector<int> damaged;  // chunks whose first bytes the output changes
    int reported;
  };
  const Case cases[] = {
      {"near, compared at once", {1}, 1},
      {"far, compared later", {2}, 2},
      {"far before near in table order", {0, 1}, 0},
      {"near before far in table order", {1, 2}, 1},
  };
  for (const Case& c : cases) {
    // The damage spans the changed chunks' first bytes, changing only those.
    ByteString output = Rewrite(movie, settings).output;
    int64_t low = INT64_MAX, high = 0;
    for (int chunk : c.damaged) {
      low = std::min(low, targets[chunk] + shift);
      high = std::max(high, targets[chunk] + shift + 2);
    }
    ByteString span = output.substr(size_t(low), size_t(high - low));
    for (int chunk : c.damaged) span.replace(size_t(targets[chunk] + shift - low), 2, "##");
    DamageAt = low;
    Damage = span;
    Result r;
    {
      HookGuard hook;
      r = Rewrite(movie, settings);
    }
    EXPECT_EQ(r.status, -1) << c.name;
    EXPECT_NE(r.console.find(message(c.reported)), std::string::npos) << c.name << "\n" << r.console;
  }
}

TEST(Rewrite, SizesClaimingMoreThanTheFileNeverCrash) {
  // A 248-byte movie whose moov claims 16 MB: deleting its stco once moved
  // the walk far past the end of the file, and letting go of mapped pages
  // "behind" that position dropped memory that was not the mapping's.
  ByteString moov = Bytes(Box(
      "moov", {Leaf("mvhd", MvhdBody(1)),
               Box("trak", {Box("mdia", {Box("minf", {Box("stbl", {Leaf("stco", StcoBody({8, 16}))})})})})}));
  ByteString claims = Bytes(Leaf("ftyp", "isom")) + moov;
  WriteU32BE(claims.data(), int64_t(claims.find("moov")) - 4, 16000000);
  claims.resize(248, '\0');
  ByteString mdatClaims = Bytes(Leaf("ftyp", "isom")) + U32(0x7FFFFFF0) + "mdat" + Zeros(40);
  ByteString large = Bytes(Leaf("ftyp", "isom")) + U32(1) + "free" + U32(0x00400000) + U32(0) + Zeros(16);
  struct Case {
    const char* name;
    ByteString movie;
    std::string settings;
  };
  const Case cases[] = {
      {"moov claims 16 MB, stco deleted", claims, "[DeleteAtom]\nItem0=stco\n"},
      {"moov claims 16 MB, inserts everywhere", claims,
       "[InsertAtom]\nItem0=\\head%00\nItem1=\\moov\\trak\\ins1%00\nItem2=/tail%00\n"},
      {"moov claims 16 MB, moov deleted", claims, "[DeleteAtom]\nItem0=moov\n[InsertAtom]\nItem0=/tail%00\n"},
      {"mdat claims 2 GB, deleted", mdatClaims, "[DeleteAtom]\nItem0=mdat\n[InsertAtom]\nItem0=/tail%00\n"},
      {"64-bit size claims 2^54, deleted", large, "[DeleteAtom]\nItem0=free\n[Config]\nBuild_mfra=1\n"},
      {"64-bit size claims 2^54, kept", large, "[InsertAtom]\nItem0=\\head%00\n"},
  };
  for (const auto& c : cases) {
    Result r = Rewrite(c.movie, c.settings);
    // Whatever the verdict, a finished output is a whole tree.
    if (r.status == 0) {
      EXPECT_FALSE(r.output.empty()) << c.name;
    }
    EXPECT_TRUE(r.status == 0 || r.status == -1) << c.name << ": " << r.status;
  }
}

namespace {

// Many small fragments: an empty moov, then moof (mfhd, traf: tfhd with a
// base data offset, trun with a data offset of 0) and a 16-byte mdat each,
// every base pointing at its own mdat's media data.
ByteString ManyFragments(int count) {
  ByteString movie =
      Bytes(Leaf("ftyp", "isom")) + Bytes(Box("moov", {Leaf("mvhd", MvhdBody(1)), Box("mvex", {})}));
  for (int i = 0; i < count; ++i) {
    const int64_t moofSize = 8 + 16 + 8 + 24 + 20;
    const uint64_t media = uint64_t(movie.size()) + uint64_t(moofSize) + 8;
    movie += Bytes(Box("moof", {Leaf("mfhd", U32(0) + U32(uint32_t(i + 1))),
                                Box("traf", {Leaf("tfhd", TfhdBody(0x01, 1, media)),
                                             Leaf("trun", TrunBody(0x001, 0, {}))})}));
    movie += Bytes(Leaf("mdat", "media " + std::to_string(1000000 + i) + "."));
  }
  return movie;
}

}  // namespace

// The rewrite writes the fields of a fragment once it has passed it and lets
// them go: a movie of many fragments is not held whole. The output check
// walks the input's fields again, so a field written early and let go is
// still checked.
TEST(Rewrite, FieldsWrittenAndLetGoAreStillChecked) {
  const int kFragments = 24000;  // 48,000 fields
  ByteString movie = ManyFragments(kFragments);
  const std::string settings = "[InsertAtom]\nItem0=/moof/traf/pad!%00%00\n";
  Result r = Rewrite(movie, settings);
  ASSERT_EQ(r.status, 0) << r.console;
  EXPECT_LT(Fixups().Entries.size(), size_t(kFragments)) << "more than half the fields held at the end";
  auto out = ParseAtoms(r.output);
  auto tfhds = FindAll(out, "moof/traf/tfhd");
  auto mdats = FindAll(out, "mdat");
  ASSERT_EQ(tfhds.size(), size_t(kFragments));
  for (int i : {0, 1, kFragments / 2, kFragments - 1})
    EXPECT_EQ(ReadU32BE(tfhds[size_t(i)]->body.data(), 12), uint32_t(mdats[size_t(i)]->BodyOffset())) << i;

  // The base data offset of the third fragment, damaged after the run.
  auto in = ParseAtoms(movie);
  const ParsedAtom* tfhd = FindAll(in, "moof/traf/tfhd")[2];
  const int64_t field = tfhd->BodyOffset() + 8;
  const int64_t fieldOut = tfhds[2]->BodyOffset() + 8;
  DamageAt = fieldOut;
  Damage = U32(0) + U32(7);
  Result damaged;
  {
    HookGuard hook;
    damaged = Rewrite(movie, settings);
  }
  EXPECT_EQ(damaged.status, -1);
  const std::string what = "tfhd at input position " + std::to_string(tfhd->offset) +
                           ", base data offset 0 (field at input position " + std::to_string(field) +
                           "): output position " + std::to_string(fieldOut) + " holds 7, not the corrected " +
                           std::to_string(mdats[2]->BodyOffset());
  EXPECT_NE(damaged.console.find(what), ByteString::npos) << damaged.console;
}
