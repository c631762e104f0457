// Widening on small built movies. A run widens an atom only when one of its
// corrected 32-bit offsets passes 4 GiB; here the atoms are put on the widen
// list by hand, and the rest goes as in a rivetta run: analysis, item lists,
// rewrite, fix-up pass, then the check of the output read back. Every case
// also inserts atoms at the head of the file, of every track and of every
// track fragment, so that the offsets move as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "atoms/offset_fixups.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "rivetta/analyze.h"
#include "rivetta/fragment_index.h"
#include "rivetta/items.h"
#include "rivetta/output_check.h"
#include "rivetta/rewrite.h"
#include "rivetta/run.h"
#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

// Atoms of 10 bytes at the head of the file, 9 at the head of every "trak"
// and 10 at the head of every "traf".
const std::string kInserts =
    "[InsertAtom]\nItem0=\\head%00%01\nItem1=\\moov\\trak\\trk1%00\nItem2=\\moof\\traf\\pad!%00%00\n";
constexpr int64_t kHeadInsert = 10, kTrakInsert = 9, kTrafInsert = 10;

struct WidenRun {
  ByteString output;
  std::string check;         // what the output check found; "" when all holds
  std::string problem;       // RewriteProblem
  size_t overflowing = 0;    // fields the fix-up pass could not write
  size_t copies = 0;         // fields written at output positions (widened)
  size_t widenedFields = 0;  // fields the analysis recorded in the widened atoms
};

// Rewrites the movie with the atoms starting at `widen` (input positions)
// written widened.
WidenRun RunWidened(const ByteString& movie, const std::string& settings, std::vector<int64_t> widen) {
  WidenRun run;
  const std::string dir = TempDir();
  const std::string in = dir + "/in.mp4", out = dir + "/out.mp4", ini = dir + "/s.ini";
  WriteFile(in, movie);
  WriteFile(ini, settings);
  ResetRunState();
  Settings.inFile = in;
  Settings.outFile = out;
  Settings.iniFile = ini;
  const IniFile settingsFile = LoadIniFile(ini);
  ReadConfig(settingsFile);

  FileHandle input = OpenForReading(in);
  EXPECT_TRUE(IsOpen(input));
  ByteString title = "T";
  AnalyzeAtoms(input, title, "\\", int64_t(movie.size()));
  BuildDeleteList(settingsFile);
  BuildInsertList(settingsFile);

  OffsetFixupTable& table = Fixups();
  std::sort(widen.begin(), widen.end());
  for (int64_t position : widen) {
    auto atom = std::find_if(table.Atoms.begin(), table.Atoms.end(),
                             [&](const OffsetAtom& a) { return a.Position == position; });
    if (atom == table.Atoms.end())
      ADD_FAILURE() << "no recorded atom at input position " << position;
    else
      run.widenedFields += atom->EntryCount;
  }
  table.Widen = widen;

  FileHandle output = CreateForReadWrite(out);
  EXPECT_TRUE(IsOpen(output));
  SeekTo(input, 0);
  RewriteAtoms(input, output, "\\", int64_t(movie.size()));
  run.problem = RewriteProblem;
  if (Settings.Build_mfra != 0 && Facts.VideoTrackID != 0) BuildFragmentIndex(output, Settings.Build_mfra);
  run.overflowing = ApplyOffsetFixups(output).size() + ApplyOffsetTables(input, output).size();
  EXPECT_FALSE(HadWriteFailure(output));
  CloseFile(output);
  for (const OffsetFixup& entry : table.Entries) run.copies += entry.InOutput;

  FileHandle written = OpenForReading(out);
  EXPECT_TRUE(IsOpen(written));
  run.check = CheckOutput(input, written);
  CloseFile(written);
  CloseFile(input);
  run.output = ReadFile(out);
  return run;
}

// What every run must show: nothing it could not write, every recorded field
// of a widened atom moved to its copy, a passed output check and containers
// filled exactly.
void ExpectSound(const WidenRun& run, const std::string& label) {
  EXPECT_EQ(run.problem, "") << label;
  EXPECT_EQ(run.overflowing, 0u) << label;
  EXPECT_GT(run.widenedFields, 0u) << label;
  EXPECT_EQ(run.copies, run.widenedFields) << label;
  EXPECT_EQ(run.check, "") << label;
  EXPECT_TRUE(ContainersExact(ParseAtoms(run.output), int64_t(run.output.size()))) << label;
}

uint64_t ReadU64(const ByteString& bytes, int64_t at) {
  return uint64_t(ReadU32BE(bytes.data(), at)) << 32 | ReadU32BE(bytes.data(), at + 4);
}

