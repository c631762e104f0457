// The pressova program end to end, on small movies made with the ffmpeg
// command and checked with ffprobe and packet checksums. The program runs in
// its own session (setsid), so its dialogs have no terminal and read standard
// input, as they do for a caller without a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "atoms/bytes.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "testing/movie_builder.h"

namespace {

const std::string kProgram = PRESSOVA_PATH;
const ByteString kBanner = "pressova for Lunvik Version 0.08\r\nhttps://lunvik.example/\r\n";
// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t kMacEpochOffset = 2082844800;

struct ProgramRun {
  int status = -1;
  ByteString out;
  ByteString err;
};

// Runs pressova in `dir` with `arguments` (already quoted), `input` on
// standard input, in the default code page unless `codePage` is given.
ProgramRun RunPressova(const std::string& dir, const std::string& arguments, const std::string& input = "",
                       const std::string& codePage = "") {
  std::string inputFile = dir + "/.stdin";
  std::string errFile = dir + "/.stderr";
  WriteFile(inputFile, input);
  std::string env = codePage.empty() ? "env -u LUNVIK_CODEPAGE" : "env LUNVIK_CODEPAGE=" + codePage;
  CommandResult r = RunCommand("cd " + Quote(dir) + " && setsid -w " + env + " " + Quote(kProgram) + " " +
                               arguments + " <" + Quote(inputFile) + " 2>" + Quote(errFile));
  ProgramRun run{r.status, r.out, ReadFile(errFile)};
  RunCommand("rm -f " + Quote(inputFile) + " " + Quote(errFile));
  return run;
}

// UTF-8 text in Shift_JIS, by iconv, as an oracle apart from the program.
ByteString ShiftJis(const std::string& utf8) {
  std::string dir = TempDir();
  WriteFile(dir + "/t", utf8);
  return RunCommand("iconv -f UTF-8 -t CP932 " + Quote(dir + "/t")).out;
}

std::string DatedMovie() {
  return TestMovie(
      "pressova-dated.mp4",
      "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-t 1 -c:v mpeg4 -c:a aac -metadata creation_time=2020-01-02T03:04:05Z");
}

std::string UndatedMovie() {
  return TestMovie(
      "pressova-undated.mp4",
      "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-t 1 -c:v mpeg4 -c:a aac");
}

// A fresh folder holding a copy of `movie` as in.mp4.
std::string FolderWith(const std::string& movie) {
  std::string dir = TempDir();
  WriteFile(dir + "/in.mp4", ReadFile(movie));
  return dir;
}

std::string Listing(const std::string& dir) { return RunCommand("ls " + Quote(dir)).out; }

const char kChildsZero[] = "[0]\r\nchilds=0\r\n";

// A settings atom: its group ("vide" or "soun"), its type and its data as
// the file holds it (hexadecimal digits, or whatever a case needs).
struct SettingAtom {
  std::string group, type, data;
};

// A settings file with the atoms under their groups, as the component
// writes one; "size" is half the data's length.
ByteString SettingsFile(const std::vector<SettingAtom>& atoms) {
  std::vector<std::string> groups;
  for (const SettingAtom& a : atoms)
    if (std::find(groups.begin(), groups.end(), a.group) == groups.end()) groups.push_back(a.group);
  std::string text = "[0]\r\nchilds=" + std::to_string(groups.size()) + "\r\n";
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string section = "0:" + std::to_string(g);
    std::string children;
    int count = 0;
    for (const SettingAtom& a : atoms) {
      if (a.group != groups[g]) continue;
      children += "[" + section + ":" + std::to_string(count++) + "]\r\natom=" + a.type +
                  "\r\nid=1\r\nsize=" + std::to_string(a.data.size() / 2) + "\r\ndata=" + a.data + "\r\n";
    }
    text += "[" + section + "]\r\natom=" + groups[g] +
            "\r\nid=1\r\nsize=0\r\nchilds=" + std::to_string(count) + "\r\n" + children;
  }
  return text;
}

// The stream facts that the settings decide.
std::string StreamFacts(const std::string& path) {
  return RunCommand(
             "ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,"
             "channels -of compact " +
             Quote(path))
      .out;
}

struct HeaderTime {
  std::string type;
  uint32_t creation;
  uint32_t modification;
};

