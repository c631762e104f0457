// rivetta end to end: the program run on real movies made with ffmpeg, its
// console bytes (Shift_JIS, CR LF), exit statuses and outputs checked with
// ffprobe, packet checksums and the atom tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "testing/movie_builder.h"
#include "testing/movie_convert.h"

namespace {

const std::string kRivetta = RIVETTA_PATH;
const std::string kBanner = "rivetta for Lunvik Version 0.21\r\nhttps://lunvik.example/\r\n";
const std::string kUsage =
    "\r\nUsage:\r\nrivetta [inFile] [outFile] ([iniFile] ([Title]))\r\n"
    "  inFile\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDD\x81\x41\x61tom\x82\xF0\x8F\x91\x82\xAB\x8A\xB7\x82\xA6"
    "outFile\x82\xC9\x95\xDB\x91\xB6\x82\xB5\x82\xDC\x82\xB7\x81\x42\r\n";

CommandResult Rivetta(const std::vector<std::string>& args) {
  std::string command = Quote(kRivetta);
  for (const auto& a : args) command += " " + Quote(a);
  return RunCommand(command + " 2>/dev/null");
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The movies of these tests, made once and kept in the test movie cache.
const char* kAv =
    "-f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 ";

std::string Movie3gp() {
  return TestMovie("e2e-176x144.3gp",
                   std::string(kAv) + "-c:v mpeg4 -b:v 64k -c:a aac -b:a 24k -ac 1 -ar 16000");
}
std::string MovieNtsc() {
  return TestMovie("e2e-ntsc.mp4", "-f lavfi -i testsrc=size=160x120:rate=30000/1001 -t 1 -c:v mpeg4");
}
std::string MovieProgressive() {  // moov after mdat, as ffmpeg writes by default
  return TestMovie("e2e-progressive.mp4",
                   "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
                   "-c:v mpeg4 -c:a aac");
}
std::string MovieFragmented() {  // tfhd atoms with base data offsets
  return TestMovie("e2e-fragmented.mp4",
                   "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 3 "
                   "-c:v mpeg4 -g 25 -c:a aac -movflags frag_keyframe+empty_moov");
}
std::string MovieIsmv() {  // fragments with an mfra of version 1 tfra atoms
  return TestMovie("e2e-fragmented.ismv",
                   "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 3 "
                   "-c:v libx264 -g 25 -c:a aac");
}

// What an offset points at: the ordinal of the top-level atom it opens (its
// size may have changed), else up to 8 bytes there, within the top-level atom
// that holds them.
std::string Target(const ByteString& file, const std::vector<ParsedAtom>& atoms, uint32_t offset) {
  std::map<ByteString, int> seen;
  for (const auto& a : atoms) {
    int n = seen[a.type]++;
    if (a.offset == int64_t(offset)) return "atom " + a.type + " #" + std::to_string(n);
    if (a.offset < int64_t(offset) && int64_t(offset) < a.offset + a.size)
      return file.substr(offset, size_t(std::min<int64_t>(8, a.offset + a.size - offset)));
  }
  return "outside every atom";
}

// Every chunk offset and fragment base offset of the output points at the
// same bytes as the matching one of the input.
void ExpectOffsetsPointAtTheSameBytes(const ByteString& in, const ByteString& out) {
  auto inAtoms = ParseAtoms(in), outAtoms = ParseAtoms(out);
  auto inStco = FindAll(inAtoms, "moov/trak/mdia/minf/stbl/stco");
  auto outStco = FindAll(outAtoms, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_EQ(inStco.size(), outStco.size());
  for (size_t t = 0; t < inStco.size(); ++t) {
    uint32_t count = ReadU32BE(inStco[t]->body.data(), 4);
    ASSERT_EQ(ReadU32BE(outStco[t]->body.data(), 4), count);
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(Target(in, inAtoms, ReadU32BE(inStco[t]->body.data(), 8 + 4 * i)),
                Target(out, outAtoms, ReadU32BE(outStco[t]->body.data(), 8 + 4 * i)))
          << "track " << t << " chunk " << i;
  }
  auto inTfhd = FindAll(inAtoms, "moof/traf/tfhd");
  auto outTfhd = FindAll(outAtoms, "moof/traf/tfhd");
  ASSERT_EQ(inTfhd.size(), outTfhd.size());
  for (size_t i = 0; i < inTfhd.size(); ++i) {
    if (!(ReadU16BE(inTfhd[i]->body.data(), 2) & 1)) continue;
    ASSERT_EQ(Target(in, inAtoms, ReadU32BE(inTfhd[i]->body.data(), 12)),
              Target(out, outAtoms, ReadU32BE(outTfhd[i]->body.data(), 12)))
        << "fragment " << i;
  }
}

// The new index: one mfra at the end whose entries point at the moofs.
void ExpectIndexPointsAtFragments(const ByteString& out) {
  auto atoms = ParseAtoms(out);
  auto moofs = FindAll(atoms, "moof");
  auto mfras = FindAll(atoms, "mfra");
  ASSERT_EQ(mfras.size(), 1u);
  EXPECT_EQ(&atoms.back(), mfras[0]);
  auto tfra = FindAtom(atoms, "mfra/tfra");
  ASSERT_TRUE(tfra);
  uint32_t count = ReadU32BE(tfra->body.data(), 12);
  EXPECT_EQ(count, moofs.size());
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t moof = ReadU32BE(tfra->body.data(), 16 + 11 * int64_t(i) + 4);
    EXPECT_EQ(out.substr(moof + 4, 4), "moof") << i;
  }
  EXPECT_EQ(out.substr(out.size() - 4), U32(mfras[0]->size));
}

const char* kFullSettings =
    "[Config]\nMQV=2\nBuild_iTunes=1\nBuild_edts=1\nBuild_mfra=1\nTitle=full\n"
    "[DeleteAtom]\nItem0=free\n"
    "[InsertAtom]\nItem0=\\skip%00%00%00%01\nItem1=/moov/trak/free%00%00\n";

}  // namespace

TEST(RivettaEndToEnd, UsageAndExitStatuses) {
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", Bytes(Leaf("free", "")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"a switch with valid files", {dir + "/in.mp4", dir + "/out.mp4", "-h"}},
      {"five plain arguments", {dir + "/in.mp4", dir + "/out.mp4", "x.ini", "title", "five"}},
      {"input is a folder", {dir, dir + "/out.mp4"}},
      {"input is missing", {dir + "/none.mp4", dir + "/out.mp4"}},
      {"output missing", {dir + "/in.mp4"}},
  };
  for (const auto& c : cases) {
    CommandResult r = Rivetta(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, kBanner + kUsage) << c.name;
  }
  EXPECT_FALSE(FileExists(dir + "/out.mp4"));
}