uint64_t ReadField(const ByteString& bytes, int64_t at, int width) {
  return width == 8 ? ReadU64(bytes, at) : ReadU32BE(bytes.data(), at);
}

// The size of the first atom of the type path, -1 when there is none.
int64_t SizeOf(const std::vector<ParsedAtom>& atoms, const std::string& path) {
  const ParsedAtom* atom = FindAtom(atoms, path);
  return atom ? int64_t(atom->size) : -1;
}

int64_t MarkAt(const ByteString& bytes, const ByteString& mark) { return int64_t(bytes.find(mark)); }

ByteString BytesAt(const ByteString& file, uint64_t at, size_t count) {
  return at < file.size() ? file.substr(size_t(at), count) : ByteString("outside the file");
}

bool Has(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---------------------------------------------------------------------------
// "stco" to "co64"

// Two tracks whose "stco" point at marked chunks of the "mdat": track 1 at
// A, C and E, track 2 at B and D.
const std::vector<std::vector<ByteString>> kTrackChunks = {{"chunk-A", "chunk-C", "chunk-E"},
                                                           {"chunk-B", "chunk-D"}};

ByteString ChunkMovie(bool moovFirst) {
  // Track 1 is video, track 2 sound.
  auto trak = [](uint32_t id, size_t chunks) {
    return Box("trak",
               {Leaf("tkhd", id == 1 ? TkhdBody(id, 176, 144, 0, 1200) : TkhdBody(id, 0, 0, 0x100, 1200)),
                Box("mdia", {Leaf("mdhd", MdhdBody(600)),
                             Box("minf", {Box("stbl", {Leaf("stsz", U32(0) + U32(0) + U32(0)),
                                                       Leaf("stco", StcoBody(std::vector<uint32_t>(chunks))),
                                                       Leaf("free", "after")})})})});
  };
  TestAtom moov = Box("moov", {Leaf("mvhd", MvhdBody(1, 600, 1200)), trak(1, 3), trak(2, 2)});
  TestAtom mdat = Leaf("mdat", "chunk-A.chunk-B.chunk-C.chunk-D.chunk-E.");
  std::vector<TestAtom> atoms = {Leaf("ftyp", "isom" + U32(0))};
  if (moovFirst)
    atoms.insert(atoms.end(), {moov, mdat});
  else
    atoms.insert(atoms.end(), {mdat, moov});
  ByteString bytes = Bytes(atoms);
  auto parsed = ParseAtoms(bytes);
  auto tables = FindAll(parsed, "moov/trak/mdia/minf/stbl/stco");
  for (size_t t = 0; t < tables.size(); ++t)
    for (size_t i = 0; i < kTrackChunks[t].size(); ++i)
      WriteU32BE(bytes.data(), tables[t]->BodyOffset() + 8 + 4 * int64_t(i),
                 uint32_t(MarkAt(bytes, kTrackChunks[t][i])));
  return bytes;
}

TEST(Widen, StcoBecomesCo64) {
  struct Case {
    const char* name;
    bool moovFirst;
    std::vector<int> widened;  // tracks whose "stco" is widened
  };
  const Case cases[] = {
      {"moov first, track 1", true, {0}},
      {"moov last, track 1", false, {0}},
      {"moov first, both tracks", true, {0, 1}},
      {"moov last, track 2", false, {1}},
  };
  const char* const kWay[] = {"", "mdia", "mdia/minf", "mdia/minf/stbl"};
  for (const auto& c : cases) {
    ByteString movie = ChunkMovie(c.moovFirst);
    auto in = ParseAtoms(movie);
    auto inTraks = FindAll(in, "moov/trak");
    ASSERT_EQ(inTraks.size(), 2u);
    std::vector<int64_t> widen;
    for (int t : c.widened)
      widen.push_back(FindAtom(inTraks[size_t(t)]->children, "mdia/minf/stbl/stco")->offset);

    WidenRun run = RunWidened(movie, kInserts, widen);
    ExpectSound(run, c.name);
    auto out = ParseAtoms(run.output);
    auto outTraks = FindAll(out, "moov/trak");
    ASSERT_EQ(outTraks.size(), 2u) << c.name;
    int64_t growth = 0;
    for (int t = 0; t < 2; ++t) {
      const std::string label = std::string(c.name) + ", track " + std::to_string(t + 1);
      const bool widened = Has(c.widened, t);
      const auto& marks = kTrackChunks[size_t(t)];
      const int64_t grow = widened ? 4 * int64_t(marks.size()) : 0;
      const ParsedAtom* stbl = FindAtom(outTraks[size_t(t)]->children, "mdia/minf/stbl");
      ASSERT_TRUE(stbl) << label;
      // In the place of the "stco", among the same siblings.
      std::vector<ByteString> types;
      for (const auto& a : stbl->children) types.push_back(a.type);
      ASSERT_EQ(types, (std::vector<ByteString>{"stsz", widened ? "co64" : "stco", "free"})) << label;
      const ParsedAtom& table = stbl->children[1];
      const ParsedAtom* before = FindAtom(inTraks[size_t(t)]->children, "mdia/minf/stbl/stco");
      const int width = widened ? 8 : 4;
      EXPECT_EQ(int64_t(table.size), int64_t(before->size) + grow) << label;
      EXPECT_EQ(ReadU32BE(table.body.data(), 0), 0u) << label << ": version and flags";
      ASSERT_EQ(ReadU32BE(table.body.data(), 4), marks.size()) << label;
      ASSERT_EQ(table.body.size(), 8 + width * marks.size()) << label;
      for (size_t i = 0; i < marks.size(); ++i)
        EXPECT_EQ(BytesAt(run.output, ReadField(table.body, 8 + width * int64_t(i), width), 7), marks[i])
            << label << ", chunk " << i;
      // Every container on the way grows with the table; the track also
      // takes its insert.
      for (const char* way : kWay) {
        const ParsedAtom* a = *way ? FindAtom(inTraks[size_t(t)]->children, way) : inTraks[size_t(t)];
        const ParsedAtom* b = *way ? FindAtom(outTraks[size_t(t)]->children, way) : outTraks[size_t(t)];
        ASSERT_TRUE(a && b) << label << " " << way;
        EXPECT_EQ(int64_t(b->size), int64_t(a->size) + grow + (*way ? 0 : kTrakInsert))
            << label << " " << way;
      }
      growth += grow;
    }
    EXPECT_EQ(SizeOf(out, "moov"), SizeOf(in, "moov") + 2 * kTrakInsert + growth) << c.name;
    // The media data behind a moov that grew moves with it, whole.
    const ParsedAtom* inMdat = FindAtom(in, "mdat");
    const ParsedAtom* outMdat = FindAtom(out, "mdat");
    ASSERT_TRUE(outMdat) << c.name;
    EXPECT_EQ(outMdat->offset, inMdat->offset + kHeadInsert + (c.moovFirst ? 2 * kTrakInsert + growth : 0))
        << c.name;
    EXPECT_EQ(outMdat->body, inMdat->body) << c.name;
  }
}

// ---------------------------------------------------------------------------
// "saio" of version 0 to version 1

// Auxiliary information offsets: a "saio" in the track's sample table
// (absolute, at marks in the first "mdat") and one in the video "traf" of a
// fragment counted from its "moof" (default-base-is-moof): one offset at a
// mark in the "senc" in front of it, one at a mark in the "mdat" behind the
// "moof". With `withType` both carry an aux info type and its parameter.
ByteString AuxMovie(bool withType) {
  ByteString bytes = Bytes(
      {Leaf("ftyp", "iso6" + U32(0)),
       Box("moov",
           {Leaf("mvhd", MvhdBody(1, 1000, 0)),
            Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0)),
                         Box("mdia", {Leaf("mdhd", MdhdBody(1000)),
                                      Box("minf", {Box("stbl", {Leaf("stco", StcoBody({0})),
                                                                Leaf("saio", SaioBody(0, withType, {0, 0})),
                                                                Leaf("free", "after")})})})}),
            Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))})}),
       Leaf("mdat", "sample-0|stbl-aux-1|stbl-aux-2|"),
       Box("moof", {Leaf("mfhd", U32(0) + U32(1)),
                    Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 2)),
                                 Leaf("trun", TrunBody(0x000200, 0, {{0, 4, 0}}))}),
                    Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 1)),
                                 Leaf("trun", TrunBody(0x000201, 0, {{0, 12, 0}})),
                                 Leaf("senc", U32(0) + U32(2) + "senc-aux-1" + "senc-aux-2"),
                                 Leaf("saio", SaioBody(0, withType, {0, 0})), Leaf("free", "after")})}),
       Leaf("mdat", "aud!frag-sample!frag-aux-2")});
  auto atoms = ParseAtoms(bytes);
  const ParsedAtom* moof = FindAtom(atoms, "moof");
  const int64_t first = withType ? 16 : 8;
  WriteU32BE(bytes.data(), FindAtom(atoms, "moov/trak/mdia/minf/stbl/stco")->BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "sample-0")));
  auto saios = FindAll(atoms, "moov/trak/mdia/minf/stbl/saio");
  const ParsedAtom& traf = *FindAll(atoms, "moof/traf")[1];
  saios.push_back(&traf.children[3]);
  const ByteString marks[2][2] = {{"stbl-aux-1", "stbl-aux-2"}, {"senc-aux-1", "frag-aux-2"}};
  for (size_t s = 0; s < 2; ++s) {
    // A parameter of the aux info type that is not 0, to see it kept.
    if (withType) WriteU32BE(bytes.data(), saios[s]->BodyOffset() + 8, 0x0A0B0C00u + uint32_t(s));
    for (int i = 0; i < 2; ++i)
      WriteU32BE(bytes.data(), saios[s]->BodyOffset() + first + 4 * i,
                 uint32_t(MarkAt(bytes, marks[s][i]) - (s == 0 ? 0 : moof->offset)));
  }
  WriteU32BE(bytes.data(), traf.children[1].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "frag-sample!") - moof->offset));
  return bytes;
}

