// The settings files in examples/ do what their comments say: the lists they
// build, and what the rivetta program makes of a small movie with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "rivetta/items.h"
#include "rivetta/metadata.h"
#include "rivetta/run.h"
#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

// Settings files are looked up under the source tree's examples directory, so the tests read the
// same files that ship with the program.
std::string ExamplePath(const std::string& name) { return SourceDir() + "/examples/" + name; }

// Resets the shared run state first, so lists left over from an earlier test cannot leak in, then
// reads the settings and builds the delete and insert lists from them.
IniFile LoadExample(const std::string& name) {
  ResetRunState();
  IniFile ini = LoadIniFile(ExamplePath(name));
  EXPECT_TRUE(ini.exists) << ExamplePath(name);
  ReadConfig(ini);
  // The timestamp strings are fixed before BuildInsertList because an inserted atom can carry
  // them: the delete-insert test expects exactly these four bytes at the end of its uuid atom.
  TimestampEscaped = "%C2%6B%75%65";
  TimestampText = "2007/05/12 13:45:09";
  BuildDeleteList(ini);
  BuildInsertList(ini);
  return ini;
}

// These are the files checked line by line in the first test.
const char* const kExamples[] = {"handset.ini", "itunes.ini", "delete-insert.ini"};

TEST(ExamplesTest, EveryLineIsACommentASectionOrAKey) {
  for (const char* name : kExamples) {
    IniFile ini = LoadExample(name);
    ASSERT_FALSE(ini.lines.empty()) << name;
    EXPECT_EQ(ini.lines[0].text.substr(0, 1), ";") << name << " opens with what it is for";
    for (const IniLine& line : ini.lines) {
      const std::string& t = line.text;
      // A line passes if it is empty, is a comment, opens a section, or holds a key with '='.
      // Anything else would be a line the reader cannot place.
      bool fine = t.empty() || t[0] == ';' || t[0] == '[' || t.find('=') != std::string::npos;
      EXPECT_TRUE(fine) << name << ": " << t;
    }
    // Each example must set a title, which ReadConfig has stored into Settings by now.
    EXPECT_FALSE(Settings.ConfigTitle.empty()) << name;
  }
}

TEST(ExamplesTest, HandsetBuildsProfileAtomsIndexAndEditLists) {
  LoadExample("handset.ini");
  EXPECT_EQ(Settings.MQV, 2);
  EXPECT_EQ(Settings.Build_mfra, 1);
  EXPECT_TRUE(Settings.Build_edts);
  EXPECT_FALSE(Settings.Build_iTunes);
  EXPECT_EQ(Settings.ForceWidth, 0);
  EXPECT_EQ(Settings.ForceHeight, 0);
  // The input's own index and edit lists are dropped.
  EXPECT_EQ(DeleteList, (std::vector<ByteString>{"mfra", "edts"}));
  EXPECT_TRUE(InsertList.empty());

  // The per-track items need track IDs. With two tracks set, the handset settings yield three
  // items: one at the end of moov, one first in the file, and one at the end of each trak.
  Facts.VideoTrackID = 1;
  Facts.AudioTrackID = 2;
  testing::internal::CaptureStdout();
  AppendMetadataItems();
  // Appending the metadata items prints nothing for these settings.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(InsertList.size(), 3u);
  EXPECT_EQ(InsertList[0].Path, "\\moov\\");
  EXPECT_TRUE(InsertList[0].AtEnd);
  EXPECT_EQ(InsertList[0].Data.substr(0, 8), "uuidUSMT");
  EXPECT_EQ(InsertList[1].Path, "\\");
  EXPECT_FALSE(InsertList[1].AtEnd);
  EXPECT_EQ(InsertList[1].Data.substr(0, 8), "uuidPROF");
  EXPECT_EQ(InsertList[2].Path, "\\moov\\trak\\");
  EXPECT_TRUE(InsertList[2].AtEnd);
  EXPECT_EQ(InsertList[2].Data.substr(0, 8), "uuidUSMT");
}

TEST(ExamplesTest, ItunesBuildsOneUserDataAtTheEndOfMoov) {
  LoadExample("itunes.ini");
  EXPECT_TRUE(Settings.Build_iTunes);
  EXPECT_EQ(Settings.MQV, 0);
  EXPECT_TRUE(DeleteList.empty());
  EXPECT_TRUE(InsertList.empty());

  // The title is set before AppendMetadataItems so that it ends up inside the built udta.
  Settings.MovieTitle = "My title";
  AppendMetadataItems();
  ASSERT_EQ(InsertList.size(), 1u);
  EXPECT_EQ(InsertList[0].Path, "\\moov\\");
  EXPECT_TRUE(InsertList[0].AtEnd);
  EXPECT_EQ(InsertList[0].Data.substr(0, 4), "udta");
  EXPECT_EQ(InsertList[0].Data.substr(8, 4), "meta");
  EXPECT_NE(InsertList[0].Data.find("My title"), ByteString::npos);
  EXPECT_NE(InsertList[0].Data.find(ToolIdentification()), ByteString::npos);
}