TEST(RivettaEndToEnd, TrackReportOnA3gp) {
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty()) << "ffmpeg could not make the movie";
  std::string dir = TempDir();
  WriteFile(dir + "/empty.ini", "");
  CommandResult r = Rivetta({movie, dir + "/out.3gp", dir + "/empty.ini"});
  EXPECT_EQ(r.status, 0);
  // Bit rates as the decoder configurations hold them; the channel count as
  // the sample entry holds it (ffmpeg writes the template value 2 there).
  ByteString bytes = ReadFile(movie);
  auto atoms = ParseAtoms(bytes);
  auto stsds = FindAll(atoms, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_EQ(stsds.size(), 2u);
  auto avgBitrate = [](const ByteString& stsd) {
    size_t esds = stsd.rfind("esds");
    size_t config = stsd.find('\x04', esds + 8);  // decoder configuration tag
    size_t p = config + 1;
    if (uint8_t(stsd[p]) == 0x80) p += 3;
    return std::to_string(ReadU32BE(stsd.data(), int64_t(p) + 10));
  };
  EXPECT_EQ(ProbeStream(movie, 1, "channels"), "1");
  std::string channels = std::to_string(ReadU16BE(stsds[1]->body.data(), 32));
  EXPECT_EQ(
      r.out,
      kBanner + Lines({"", "VideoTrack : 1 176 x 144 15.00fps " + avgBitrate(stsds[0]->body) + "bps",
                       "AudioTrack : 2 16000Hz " + channels + "ch " + avgBitrate(stsds[1]->body) + "bps"}));
  // An empty settings file copies the movie byte for byte.
  EXPECT_EQ(ReadFile(dir + "/out.3gp"), bytes);
}

TEST(RivettaEndToEnd, NtscFrameRate) {
  std::string movie = MovieNtsc();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  CommandResult r = Rivetta({movie, dir + "/out.mp4", dir + "/none.ini"});
  EXPECT_NE(r.out.find("VideoTrack : 1 160 x 120 29.97fps "), std::string::npos) << r.out;
}

TEST(RivettaEndToEnd, SettingsFileBesideTheProgramAndUnderItsFolder) {
  std::string dir = TempDir();
  ASSERT_EQ(RunCommand("cp " + Quote(kRivetta) + " " + Quote(dir + "/rivetta")).status, 0);
  ::mkdir((dir + "/sub").c_str(), 0755);
  WriteFile(dir + "/rivetta.ini", "[Config]\nTitle=beside\n");
  WriteFile(dir + "/sub/x.ini", "[Config]\nTitle=below\n");
  WriteFile(dir + "/in.mp4", Bytes(Leaf("free", "")));
  // Run from another working folder: relative names are not taken from it.
  std::string run =
      "cd / && " + Quote(dir + "/rivetta") + " " + Quote(dir + "/in.mp4") + " " + Quote(dir + "/out.mp4");
  EXPECT_EQ(RunCommand(run).out, kBanner + "beside\r\n");
  EXPECT_EQ(RunCommand(run + " 'sub\\x.ini'").out, kBanner + "below\r\n");
  EXPECT_EQ(RunCommand(run + " sub/x.ini").out, kBanner + "below\r\n");
  // A settings file named but not there (or not a file) is said after the
  // title line; the run goes on with the defaults. The default file beside
  // the program may be missing without a word.
  const std::string notFound = "\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\r\n";
  CommandResult missing = RunCommand(run + " missing.ini");
  EXPECT_EQ(missing.out, kBanner + "\r\nA>Warning: " + dir + "/missing.ini" + notFound);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(RunCommand(run + " sub").out, kBanner + "\r\nA>Warning: " + dir + "/sub" + notFound);
  EXPECT_EQ(ReadFile(dir + "/out.mp4"), ReadFile(dir + "/in.mp4"));
  ASSERT_EQ(::unlink((dir + "/rivetta.ini").c_str()), 0);
  EXPECT_EQ(RunCommand(run).out, kBanner + "\r\n");
}

TEST(RivettaEndToEnd, AnOutputNamingTheInputFailsAndLeavesTheInput) {
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  ByteString bytes = ReadFile(movie);
  WriteFile(dir + "/in.3gp", bytes);
  ASSERT_EQ(::symlink((dir + "/in.3gp").c_str(), (dir + "/soft.3gp").c_str()), 0);
  ASSERT_EQ(::link((dir + "/in.3gp").c_str(), (dir + "/hard.3gp").c_str()), 0);
  for (const char* name : {"/in.3gp", "/soft.3gp", "/hard.3gp"}) {
    CommandResult r = Rivetta({dir + "/in.3gp", dir + name, dir + "/none.ini"});
    EXPECT_EQ(r.status, 255) << name;
    std::string message =
        "A>" + dir + name +
        "\x82\xF0\x8A\x4A\x82\xAF\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81\x42\r\n";
    EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message) << name;
    EXPECT_EQ(ReadFile(dir + "/in.3gp"), bytes) << name;
  }
}

TEST(RivettaEndToEnd, FullSettingsKeepEveryMovieDecodingAlike) {
  struct Case {
    const char* name;
    std::string movie;
    bool fragmented;
  };
  const Case cases[] = {
      {"3gp", Movie3gp(), false},
      {"progressive mp4", MovieProgressive(), false},
      {"fragmented mp4", MovieFragmented(), true},
      {"ismv with mfra", MovieIsmv(), true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.movie.empty()) << c.name << ": ffmpeg could not make the movie";
    std::string dir = TempDir();
    WriteFile(dir + "/full.ini", kFullSettings);
    CommandResult r = Rivetta({c.movie, dir + "/out.mp4", dir + "/full.ini"});
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    ByteString in = ReadFile(c.movie), out = ReadFile(dir + "/out.mp4");
    auto atoms = ParseAtoms(out);
    EXPECT_TRUE(ContainersExact(atoms, int64_t(out.size()))) << c.name;
    EXPECT_EQ(ProbeWarnings(dir + "/out.mp4"), ProbeWarnings(c.movie)) << c.name;
    // The same samples at the same media times. The new edit lists present
    // every track from media time 0 for its header's duration, which drops
    // ffmpeg's encoder-delay edit, so the samples are compared as stored.
    EXPECT_EQ(PacketChecksums(dir + "/out.mp4", true), PacketChecksums(c.movie, true)) << c.name;
    ExpectOffsetsPointAtTheSameBytes(in, out);
    if (c.fragmented) ExpectIndexPointsAtFragments(out);
    // The profile atom follows the settings' own first item at the top.
    ASSERT_GE(atoms.size(), 2u);
    EXPECT_EQ(atoms[0].type, "skip");
    EXPECT_EQ(atoms[1].body.substr(0, 4), "PROF");
    EXPECT_EQ(out.find(Bytes(Leaf("free", Zeros(0)))), ByteString::npos) << "free atoms are deleted";
  }
}