// The sample table's "saio", then the video "traf"'s.
std::vector<const ParsedAtom*> AuxOffsetAtoms(const std::vector<ParsedAtom>& atoms) {
  auto saios = FindAll(atoms, "moov/trak/mdia/minf/stbl/saio");
  for (const ParsedAtom* saio : FindAll(atoms, "moof/traf/saio")) saios.push_back(saio);
  return saios;
}

// What the chunk offset, every "saio" offset and the video run's data offset
// point at: sample table offsets are positions, fragment ones count from the
// "moof".
std::vector<ByteString> AuxTargets(const ByteString& file) {
  std::vector<ByteString> targets;
  auto atoms = ParseAtoms(file);
  const ParsedAtom* stco = FindAtom(atoms, "moov/trak/mdia/minf/stbl/stco");
  const ParsedAtom* moof = FindAtom(atoms, "moof");
  if (!stco || !moof) return {"no stco or moof"};
  targets.push_back(BytesAt(file, ReadU32BE(stco->body.data(), 8), 8));
  auto saios = AuxOffsetAtoms(atoms);
  for (size_t s = 0; s < saios.size(); ++s) {
    const ByteString& b = saios[s]->body;
    const int width = b[0] == 1 ? 8 : 4;
    const int64_t first = (ReadU32BE(b.data(), 0) & 1) ? 16 : 8;
    const uint64_t base = s == 0 ? 0 : uint64_t(moof->offset);
    const uint64_t count = ReadU32BE(b.data(), first - 4);
    for (uint64_t i = 0; i < count && first + width * int64_t(i + 1) <= int64_t(b.size()); ++i)
      targets.push_back(BytesAt(file, base + ReadField(b, first + width * int64_t(i), width), 10));
  }
  auto truns = FindAll(atoms, "moof/traf/trun");
  if (truns.size() != 2) return {"not two truns"};
  const ParsedAtom* trun = truns[1];
  targets.push_back(BytesAt(file, uint64_t(moof->offset + int32_t(ReadU32BE(trun->body.data(), 8))), 12));
  return targets;
}