TEST(ExamplesTest, DeleteInsertDropsFreeAndAddsTwoAtoms) {
  LoadExample("delete-insert.ini");
  // 48 characters are 16 bytes written as "%XX" escapes, three characters each.
  EXPECT_EQ(Settings.UUID.size(), 48u);  // 16 escaped bytes
  EXPECT_EQ(DeleteList, std::vector<ByteString>{"free"});
  ASSERT_EQ(InsertList.size(), 2u);

  // First in the file: uuid, the 16-byte extended type, the creation time.
  EXPECT_EQ(InsertList[0].Path, "\\");
  EXPECT_FALSE(InsertList[0].AtEnd);
  // The atom carries no size field here, only the type, the 16-byte extended type and the four
  // timestamp bytes fixed in LoadExample.
  EXPECT_EQ(InsertList[0].Data, "uuid" + ByteString("lunvik-demo-uuid") + "\xC2\x6B\x75\x65");

  // Last child of every trak: a udta holding a 13-byte name atom.
  EXPECT_EQ(InsertList[1].Path, "\\moov\\trak\\");
  EXPECT_TRUE(InsertList[1].AtEnd);
  // 13 is the 8-byte size-and-type header plus the 5 bytes of "track".
  EXPECT_EQ(InsertList[1].Data, "udta" + U32(13) + "name" + "track");
}

// --- The examples through the rivetta program, on a small movie with one
// video and one audio track whose chunks lie in the "mdat" at the end.

TestAtom VideoTrak(uint32_t chunkOffset) {
  // Track 1 is video with a single chunk at chunkOffset. Its offset must point at "VIDE" in the
  // mdat.
  return Box(
      "trak",
      {Leaf("tkhd", TkhdBody(1, 176, 144, 0, 1000)),
       Box("mdia",
           {Leaf("mdhd", MdhdBody(15)),
            Box("minf",
                {Box("stbl",
                     {Leaf("stsd", StsdBody(VisualSampleEntry("mp4v", 176, 144, EsdsAtom(80000, 64000)))),
                      Leaf("stts", SttsBody({{15, 1}})), Leaf("stco", StcoBody({chunkOffset}))})})})});
}

// Track 2 is audio, with its single chunk at chunkOffset, four bytes past the video chunk.
TestAtom AudioTrak(uint32_t chunkOffset) {
  return Box(
      "trak",
      {Leaf("tkhd", TkhdBody(2, 0, 0, 0x0100, 1000)),
       Box("mdia",
           {Leaf("mdhd", MdhdBody(16000)),
            Box("minf", {Box("stbl", {Leaf("stsd", StsdBody(AudioSampleEntry("mp4a", 1, 16000,
                                                                             EsdsAtom(32000, 12200, false)))),
                                      Leaf("stts", SttsBody({{16, 1000}})),
                                      Leaf("stco", StcoBody({chunkOffset}))})})})});
}

ByteString SmallMovie(uint32_t mdatBody) {
  // The mdat is last and its body is the 8 bytes "VIDEAUDI". The video chunk therefore starts at
  // the body and the audio chunk 4 bytes later.
  return Bytes({Leaf("ftyp", "isom" + U32(0)), Leaf("free", Zeros(8)),
                Box("moov", {Leaf("mvhd", MvhdBody(3261822309u, 1000, 1000)), VideoTrak(mdatBody),
                             AudioTrak(mdatBody + 4), Leaf("free", "")}),
                Leaf("mdat", "VIDEAUDI")});
}

ByteString SmallMovie() {
  // The offsets do not change any size: place them after a first draft.
  ByteString draft = SmallMovie(0);
  // The mdat body is the final 8 bytes of the file, so it starts at size - 8. The stco entries are
  // fixed 32-bit fields, so the second build has the same size as the draft.
  return SmallMovie(uint32_t(draft.size() - 8));
}

struct Rewritten {
  CommandResult run;
  ByteString bytes;
  std::vector<ParsedAtom> atoms;
};

// Runs the built program with input, output and settings paths, plus the title when one is given.
// The output is read and parsed whatever the exit status, and the tests check the status
// themselves.
Rewritten RunExample(const std::string& name, const std::string& title = "") {
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", SmallMovie());
  std::string command = std::string(RIVETTA_PATH) + " " + Quote(dir + "/in.mp4") + " " +
                        Quote(dir + "/out.mp4") + " " + Quote(ExamplePath(name));
  if (!title.empty()) command += " " + Quote(title);
  Rewritten result;
  result.run = RunCommand(command);
  result.bytes = ReadFile(dir + "/out.mp4");
  result.atoms = ParseAtoms(result.bytes);
  return result;
}

