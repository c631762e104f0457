/*
 * Tests of the analysis walk. Each test builds atoms, writes them to a file, and runs AnalyzeAtoms
 * over the whole input through Analyze. It then checks the shared run state: Facts,
 * Settings.MovieTitle, the captured stdout and the Fixups table. That state lives across calls, so
 * ResetRunState must come before every analysis: the fixture does it once, and tests that analyze
 * more than once do it again themselves. Expected field positions come from ParseAtoms over the
 * same bytes, so they follow the builder's layout rather than fixed numbers.
 */
#include "rivetta/analyze.h"

#include <gtest/gtest.h>

#include "atoms/offset_fixups.h"
#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

// Runs the analysis walk over `bytes` as the whole input; returns stdout.
std::string Analyze(const ByteString& bytes) {
  // Every call writes to the same path, so each input replaces the one before.
  std::string path = TempDir() + "/in.mp4";
  WriteFile(path, bytes);
  FileHandle f = OpenForReading(path);
  testing::internal::CaptureStdout();
  // The walk receives Settings.MovieTitle itself, so a title found in the input replaces it in
  // place, and tests read the result from Settings.
  AnalyzeAtoms(f, Settings.MovieTitle, "\\", int64_t(bytes.size()));
  CloseFile(f);
  return testing::internal::GetCapturedStdout();
}

// The stts pairs are (sample count, delta), and the stco list is the chunk offsets. The default
// bitrates are the ones the first test expects in Facts.
TestAtom VideoTrak(uint32_t id, uint32_t width, uint32_t height, uint32_t timescale,
                   std::vector<std::pair<uint32_t, uint32_t>> stts, std::vector<uint32_t> stco,
                   uint32_t maxRate = 80000, uint32_t avgRate = 64000) {
  return Box(
      "trak",
      {Leaf("tkhd", TkhdBody(id, width, height, 0)),
       Box("mdia",
           {Leaf("mdhd", MdhdBody(timescale)),
            Box("minf", {Box("stbl", {Leaf("stsd", StsdBody(VisualSampleEntry("mp4v", width, height,
                                                                              EsdsAtom(maxRate, avgRate)))),
                                      Leaf("stts", SttsBody(stts)), Leaf("stco", StcoBody(stco))})})})});
}

// The mdhd timescale is the sample rate, and the stts is fixed at ten samples. The esds values are
// the ones the first test expects as the audio maximum and average bitrates.
TestAtom AudioTrak(uint32_t id, uint32_t rate, uint32_t channels, std::vector<uint32_t> stco) {
  return Box(
      "trak",
      {Leaf("tkhd", TkhdBody(id, 0, 0, 0x0100)),
       Box("mdia",
           {Leaf("mdhd", MdhdBody(rate)),
            Box("minf",
                {Box("stbl", {Leaf("stsd", StsdBody(AudioSampleEntry("mp4a", channels, rate,
                                                                     EsdsAtom(32000, 12200, false)))),
                              Leaf("stts", SttsBody({{10, 1024}})), Leaf("stco", StcoBody(stco))})})})});
}

// A 16-bit text length, a 16-bit field, then the text. The tests also build bodies whose length
// disagrees with the text that follows.
ByteString NamAtom(const ByteString& text) { return U16(uint32_t(text.size())) + U16(0x55C4) + text; }

// Positions in table order, so comparing against a list also checks the order in which fields were
// recorded.
std::vector<int64_t> FixupPositions() {
  std::vector<int64_t> p;
  for (const auto& e : Fixups().Entries) p.push_back(e.Position);
  return p;
}

class Analysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    Settings.MovieTitle = "file";
  }
};

}  // namespace