const std::vector<ByteString> kAuxTargets = {"sample-0",   "stbl-aux-1", "stbl-aux-2",
                                             "senc-aux-1", "frag-aux-2", "frag-sample!"};

TEST(Widen, SaioBecomesVersion1) {
  struct Case {
    const char* name;
    bool withType;
    std::vector<int> widened;  // 0: the sample table's, 1: the traf's
  };
  const Case cases[] = {
      {"stbl, with type", true, {0}},    {"traf", false, {1}},
      {"traf, with type", true, {1}},    {"both", false, {0, 1}},
      {"both, with type", true, {0, 1}},
  };
  for (const auto& c : cases) {
    ByteString movie = AuxMovie(c.withType);
    ASSERT_EQ(AuxTargets(movie), kAuxTargets) << c.name;
    auto in = ParseAtoms(movie);
    auto inSaios = AuxOffsetAtoms(in);
    ASSERT_EQ(inSaios.size(), 2u);
    std::vector<int64_t> widen;
    for (int s : c.widened) widen.push_back(inSaios[size_t(s)]->offset);

    WidenRun run = RunWidened(movie, kInserts, widen);
    ExpectSound(run, c.name);
    auto out = ParseAtoms(run.output);
    auto outSaios = AuxOffsetAtoms(out);
    ASSERT_EQ(outSaios.size(), 2u) << c.name;
    EXPECT_EQ(AuxTargets(run.output), kAuxTargets) << c.name;
    int64_t growth[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      const std::string label = std::string(c.name) + (s == 0 ? ", stbl" : ", traf");
      const bool widened = Has(c.widened, s);
      const ByteString& a = inSaios[size_t(s)]->body;
      const ByteString& b = outSaios[size_t(s)]->body;
      const int64_t countAt = c.withType ? 12 : 4;
      growth[s] = widened ? 4 * int64_t(ReadU32BE(a.data(), countAt)) : 0;
      EXPECT_EQ(int64_t(outSaios[size_t(s)]->size), int64_t(inSaios[size_t(s)]->size) + growth[s]) << label;
      ASSERT_EQ(b.size(), a.size() + size_t(growth[s])) << label;
      EXPECT_EQ(int(b[0]), widened ? 1 : 0) << label << ": version";
      // Flags, the aux info type and its parameter, and the count kept.
      EXPECT_EQ(b.substr(1, size_t(countAt + 3)), a.substr(1, size_t(countAt + 3))) << label;
    }
    // The containers around each grow with it; the moof also takes its
    // two traf inserts, the moov its two track inserts.
    const std::string stbl = "moov/trak/mdia/minf/stbl";
    EXPECT_EQ(SizeOf(out, stbl), SizeOf(in, stbl) + growth[0]) << c.name;
    EXPECT_EQ(SizeOf(out, "moov"), SizeOf(in, "moov") + 2 * kTrakInsert + growth[0]) << c.name;
    auto inTrafs = FindAll(in, "moof/traf"), outTrafs = FindAll(out, "moof/traf");
    ASSERT_EQ(outTrafs.size(), 2u) << c.name;
    EXPECT_EQ(int64_t(outTrafs[1]->size), int64_t(inTrafs[1]->size) + kTrafInsert + growth[1]) << c.name;
    EXPECT_EQ(SizeOf(out, "moof"), SizeOf(in, "moof") + 2 * kTrafInsert + growth[1]) << c.name;
  }
}