TEST(RivettaEndToEnd, WithoutNewEditListsPacketTimesStayExact) {
  const std::string settings =
      "[Config]\nMQV=2\nBuild_mfra=1\n[DeleteAtom]\nItem0=free\n"
      "[InsertAtom]\nItem0=\\skip%00\nItem1=/moov/trak/free%00%00\nItem2=/moof/traf/free%00%00%00\n";
  for (const std::string& movie : {Movie3gp(), MovieProgressive(), MovieFragmented(), MovieIsmv()}) {
    ASSERT_FALSE(movie.empty());
    std::string dir = TempDir();
    WriteFile(dir + "/s.ini", settings);
    CommandResult r = Rivetta({movie, dir + "/out.mp4", dir + "/s.ini"});
    EXPECT_EQ(r.status, 0) << movie;
    EXPECT_EQ(PacketChecksums(dir + "/out.mp4"), PacketChecksums(movie)) << movie;
    ExpectOffsetsPointAtTheSameBytes(ReadFile(movie), ReadFile(dir + "/out.mp4"));
  }
}

TEST(RivettaEndToEnd, A5504TStillDecodesIdentically) {
  std::string movie = MovieFragmented();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  WriteFile(dir + "/s.ini", "[Config]\nA5504T=1\nMQV=2\n[InsertAtom]\nItem0=/moof/traf/free%00%00%00\n");
  CommandResult r = Rivetta({movie, dir + "/out.mp4", dir + "/s.ini"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(PacketChecksums(dir + "/out.mp4"), PacketChecksums(movie));
  ByteString out = ReadFile(dir + "/out.mp4");
  auto atoms = ParseAtoms(out);
  for (auto* tfhd : FindAll(atoms, "moof/traf/tfhd")) EXPECT_EQ(ReadU32BE(tfhd->body.data(), 12), 0u);
}

TEST(RivettaEndToEnd, ItunesMetadataReadsBackWithAtomicParsley) {
  if (!HaveProgram("AtomicParsley")) GTEST_SKIP() << "AtomicParsley is not installed";
  std::string movie = MovieProgressive();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  WriteFile(dir + "/s.ini", "[Config]\nBuild_iTunes=1\n");
  CommandResult r = Rivetta({movie, dir + "/out.mp4", dir + "/s.ini", "My Clip"});
  EXPECT_EQ(r.status, 0);
  CommandResult tags = RunCommand("AtomicParsley " + Quote(dir + "/out.mp4") + " -t 2>&1");
  EXPECT_NE(tags.out.find("\xC2\xA9nam\" contains: My Clip"), std::string::npos) << tags.out;
  EXPECT_NE(tags.out.find("\xC2\xA9too\" contains: Lunvik https://lunvik.example/"), std::string::npos)
      << tags.out;
}

TEST(RivettaEndToEnd, MissingTrackForTheProfileStillWritesTheOutput) {
  std::string movie = MovieNtsc();  // video only
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  WriteFile(dir + "/s.ini", "[Config]\nMQV=2\n");
  CommandResult r = Rivetta({movie, dir + "/out.mp4", dir + "/s.ini"});
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.out.find("A>"), std::string::npos);
  EXPECT_EQ(PacketChecksums(dir + "/out.mp4"), PacketChecksums(movie));
}

TEST(RivettaEndToEnd, OutputTakesTheInputFileDate) {
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", Bytes({Leaf("ftyp", "isom"), Leaf("dcmd", U16(0) + "ab")}));
  ASSERT_EQ(RunCommand("touch -d '2009-03-04 05:06:07' " + Quote(dir + "/in.mp4")).status, 0);
  WriteFile(dir + "/s.ini", "[Config]\niMotion=1\n");
  CommandResult r = Rivetta({dir + "/in.mp4", dir + "/out.mp4", dir + "/s.ini"});
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/out.mp4").c_str(), &st), 0);
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(local.tm_year + 1900, 2009);
  EXPECT_EQ(local.tm_hour, 5);
  EXPECT_EQ(local.tm_sec, 6);  // two-second resolution
  ByteString out = ReadFile(dir + "/out.mp4");
  EXPECT_EQ(ReadU16BE(out.data(), int64_t(out.find("dcmd")) + 4), 0x0909u);
}

TEST(RivettaEndToEnd, AFailedWriteIsReportedNotSuccess) {
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  // /dev/full takes the output but refuses every byte written to it.
  CommandResult r = Rivetta({movie, "/dev/full", dir + "/none.ini"});
  EXPECT_EQ(r.status, 255);
  const std::string message =
      "A>/dev/full\x82\xF0\x8A\x4A\x82\xAF\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81\x42\r\n";
  ASSERT_GE(r.out.size(), message.size());
  EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
}

// Movies with indexes: segment indexes, 64-bit chunk offsets and sizes, and
// the auxiliary information offsets of encrypted movies.
namespace {

// 2 s of 160x120 MPEG-4 video at 25 fps, a key frame every second (two
// fragments when fragmented), and AAC sound. Bit-exact, so that ffmpeg's
// encryption counts its initialisation vectors from 0.
const std::string kIndexedAv =
    "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
    "-c:v mpeg4 -g 25 -c:a aac -fflags +bitexact ";
const std::string kKey = "76a6c65c5ea762046bd749a2e632ccbb";
const std::string kCenc = "-encryption_scheme cenc-aes-ctr -encryption_key " + kKey +
                          " -encryption_kid a7e61c373e219033c21091fa607bf3b8 ";
const std::string kFragments = "-movflags frag_keyframe+empty_moov";
const std::string kOneFragment =
    "-movflags frag_keyframe+empty_moov -frag_duration 10000000 -min_frag_duration 10000000";

// ffmpeg 5.1 writes explicit base data offsets before it puts the indexes in
// front and does not move them, so even its own reading of such a movie
// goes wrong: these fragments count from their "moof" instead.
std::string MovieGlobalSidx() {
  return TestMovie("e2e-global-sidx.mp4",
                   kIndexedAv + "-movflags frag_keyframe+empty_moov+global_sidx+default_base_moof");
}
std::string MovieDash() { return TestMovie("e2e-dash.mp4", kIndexedAv + "-f mp4 -movflags dash"); }
std::string MovieFaststart() { return TestMovie("e2e-faststart.mp4", kIndexedAv + "-movflags +faststart"); }
std::string MovieClear() { return TestMovie("e2e-clear.mp4", kIndexedAv); }
std::string MovieClearFragments() { return TestMovie("e2e-clear-fragments.mp4", kIndexedAv + kFragments); }
std::string MovieCenc() { return TestMovie("e2e-cenc.mp4", kIndexedAv + kCenc); }
// ffmpeg writes these without per-fragment encryption information;
// WithFragmentEncryptionInfo adds it.
std::string MovieCencFragments() {
  return TestMovie("e2e-cenc-fragments.mp4", kIndexedAv + kCenc + kFragments);
}
std::string MovieCencOneFragment() {
  return TestMovie("e2e-cenc-one-fragment.mp4", kIndexedAv + kCenc + kOneFragment);
}

// How ffmpeg and ffprobe read a movie: encrypted movies with their key. A
// seekable fragmented movie has every fragment header read at open, and
// ffmpeg 5.1 then applies the encryption information of the last fragment
// read to every sample; from a pipe each fragment's own "senc" is used. The
// vectors are taken through "saio" only from a seekable file.
enum class Reading { File, Decrypted, DecryptedFromPipe };

std::string FfCommand(const std::string& tool, const std::string& options, const std::string& path,
                      Reading how) {
  std::string key = how == Reading::File ? "" : "-decryption_key " + kKey + " ";
  if (how == Reading::DecryptedFromPipe)
    return "cat " + Quote(path) + " | " + tool + " " + options + key + "-i pipe:0";
  return tool + " " + options + key + "-i " + Quote(path);
}

std::vector<std::string> Packets(const std::string& path, Reading how, bool ignoreEditLists = false) {
  std::string options =
      std::string("-nostdin -loglevel error ") + (ignoreEditLists ? "-ignore_editlist 1 " : "");
  CommandResult r =
      RunCommand(FfCommand("ffmpeg", options, path, how) + " -map 0 -c copy -f framemd5 - 2>/dev/null");
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);)
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  return lines;
}