std::vector<HeaderTime> HeaderTimes(const std::string& path) {
  std::vector<HeaderTime> times;
  auto atoms = ParseAtoms(ReadFile(path));
  for (const char* p : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd"})
    for (const ParsedAtom* a : FindAll(atoms, p))
      times.push_back({a->type, ReadU32BE(a->body.data(), 4), ReadU32BE(a->body.data(), 8)});
  return times;
}

// The subtypes whose muxer and default encoders the ffmpeg command lists.
std::string ExpectedComponents() {
  std::string muxers = RunCommand("ffmpeg -hide_banner -muxers 2>/dev/null").out;
  std::string encoders = RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null").out;
  auto muxer = [&](const char* name) {
    return std::regex_search(muxers, std::regex(std::string("\\n  ?E  *") + name + " "));
  };
  auto encoder = [&](const char* name) {
    return std::regex_search(encoders, std::regex(std::string("\\n [VA][.A-Z]{5} ") + name + " "));
  };
  std::string list;
  if (muxer("3gp") && encoder("mpeg4") && encoder("aac")) list += "3gpp ";
  if (muxer("3g2") && encoder("mpeg4") && encoder("aac")) list += "3gp2 ";
  if (muxer("mp4") && encoder("mpeg4") && encoder("aac")) list += "mpg4 ";
  if (muxer("mov")) list += "MooV ";
  if (muxer("wav") && encoder("pcm_s16le")) list += "WAVE ";
  return list;
}

ByteString UsageText() {
  const char* lines[] = {
      "",
      "Usage:",
      "pressova [inFile]",
      "  inFileを読み込み、保存先と処理内容をダイアログで指定し保存します",
      "",
      "pressova [inFile] [outFile]",
      "  inFileを読み込み、処理内容をダイアログで指定しoutFileに保存します",
      "",
      "pressova [inFile] [outFile] -f",
      "  inFileを読み込み、outFileに保存します",
      "",
      "pressova [inFile] [outFile] -c [iniFile] -t [type]",
      "  inFileを読み込み、iniFileに従った処理をしoutFileに保存します",
      "  iniFileが見つからなかった場合は処理内容を指定するダイアログを表示し、",
      "  設定内容をiniFileに保存します。",
      "  typeを指定した場合は処理内容ダイアログの種別を変更できます。",
      "",
  };
  std::string utf8;
  for (const char* line : lines) utf8 += std::string(line) + "\r\n";
  // The heading on a line of its own, then the subtypes, each with a blank.
  utf8 += "[type]の一覧：\r\n" + ExpectedComponents() + "\r\n";
  return ShiftJis(utf8);
}

TEST(PressovaProgramTest, UsageListsExactlyTheComponentsThatExist) {
  std::string dir = TempDir();
  ByteString expected = kBanner + UsageText();
  // The list line holds the code page's bytes: "[type]の一覧：" in Shift_JIS.
  ASSERT_NE(expected.find("[type]\x82\xCC\x88\xEA\x97\x97\x81\x46"), std::string::npos);
  for (const char* arguments : {"", "a b c", "in.mp4 out.3gp -c", "in.mp4 out.3gp -t abcde", "a b -x"}) {
    ProgramRun run = RunPressova(dir, arguments);
    EXPECT_EQ(run.status, 1) << arguments;
    EXPECT_EQ(run.out, expected) << arguments;
  }
  EXPECT_EQ(Listing(dir), "");
  // Another code page converts the same texts.
  ProgramRun utf8 = RunPressova(dir, "", "", "UTF-8");
  EXPECT_NE(utf8.out.find("[type]の一覧：\r\n3gpp "), std::string::npos);
}

TEST(PressovaProgramTest, SettingsFileWithoutAtomsGivesThe3gppDefaults) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", kChildsZero);
  ProgramRun run = RunPressova(dir, "in.mp4 out.3gp -c " + Quote(dir + "/s.ini"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err, "");  // no dialog, and no progress bar without a terminal
  EXPECT_EQ(StreamFacts(dir + "/out.3gp"),
            "stream|codec_name=mpeg4|width=176|height=144|r_frame_rate=15/1\n"
            "stream|codec_name=aac|sample_rate=16000|channels=1|r_frame_rate=0/0\n");
  EXPECT_EQ(Listing(dir), "in.mp4\nout.3gp\ns.ini\n");
  EXPECT_EQ(ReadFile(dir + "/s.ini"), kChildsZero);
}

// The example settings file gives what its comment says: MPEG-4 Visual
// 176x144 at 15 fps with AMR-NB, 8 kHz mono.
TEST(PressovaProgramTest, AmrNbSoundIsEncodedAt8kHzMono) {
  std::string dir = FolderWith(UndatedMovie());
  ProgramRun run =
      RunPressova(dir, "in.mp4 out.3gp -c " + Quote(SourceDir() + "/examples/pressova-3gpp-amr.ini"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(StreamFacts(dir + "/out.3gp"),
            "stream|codec_name=mpeg4|width=176|height=144|r_frame_rate=15/1\n"
            "stream|codec_name=amr_nb|sample_rate=8000|channels=1|r_frame_rate=0/0\n");
  // Every decoded sample of the input goes into 20 ms frames of 160 samples,
  // the last one padded: no sound is lost or repeated.
  std::string decodedBytes = RunCommand("ffmpeg -nostdin -v error -i " + Quote(dir + "/in.mp4") +
                                        " -map 0:a -ac 1 -f s16le - | wc -c")
                                 .out;
  double seconds = std::stod(decodedBytes) / 2 / 44100;
  int expected = int(std::ceil(seconds * 8000 / 160));
  std::string packets = RunCommand(
                            "ffprobe -v error -select_streams a -count_packets -show_entries "
                            "stream=nb_read_packets -of csv=p=0 " +
                            Quote(dir + "/out.3gp"))
                            .out;
  EXPECT_NEAR(std::stoi(packets), expected, 1) << packets;
}

TEST(PressovaProgramTest, FlatteningCopiesEveryPacketWithTheMovieHeaderFirst) {
  std::string dir = FolderWith(DatedMovie());
  for (const char* arguments :
       {"in.mp4 flat.mov -f", "in.mp4 -f flat2.mov", "-F in.mp4 flat3.mov -c none.ini"}) {
    ProgramRun run = RunPressova(dir, arguments);
    EXPECT_EQ(run.status, 0) << arguments;
    EXPECT_EQ(run.out, kBanner) << arguments;
  }
  for (const char* name : {"flat.mov", "flat2.mov", "flat3.mov"}) {
    std::string out = dir + "/" + name;
    auto atoms = ParseAtoms(ReadFile(out));
    std::vector<std::string> top;
    for (const auto& a : atoms) top.push_back(a.type);
    auto moov = std::find(top.begin(), top.end(), "moov");
    auto mdat = std::find(top.begin(), top.end(), "mdat");
    ASSERT_NE(moov, top.end()) << name;
    ASSERT_NE(mdat, top.end()) << name;
    EXPECT_LT(moov - top.begin(), mdat - top.begin()) << name;
    EXPECT_EQ(PacketChecksums(out), PacketChecksums(dir + "/in.mp4")) << name;
    EXPECT_EQ(ProbeStream(out, 0, "codec_name"), "mpeg4");
  }
  EXPECT_FALSE(FileExists(dir + "/none.ini"));  // flattening reads no settings file
}

TEST(PressovaProgramTest, DialogSettingsAreSavedAndASecondRunAsksNothing) {
  std::string dir = FolderWith(UndatedMovie());
  std::string ini = dir + "/new.ini";
  ProgramRun first =
      RunPressova(dir, "in.mp4 one.3gp -c " + Quote(ini), "9 samr\n10 8000\n12 12200\n3 128\n4 96\n\n");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, kBanner);
  EXPECT_NE(first.err.find("3GPP export settings (3gpp)"), std::string::npos);
  ByteString saved = ReadFile(ini);
  ASSERT_NE(saved.find("[0]\r\nchilds=2\r\n"), std::string::npos) << saved;
  ASSERT_NE(saved.find("data=73616D72"), std::string::npos) << saved;

  // Any question now would read "q" and cancel.
  ProgramRun second = RunPressova(dir, "in.mp4 two.3gp -c " + Quote(ini), "q\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(ReadFile(ini), saved);
  std::string facts = StreamFacts(dir + "/one.3gp");
  EXPECT_EQ(facts,
            "stream|codec_name=mpeg4|width=128|height=96|r_frame_rate=15/1\n"
            "stream|codec_name=amr_nb|sample_rate=8000|channels=1|r_frame_rate=0/0\n");
  EXPECT_EQ(StreamFacts(dir + "/two.3gp"), facts);
}

TEST(PressovaProgramTest, DialogSettingsGoIntoAFileWithoutThemAndNowhereWithoutAFile) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", "[0]\r\nnote=kept\r\n[other]\r\nx=1\r\n");
  ProgramRun run = RunPressova(dir, "in.mp4 a.3gp -c " + Quote(dir + "/s.ini"), "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("3GPP export settings"), std::string::npos);
  IniFile ini = LoadIniFile(dir + "/s.ini");
  EXPECT_EQ(ReadText(ini, "0", "note", ""), "kept");
  EXPECT_EQ(ReadText(ini, "other", "x", ""), "1");
  EXPECT_EQ(ReadInteger(ini, "0", "childs", -1), 2);
  EXPECT_EQ(ReadText(ini, "0:1", "atom", ""), "soun");

  // Without "-c" the dialog is always shown and nothing is saved.
  ProgramRun plain = RunPressova(dir, "in.mp4 b.3gp", "\n");
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.err.find("3GPP export settings"), std::string::npos);
  EXPECT_EQ(Listing(dir), "a.3gp\nb.3gp\nin.mp4\ns.ini\n");
}

TEST(PressovaProgramTest, CancelledDialogLeavesSettingsAndOutputAsTheyWere) {
  std::string dir = FolderWith(UndatedMovie());
  const ByteString settings = "[0]\r\nnote=kept\r\n[other]\r\nx=1\r\n";
  WriteFile(dir + "/s.ini", settings);
  WriteFile(dir + "/out.3gp", "an older file");
  // "q", and an input that simply ends, both cancel.
  for (const char* input : {"q\n", "2 h263\n", ""}) {
    ProgramRun run = RunPressova(dir, "in.mp4 out.3gp -c " + Quote(dir + "/s.ini"), input);
    EXPECT_EQ(run.status, 254) << input;
    EXPECT_EQ(run.out, kBanner + "A>ConvertMovieToFile:User cancelled\r\n") << input;
    EXPECT_EQ(ReadFile(dir + "/s.ini"), settings) << input;
    EXPECT_EQ(ReadFile(dir + "/out.3gp"), "an older file") << input;
    EXPECT_EQ(Listing(dir), "in.mp4\nout.3gp\ns.ini\n") << input;
  }
}

TEST(PressovaProgramTest, FailuresPrintTheirLineAndExitWithTheirCode) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", kChildsZero);
  WriteFile(dir + "/noise.mp4", ByteString(5000, 'Z'));
  // A movie of one subtitle stream: nothing to show or play.
  WriteFile(dir + "/subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  ASSERT_EQ(
      RunCommand("cd " + Quote(dir) + " && ffmpeg -v error -i subs.srt -c:s mov_text subs.mp4 && rm subs.srt")
          .status,
      0);
  WriteFile(dir + "/out.3gp", "an older file");
  // What the movie service says of a file that is no movie, before the line.
  const ByteString kNoMovie =
      "the file is no movie the movie service reads: Invalid data found when processing input";
  struct Case {
    std::string arguments;
    ByteString line;
    int status;
  } cases[] = {
      {"in.mp4 out.3gp -c s.ini -t abc", "A>ConvertMovieToFile:OpenDefaultComponent Error", 255},
      {"in.mp4 out.3gp -c " + Quote(dir + "/s.ini") + " -t abc",
       "A>ConvertMovieToFile:OpenDefaultComponent Error", 255},
      {"missing.mp4 out.3gp", "A>ConvertMovieToFile:OpenMovieFile Error", 213},  // -43
      {"noise.mp4 out.3gp",
       "A>ConvertMovieToFile:" + kNoMovie + "\r\nA>ConvertMovieToFile:NewMovieFromFile Error", 2},  // -2048
      {"missing.mp4 out.3gp -f", "A>pressova:OpenMovieFile Error", 213},
      {"noise.mp4 out.3gp -f", "A>pressova:" + kNoMovie + "\r\nA>pressova:NewMovieFromFile Error", 2},
      {"subs.mp4 out.3gp -f",
       "A>pressova:the file holds no picture or sound stream\r\nA>pressova:NewMovieFromFile Error", 2},
      {"missing.mp4", "A>ConvertMovieToFile:OpenMovieFile Error", 213},
      {"in.mp4 missing-folder/out.3gp -f", "A>pressova:FlattenMovie Error", 195},  // -61
  };
  for (const Case& c : cases) {
    ProgramRun run = RunPressova(dir, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_EQ(run.out, kBanner + c.line + "\r\n") << c.arguments;
    // The file already under the output name stays, and no temporary is left.
    EXPECT_EQ(ReadFile(dir + "/out.3gp"), "an older file") << c.arguments;
    EXPECT_EQ(Listing(dir), "in.mp4\nnoise.mp4\nout.3gp\ns.ini\nsubs.mp4\n") << c.arguments;
  }
}

// H.264 with Opus in Matroska, made on 2021-05-06 at 07:08:09 UTC: a
// container that is no ISO movie, with a stream a QuickTime movie cannot
// hold.
std::string DatedMatroska() {
  return TestMovie("pressova-dated.mkv",
                   "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=sample_rate=48000 -t 1 "
                   "-c:v libx264 -c:a libopus -metadata creation_time=2021-05-06T07:08:09Z");
}

TEST(PressovaProgramTest, OutputHeadersCarryTheInputCreationTime) {
  std::string dated = DatedMovie();
  auto inputTimes = HeaderTimes(dated);
  ASSERT_FALSE(inputTimes.empty());
  ASSERT_EQ(inputTimes[0].creation, uint32_t(1577934245 + kMacEpochOffset));  // 2020-01-02 03:04:05 UTC
  // The movie header's time, or the one the container declares where there
  // is no movie header.
  struct Case {
    std::string movie;
    uint32_t created;
  } cases[] = {
      {dated, inputTimes[0].creation},
      {DatedMatroska(), uint32_t(1620284889 + kMacEpochOffset)},  // 2021-05-06 07:08:09 UTC
  };
  for (const Case& c : cases) {
    std::string dir = FolderWith(c.movie);
    WriteFile(dir + "/s.ini", kChildsZero);
    ASSERT_EQ(RunPressova(dir, "in.mp4 out.3gp -c " + Quote(dir + "/s.ini")).status, 0) << c.movie;
    auto times = HeaderTimes(dir + "/out.3gp");
    EXPECT_EQ(times.size(), 5u) << c.movie;  // one movie header, two tracks of two headers
    for (const HeaderTime& t : times) {
      EXPECT_EQ(t.creation, c.created) << c.movie << " " << t.type;
      EXPECT_EQ(t.modification, c.created) << c.movie << " " << t.type;
    }
  }

  // An input created at time 0 leaves the output as written: the export's
  // own time of making, now.
  std::string undated = FolderWith(UndatedMovie());
  ASSERT_EQ(HeaderTimes(undated + "/in.mp4")[0].creation, 0u);
  WriteFile(undated + "/s.ini", kChildsZero);
  int64_t before = int64_t(std::time(nullptr)) + kMacEpochOffset;
  ASSERT_EQ(RunPressova(undated, "in.mp4 out.3gp -c " + Quote(undated + "/s.ini")).status, 0);
  int64_t after = int64_t(std::time(nullptr)) + kMacEpochOffset;
  auto written = HeaderTimes(undated + "/out.3gp");
  ASSERT_EQ(written.size(), 5u);
  for (const HeaderTime& t : written) {
    EXPECT_GE(int64_t(t.creation), before - 2) << t.type;
    EXPECT_LE(int64_t(t.creation), after + 2) << t.type;
    EXPECT_EQ(t.creation, written[0].creation) << t.type;
  }
}

TEST(PressovaProgramTest, OneFileFormAsksFormatSettingsAndDestination) {
  std::string dir = FolderWith(UndatedMovie());
  // The proposed destination: the input's name with the format's extension.
  ProgramRun proposed = RunPressova(dir, "in.mp4 -f -t mpg4", "1\n\n\n");
  EXPECT_EQ(proposed.status, 0);
  EXPECT_EQ(proposed.out, kBanner);
  EXPECT_NE(proposed.err.find("Save as [in.3gp]"), std::string::npos) << proposed.err;
  EXPECT_EQ(ProbeStream(dir + "/in.3gp", 0, "width"), "176");

  // The input itself is refused and asked again.
  ProgramRun refused = RunPressova(dir, "in.mp4", "5\n\nin.mp4\nsound.wav\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.err.find("That is the movie being exported"), std::string::npos);
  EXPECT_EQ(ProbeStream(dir + "/sound.wav", 0, "codec_name"), "pcm_s16le");

  ProgramRun cancelled = RunPressova(dir, "in.mp4", "1\n");
  EXPECT_EQ(cancelled.status, 128);  // -128
  EXPECT_EQ(cancelled.out, kBanner + "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n");
  EXPECT_EQ(Listing(dir), "in.3gp\nin.mp4\nsound.wav\n");
}

TEST(PressovaProgramTest, RelativeSettingsPathLiesUnderTheProgramFolder) {
  std::string dir = FolderWith(UndatedMovie());
  std::string programFolder = kProgram.substr(0, kProgram.rfind('/') + 1);
  std::string name = "settings-" + dir.substr(dir.rfind('/') + 1) + ".ini";
  WriteFile(programFolder + name, kChildsZero);
  // Not under the working folder: there the file does not exist, and a
  // dialog would be cancelled by the empty input.
  ProgramRun run = RunPressova(dir, "in.mp4 out.3gp -c " + Quote(name));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::remove((programFolder + name).c_str());
}

ByteString NotCreatedLine(const std::string& outFile) {
  return "A>" + outFile + ShiftJis("を作成できませんでした。") + "\r\n";
}

struct FileState {
  ByteString bytes;
  int64_t modifiedNs = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {ReadFile(path), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(PressovaProgramTest, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsWritten) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", kChildsZero);
  ASSERT_EQ(RunCommand("cd " + Quote(dir) +
                       " && touch -d '2001-02-03 04:05:06' in.mp4 && "
                       "ln -s in.mp4 soft.mp4 && ln in.mp4 hard.mp4")
                .status,
            0);
  const FileState input = StateOf(dir + "/in.mp4");
  const std::string listing = Listing(dir);
  // Each form would write a movie over its output: flattening, the export
  // with saved settings, and the export whose dialog (accepted with the
  // defaults) would also save a new settings file.
  struct Form {
    std::string arguments;
    std::string stdinText;
  } forms[] = {{"-f", ""}, {"-c " + Quote(dir + "/s.ini"), ""}, {"-c " + Quote(dir + "/new.ini"), "\n"}};
  const std::string outputs[] = {"in.mp4", "./in.mp4", dir + "/in.mp4", "soft.mp4", "hard.mp4"};
  for (const std::string& output : outputs)
    for (const Form& form : forms) {
      std::string arguments = "in.mp4 " + Quote(output) + " " + form.arguments;
      ProgramRun run = RunPressova(dir, arguments, form.stdinText);
      EXPECT_EQ(run.status, 195) << arguments;  // -61
      EXPECT_EQ(run.out, kBanner + NotCreatedLine(output)) << arguments;
      EXPECT_EQ(run.err, "") << arguments;  // no dialog
      EXPECT_TRUE(StateOf(dir + "/in.mp4") == input) << arguments;
      EXPECT_EQ(Listing(dir), listing) << arguments;  // no temporary file, no settings file
      EXPECT_EQ(ReadFile(dir + "/s.ini"), kChildsZero) << arguments;
    }
}

TEST(PressovaProgramTest, AnOutputThatIsNotARegularFileIsRefusedAndStaysAsItIs) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", kChildsZero);
  struct Node {
    const char* name;
    const char* make;
    mode_t type;
  } nodes[] = {
      {"fifo", "mkfifo fifo", S_IFIFO},
      {"folder", "mkdir folder", S_IFDIR},
      {"device", "mknod device c 1 3", S_IFCHR},  // what /dev/null is; root only
      {"to-fifo", "ln -s fifo to-fifo", S_IFIFO},
  };
  for (const Node& node : nodes) {
    if (RunCommand("cd " + Quote(dir) + " && " + node.make + " 2>/dev/null").status != 0) {
      std::printf("no %s: making it needs root\n", node.name);
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::stat((dir + "/" + node.name).c_str(), &before), 0);
    const std::string listing = Listing(dir);
    // Flattening, the export with saved settings, and the one-file form
    // whose dialog is given the node as its destination.
    struct Form {
      std::string arguments;
      std::string stdinText;
      ByteString line;
    } forms[] = {
        {std::string("in.mp4 ") + node.name + " -f", "", NotCreatedLine(node.name)},
        {std::string("in.mp4 ") + node.name + " -c " + Quote(dir + "/s.ini"), "", NotCreatedLine(node.name)},
        {"in.mp4", std::string("1\n\n") + node.name + "\n",
         "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n"},
    };
    for (const Form& form : forms) {
      const std::string& arguments = form.arguments;
      ProgramRun run = RunPressova(dir, arguments, form.stdinText);
      EXPECT_EQ(run.status, 195) << arguments;  // -61
      EXPECT_EQ(run.out, kBanner + form.line) << arguments;
      struct stat after {};
      ASSERT_EQ(::stat((dir + "/" + node.name).c_str(), &after), 0) << arguments;
      EXPECT_EQ(after.st_mode & S_IFMT, node.type) << arguments;
      EXPECT_EQ(after.st_ino, before.st_ino) << arguments;
      EXPECT_EQ(after.st_rdev, before.st_rdev) << arguments;
      EXPECT_EQ(Listing(dir), listing) << arguments;
      if (node.type == S_IFDIR) {
        EXPECT_EQ(Listing(dir + "/" + node.name), "") << arguments;
      }
    }
  }
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts pressova in `dir` in its own session, standard input a pipe that
// stays open and empty, the stop signals at their default actions, standard
// output into `stdoutFile` (or nowhere).
pid_t StartPressova(const std::string& dir, const std::vector<std::string>& arguments, int& stdinWriter,
                    const std::string& stdoutFile = "") {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(pipeEnds[0], STDIN_FILENO);
    int devNull = ::open("/dev/null", O_WRONLY);
    int out = stdoutFile.empty() ? devNull : ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::close(pipeEnds[1]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[0]);
  stdinWriter = pipeEnds[1];
  return pid;
}

TEST(PressovaProgramTest, AStopSignalRemovesTheTemporaryFilesAndKeepsTheOlderOutput) {
  // Long enough that the export is still writing when the signal comes.
  std::string longMovie = TestMovie("pressova-long.mp4",
                                    "-f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=frequency=440 "
                                    "-t 60 -c:v mpeg4 -c:a aac");
  ASSERT_FALSE(longMovie.empty());
  struct Case {
    int signal;
    bool dialog;         // stopped while the settings dialog waits, else while the export writes
    size_t temporaries;  // what stands beside the inputs when the signal is sent
  } cases[] = {{SIGTERM, false, 2}, {SIGINT, false, 2}, {SIGINT, true, 1}, {SIGHUP, true, 1}};
  for (const Case& c : cases) {
    std::string what = std::string(strsignal(c.signal)) + (c.dialog ? " in the dialog" : " in the export");
    std::string dir = FolderWith(longMovie);
    WriteFile(dir + "/s.ini", kChildsZero);
    WriteFile(dir + "/out.3gp", "an older file");
    const std::vector<std::string> before = Entries(dir);
    std::string ini = dir + (c.dialog ? "/new.ini" : "/s.ini");
    int stdinWriter = -1;
    pid_t pid = StartPressova(dir, {"in.mp4", "out.3gp", "-c", ini}, stdinWriter);
    ASSERT_GT(pid, 0) << what;
    // Waits for the temporary output (and, in the export, the movie
    // service's partial file beside it) to appear.
    int status = 0;
    bool running = true;
    for (int polls = 0; running && Entries(dir).size() < before.size() + c.temporaries; ++polls) {
      running = ::waitpid(pid, &status, WNOHANG) == 0 && polls < 100000;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (running) {
      ::kill(pid, c.signal);
      ::waitpid(pid, &status, 0);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << what << ": the program ended before its temporary files appeared";
    }
    ::close(stdinWriter);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << what << ", status " << status;
    EXPECT_EQ(Entries(dir), before) << what;
    EXPECT_EQ(ReadFile(dir + "/out.3gp"), "an older file") << what;
  }
}

TEST(PressovaProgramTest, ProgressBarOnlyOnATerminal) {
  if (!HaveProgram("script")) GTEST_SKIP() << "no script command to give the program a terminal";
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/s.ini", kChildsZero);
  // script runs the program on a pseudo-terminal: standard error is one.
  CommandResult r = RunCommand("cd " + Quote(dir) + " && script -qec " +
                               Quote(Quote(kProgram) + " in.mp4 out.3gp -c " + Quote(dir + "/s.ini")) +
                               " /dev/null </dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\r[" + std::string(40, '#') + "] 100%"), std::string::npos) << r.out;
  // Without a terminal nothing but the lines: the other tests check that
  // standard error stays empty.
}

TEST(PressovaProgramTest, UnwritableSettingsFileEndsWithStatus1AndNoMovie) {
  std::string dir = FolderWith(UndatedMovie());
  std::string ini = dir + "/no-such-folder/s.ini";
  ProgramRun run = RunPressova(dir, "in.mp4 out.3gp -c " + Quote(ini), "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_NE(run.err.find(ini), std::string::npos) << run.err;
  EXPECT_EQ(Listing(dir), "in.mp4\n");
}

// Settings a component cannot export with are never replaced by others: from
// a settings file they end the export before anything is written, with a
// line that names the setting and what is wrong with it.
TEST(PressovaProgramTest, SettingsTheComponentDoesNotTakeEndTheExportBeforeAnythingIsWritten) {
  std::string dir = FolderWith(UndatedMovie());
  WriteFile(dir + "/out.3gp", "an older file");
  struct Case {
    const char* name;
    std::vector<SettingAtom> atoms;
    const char* type;
    std::string why;
  } cases[] = {
      {"H.263 at 320x240",
       {{"vide", "codc", "68323633"}, {"vide", "wdth", "0140"}, {"vide", "hght", "00F0"}},
       "3gpp",
       "vide/wdth 320, vide/hght 240: H.263 codes only 128x96, 176x144, 352x288, 704x576, 1408x1152"},
      {"AMR-NB in an MPEG-4 file",
       {{"soun", "codc", "73616D72"}},
       "mpg4",
       "soun/codc samr: the MPEG-4 component takes mp4a, copy"},
      {"AMR-NB at the default 16 kHz",
       {{"soun", "codc", "73616D72"}},
       "3gpp",
       "soun/rate 16000: AMR-NB (samr) codes 8000 Hz only"},
      {"a width that is no hexadecimal",
       {{"vide", "wdth", "ZZZZ"}},
       "3gpp",
       "vide/wdth: data \"ZZZZ\" is not 4 hexadecimal digits"},
      {"a frame rate past 120",
       {{"vide", "fps ", "FFFFFFFF"}},
       "3gpp",
       "vide/fps 65536.000 (0xFFFFFFFF): the field takes 0 (the source's) or 1 to 120"},
  };
  for (const Case& c : cases) {
    std::string ini = dir + "/s.ini";
    WriteFile(ini, SettingsFile(c.atoms));
    // Standard input ends at once: a dialog would cancel (254).
    ProgramRun run = RunPressova(dir, "in.mp4 out.3gp -c " + Quote(ini) + " -t " + c.type);
    EXPECT_EQ(run.status, 206) << c.name;  // -50
    EXPECT_EQ(run.out, kBanner + "A>" + ini + ShiftJis("の設定が正しくありません: ") + c.why + "\r\n" +
                           "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n")
        << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(ReadFile(dir + "/out.3gp"), "an older file") << c.name;
    EXPECT_EQ(ReadFile(ini), SettingsFile(c.atoms)) << c.name;
    EXPECT_EQ(Listing(dir), "in.mp4\nout.3gp\ns.ini\n") << c.name;
  }
}

// The dialog does not accept them either: it says what the setting takes and
// asks again.
TEST(PressovaProgramTest, TheDialogRefusesSettingsTheComponentDoesNotTake) {
  std::string dir = FolderWith(UndatedMovie());
  struct Case {
    const char* type;
    const char* answers;  // then the input ends: the dialog is cancelled
    const char* refusal;
  } cases[] = {
      {"3gpp", "2 h263\n3 320\n4 240\n\n",
       "Not accepted: vide/wdth 320, vide/hght 240: H.263 codes only 128x96, 176x144, 352x288, 704x576, "
       "1408x1152\n"},
      {"mpg4", "9 samr\n", "Not accepted: soun/codc samr: the MPEG-4 component takes mp4a, copy\n"},
      {"3gpp", "9 samr\n\n", "Not accepted: soun/rate 16000: AMR-NB (samr) codes 8000 Hz only\n"},
      {"3gpp", "5 121\n",
       "Not accepted: vide/fps 121 (0x00790000): the field takes 0 (the source's) or 1 to 120\n"},
      {"3gpp", "3 12x\n", "Not accepted: 12x: Width takes 0 (the source's) or 2 to 4096\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunPressova(dir, std::string("in.mp4 out.3gp -c new.ini -t ") + c.type, c.answers);
    EXPECT_EQ(run.status, 254) << c.answers;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(Listing(dir), "in.mp4\n") << c.answers;
  }
  // A size H.263 codes is taken after the refusal.
  ProgramRun taken = RunPressova(dir, "in.mp4 out.3gp", "2 h263\n3 320\n4 240\n\n3 352\n4 288\n\n");
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(ProbeStream(dir + "/out.3gp", 0, "codec_name,width,height"), "h263\n352\n288");
}

// The first frame as the player shows it, in quarters: "1" where a quarter
// is light. ffmpeg shows a track turned by its display matrix.
std::string LightQuarters(const std::string& path) {
  ByteString gray = RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) +
                               " -frames:v 1 -vf scale=2:2:flags=area,format=gray -f rawvideo -")
                        .out;
  std::string quarters;
  for (char c : gray) quarters += uint8_t(c) > 128 ? '1' : '0';
  return quarters;
}

std::string Rotation(const std::string& path) {
  CommandResult r = RunCommand(
      "ffprobe -v error -select_streams v -show_entries stream_side_data=rotation "
      "-of default=nw=1:nk=1 " +
      Quote(path));
  return r.out;
}

TEST(PressovaProgramTest, ATurnedPictureKeepsItsMatrixWhereCopiedAndIsEncodedAsItIsShown) {
  // A light top-left quarter, and the same stream with a display matrix of
  // a quarter turn, as a phone held upright records.
  std::string plain = TestMovie("pressova-quarter.mp4",
                                "-f lavfi -i color=black:size=160x120:rate=10,"
                                "drawbox=x=0:y=0:w=80:h=60:color=white:t=fill -t 1 -c:v mpeg4 -q:v 2");
  ASSERT_FALSE(plain.empty());
  std::string turned =
      TestMovie("pressova-turned.mov", "-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=90");
  ASSERT_EQ(Rotation(turned), "90\n");
  const std::string shown = LightQuarters(turned);
  ASSERT_EQ(LightQuarters(plain), "1000");
  ASSERT_NE(shown, "1000");  // the matrix makes a difference

  std::string dir = FolderWith(turned);
  WriteFile(dir + "/s.ini", kChildsZero);
  // Width and height of 0: the size of the picture as it is shown.
  WriteFile(dir + "/shown.ini", SettingsFile({{"vide", "wdth", "0000"}, {"vide", "hght", "0000"}}));
  struct Case {
    std::string arguments;
    const char* output;
    const char* size;      // width, height
    const char* rotation;  // of the written track
  } cases[] = {
      {"-f", "flat.mov", "160\n120", "90\n"},
      {"-c " + Quote(dir + "/s.ini") + " -t MooV", "copy.mov", "160\n120", "90\n"},
      {"-c " + Quote(dir + "/shown.ini"), "shown.3gp", "120\n160", ""},
      {"-c " + Quote(dir + "/shown.ini") + " -t mpg4", "shown.mp4", "120\n160", ""},
      {"-c " + Quote(dir + "/s.ini"), "qcif.3gp", "176\n144", ""},  // the component's own size
  };
  for (const Case& c : cases) {
    std::string out = dir + "/" + c.output;
    ProgramRun run = RunPressova(dir, "in.mp4 " + Quote(c.output) + " " + c.arguments);
    EXPECT_EQ(run.status, 0) << c.output;
    EXPECT_EQ(ProbeStream(out, 0, "width,height"), c.size) << c.output;
    EXPECT_EQ(Rotation(out), c.rotation) << c.output;
    EXPECT_EQ(LightQuarters(out), shown) << c.output;
  }
  EXPECT_EQ(PacketChecksums(dir + "/flat.mov"), PacketChecksums(turned));
  EXPECT_EQ(PacketChecksums(dir + "/copy.mov"), PacketChecksums(turned));
}

// 3GPP handsets decode H.264 Constrained Baseline up to their level.
TEST(PressovaProgramTest, AvcInHandsetFilesIsConstrainedBaselineAtTheLowestLevelThatHoldsIt) {
  std::string dir = FolderWith(UndatedMovie());
  struct Case {
    const char* type;
    std::vector<SettingAtom> atoms;
    const char* facts;  // profile, level, width, height
  } cases[] = {
      // QCIF at 15 fps and 64 kbit/s: level 1 exactly.
      {"3gpp", {{"vide", "codc", "61766331"}}, "Constrained Baseline\n176\n144\n10"},
      // QVGA: 300 macroblocks a frame, 4500 a second, 384 kbit/s: level 1.2.
      {"3gp2",
       {{"vide", "codc", "61766331"},
        {"vide", "wdth", "0140"},
        {"vide", "hght", "00F0"},
        {"vide", "bitr", "0005DC00"}},
       "Constrained Baseline\n320\n240\n12"},
  };
  for (const Case& c : cases) {
    WriteFile(dir + "/s.ini", SettingsFile(c.atoms));
    ProgramRun run =
        RunPressova(dir, std::string("in.mp4 out -c ") + Quote(dir + "/s.ini") + " -t " + c.type);
    EXPECT_EQ(run.status, 0) << c.type;
    EXPECT_EQ(ProbeStream(dir + "/out", 0, "profile,width,height,level"), c.facts) << c.type;
  }
}

// Where the failure's message says only which step failed, a line before it
// says what the movie service met: a stream the file cannot hold (never
// left out), a picture size the encoder refused.
TEST(PressovaProgramTest, FailuresNameWhatTheMovieServiceMet) {
  std::string dir = FolderWith(DatedMatroska());
  WriteFile(dir + "/s.ini", kChildsZero);
  // H.263 at the picture's own size, 160x120.
  WriteFile(dir + "/h263.ini",
            SettingsFile({{"vide", "codc", "68323633"}, {"vide", "wdth", "0000"}, {"vide", "hght", "0000"}}));
  struct Case {
    std::string arguments;
    std::string cause;  // the line's start: FFmpeg's reason follows
    std::string line;
  } cases[] = {
      {"in.mp4 out.mov -f", "A>pressova:stream 1 (audio, opus) cannot go into the QuickTime movie: ",
       "A>pressova:FlattenMovie Error\r\n"},
      {"in.mp4 out.mov -t MooV -c " + Quote(dir + "/s.ini"),
       "A>ConvertMovieToFile:stream 1 (audio, opus) cannot go into the QuickTime Movie file: ",
       "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n"},
      {"in.mp4 out.3gp -c " + Quote(dir + "/h263.ini"),
       "A>ConvertMovieToFile:the h263 encoder refused 160x120 at 15 fps and 64000 bit/s: ",
       "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunPressova(dir, c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;  // -8960
    ASSERT_EQ(run.out.substr(0, kBanner.size() + c.cause.size()), kBanner + c.cause) << run.out;
    size_t end = run.out.find("\r\n", kBanner.size());
    EXPECT_EQ(run.out.substr(end + 2), c.line) << c.arguments;
    EXPECT_EQ(Listing(dir), "h263.ini\nin.mp4\ns.ini\n") << c.arguments;
  }
}

// An encrypted movie (common encryption, no key) has samples that are
// neither pictures nor sound: copying or converting it never gives an output
// that passes for the movie. ffmpeg's own encrypted movies carry no "pssh",
// so the samples tell it (a copy may be refused sooner, by the muxer, for a
// picture size the encrypted sample entry does not give).
TEST(PressovaProgramTest, EncryptedSamplesAreRefusedNotCopiedOrDecoded) {
  std::string encrypted = TestMovie(
      "pressova-cenc.mp4",
      "-f lavfi -i testsrc=size=160x120:rate=15 -f lavfi -i sine=frequency=440 -t 1 -c:v libx264 -c:a aac "
      "-encryption_scheme cenc-aes-ctr -encryption_key 76a6c65c5ea762046bd749a2e632ccbb "
      "-encryption_kid a7e61c373e219033c21091fa607bf3b8");
  ASSERT_FALSE(encrypted.empty());
  std::string dir = FolderWith(encrypted);
  WriteFile(dir + "/s.ini", kChildsZero);
  struct Case {
    std::string arguments;
    std::string prefix;  // of both lines
    std::string failure;
  } cases[] = {
      {"in.mp4 out.mov -f", "A>pressova:", "FlattenMovie Error"},
      {"in.mp4 out.mov -t MooV -c " + Quote(dir + "/s.ini"),
       "A>ConvertMovieToFile:", "ConvertMovieToFile Error"},
      {"in.mp4 out.3gp -c " + Quote(dir + "/s.ini"), "A>ConvertMovieToFile:", "ConvertMovieToFile Error"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunPressova(dir, c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;  // -8960
    ASSERT_EQ(run.out.substr(0, kBanner.size() + c.prefix.size()), kBanner + c.prefix) << run.out;
    std::string cause = run.out.substr(kBanner.size() + c.prefix.size());
    cause = cause.substr(0, cause.find("\r\n"));
    EXPECT_NE(cause.find(") is encrypted: its samples cannot be read without the key"), std::string::npos)
        << c.arguments << ": " << cause;
    EXPECT_EQ(run.out.substr(kBanner.size() + c.prefix.size() + cause.size() + 2),
              c.prefix + c.failure + "\r\n")
        << c.arguments;
    EXPECT_EQ(Listing(dir), "in.mp4\ns.ini\n") << c.arguments;
  }
}

// An input that another process cuts short while pressova reads it gives no
// movie: the run fails, nothing is left under the output's name or beside
// it.
TEST(PressovaProgramTest, AnInputCutShortDuringTheExportEndsItWithoutOutput) {
  // Long enough that the export is still reading when the cut comes.
  std::string longMovie = TestMovie("pressova-long.mp4",
                                    "-f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=frequency=440 "
                                    "-t 60 -c:v mpeg4 -c:a aac");
  ASSERT_FALSE(longMovie.empty());
  std::string dir = FolderWith(longMovie);
  WriteFile(dir + "/s.ini", kChildsZero);
  const std::vector<std::string> before = Entries(dir);
  int64_t length = int64_t(ReadFile(dir + "/in.mp4").size());
  std::string stdoutFile = TempDir() + "/stdout";
  int stdinWriter = -1;
  pid_t pid = StartPressova(dir, {"in.mp4", "out.3gp", "-c", dir + "/s.ini"}, stdinWriter, stdoutFile);
  ASSERT_GT(pid, 0);
  // Once the movie service's partial file stands beside the temporary
  // output, the export reads the media: the input is cut to a third.
  int status = 0;
  bool running = true;
  for (int polls = 0; running && Entries(dir).size() < before.size() + 2; ++polls) {
    running = ::waitpid(pid, &status, WNOHANG) == 0 && polls < 100000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(running) << "the export ended before the input was cut";
  ASSERT_EQ(::truncate((dir + "/in.mp4").c_str(), length / 3), 0);
  ::waitpid(pid, &status, 0);
  ::close(stdinWriter);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 220);  // -36
  EXPECT_EQ(ReadFile(stdoutFile),
            kBanner + "A>ConvertMovieToFile:in.mp4 changed while it was read: " + std::to_string(length) +
                " bytes long, now " + std::to_string(length / 3) + "\r\n" +
                "A>ConvertMovieToFile:ConvertMovieToFile Error\r\n");
  EXPECT_EQ(Entries(dir), before);
}

}  // namespace