// One track fragment with an explicit base data offset (the start of the
// media data) whose "saio" stands in front of its "trun", as some packagers
// write them: the aux offset and the run's data offset count from the base.
ByteString SaioAheadOfTheRunMovie() {
  ByteString bytes = Bytes(
      {Leaf("ftyp", "iso6" + U32(0)),
       Box("moov",
           {Leaf("mvhd", MvhdBody(1, 1000, 0)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))})}),
       Box("moof", {Leaf("mfhd", U32(0) + U32(1)),
                    Box("traf", {Leaf("tfhd", TfhdBody(0x000001, 1)), Leaf("saio", SaioBody(0, false, {0})),
                                 Leaf("trun", TrunBody(0x000201, 0, {{0, 12, 0}}))})}),
       Leaf("mdat", "frag-sample!aux-bytes!")});
  auto atoms = ParseAtoms(bytes);
  const ParsedAtom* traf = FindAtom(atoms, "moof/traf");
  const int64_t base = FindAtom(atoms, "mdat")->BodyOffset();
  WriteU32BE(bytes.data(), traf->children[0].BodyOffset() + 12, uint32_t(base));
  WriteU32BE(bytes.data(), traf->children[1].BodyOffset() + 8, uint32_t(MarkAt(bytes, "aux-bytes!") - base));
  WriteU32BE(bytes.data(), traf->children[2].BodyOffset() + 8,
             uint32_t(MarkAt(bytes, "frag-sample!") - base));
  return bytes;
}

TEST(Widen, SaioAheadOfTheRunInATrafWithABase) {
  // A5504T folds the base into the run: the aux offset becomes a position.
  for (bool fold : {false, true}) {
    const std::string label = fold ? "A5504T" : "base kept";
    ByteString movie = SaioAheadOfTheRunMovie();
    WidenRun run = RunWidened(movie, kInserts + (fold ? "[Config]\nA5504T=1\n" : ""),
                              {FindAtom(ParseAtoms(movie), "moof/traf/saio")->offset});
    ExpectSound(run, label);
    auto out = ParseAtoms(run.output);
    const ParsedAtom* tfhd = FindAtom(out, "moof/traf/tfhd");
    const ParsedAtom* saio = FindAtom(out, "moof/traf/saio");
    const ParsedAtom* trun = FindAtom(out, "moof/traf/trun");
    ASSERT_TRUE(tfhd && saio && trun) << label;
    ASSERT_EQ(saio->body.size(), 8u + (saio->body[0] == 1 ? 8 : 4)) << label;
    EXPECT_EQ(int(saio->body[0]), 1) << label << ": version";
    const uint64_t base = ReadU64(tfhd->body, 8);
    EXPECT_EQ(base == 0, fold) << label;
    EXPECT_EQ(BytesAt(run.output, base + ReadField(saio->body, 8, saio->body[0] == 1 ? 8 : 4), 10),
              "aux-bytes!")
        << label;
    EXPECT_EQ(BytesAt(run.output, base + ReadU32BE(trun->body.data(), 8), 12), "frag-sample!") << label;
  }
}