std::string Warnings(const std::string& path, Reading how) {
  CommandResult r = RunCommand(FfCommand("ffprobe", "-v warning -show_streams -show_format ", path, how) +
                               " 2>&1 >/dev/null");
  // Without the addresses of ffmpeg's contexts, which change from run to run.
  return std::regex_replace(r.out, std::regex(" @ 0x[0-9a-f]+"), "");
}

int64_t Field(const ByteString& file, int64_t at, int width) {
  return width == 8 ? int64_t(uint64_t(ReadU32BE(file.data(), at)) << 32 | ReadU32BE(file.data(), at + 4))
                    : int64_t(ReadU32BE(file.data(), at));
}

// Where a position lies: the path of the deepest atom that holds it (each
// level's type with its ordinal among the siblings of that type); inside a
// body, the distance from the body's start and up to 16 bytes there.
std::string Place(const ByteString& file, const std::vector<MovieAtom>& atoms, int64_t position) {
  std::string path;
  const std::vector<MovieAtom>* level = &atoms;
  const MovieAtom* holder = nullptr;
  for (;;) {
    std::map<ByteString, int> seen;
    const MovieAtom* next = nullptr;
    for (const auto& a : *level) {
      int ordinal = seen[a.type]++;
      if (a.offset <= position && position < a.End()) {
        next = &a;
        path += "/" + a.type + "#" + std::to_string(ordinal);
        break;
      }
    }
    if (!next) break;
    if (next->offset == position) return path;
    holder = next;
    level = &next->children;
  }
  if (!holder) return "outside every atom";
  if (position < holder->Body()) return path + " header";
  return path + " +" + std::to_string(position - holder->Body()) + " " +
         file.substr(size_t(position), size_t(std::min<int64_t>(16, holder->End() - position)));
}

struct NamedOffset {
  std::string what;
  int64_t target;
};

// Every chunk offset ("stco", "co64"), fragment base data offset and
// auxiliary information offset ("saio": absolute in a sample table, from the
// fragment's base in a track fragment) of a movie, as the positions they name.
std::vector<NamedOffset> MovieOffsets(const ByteString& file, const std::vector<MovieAtom>& atoms) {
  std::vector<NamedOffset> found;
  auto auxiliary = [&](const MovieAtom& saio, int64_t base, const std::string& what) {
    int64_t body = saio.Body();
    int width = file[size_t(body)] == 1 ? 8 : 4;
    int64_t countAt = body + ((ReadU32BE(file.data(), body) & 1) ? 12 : 4);
    for (uint32_t i = 0; i < ReadU32BE(file.data(), countAt); ++i)
      found.push_back(
          {what + " saio " + std::to_string(i), base + Field(file, countAt + 4 + width * i, width)});
  };
  int t = 0;
  for (const MovieAtom* trak : FindMovieAtoms(atoms, "moov/trak")) {
    std::string what = "trak " + std::to_string(t++);
    for (const MovieAtom* stbl : FindMovieAtoms(trak->children, "mdia/minf/stbl"))
      for (const auto& c : stbl->children) {
        if (c.type == "stco" || c.type == "co64") {
          int width = c.type == "co64" ? 8 : 4;
          for (uint32_t i = 0; i < ReadU32BE(file.data(), c.Body() + 4); ++i)
            found.push_back(
                {what + " chunk " + std::to_string(i), Field(file, c.Body() + 8 + width * i, width)});
        } else if (c.type == "saio") {
          auxiliary(c, 0, what);
        }
      }
  }
  int f = 0;
  for (const auto& moof : atoms) {
    if (moof.type != "moof") continue;
    for (const auto& traf : moof.children) {
      if (traf.type != "traf") continue;
      std::string what = "traf " + std::to_string(f++);
      // The movies here name their base, or count from the "moof".
      int64_t base = moof.offset;
      for (const auto& c : traf.children)
        if (c.type == "tfhd" && (ReadU32BE(file.data(), c.Body()) & 1)) {
          base = Field(file, c.Body() + 8, 8);
          found.push_back({what + " base", base});
        }
      for (const auto& c : traf.children)
        if (c.type == "saio") auxiliary(c, base, what);
    }
  }
  return found;
}