// One 3gp movie with a video and an audio track: every fact is learned, and the chunk offsets are
// recorded in file order.
TEST_F(Analysis, LearnsTrackFactsAndRecordsChunkOffsetsInFileOrder) {
  ByteString movie = Bytes({Leaf("ftyp", "3gp4" + U32(0)),
                            Box("moov", {Leaf("mvhd", MvhdBody(3261822309u)),
                                         VideoTrak(1, 176, 144, 30000, {{9, 1001}, {1, 1001}}, {40, 90}),
                                         AudioTrak(2, 16000, 1, {60})})});
  EXPECT_EQ(Analyze(movie), "");
  EXPECT_EQ(Facts.VideoTrackID, 1u);
  EXPECT_EQ(Facts.AudioTrackID, 2u);
  EXPECT_EQ(Facts.VideoWidth, 176u);
  EXPECT_EQ(Facts.VideoHeight, 144u);
  EXPECT_EQ(Facts.VideoTimescale, 30000u);
  // Ten samples over 9×1001 + 1×1001 = 10010 ticks give an average delta of 1001, and 30000 / 1001
  // ≈ 29.97.
  EXPECT_NEAR(Facts.VideoFrameRate, 29.97002997, 1e-6);
  EXPECT_EQ(Facts.VideoMaxBitrate, 80000u);
  EXPECT_EQ(Facts.VideoAvgBitrate, 64000u);
  EXPECT_EQ(Facts.AudioSampleRate, 16000u);
  EXPECT_EQ(Facts.AudioChannels, 1u);
  EXPECT_EQ(Facts.AudioAvgBitrate, 12200u);
  EXPECT_EQ(Facts.AudioMaxBitrate, 32000u);
  EXPECT_EQ(Facts.CreationTime, 3261822309u);
  // The ftyp is 8 header bytes plus an 8-byte body, so the moov's 32-bit size field sits at byte
  // 16.
  EXPECT_EQ(Facts.MoovSize, ReadU32BE(movie.data(), 16));

  auto atoms = ParseAtoms(movie);
  auto stcos = FindAll(atoms, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_EQ(stcos.size(), 2u);
  // An stco body holds 4 bytes of version and flags, then a 4-byte count, so the entries start 8
  // bytes in. The video track's two chunks are at +8 and +12, and the audio track's one chunk is
  // at +8.
  int64_t video = stcos[0]->offset + 8, audio = stcos[1]->offset + 8;
  EXPECT_EQ(FixupPositions(), (std::vector<int64_t>{video + 8, video + 12, audio + 8}));
  // The second entry is the video track's second chunk offset.
  EXPECT_EQ(Fixups().Entries[1].Value, 90u);
}

TEST_F(Analysis, DefaultsWithoutAMovie) {
  // Without a moov, every fact keeps the default of a fresh MovieFacts, the title is not touched,
  // and no field is recorded.
  EXPECT_EQ(Analyze(Bytes({Leaf("ftyp", "isom"), Leaf("mdat", "xyz")})), "");
  MovieFacts defaults;
  EXPECT_EQ(Facts.VideoWidth, defaults.VideoWidth);
  EXPECT_EQ(Facts.VideoTimescale, 90000u);
  EXPECT_EQ(Facts.VideoFrameRate, 1.0);
  EXPECT_EQ(Facts.AudioSampleRate, 16000u);
  EXPECT_EQ(Facts.VideoAvgBitrate, 1u);
  EXPECT_EQ(Settings.MovieTitle, "file");
  EXPECT_TRUE(Fixups().Entries.empty());
}

// Deltas 3003, 3003 and 3004 sum to 9010 over 3 samples. The integer average is 3003 (not
// 3003.33), so the rate is exactly 90000 / 3003.
TEST_F(Analysis, FrameRateUsesTheIntegerAverageDelta) {
  Analyze(Bytes(Box("moov", {VideoTrak(1, 320, 240, 90000, {{1, 3003}, {1, 3003}, {1, 3004}}, {})})));
  EXPECT_NEAR(Facts.VideoFrameRate, 90000.0 / 3003, 1e-9);
  // No samples: the rate keeps its value.
  ResetRunState();
  // An stts entry with a sample count of 0 gives no average, so the rate keeps its default of 1.0.
  Analyze(Bytes(Box("moov", {VideoTrak(1, 320, 240, 90000, {{0, 3003}}, {})})));
  EXPECT_EQ(Facts.VideoFrameRate, 1.0);
}

TEST_F(Analysis, TitlePrecedence) {
  const ByteString nam("\xA9nam", 4), namFB("\xFBnam", 4);
  // A titl body: a 32-bit field, a 16-bit field, the UTF-8 text and a closing NUL.
  auto titl = [](const ByteString& utf8) { return U32(0) + U16(0x55C4) + utf8 + ByteString(1, '\0'); };
  auto prop = [](const ByteString& title) {
    // A uuid body starting with "prop": 12 zero bytes and a zero 32-bit field, then an inner atom
    // typed titl whose size is its 8-byte header plus the title.
    return ByteString("prop") + Zeros(12) + U32(0) + U32(8 + uint32_t(title.size())) + "titl" + title;
  };
  struct Case {
    const char* name;
    std::vector<TestAtom> atoms;
    bool fromCommandLine;
    ByteString want;
  };
  // Per case, the input and the title expected afterwards. The cases are: the first NUL ends a nam
  // text; a zero length keeps the current title; a length beyond the body is cut at the body; a
  // later empty titl replaces an earlier nam; titl text is converted from UTF-8; a udta inside a
  // trak is ignored; a command-line title is never replaced; and across atoms the last one in file
  // order wins.
  const Case cases[] = {
      {"nam", {Box("moov", {Box("udta", {Leaf(nam, NamAtom("Clip"))})})}, false, "Clip"},
      {"nam ends at NUL",
       {Box("moov", {Box("udta", {Leaf(namFB, NamAtom(ByteString("Ab\0c", 4)))})})},
       false,
       "Ab"},
      {"nam length 0 keeps", {Box("moov", {Box("udta", {Leaf(nam, U16(0) + U16(0))})})}, false, "file"},
      {"nam longer than body is cut",
       {Box("moov", {Box("udta", {Leaf(nam, U16(50) + U16(0) + "xy")})})},
       false,
       "xy"},
      {"empty titl after nam",
       {Box("moov", {Box("udta", {Leaf(nam, NamAtom("Clip")), Leaf("titl", titl(""))})})},
       false,
       ""},
      {"titl converts UTF-8",
       {Box("moov", {Box("udta", {Leaf("titl", titl("\xE3\x81\x82"))})})},
       false,
       "\x82\xA0"},
      {"track udta is no title",
       {Box("moov", {Box("trak", {Box("udta", {Leaf(nam, NamAtom("T"))})})})},
       false,
       "file"},
      {"prop uuid", {Leaf("uuid", prop("Prop"))}, false, "Prop"},
      {"command line wins", {Box("moov", {Box("udta", {Leaf(nam, NamAtom("Clip"))})})}, true, "file"},
      {"last title wins",
       {Leaf("uuid", prop("First")), Box("moov", {Box("udta", {Leaf(nam, NamAtom("Last"))})})},
       false,
       "Last"},
  };
  for (const auto& c : cases) {
    ResetRunState();
    Settings.MovieTitle = "file";
    // When this is set, the walk must leave the title alone even if the file holds one.
    Settings.TitleFromCommandLine = c.fromCommandLine;
    Analyze(Bytes(c.atoms));
    EXPECT_EQ(Settings.MovieTitle, c.want) << c.name;
  }
}

// Two video tracks print exactly one warning line ending in "\r\n", and the later track's facts
// are kept: ID 3, width 320, and 900 / 30 = 30 frames per second.
TEST_F(Analysis, Warnings) {
  std::string out = Analyze(Bytes(
      Box("moov", {VideoTrak(1, 176, 144, 600, {{1, 40}}, {}), VideoTrak(3, 320, 240, 900, {{1, 30}}, {})})));
  EXPECT_EQ(out, "A>Warning: VideoTrack\x82\xAA\x95\xA1\x90\x94\x82\xA0\x82\xE8\x82\xDC\x82\xB7\r\n");
  EXPECT_EQ(Facts.VideoTrackID, 3u);
  EXPECT_EQ(Facts.VideoWidth, 320u);
  EXPECT_EQ(Facts.VideoFrameRate, 30.0);

  ResetRunState();
  // A trak whose mdia holds an mdhd with no tkhd before it prints a warning naming mdhd.
  out = Analyze(Bytes(Box("moov", {Box("trak", {Box("mdia", {Leaf("mdhd", MdhdBody(600))})})})));
  EXPECT_EQ(out, "A>Warning>mdhd:TrackID\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\r\n");

  ResetRunState();
  // With two audio tracks the later one also wins, and a warning is printed.
  out = Analyze(Bytes(Box("moov", {AudioTrak(1, 8000, 1, {}), AudioTrak(2, 16000, 2, {})})));
  EXPECT_NE(out.find("A>Warning: AudioTrack"), std::string::npos);
  EXPECT_EQ(Facts.AudioTrackID, 2u);
  EXPECT_EQ(Facts.AudioChannels, 2u);
}

TEST_F(Analysis, FragmentOffsets) {
  // tfhd body: the flags word, track ID 1, then the 64-bit base data offset as two big-endian
  // halves.
  auto tfhd = [](uint32_t flags, uint64_t base) {
    return U32(flags) + U32(1) + U32(uint32_t(base >> 32)) + U32(uint32_t(base));
  };
  // trun body: flags with the data-offset bit, a sample count of 1, then the 32-bit data offset at
  // body + 8.
  auto trun = [](uint32_t dataOffset) { return U32(0x000001) + U32(1) + U32(dataOffset); };
  // tfra version 0: each entry is a 4-byte time, a 4-byte moof offset, then three numbers whose
  // byte sizes come from the low bits of v. With v = 0 an entry is 11 bytes, so the moof offsets
  // fall at body + 20, + 31 and + 42.
  auto tfra0 = [](uint32_t v, std::vector<uint32_t> moofs) {
    ByteString b = U32(0) + U32(1) + U32(v) + U32(uint32_t(moofs.size()));
    for (uint32_t m : moofs) b += U32(0) + U32(m) + Zeros(3 + (v & 3) + ((v >> 2) & 3) + ((v >> 4) & 3));
    return b;
  };
  // tfra version 1: each entry is an 8-byte time, an 8-byte moof offset and 3 bytes, 19 in all.
  // The first moof offset is at body + 16 + 8 = body + 24.
  auto tfra1 = [](std::vector<uint32_t> moofs) {
    ByteString b = U32(0x01000000) + U32(1) + U32(0) + U32(uint32_t(moofs.size()));
    for (uint32_t m : moofs) b += U32(0) + U32(0) + U32(0) + U32(m) + Zeros(3);
    return b;
  };
  ByteString movie =
      Bytes({Box("moof", {Box("traf", {Leaf("tfhd", tfhd(1, 0x100000200ULL)), Leaf("trun", trun(16))})}),
             Box("moof", {Box("traf", {Leaf("tfhd", tfhd(1, 0)), Leaf("trun", trun(8))})}),
             Box("mfra", {Leaf("tfra", tfra0(0, {0, 100, 200})), Leaf("tfra", tfra1({0, 300}))})});
  auto atoms = ParseAtoms(movie);
  auto tfhds = FindAll(atoms, "moof/traf/tfhd");
  auto truns = FindAll(atoms, "moof/traf/trun");
  auto tfras = FindAll(atoms, "mfra/tfra");

  Analyze(movie);
  // Without A5504T: non-zero base offsets (all 64 bits), run data offsets
  // relative to their fragment's base (the first fragment's lies past 4 GiB,
  // the second's is an explicit 0), and the tfra moof offsets of both
  // versions (version 1: 64 bits after the 64-bit time).
  int64_t t0 = tfras[0]->offset + 8, t1 = tfras[1]->offset + 8;
  int64_t run0 = truns[0]->offset + 8 + 8, run1 = truns[1]->offset + 8 + 8;
  // The second tfhd's base of 0 is not recorded, but both trun offsets are, as is every tfra
  // entry, including the one holding moof offset 0.
  EXPECT_EQ(FixupPositions(), (std::vector<int64_t>{tfhds[0]->offset + 8 + 8, run0, run1, t0 + 20, t0 + 31,
                                                    t0 + 42, t1 + 24, t1 + 24 + 19}));
  const auto& e = Fixups().Entries;
  EXPECT_EQ(e[0].Value, 0x100000200ull);
  EXPECT_EQ(e[0].Width, 8);
  // The run offset keeps its fragment's base, so its corrected value is base + 16.
  EXPECT_EQ(e[1].Base, 0x100000200ll);
  EXPECT_EQ(e[1].Value, 16u);
  EXPECT_EQ(e[2].Base, 0);
  EXPECT_EQ(e[2].Value, 8u);
  EXPECT_EQ(e[7].Value, 300u);
  EXPECT_EQ(e[7].Width, 8);

  // With A5504T: a base is folded into its runs (their offsets become
  // base + offset, absolute) only where the sums are 32-bit positions: the
  // second fragment's. The first keeps its base and its relative run.
  ResetRunState();
  // This setting folds a fragment's base into its runs.
  Settings.A5504T = true;
  Analyze(movie);
  // Still three fragment entries and five tfra entries. Folding changes how the entries are
  // corrected, not how many there are.
  ASSERT_EQ(e.size(), 3u + 5u);
  EXPECT_EQ(e[0].Position, tfhds[0]->offset + 8 + 8);
  EXPECT_EQ(e[1].Position, run0);
  EXPECT_EQ(e[1].Base, 0x100000200ll);
  EXPECT_EQ(e[2].Position, run1);
  EXPECT_EQ(e[2].Value, 8u);
  // The second fragment's base 0 plus 8 gives 8, which fits in 32 bits, so the run becomes
  // absolute (base -1). The first fragment's sum, 0x100000200 + 16, does not fit, so it stays
  // relative.
  EXPECT_EQ(e[2].Base, -1);
  EXPECT_EQ(FoldedBaseOffsets, std::vector<int64_t>{tfhds[1]->offset});
  (void)truns;
}

TEST_F(Analysis, UnusualSizes) {
  // A size-3 atom in moov ends moov's analysis; the top level goes on.
  ByteString movie =
      Bytes({Box("moov", {Leaf("mvhd", MvhdBody(5)), Leaf("bad1", ""), Leaf("mvhd", MvhdBody(6))}),
             Box("moov", {Leaf("mvhd", MvhdBody(7))})});
  size_t bad = movie.find("bad1");
  // Sets bad1's size field to 3, below the 8-byte header.
  WriteU32BE(movie.data(), int64_t(bad) - 4, 3);
  Analyze(movie);
  // The mvhd after the bad atom (time 6) is never read, but the next top-level moov's mvhd (time
  // 7) is.
  EXPECT_EQ(Facts.CreationTime, 7u);

  // udta of 12 bytes is passed over, one of 16 is walked.
  ResetRunState();
  Settings.MovieTitle = "file";
  // The first udta holds only 4 bytes of body and yields nothing. The second is walked into, and
  // its nam sets the title.
  Analyze(Bytes(Box("moov", {Leaf("udta", "abcd"), Box("udta", {Leaf("\xA9nam", NamAtom("A"))})})));
  EXPECT_EQ(Settings.MovieTitle, "A");
}

TEST_F(Analysis, MalformedInputNeverReadsPastABody) {
  // Each case must finish without a crash or sanitizer report, and give no
  // facts from bytes that are not there.
  ByteString trak = Bytes(VideoTrak(1, 176, 144, 600, {{10, 40}}, {1, 2, 3}));
  ByteString movie = Bytes({Leaf("ftyp", "isom"), Box("moov", {Leaf("mvhd", MvhdBody(9))})}) + trak;
  std::vector<ByteString> inputs;
  // Every prefix of the movie, starting with the empty one, in steps of 7 bytes, so cuts land
  // inside headers and bodies alike.
  for (size_t cut = 0; cut < movie.size(); cut += 7) inputs.push_back(movie.substr(0, cut));
  // Counts far larger than their body.
  inputs.push_back(Bytes(Leaf("stco", U32(0) + U32(0x7FFFFFFF) + U32(1))));
  inputs.push_back(Bytes(Box("moov", {Leaf("stts", U32(0) + U32(0x40000000) + U32(1) + U32(1))})));
  inputs.push_back(Bytes(Leaf("tfra", U32(0) + U32(1) + U32(0x3F) + U32(0xFFFFFFF0))));
  inputs.push_back(Bytes(Leaf("uuid", ByteString("prop") + Zeros(16) + U32(4) + "titl")));
  // Bodies too short for their handler.
  for (const char* type : {"mvhd", "tkhd", "mdhd", "stts", "stsd", "tfhd", "trun", "stco", "tfra"})
    inputs.push_back(Bytes(Box("moov", {Leaf(type, U32(0x01) + U16(1))})));
  // esds descriptors whose length byte has its high bit set, asking for more length bytes than the
  // body has.
  inputs.push_back(Bytes(Leaf("stsd", Zeros(100) + "esds" + U32(0) + U8(3) + U8(0x80))));
  inputs.push_back(Bytes(Leaf("stsd", Zeros(100) + "esds" + U32(0) + U8(4) + U8(0x80) + Zeros(5))));
  // A size far past the end of the file, on a handled type and a container.
  inputs.push_back(U32(0xFFFFFFF0) + "stco" + U32(0) + U32(3));
  inputs.push_back(U32(0xFFFFFFF0) + "moov" + Bytes(Leaf("mvhd", MvhdBody(4))));
  for (const auto& input : inputs) {
    ResetRunState();
    Analyze(input);
    // Any recorded field must lie whole inside the input, so the walk can never point a correction
    // at bytes past the end.
    for (const auto& e : Fixups().Entries) ASSERT_LE(e.Position + 4, int64_t(input.size()));
  }
}

TEST_F(Analysis, DeepNestingIsBounded) {
  // 100,000 nested moov headers, each claiming the rest of the file.
  const int depth = 100000;
  ByteString bytes;
  bytes.reserve(size_t(depth) * 8 + 8);
  // The header at step i claims (depth − i) × 8 + 8 bytes, which is exactly from its own start
  // through the closing 8-byte free atom, so every level ends at the file's end.
  for (int i = 0; i < depth; ++i) bytes += U32(uint32_t((depth - i) * 8 + 8)) + "moov";
  bytes += U32(8) + "free";
  Analyze(bytes);
  // The expected size is that of the moov at index 255, so the walk goes no deeper than 256 levels
  // and MoovSize holds the last moov it read.
  EXPECT_EQ(Facts.MoovSize, uint32_t(8 * (depth - 255) + 8));  // the deepest walked
}

namespace {

// One recorded entry as text: its atom, what it is, where, its value, and how
// it is corrected (from what base, with which anchors, in what form).
std::string EntryText(const std::string& atom, int64_t atomAt, OffsetSource source, int64_t at,
                      uint64_t value, int64_t base, int width, bool size31 = false, bool topBit = false,
                      bool baseEnd = false, bool targetEnd = false) {
  // Flags are appended only when set, so two texts match only when every flag agrees as well as
  // every number.
  return atom + "@" + std::to_string(atomAt) + " source " + std::to_string(int(source)) + " at " +
         std::to_string(at) + " value " + std::to_string(value) + " base " + std::to_string(base) +
         " width " + std::to_string(width) + (size31 ? " size31" : "") + (topBit ? " top" : "") +
         (baseEnd ? " base-end" : "") + (targetEnd ? " target-end" : "");
}

std::vector<std::string> RecordedEntries() {
  std::vector<std::string> texts;
  const OffsetFixupTable& table = Fixups();
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    const OffsetFixup& e = table.Entries[i];
    // A null atom is shown as type "none" at position -1.
    const OffsetAtom* atom = AtomOfEntry(table, i);
    std::string type = "none";
    if (atom)
      type = {char(atom->Type >> 24), char(atom->Type >> 16), char(atom->Type >> 8), char(atom->Type)};
    texts.push_back(EntryText(type, atom ? atom->Position : -1, e.Source, e.Position, e.Value, e.Base,
                              e.Width, e.Size31, e.TopBit, e.BaseAnchor == Anchor::End,
                              e.TargetAnchor == Anchor::End));
  }
  return texts;
}

// Wraps one atom in moov/trak/mdia/minf/stbl, the path where chunk tables are read.
TestAtom InStbl(TestAtom atom) {
  return Box("moov", {Box("trak", {Box("mdia", {Box("minf", {Box("stbl", {std::move(atom)})})})})});
}

}  // namespace