// ---------------------------------------------------------------------------
// Fragments: "tfra" and "sidx" of version 0 to version 1

// Three fragments of a video (1) and an audio (2) track whose runs count from
// their "moof" (default-base-is-moof). In front of them, when asked for, a
// "sidx" per track (the audio one marks its second reference as one to an
// index) and a "junk" atom; behind them, when asked for, a kept index: a
// version 0 "tfra" per track and the "mfro".
const uint32_t kTfraLengths = 0x16;  // traf and trun numbers of 2 bytes, sample numbers of 3
constexpr int64_t kTfraNumbers = 7;
// Times that a sign or a lost high bit would change.
const uint32_t kTfraTimes[2][3] = {{7, 0x80000001u, 0xFFFFFFF0u}, {0x7FFFFFFFu, 0x80000000u, 1}};
const uint32_t kEarliestTimes[2] = {0x80000007u, 12345};

ByteString FragmentedMovie(bool withSidx, bool withIndex) {
  auto fragment = [](int n) {
    auto traf = [](uint32_t track) {
      return Box("traf", {Leaf("tfhd", TfhdBody(0x020000, track)),
                          Leaf("trun", TrunBody(0x000301, 0, {{10, 12, 0}}))});
    };
    std::string id = std::to_string(n);
    return std::vector<TestAtom>{Box("moof", {Leaf("mfhd", U32(0) + U32(uint32_t(n))), traf(1), traf(2)}),
                                 Leaf("mdat", "frag-" + id + "-video|frag-" + id + "-audio|")};
  };
  std::vector<TestAtom> atoms = {
      Leaf("ftyp", "iso6" + U32(0)),
      Box("moov", {Leaf("mvhd", MvhdBody(1, 1000, 0)), Box("trak", {Leaf("tkhd", TkhdBody(1, 160, 120, 0))}),
                   Box("trak", {Leaf("tkhd", TkhdBody(2, 0, 0, 0x100))}),
                   Box("mvex", {Leaf("trex", U32(0) + U32(1) + U32(1) + U32(10) + U32(0) + U32(0))})})};
  if (withSidx) {
    atoms.push_back(Leaf("sidx", SidxBody(0, 1, 0, {{false, 0, 1000}, {false, 0, 1001}, {false, 0, 1002}})));
    atoms.push_back(Leaf("sidx", SidxBody(0, 2, 0, {{false, 0, 2000}, {true, 0, 2001}, {false, 0, 2002}})));
    atoms.push_back(Leaf("junk", "abc"));
  }
  for (int n = 1; n <= 3; ++n)
    for (auto& a : fragment(n)) atoms.push_back(a);
  if (withIndex) {
    std::vector<TestAtom> index;
    for (uint32_t track = 1; track <= 2; ++track) {
      ByteString tfra = U32(0) + U32(track) + U32(kTfraLengths) + U32(3);
      for (int i = 0; i < 3; ++i)
        tfra += U32(kTfraTimes[track - 1][i]) + U32(0) + U16(0x0100 + track) + U16(0x0200 + uint32_t(i)) +
                U8(3) + U16(0x0300 + uint32_t(i));
      index.push_back(Leaf("tfra", tfra));
    }
    index.push_back(Leaf("mfro", U32(0) + U32(0)));
    atoms.push_back(Box("mfra", index));
  }
  ByteString bytes = Bytes(atoms);

  auto parsed = ParseAtoms(bytes);
  auto moofs = FindAll(parsed, "moof");
  auto mdats = FindAll(parsed, "mdat");
  auto sidxs = FindAll(parsed, "sidx");
  for (size_t s = 0; s < sidxs.size(); ++s) {
    int64_t body = sidxs[s]->BodyOffset();
    WriteU32BE(bytes.data(), body + 12, kEarliestTimes[s]);
    WriteU32BE(bytes.data(), body + 16, uint32_t(moofs[0]->offset - sidxs[s]->End()));
    for (int i = 0; i < 3; ++i) {
      int64_t next = i < 2 ? moofs[size_t(i) + 1]->offset : mdats.back()->End();
      int64_t at = body + 24 + 12 * i;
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
  if (withIndex) {
    for (const ParsedAtom* tfra : FindAll(parsed, "mfra/tfra"))
      for (int i = 0; i < 3; ++i)
        WriteU32BE(bytes.data(), tfra->BodyOffset() + 16 + (8 + kTfraNumbers) * i + 4,
                   uint32_t(moofs[size_t(i)]->offset));
    WriteU32BE(bytes.data(), FindAtom(parsed, "mfra/mfro")->BodyOffset() + 4, FindAtom(parsed, "mfra")->size);
  }
  return bytes;
}

// Every run's data offset still reaches its samples.
void ExpectRunsFollowed(const ByteString& file, const std::string& label) {
  auto atoms = ParseAtoms(file);
  auto moofs = FindAll(atoms, "moof");
  auto truns = FindAll(atoms, "moof/traf/trun");
  ASSERT_EQ(moofs.size(), 3u) << label;
  ASSERT_EQ(truns.size(), 6u) << label;
  for (size_t i = 0; i < truns.size(); ++i)
    EXPECT_EQ(
        BytesAt(file, uint64_t(moofs[i / 2]->offset + int32_t(ReadU32BE(truns[i]->body.data(), 8))), 12),
        "frag-" + std::to_string(i / 2 + 1) + (i % 2 ? "-audio" : "-video"))
        << label << ": trun " << i;
}

TEST(Widen, TfraBecomesVersion1) {
  struct Case {
    const char* name;
    std::vector<int> widened;  // the tracks whose "tfra" is widened
  };
  const Case cases[] = {{"video tfra", {0}}, {"audio tfra", {1}}, {"both", {0, 1}}};
  for (const auto& c : cases) {
    ByteString movie = FragmentedMovie(false, true);
    auto in = ParseAtoms(movie);
    auto inTfras = FindAll(in, "mfra/tfra");
    ASSERT_EQ(inTfras.size(), 2u);
    std::vector<int64_t> widen;
    for (int t : c.widened) widen.push_back(inTfras[size_t(t)]->offset);

    // No Build_mfra: the input's index is kept and corrected.
    WidenRun run = RunWidened(movie, kInserts, widen);
    ExpectSound(run, c.name);
    ExpectRunsFollowed(run.output, c.name);
    auto out = ParseAtoms(run.output);
    auto moofs = FindAll(out, "moof");
    auto outTfras = FindAll(out, "mfra/tfra");
    ASSERT_EQ(moofs.size(), 3u) << c.name;
    ASSERT_EQ(outTfras.size(), 2u) << c.name;
    int64_t growth = 0;
    for (int t = 0; t < 2; ++t) {
      const std::string label = std::string(c.name) + ", track " + std::to_string(t + 1);
      const bool widened = Has(c.widened, t);
      const int width = widened ? 8 : 4;
      const ByteString& a = inTfras[size_t(t)]->body;
      const ByteString& b = outTfras[size_t(t)]->body;
      const int64_t grow = widened ? 3 * 8 : 0;
      EXPECT_EQ(int64_t(outTfras[size_t(t)]->size), int64_t(inTfras[size_t(t)]->size) + grow) << label;
      ASSERT_EQ(b.size(), size_t(16 + 3 * (2 * width + kTfraNumbers))) << label;
      EXPECT_EQ(int(b[0]), widened ? 1 : 0) << label << ": version";
      // Flags, track ID, number sizes and count kept.
      EXPECT_EQ(b.substr(1, 15), a.substr(1, 15)) << label;
      for (int i = 0; i < 3; ++i) {
        const int64_t e = 16 + i * (2 * width + kTfraNumbers);
        const int64_t was = 16 + i * (8 + kTfraNumbers);
        EXPECT_EQ(ReadField(b, e, width), kTfraTimes[t][i]) << label << ", entry " << i << ": time";
        EXPECT_EQ(ReadField(b, e + width, width), uint64_t(moofs[size_t(i)]->offset))
            << label << ", entry " << i;
        EXPECT_EQ(b.substr(size_t(e + 2 * width), kTfraNumbers), a.substr(size_t(was + 8), kTfraNumbers))
            << label << ", entry " << i << ": numbers";
      }
      growth += grow;
    }
    const ParsedAtom* mfra = FindAtom(out, "mfra");
    ASSERT_TRUE(mfra && FindAtom(out, "mfra/mfro")) << c.name;
    EXPECT_EQ(int64_t(mfra->size), SizeOf(in, "mfra") + growth) << c.name;
    EXPECT_EQ(ReadU32BE(FindAtom(out, "mfra/mfro")->body.data(), 4), mfra->size) << c.name;
    EXPECT_EQ(mfra->End(), int64_t(run.output.size())) << c.name;
  }
}

TEST(Widen, SidxBecomesVersion1) {
  struct Case {
    const char* name;
    std::vector<int> widened;  // the tracks whose "sidx" is widened
  };
  const Case cases[] = {{"video sidx", {0}}, {"audio sidx", {1}}, {"both", {0, 1}}};
  for (const auto& c : cases) {
    ByteString movie = FragmentedMovie(true, false);
    auto in = ParseAtoms(movie);
    auto inSidxs = FindAll(in, "sidx");
    ASSERT_EQ(inSidxs.size(), 2u);
    std::vector<int64_t> widen;
    for (int s : c.widened) widen.push_back(inSidxs[size_t(s)]->offset);

    WidenRun run = RunWidened(movie, kInserts, widen);
    ExpectSound(run, c.name);
    ExpectRunsFollowed(run.output, c.name);
    auto out = ParseAtoms(run.output);
    auto moofs = FindAll(out, "moof");
    auto mdats = FindAll(out, "mdat");
    auto outSidxs = FindAll(out, "sidx");
    ASSERT_EQ(moofs.size(), 3u) << c.name;
    ASSERT_EQ(mdats.size(), 3u) << c.name;
    ASSERT_EQ(outSidxs.size(), 2u) << c.name;
    for (int s = 0; s < 2; ++s) {
      const std::string label = std::string(c.name) + ", sidx " + std::to_string(s + 1);
      const bool widened = Has(c.widened, s);
      const int width = widened ? 8 : 4;
      const ByteString& a = inSidxs[size_t(s)]->body;
      const ByteString& b = outSidxs[size_t(s)]->body;
      EXPECT_EQ(int64_t(outSidxs[size_t(s)]->size), int64_t(inSidxs[size_t(s)]->size) + (widened ? 8 : 0))
          << label;
      ASSERT_EQ(b.size(), size_t(12 + 2 * width + 4 + 3 * 12)) << label;
      EXPECT_EQ(int(b[0]), widened ? 1 : 0) << label << ": version";
      // Flags, reference ID and timescale kept; the earliest presentation
      // time in its new width.
      EXPECT_EQ(b.substr(1, 11), a.substr(1, 11)) << label;
      EXPECT_EQ(ReadField(b, 12, width), kEarliestTimes[s]) << label << ": earliest presentation time";
      EXPECT_EQ(outSidxs[size_t(s)]->End() + int64_t(ReadField(b, 12 + width, width)), moofs[0]->offset)
          << label << ": first offset";
      const int64_t refs = 12 + 2 * width + 4;
      EXPECT_EQ(b.substr(size_t(refs - 4), 4), a.substr(20, 4)) << label << ": reserved and count";
      for (int i = 0; i < 3; ++i) {
        const int64_t r = refs + 12 * i, was = 24 + 12 * i;
        const uint32_t word = ReadU32BE(b.data(), r);
        const int64_t next = i < 2 ? moofs[size_t(i) + 1]->offset : mdats.back()->End();
        EXPECT_EQ(int64_t(word & 0x7FFFFFFF), next - moofs[size_t(i)]->offset)
            << label << ", reference " << i;
        EXPECT_EQ(word >> 31, ReadU32BE(a.data(), was) >> 31) << label << ", reference " << i << ": type";
        EXPECT_EQ(b.substr(size_t(r + 4), 8), a.substr(size_t(was + 4), 8))
            << label << ", reference " << i << ": duration and SAP";
      }
    }
  }
}

}  // namespace

// Tables recorded whole (however short) widen as their fields recorded one
// by one do: the same output, and a passed check.
TEST(Widen, TablesRecordedWholeWidenAlike) {
  struct Case {
    const char* name;
    ByteString movie;
    std::string path;  // of the atoms widened
  };
  const Case cases[] = {
      {"stco, moov first", ChunkMovie(true), "moov/trak/mdia/minf/stbl/stco"},
      {"stco, moov last", ChunkMovie(false), "moov/trak/mdia/minf/stbl/stco"},
      {"tfra", FragmentedMovie(false, true), "mfra/tfra"},
  };
  const uint32_t before = OffsetTableMinimum;
  for (const auto& c : cases) {
    std::vector<int64_t> widen;
    const auto parsed = ParseAtoms(c.movie);
    for (const ParsedAtom* atom : FindAll(parsed, c.path)) widen.push_back(atom->offset);
    ASSERT_EQ(widen.size(), 2u) << c.name;
    OffsetTableMinimum = UINT32_MAX;
    WidenRun entries = RunWidened(c.movie, kInserts, widen);
    OffsetTableMinimum = 1;
    WidenRun tables = RunWidened(c.movie, kInserts, widen);
    OffsetTableMinimum = before;
    EXPECT_EQ(Fixups().Tables.size(), 2u) << c.name;
    ExpectSound(entries, c.name);
    EXPECT_EQ(tables.check, "") << c.name;
    EXPECT_EQ(tables.overflowing, 0u) << c.name;
    EXPECT_TRUE(tables.output == entries.output) << c.name;
  }
}