// The four bytes each track's first chunk offset points at.
std::vector<ByteString> ChunkBytes(const Rewritten& r) {
  // An stco body holds 4 bytes of version and flags, a 4-byte entry count, then the first offset
  // at byte 8. A body shorter than 12 bytes has no offset to follow, so that track is skipped.
  std::vector<ByteString> found;
  for (const ParsedAtom* trak : FindAll(r.atoms, "moov/trak")) {
    const ParsedAtom* stco = FindAtom(trak->children, "mdia/minf/stbl/stco");
    if (!stco || stco->body.size() < 12) continue;
    found.push_back(r.bytes.substr(ReadU32BE(stco->body.data(), 8), 4));
  }
  return found;
}

const std::vector<ByteString> kChunks = {"VIDE", "AUDI"};

// This checks the builder's own offsets, so that a mismatch in the run tests points at the rewrite
// rather than at the test movie.
TEST(ExamplesTest, SmallMovieChunksPointIntoMdat) {
  ByteString movie = SmallMovie();
  Rewritten r;
  r.bytes = movie;
  r.atoms = ParseAtoms(movie);
  EXPECT_EQ(ChunkBytes(r), kChunks);
}

TEST(ExamplesTest, HandsetRunOnAMovie) {
  Rewritten r = RunExample("handset.ini");
  EXPECT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_FALSE(r.atoms.empty());
  EXPECT_TRUE(ContainersExact(r.atoms, int64_t(r.bytes.size())));
  EXPECT_EQ(r.atoms[0].type, "uuid");
  EXPECT_EQ(r.atoms[0].body.substr(0, 4), "PROF");
  const ParsedAtom* moov = FindAtom(r.atoms, "moov");
  ASSERT_NE(moov, nullptr);
  EXPECT_EQ(moov->children.back().type, "uuid");
  EXPECT_EQ(moov->children.back().body.substr(0, 4), "USMT");
  std::vector<const ParsedAtom*> traks = FindAll(r.atoms, "moov/trak");
  ASSERT_EQ(traks.size(), 2u);
  for (const ParsedAtom* trak : traks) {
    ASSERT_GE(trak->children.size(), 3u);
    EXPECT_EQ(trak->children[0].type, "tkhd");
    // The new edit list sits directly after tkhd, ahead of mdia.
    EXPECT_EQ(trak->children[1].type, "edts");  // the new edit list
    EXPECT_EQ(trak->children.back().type, "uuid");
    EXPECT_EQ(trak->children.back().body.substr(0, 4), "USMT");
  }
  // No "moof": no index.
  EXPECT_EQ(FindAtom(r.atoms, "mfra"), nullptr);
  // Atoms were inserted before the mdat, yet each offset still lands on its own media bytes. The
  // rewrite has therefore moved the chunk offsets by the bytes it added.
  EXPECT_EQ(ChunkBytes(r), kChunks);
}

TEST(ExamplesTest, ItunesRunOnAMovie) {
  Rewritten r = RunExample("itunes.ini", "My title");
  EXPECT_EQ(r.run.status, 0) << r.run.out;
  // The program's output reports that it wrote iTunes metadata.
  EXPECT_NE(r.run.out.find("iTunes metadata"), ByteString::npos) << r.run.out;
  EXPECT_TRUE(ContainersExact(r.atoms, int64_t(r.bytes.size())));
  const ParsedAtom* moov = FindAtom(r.atoms, "moov");
  ASSERT_NE(moov, nullptr);
  const ParsedAtom& udta = moov->children.back();
  EXPECT_EQ(udta.type, "udta");
  EXPECT_NE(udta.body.find("My title"), ByteString::npos);
  EXPECT_NE(udta.body.find(ToolIdentification()), ByteString::npos);
  EXPECT_EQ(ChunkBytes(r), kChunks);
}

TEST(ExamplesTest, DeleteInsertRunOnAMovie) {
  Rewritten r = RunExample("delete-insert.ini");
  EXPECT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_TRUE(ContainersExact(r.atoms, int64_t(r.bytes.size())));
  // The input had two free atoms, one at the top level and one inside moov. Neither the type nor
  // those bytes remain anywhere in the file.
  EXPECT_EQ(r.bytes.find("free"), ByteString::npos);
  ASSERT_FALSE(r.atoms.empty());
  EXPECT_EQ(r.atoms[0].type, "uuid");
  // The body: the extended type, then the movie's creation time.
  EXPECT_EQ(r.atoms[0].body, "lunvik-demo-uuid" + U32(3261822309u));
  std::vector<const ParsedAtom*> traks = FindAll(r.atoms, "moov/trak");
  ASSERT_EQ(traks.size(), 2u);
  for (const ParsedAtom* trak : traks) {
    const ParsedAtom& udta = trak->children.back();
    EXPECT_EQ(udta.type, "udta");
    // Each trak ends with its own udta holding only the name atom.
    ASSERT_EQ(udta.children.size(), 1u);
    EXPECT_EQ(udta.children[0].type, "name");
    EXPECT_EQ(udta.children[0].body, "track");
  }
  EXPECT_EQ(ChunkBytes(r), kChunks);
}

}  // namespace