// The first offset of the output that names another place than its match
// in the input, or "" when there is none. Without `bases` the fragments'
// base data offsets themselves are not compared (A5504T clears them), only
// what counts from them.
std::string OffsetMismatch(const ByteString& in, const ByteString& out, bool bases = true) {
  auto inAtoms = ParseMovie(in), outAtoms = ParseMovie(out);
  auto inOffsets = MovieOffsets(in, inAtoms), outOffsets = MovieOffsets(out, outAtoms);
  if (outOffsets.size() != inOffsets.size())
    return std::to_string(outOffsets.size()) + " offsets, not " + std::to_string(inOffsets.size());
  for (size_t i = 0; i < inOffsets.size(); ++i) {
    if (outOffsets[i].what != inOffsets[i].what)
      return outOffsets[i].what + " in place of " + inOffsets[i].what;
    if (!bases && inOffsets[i].what.ends_with(" base")) continue;
    std::string want = Place(in, inAtoms, inOffsets[i].target),
                got = Place(out, outAtoms, outOffsets[i].target);
    if (got != want) return inOffsets[i].what + " points at " + got + ", not at " + want;
  }
  return "";
}

// What each top-level "sidx" says: the "moof" each of its references starts
// at, the first one where the first offset leads from the end of the "sidx"
// (the movies here index fragments, not other indexes). A reference holds
// its "moof" and the media data after it and ends where the next atom that
// is not media data, or the file, begins. Anything else is written out as a
// problem in parentheses.
std::vector<std::string> SegmentIndexSpans(const ByteString& file) {
  auto atoms = ParseMovie(file);
  auto startingAt = [&](int64_t position) {
    for (size_t i = 0; i < atoms.size(); ++i)
      if (atoms[i].offset == position) return int(i);
    return -1;
  };
  auto name = [&](size_t i) {
    int ordinal = 0;
    for (size_t j = 0; j < i; ++j) ordinal += atoms[j].type == atoms[i].type;
    return atoms[i].type + "#" + std::to_string(ordinal);
  };
  std::vector<std::string> spans;
  for (size_t s = 0; s < atoms.size(); ++s) {
    if (atoms[s].type != "sidx") continue;
    int64_t body = atoms[s].Body();
    int width = file[size_t(body)] == 1 ? 8 : 4;
    int64_t firstAt = body + 12 + width;
    uint32_t count = ReadU16BE(file.data(), firstAt + width + 2);
    int64_t at = atoms[s].End() + Field(file, firstAt, width);
    std::string text = name(s) + " spans";
    for (uint32_t r = 0; r < count; ++r) {
      int64_t end = at + (ReadU32BE(file.data(), firstAt + width + 4 + 12 * int64_t(r)) & 0x7FFFFFFF);
      int k = startingAt(at);
      if (k < 0 || atoms[k].type != "moof") {
        text += " (no moof at " + std::to_string(at) + ")";
        break;
      }
      text += " " + name(size_t(k));
      size_t j = size_t(k) + 1;
      while (j < atoms.size() && atoms[j].offset < end && atoms[j].type == "mdat") ++j;
      bool endsRight =
          j == atoms.size() ? end == int64_t(file.size()) : atoms[j].offset == end && atoms[j].type != "mdat";
      if (!endsRight) text += " (ends at " + std::to_string(end) + ", not behind its media data)";
      at = end;
    }
    spans.push_back(text);
  }
  return spans;
}

void ExpectSegmentIndexesSpanFragments(const ByteString& in, const ByteString& out, const std::string& what) {
  auto want = SegmentIndexSpans(in);
  ASSERT_FALSE(want.empty()) << what;
  for (const auto& span : want) ASSERT_EQ(span.find('('), std::string::npos) << what << ": input " << span;
  EXPECT_EQ(SegmentIndexSpans(out), want) << what;
}

// A copy of the movie with a 32-bit field of the first atom of `path`, `at`
// bytes into its body, moved by `delta`.
ByteString WithFieldMoved(const ByteString& movie, const std::string& path, int64_t at, uint32_t delta) {
  ByteString bytes = movie;
  auto atoms = ParseMovie(bytes);
  auto found = FindMovieAtoms(atoms, path);
  if (found.empty()) return bytes;
  int64_t field = found[0]->Body() + at;
  WriteU32BE(bytes.data(), field, ReadU32BE(bytes.data(), field) + delta);
  return bytes;
}

struct IndexedMovie {
  std::string name;
  std::string path;
  Reading how = Reading::File;
  bool fragmented = false;
  bool segmentIndexes = false;
};

// The movies of the index tests; those converted from ffmpeg's are written
// into `dir`. An empty path: ffmpeg could not make the movie.
std::vector<IndexedMovie> IndexedMovies(const std::string& dir) {
  auto converted = [&](const std::string& name, const std::string& source,
                       ByteString (*convert)(const ByteString&)) {
    if (source.empty()) return std::string();
    WriteFile(dir + "/" + name, convert(ReadFile(source)));
    return dir + "/" + name;
  };
  return {
      {"fragments, a sidx per track at the start", MovieGlobalSidx(), Reading::File, true, true},
      {"dash, a sidx per track before every fragment", MovieDash(), Reading::File, true, true},
      {"encrypted, saio in the sample tables", converted("cenc.mp4", MovieCenc(), WithSencAfterSaio),
       Reading::Decrypted},
      {"encrypted fragments",
       converted("cenc-fragments.mp4", MovieCencFragments(), WithFragmentEncryptionInfo),
       Reading::DecryptedFromPipe, true},
      {"encrypted, one fragment",
       converted("cenc-one-fragment.mp4", MovieCencOneFragment(), WithFragmentEncryptionInfo),
       Reading::Decrypted, true},
      {"co64, moov at the end", converted("co64.mp4", MovieProgressive(), WithCo64ChunkOffsets)},
      {"64-bit mdat size", converted("large-mdat.mp4", MovieProgressive(), WithLargeMdatSizes)},
      {"co64, moov first", converted("co64-faststart.mp4", MovieFaststart(), WithCo64ChunkOffsets)},
  };
}

// Inserts at the head of every track, sample table and track fragment and at
// the end of every track and track fragment, one at the top, "free" deleted.
const char* kInsertsEverywhere =
    "[Config]\nMQV=2\nBuild_mfra=1\n[DeleteAtom]\nItem0=free\n"
    "[InsertAtom]\nItem0=\\skip%00\nItem1=\\moov\\trak\\skip%00%00\nItem2=/moov/trak/skip%00%00%00\n"
    "Item3=\\moov\\trak\\mdia\\minf\\stbl\\skip%00%00%00%00\nItem4=\\moof\\traf\\skip%00\n"
    "Item5=/moof/traf/skip%00%00\n";

const std::string kStbl = "moov/trak/mdia/minf/stbl/";

}  // namespace