TEST_F(Analysis, RecordsSegmentAuxiliaryItemAndChunkOffsets) {
  using S = OffsetSource;
  struct Case {
    const char* name;
    ByteString movie;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // The expected entries are computed from a parse of the very bytes that are analyzed.
  auto add = [&](const char* name, const ByteString& movie, auto&& want) {
    cases.push_back({name, movie, want(ParseAtoms(movie))});
  };
  using Atoms = std::vector<ParsedAtom>;

  // Each co64 entry is 8 bytes starting at body + 8. The entries are absolute (base -1), so a
  // value above 32 bits is kept whole.
  add("co64", Bytes(InStbl(Leaf("co64", Co64Body({0x123456789ull, 77})))), [](const Atoms& a) {
    const ParsedAtom* co64 = FindAtom(a, "moov/trak/mdia/minf/stbl/co64");
    int64_t b = co64->BodyOffset();
    return std::vector<std::string>{
        EntryText("co64", co64->offset, S::ChunkOffset, b + 8, 0x123456789ull, -1, 8),
        EntryText("co64", co64->offset, S::ChunkOffset, b + 16, 77, -1, 8)};
  });
  // sidx: the first offset counts from the end of the sidx, each referenced
  // size from where the one before it ends; the type bit is kept apart.
  for (int version : {0, 1}) {
    add(version ? "sidx v1" : "sidx v0",
        Bytes({Leaf("ftyp", "iso6"),
               Leaf("sidx", SidxBody(version, 1, 40, {{false, 100, 9}, {true, 200, 9}}))}),
        [version](const Atoms& a) {
          const ParsedAtom* sidx = FindAtom(a, "sidx");
          int64_t b = sidx->BodyOffset(), end = sidx->End();
          int width = version ? 8 : 4;
          // Past version/flags, reference ID and timescale (12 bytes) come the earliest time and
          // the first offset (each `width` bytes), then 4 bytes of reserved and count. Each
          // reference is 12 bytes.
          int64_t refs = b + 12 + 2 * width + 4;
          // The first offset's base is the sidx's end (anchored at the end). The sizes go end +
          // 40, then end + 40 + 100 = end + 140. Each size is 31 bits, and the second one's type
          // bit is set.
          return std::vector<std::string>{EntryText("sidx", sidx->offset, S::SegmentFirstOffset,
                                                    b + 12 + width, 40, end, width, false, false, true),
                                          EntryText("sidx", sidx->offset, S::SegmentReferenceSize, refs, 100,
                                                    end + 40, 4, true, false, false, true),
                                          EntryText("sidx", sidx->offset, S::SegmentReferenceSize, refs + 12,
                                                    200, end + 140, 4, true, true, false, true)};
        });
  }
  // saio in the second traf of a moof: from the moof with default-base-is-moof,
  // from the explicit base, and not at all without either.
  add("saio, moof base",
      Bytes(Box("moof", {Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 1))}),
                         Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 2)),
                                      Leaf("saio", SaioBody(0, true, {5, 6}))})})),
      [](const Atoms& a) {
        const ParsedAtom* saio = FindAtom(a, "moof/traf/saio");
        // The second traf has no explicit base, but its tfhd sets default-base-is-moof, so its
        // auxiliary offsets count from the moof's start.
        int64_t b = saio->BodyOffset(), moof = a[0].offset;
        return std::vector<std::string>{
            EntryText("saio", saio->offset, S::AuxiliaryOffset, b + 16, 5, moof, 4),
            EntryText("saio", saio->offset, S::AuxiliaryOffset, b + 20, 6, moof, 4)};
      });
  add("saio, explicit base",
      Bytes(Box("moof", {Box("traf", {Leaf("tfhd", TfhdBody(0, 1))}),
                         Box("traf", {Leaf("tfhd", TfhdBody(0x000001, 2, 1000)),
                                      Leaf("saio", SaioBody(1, false, {7}))})})),
      [](const Atoms& a) {
        const ParsedAtom* tfhd = FindAll(a, "moof/traf/tfhd")[1];
        const ParsedAtom* saio = FindAtom(a, "moof/traf/saio");
        // The explicit base 1000 is recorded as a field of its own and becomes the base of the
        // saio's 8-byte offset.
        return std::vector<std::string>{
            EntryText("tfhd", tfhd->offset, S::BaseDataOffset, tfhd->BodyOffset() + 8, 1000, -1, 8),
            EntryText("saio", saio->offset, S::AuxiliaryOffset, saio->BodyOffset() + 8, 7, 1000, 8)};
      });
  add("saio, no base known",
      Bytes(
          Box("moof", {Box("traf", {Leaf("tfhd", TfhdBody(0, 1))}),
                       Box("traf", {Leaf("tfhd", TfhdBody(0, 2)), Leaf("saio", SaioBody(0, false, {5}))})})),
      [](const Atoms&) { return std::vector<std::string>{}; });
  add("saio in stbl", Bytes(InStbl(Leaf("saio", SaioBody(1, true, {0x100000000ull})))), [](const Atoms& a) {
    const ParsedAtom* saio = FindAtom(a, "moov/trak/mdia/minf/stbl/saio");
    // Inside stbl the saio offset is absolute (base -1) and 8 bytes wide.
    return std::vector<std::string>{
        EntryText("saio", saio->offset, S::AuxiliaryOffset, saio->BodyOffset() + 16, 0x100000000ull, -1, 8)};
  });
  // iloc version 1 (offsets 4, lengths 4, base 8, index 4): item 1 from its
  // base, item 2 in the idat (method 1, not a file position), item 3 with
  // base 0 and an absolute extent. Fields: item 1's base at 14, its extent
  // offset at 28; item 3's extent offset at 84.
  ByteString iloc1 =
      IlocBody({1, 4, 4, 8, 4}, {{1, 0, 500, {{0, 3, 2}}}, {2, 1, 0, {{0, 9, 1}}}, {3, 0, 0, {{0, 600, 1}}}});
  add("iloc with base", Bytes({Leaf("ftyp", "heic"), Leaf("meta", MetaBody(Bytes(Leaf("iloc", iloc1))))}),
      [](const Atoms& a) {
        const ParsedAtom* meta = FindAtom(a, "meta");
        // Inside meta's body, the index of the "iloc" type plus meta's 8-byte header, less 4,
        // gives the start of iloc's size field.
        int64_t iloc = meta->offset + int64_t(meta->body.find("iloc")) + 8 - 4;
        int64_t b = iloc + 8;
        // Item 2 is in the idat, so it has no entry. Item 3's base of 0 is not recorded, and its
        // extent is absolute.
        return std::vector<std::string>{EntryText("iloc", iloc, S::ItemBaseOffset, b + 14, 500, -1, 8),
                                        EntryText("iloc", iloc, S::ItemExtentOffset, b + 28, 3, 500, 4),
                                        EntryText("iloc", iloc, S::ItemExtentOffset, b + 84, 600, -1, 4)};
      });
  // iloc version 0 without a base (offsets 8, no lengths), in the movie's meta.
  ByteString iloc0 = IlocBody({0, 8, 0, 0, 0}, {{1, 0, 0, {{0, 0x100000010ull, 0}}}});
  add("iloc without base", Bytes(Box("moov", {Leaf("meta", MetaBody(Bytes(Leaf("iloc", iloc0))))})),
      [](const Atoms& a) {
        const ParsedAtom* meta = FindAtom(a, "moov/meta");
        int64_t iloc = meta->offset + int64_t(meta->body.find("iloc")) + 8 - 4;
        return std::vector<std::string>{
            EntryText("iloc", iloc, S::ItemExtentOffset, iloc + 8 + 14, 0x100000010ull, -1, 8)};
      });
  add("iloc in a meta of the user data",
      Bytes(Box("moov", {Box("udta", {Leaf("meta", MetaBody(Bytes(Leaf("iloc", iloc0))))})})),
      [](const Atoms&) { return std::vector<std::string>{}; });
  // mfro: the size of its mfra, counted from the mfra's start to its end.
  add("tfra and mfro",
      Bytes(Box("mfra", {Leaf("tfra", U32(0) + U32(1) + U32(0) + U32(1) + U32(0) + U32(0x20) + Zeros(3)),
                         Leaf("mfro", U32(0) + U32(0))})),
      [](const Atoms& a) {
        const ParsedAtom* tfra = FindAtom(a, "mfra/tfra");
        const ParsedAtom* mfro = FindAtom(a, "mfra/mfro");
        return std::vector<std::string>{
            EntryText("tfra", tfra->offset, S::RandomAccess, tfra->BodyOffset() + 20, 0x20, -1, 4),
            EntryText("mfro", mfro->offset, S::RandomAccessSize, mfro->BodyOffset() + 4, 0, a[0].offset, 4,
                      false, false, false, true)};
      });

  for (const auto& c : cases) {
    ResetRunState();
    // Each case starts from an empty run so that only its own entries are compared.
    Analyze(c.movie);
    EXPECT_EQ(RecordedEntries(), c.want) << c.name;
  }
}