// The movies of the index tests, ffmpeg's own and converted, are sound: whole
// atom trees, no warnings, and the packets of the movie they were made from
// (decrypted: of the same movie made without encryption).
TEST(RivettaEndToEnd, IndexedTestMoviesDecodeLikeTheirSources) {
  using Shape = std::function<void(const std::vector<MovieAtom>&)>;
  const Shape segmentIndexes = [](const std::vector<MovieAtom>& atoms) {
    EXPECT_GE(FindMovieAtoms(atoms, "sidx").size(), 2u);
  };
  const Shape co64 = [](const std::vector<MovieAtom>& atoms) {
    EXPECT_EQ(FindMovieAtoms(atoms, kStbl + "stco").size(), 0u);
    EXPECT_EQ(FindMovieAtoms(atoms, kStbl + "co64").size(), 2u);
  };
  const Shape fragmentInfo = [](const std::vector<MovieAtom>& atoms) {
    auto trafs = FindMovieAtoms(atoms, "moof/traf");
    ASSERT_FALSE(trafs.empty());
    for (const MovieAtom* traf : trafs) {
      ASSERT_GE(traf->children.size(), 3u);
      auto last = traf->children.end() - 3;
      EXPECT_EQ(last[0].type + last[1].type + last[2].type, "saizsaiosenc");
    }
  };
  struct Expected {
    std::string decodesLike;  // read as a file
    Shape shape;
  };
  const std::map<std::string, Expected> expected = {
      {"fragments, a sidx per track at the start", {MovieClearFragments(), segmentIndexes}},
      {"dash, a sidx per track before every fragment", {MovieClearFragments(), segmentIndexes}},
      {"encrypted, saio in the sample tables",
       {MovieClear(),
        [](const std::vector<MovieAtom>& atoms) {
          auto stbls = FindMovieAtoms(atoms, "moov/trak/mdia/minf/stbl");
          ASSERT_EQ(stbls.size(), 2u);
          for (const MovieAtom* stbl : stbls) EXPECT_EQ(stbl->children.back().type, "senc");
        }}},
      {"encrypted fragments", {MovieClearFragments(), fragmentInfo}},
      {"encrypted, one fragment", {MovieClearFragments(), fragmentInfo}},
      {"co64, moov at the end", {MovieProgressive(), co64}},
      {"64-bit mdat size",
       {MovieProgressive(),
        [](const std::vector<MovieAtom>& atoms) {
          auto mdats = FindMovieAtoms(atoms, "mdat");
          ASSERT_EQ(mdats.size(), 1u);
          EXPECT_EQ(mdats[0]->header, 16);
        }}},
      {"co64, moov first",
       {MovieFaststart(),
        [&](const std::vector<MovieAtom>& atoms) {
          co64(atoms);
          ASSERT_GE(atoms.size(), 2u);
          EXPECT_EQ(atoms[1].type, "moov");
        }}},
  };
  std::string dir = TempDir();
  auto movies = IndexedMovies(dir);
  ASSERT_EQ(movies.size(), expected.size());
  std::map<std::string, std::string> paths;
  for (const auto& m : movies) {
    const Expected& e = expected.at(m.name);
    ASSERT_FALSE(m.path.empty() || e.decodesLike.empty()) << m.name << ": ffmpeg could not make the movie";
    paths[m.name] = m.path;
    ByteString bytes = ReadFile(m.path);
    auto atoms = ParseMovie(bytes);
    EXPECT_TRUE(MovieLevelsExact(atoms, int64_t(bytes.size()))) << m.name;
    e.shape(atoms);
    EXPECT_EQ(Warnings(m.path, m.how), "") << m.name;
    auto packets = Packets(m.path, m.how);
    EXPECT_GT(packets.size(), 100u) << m.name;
    EXPECT_EQ(packets, Packets(e.decodesLike, Reading::File)) << m.name;
  }
  // Read as a file, an encrypted movie has its vectors taken through "saio":
  // with its first offset moved by one vector (8 bytes) the samples no longer
  // decrypt alike, so a wrong auxiliary offset shows in the packets.
  const std::pair<const char*, std::string> moved[] = {
      {"encrypted, saio in the sample tables", kStbl + "saio"},
      {"encrypted, one fragment", "moof/traf/saio"}};
  for (const auto& [name, saio] : moved) {
    WriteFile(dir + "/moved.mp4", WithFieldMoved(ReadFile(paths[name]), saio, 8, 8));
    EXPECT_NE(Packets(dir + "/moved.mp4", Reading::Decrypted), Packets(paths[name], Reading::Decrypted))
        << name;
  }
}

// The checks of the index tests see an offset moved by a byte or a vector.
TEST(RivettaEndToEnd, IndexChecksSeeAMovedOffset) {
  std::map<std::string, ByteString> movies;
  for (const auto& m : IndexedMovies(TempDir())) {
    ASSERT_FALSE(m.path.empty()) << m.name << ": ffmpeg could not make the movie";
    movies[m.name] = ReadFile(m.path);
  }
  struct Case {
    const char* movie;
    std::string path;
    int64_t at;  // into the body
    uint32_t delta;
  };
  const Case offsets[] = {
      {"co64, moov first", kStbl + "co64", 12, 1},  // the low half of the first offset
      {"64-bit mdat size", kStbl + "stco", 8, 1},
      {"encrypted, saio in the sample tables", kStbl + "saio", 8, 8},
      {"encrypted fragments", "moof/traf/tfhd", 12, 1},  // the low half of the base
      {"encrypted fragments", "moof/traf/saio", 8, 8},
  };
  for (const auto& c : offsets) {
    const ByteString& in = movies.at(c.movie);
    EXPECT_EQ(OffsetMismatch(in, in), "") << c.movie;
    EXPECT_NE(OffsetMismatch(in, WithFieldMoved(in, c.path, c.at, c.delta)), "") << c.movie << " " << c.path;
  }
  // Version 1: the low half of the first offset, the first referenced size.
  const ByteString& dash = movies.at("dash, a sidx per track before every fragment");
  for (int64_t at : {24, 32})
    EXPECT_NE(SegmentIndexSpans(WithFieldMoved(dash, "sidx", at, 1)), SegmentIndexSpans(dash)) << at;
}

TEST(RivettaEndToEnd, IndexedMoviesDecodeAlikeAfterHandsetAndInsertSettings) {
  std::string dir = TempDir();
  ByteString handset = ReadFile(SourceDir() + "/examples/handset.ini");
  ASSERT_NE(handset.find("Build_edts=1"), std::string::npos) << "examples/handset.ini not found";
  WriteFile(dir + "/handset.ini", handset);
  WriteFile(dir + "/inserts.ini", kInsertsEverywhere);
  int n = 0;
  for (const auto& m : IndexedMovies(dir)) {
    ASSERT_FALSE(m.path.empty()) << m.name << ": ffmpeg could not make the movie";
    ByteString in = ReadFile(m.path);
    std::string inWarnings = Warnings(m.path, m.how);
    for (bool newEditLists : {true, false}) {
      std::string what = m.name + (newEditLists ? ", handset settings" : ", inserts everywhere");
      std::string out = dir + "/out-" + std::to_string(n++) + ".mp4";
      CommandResult r = Rivetta({m.path, out, dir + (newEditLists ? "/handset.ini" : "/inserts.ini")});
      EXPECT_EQ(r.status, 0) << what << r.out;
      ByteString bytes = ReadFile(out);
      ASSERT_FALSE(bytes.empty()) << what;
      EXPECT_TRUE(MovieLevelsExact(ParseMovie(bytes), int64_t(bytes.size()))) << what;
      EXPECT_EQ(Warnings(out, m.how), inWarnings) << what;
      // The handset settings write new edit lists: the samples are compared
      // as stored.
      auto packets = Packets(m.path, m.how, newEditLists);
      ASSERT_GT(packets.size(), 100u) << what;
      EXPECT_EQ(Packets(out, m.how, newEditLists), packets) << what;
      EXPECT_EQ(OffsetMismatch(in, bytes), "") << what;
      if (m.segmentIndexes) ExpectSegmentIndexesSpanFragments(in, bytes, what);
      if (m.fragmented) ExpectIndexPointsAtFragments(bytes);
    }
  }
}

TEST(RivettaEndToEnd, EmptySettingsCopyIndexedMoviesByteForByte) {
  std::string dir = TempDir();
  WriteFile(dir + "/empty.ini", "");
  int n = 0;
  for (const auto& m : IndexedMovies(dir)) {
    ASSERT_FALSE(m.path.empty()) << m.name << ": ffmpeg could not make the movie";
    std::string out = dir + "/out-" + std::to_string(n++) + ".mp4";
    CommandResult r = Rivetta({m.path, out, dir + "/empty.ini"});
    EXPECT_EQ(r.status, 0) << m.name << r.out;
    EXPECT_TRUE(ReadFile(out) == ReadFile(m.path)) << m.name;
  }
}

// A5504T folds each fragment's base into its run data offsets; the
// auxiliary information offsets of the fragment count from the same base.
TEST(RivettaEndToEnd, A5504TKeepsEncryptedFragmentsDecrypting) {
  std::string dir = TempDir();
  WriteFile(dir + "/s.ini",
            "[Config]\nA5504T=1\n[InsertAtom]\nItem0=\\skip%00\nItem1=\\moof\\traf\\skip%00\n");
  for (const auto& m : IndexedMovies(dir)) {
    if (m.how == Reading::File || !m.fragmented) continue;
    ASSERT_FALSE(m.path.empty()) << m.name << ": ffmpeg could not make the movie";
    CommandResult r = Rivetta({m.path, dir + "/out.mp4", dir + "/s.ini"});
    EXPECT_EQ(r.status, 0) << m.name << r.out;
    ByteString out = ReadFile(dir + "/out.mp4");
    auto atoms = ParseMovie(out);
    auto tfhds = FindMovieAtoms(atoms, "moof/traf/tfhd");
    ASSERT_FALSE(tfhds.empty()) << m.name;
    for (const MovieAtom* tfhd : tfhds)
      EXPECT_EQ(ReadU32BE(out.data(), tfhd->Body() + 12), 0u) << m.name << ": folded";
    EXPECT_EQ(OffsetMismatch(ReadFile(m.path), out, false), "") << m.name;
    auto packets = Packets(m.path, m.how);
    ASSERT_GT(packets.size(), 100u) << m.name;
    EXPECT_EQ(Packets(dir + "/out.mp4", m.how), packets) << m.name;
  }
}

namespace {

// Names in the folder that are neither of the given ones: temporary files
// a run left behind.
std::vector<std::string> StrayFiles(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> stray;
  CommandResult r = RunCommand("ls -A " + Quote(dir));
  std::string name;
  for (char c : r.out) {
    if (c != '\n') {
      name += c;
      continue;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) stray.push_back(name);
    name.clear();
  }
  return stray;
}

const std::string kNotOpened =
    "\x82\xF0\x8A\x4A\x82\xAF\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81\x42\r\n";

}  // namespace

TEST(RivettaEndToEnd, OutputNamesThatCannotBeTakenAreRefusedBeforeAnythingIsWritten) {
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty());
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::string out;  // relative to the folder
    std::function<void(const std::string& dir)> make;
  };
  const Case cases[] = {
      {"a FIFO", "fifo", [](const std::string& d) { ::mkfifo((d + "/fifo").c_str(), 0644); }},
      {"a folder", "folder", [](const std::string& d) { ::mkdir((d + "/folder").c_str(), 0755); }},
      {"a device", "device",
       [root](const std::string& d) {
         if (root)
           ::mknod((d + "/device").c_str(), S_IFCHR | 0644, makedev(1, 3));  // like /dev/null
         else
           WriteFile(d + "/device", "");  // not root: stands in as a file that may not be written
         if (!root) ::chmod((d + "/device").c_str(), 0444);
       }},
      {"a file that may not be written", "readonly.mp4",
       [](const std::string& d) {
         WriteFile(d + "/readonly.mp4", "older");
         ::chmod((d + "/readonly.mp4").c_str(), 0444);
       }},
      {"a folder that does not exist", "missing/out.mp4", [](const std::string&) {}},
  };
  for (const auto& c : cases) {
    if (root && std::string(c.name) == "a file that may not be written") continue;  // root writes anything
    std::string dir = TempDir();
    c.make(dir);
    struct stat before {};
    bool existed = ::lstat((dir + "/" + c.out).c_str(), &before) == 0;
    CommandResult r = Rivetta({movie, dir + "/" + c.out, dir + "/none.ini"});
    EXPECT_EQ(r.status, 255) << c.name;
    std::string line = "A>" + dir + "/" + c.out + kNotOpened;
    ASSERT_GE(r.out.size(), line.size()) << c.name;
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << c.name;
    struct stat after {};
    bool exists = ::lstat((dir + "/" + c.out).c_str(), &after) == 0;
    EXPECT_EQ(exists, existed) << c.name;
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name << ": left as it was";
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
    std::string first = c.out.substr(0, c.out.find('/'));
    EXPECT_EQ(StrayFiles(dir, {first}), std::vector<std::string>{}) << c.name;
  }
}

TEST(RivettaEndToEnd, AFailedRunLeavesAnOlderOutputAsItWasAndNothingElse) {
  // A "free" that claims more than its "moov" holds, deleted: the moov's new
  // size cannot be written, so the run fails after writing most of it.
  ByteString movie =
      Bytes({Leaf("ftyp", "isom"), Box("moov", {Leaf("mvhd", MvhdBody(1))}), Leaf("mdat", Zeros(400))});
  size_t moov = movie.find("moov") - 4;
  ByteString broken = movie;
  // The moov's last child becomes a "free" reaching 300 bytes into the mdat.
  size_t mvhd = movie.find("mvhd") - 4;
  WriteU32BE(broken.data(), int64_t(mvhd), 300);
  broken.replace(mvhd + 4, 4, "free");
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", broken);
  WriteFile(dir + "/out.mp4", "an older output");
  ::utime((dir + "/out.mp4").c_str(), nullptr);
  struct stat before {};
  ::stat((dir + "/out.mp4").c_str(), &before);
  WriteFile(dir + "/s.ini", "[DeleteAtom]\nItem0=free\n");
  CommandResult r = Rivetta({dir + "/in.mp4", dir + "/out.mp4", dir + "/s.ini"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("moov at input position " + std::to_string(moov)), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir + "/out.mp4"), "an older output");
  struct stat after {};
  ::stat((dir + "/out.mp4").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(dir + "/in.mp4"), broken);
  EXPECT_EQ(StrayFiles(dir, {"in.mp4", "out.mp4", "s.ini"}), std::vector<std::string>{});
}

TEST(RivettaEndToEnd, OnlyRegularFilesAreReadAsMoviesOrSettings) {
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  // A FIFO as the input is a missing input: the usage text, nothing opened.
  CommandResult r = RunCommand("timeout 20 " + Quote(kRivetta) + " " + Quote(dir + "/fifo") + " " +
                               Quote(dir + "/out.mp4") + " 2>/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + kUsage);
  // A FIFO as the settings file gives the defaults: a plain copy, no wait.
  r = RunCommand("timeout 20 " + Quote(kRivetta) + " " + Quote(movie) + " " + Quote(dir + "/out.mp4") + " " +
                 Quote(dir + "/fifo") + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir + "/out.mp4"), ReadFile(movie));
  // The finished output takes its name; nothing else is left.
  EXPECT_EQ(StrayFiles(dir, {"fifo", "out.mp4"}), std::vector<std::string>{});
}

TEST(RivettaEndToEnd, ARunStoppedOrRobbedOfItsInputLeavesNothingHalfWritten) {
  // A movie of 256 MB, mostly a sparse mdat, so that the run lasts long
  // enough to be interrupted once its temporary output appears. Whichever
  // comes first, the run or the interruption, no broken output is left:
  // either the whole output under its name (the run was done) or nothing
  // at all, and an older file of the name kept.
  struct Case {
    const char* name;
    std::string action;  // shell, with $pid and $dir
    int stoppedStatus;   // what `wait` reports when the action came in time
  };
  const Case cases[] = {
      {"SIGTERM", "kill -TERM $pid", 143},
      {"SIGINT", "kill -INT $pid", 130},
      {"SIGHUP", "kill -HUP $pid", 129},
      {"input cut short", "truncate -s 1000 \"$dir/in.mp4\"", 255},
  };
  for (const auto& c : cases) {
    std::string dir = TempDir();
    ByteString head = Bytes(
        {Leaf("ftyp", "isom"), Box("moov", {Leaf("mvhd", MvhdBody(1)), Leaf("stco", StcoBody({200}))})});
    const int64_t mdatSize = 256 << 20;
    ByteString movie = head + U32(uint32_t(mdatSize)) + "mdat";
    WriteFile(dir + "/in.mp4", movie);
    ASSERT_EQ(::truncate((dir + "/in.mp4").c_str(), int64_t(movie.size()) - 8 + mdatSize), 0);
    WriteFile(dir + "/out.mp4", "an older output");
    WriteFile(dir + "/s.ini", "[InsertAtom]\nItem0=\\head%00\n");
    std::string script =
        // A shell starts background jobs with SIGINT ignored: the program is
        // given the default back, as from a terminal.
        "dir=" + Quote(dir) + "; env --default-signal " + Quote(kRivetta) +
        " \"$dir/in.mp4\" \"$dir/out.mp4\" \"$dir/s.ini\" >/dev/null 2>&1 & pid=$!; "
        "for i in $(seq 2000); do ls -A \"$dir\" | grep -q '\\.part$' && break; sleep 0.005; done; " +
        c.action + "; wait $pid; echo $?";
    CommandResult r = RunCommand("sh -c " + Quote(script));
    int status = std::atoi(r.out.c_str());
    EXPECT_EQ(StrayFiles(dir, {"in.mp4", "out.mp4", "s.ini"}), std::vector<std::string>{}) << c.name;
    if (status == 0) {
      // The run was done first: its whole output took the name.
      // The input and the 9-byte atom inserted at its head.
      EXPECT_EQ(ReadFile(dir + "/out.mp4").size(), size_t(int64_t(head.size()) + mdatSize + 9)) << c.name;
    } else {
      EXPECT_EQ(status, c.stoppedStatus) << c.name;
      EXPECT_EQ(ReadFile(dir + "/out.mp4"), "an older output") << c.name;
    }
  }
}

TEST(RivettaEndToEnd, AFullDiskLeavesAnOlderOutputAsItWasAndNothingElse) {
  // A file size limit stands in for a full disk: writes past it fail (with
  // SIGXFSZ ignored, as the shell passes it on) the way they fail on a full
  // file system.
  std::string movie = Movie3gp();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  WriteFile(dir + "/out.3gp", "an older output");
  CommandResult r =
      RunCommand("sh -c " +
                 Quote("trap '' XFSZ; ulimit -f 40; exec " + Quote(kRivetta) + " " + Quote(movie) + " " +
                       Quote(dir + "/out.3gp") + " " + Quote(dir + "/none.ini")) +
                 " 2>/dev/null");
  EXPECT_EQ(r.status, 255);
  std::string line = "A>" + dir + "/out.3gp" + kNotOpened;
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
  EXPECT_EQ(ReadFile(dir + "/out.3gp"), "an older output");
  EXPECT_EQ(StrayFiles(dir, {"out.3gp"}), std::vector<std::string>{});
}
