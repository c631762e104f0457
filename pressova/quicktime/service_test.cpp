// The movie service: its span, its error codes, atom containers and the
// export components, on movies made with the ffmpeg command.
#include "pressova/quicktime/quicktime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/movie_builder.h"

namespace {

// A one-second movie from ffmpeg's lavfi sources: a 160x120 test pattern at 10 frames per second
// coded with mpeg4, and a 16000 Hz sine coded as AAC.
std::string SmallMovie() {
  return TestMovie("service-small.mp4",
                   "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=sample_rate=16000 -t 1 "
                   "-c:v mpeg4 -c:a aac");
}

// Starts the service for one scope and stops it in the destructor, so a test that fails an ASSERT
// still leaves the service stopped.
struct Span {
  Span() {
    InitializeQTML(0);
    EnterMovies();
  }
  ~Span() {
    ExitMovies();
    TerminateQTML();
  }
};

// The reference is closed as soon as the movie exists; the movie's own count on the file keeps it
// open. The spec's result is not checked, so a missing path surfaces as OpenMovieFile's fnfErr.
Movie OpenMovie(const std::string& path, OSErr& err) {
  FSSpec spec;
  NativePathNameToFSSpec(path.c_str(), &spec, 0);
  int16_t ref = 0;
  Movie movie = nullptr;
  err = OpenMovieFile(&spec, &ref, fsRdPerm);
  if (err != noErr) return nullptr;
  err = NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr);
  CloseMovieFile(ref);
  return movie;
}

TEST(PressovaMovieServiceTest, CallsOutsideTheSpanFail) {
  QTAtomContainer kept = nullptr;
  {
    Span span;
    ASSERT_EQ(QTNewAtomContainer(&kept), noErr);
  }
  // Nothing made inside the span outlives it.
  QTAtomContainer container = nullptr;
  FSSpec spec;
  int16_t ref = 0;
  ComponentDescription any;
  EXPECT_EQ(EnterMovies(), qtmlUninitialized);  // before InitializeQTML
  EXPECT_EQ(QTNewAtomContainer(&container), qtmlUninitialized);
  // `kept` comes from the finished span and is refused with the same code as a fresh call.
  EXPECT_EQ(QTInsertChild(kept, 0, FourCharCode("abcd"), 1, 0, 0, nullptr, nullptr), qtmlUninitialized);
  EXPECT_EQ(NativePathNameToFSSpec("/tmp", &spec, 0), qtmlUninitialized);
  EXPECT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), qtmlUninitialized);
  EXPECT_EQ(OpenDefaultComponent(MovieExportType, FourCharCode("3gpp")), nullptr);
  EXPECT_EQ(FindNextComponent(nullptr, &any), nullptr);
  EXPECT_EQ(GetMoviesError(), qtmlUninitialized);

  InitializeQTML(0);
  EXPECT_EQ(QTNewAtomContainer(&container), qtmlUninitialized);  // EnterMovies not yet called
  ASSERT_EQ(EnterMovies(), noErr);
  EXPECT_EQ(QTNewAtomContainer(&container), noErr);
  // A new span lists components again, since EnterMovies rebuilds the list.
  EXPECT_NE(FindNextComponent(nullptr, &any), nullptr);
  ExitMovies();
  TerminateQTML();
}

TEST(PressovaMovieServiceTest, OpeningErrors) {
  std::string movie = SmallMovie();
  ASSERT_FALSE(movie.empty());
  std::string dir = TempDir();
  // Files that exist but hold no movie, 4000 equal bytes and an empty file: both open as files and
  // fail as movies with noMovieFound.
  WriteFile(dir + "/noise.mp4", ByteString(4000, '\x5A'));
  WriteFile(dir + "/empty.mov", "");
  ::mkfifo((dir + "/fifo.mp4").c_str(), 0644);
  struct Case {
    std::string path;
    OSErr expected;
  } cases[] = {
      {movie, noErr},
      {dir + "/missing.mp4", fnfErr},
      {dir, fnfErr},                // a folder is no file
      {dir + "/fifo.mp4", fnfErr},  // nor a FIFO: opening it would wait for a writer
      {dir + "/noise.mp4", noMovieFound},
      {dir + "/empty.mov", noMovieFound},
  };
  Span span;
  for (const Case& c : cases) {
    OSErr err = noErr;
    Movie m = OpenMovie(c.path, err);
    EXPECT_EQ(err, c.expected) << c.path;
    // A movie handle is given exactly when the open succeeded.
    EXPECT_EQ(m != nullptr, c.expected == noErr) << c.path;
  }
}

TEST(PressovaMovieServiceTest, AtomContainerOrderAndData) {
  Span span;
  QTAtomContainer c = nullptr;
  ASSERT_EQ(QTNewAtomContainer(&c), noErr);
  QTAtom parent = 0, first = 0, second = 0, front = 0, leaf = 0;
  // The fifth argument places the child: the two with 0 are appended in turn, while 'frnt' with 1
  // goes ahead of both.
  ASSERT_EQ(QTInsertChild(c, 0, FourCharCode("prnt"), 1, 0, 0, nullptr, &parent), noErr);
  ASSERT_EQ(QTInsertChild(c, parent, FourCharCode("one "), 1, 0, 3, "abc", &first), noErr);
  ASSERT_EQ(QTInsertChild(c, parent, FourCharCode("two "), 2, 0, 1, "z", &second), noErr);
  ASSERT_EQ(QTInsertChild(c, parent, FourCharCode("frnt"), 3, 1, 0, nullptr, &front), noErr);
  // A leaf with data takes no children.
  EXPECT_EQ(QTInsertChild(c, first, FourCharCode("bad "), 1, 0, 0, nullptr, &leaf), paramErr);

  std::vector<QTAtom> order;
  QTAtom child = 0;
  while (QTNextChildAnyType(c, parent, child, &child) == noErr && child != 0) order.push_back(child);
  EXPECT_EQ(order, (std::vector<QTAtom>{front, first, second}));

  int32_t size = -1;
  char* data = nullptr;
  ASSERT_EQ(QTGetAtomDataPtr(c, parent, &size, &data), noErr);
  EXPECT_EQ(size, 0);  // an atom with children
  ASSERT_EQ(QTGetAtomDataPtr(c, first, &size, &data), noErr);
  EXPECT_EQ(std::string(data, size_t(size)), "abc");
  QTAtomType type = 0;
  QTAtomID id = 0;
  ASSERT_EQ(QTGetAtomTypeAndID(c, second, &type, &id), noErr);
  EXPECT_EQ(type, FourCharCode("two "));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(QTDisposeAtomContainer(c), noErr);
  // After disposal the handle is refused with paramErr rather than read.
  EXPECT_EQ(QTNextChildAnyType(c, 0, 0, &child), paramErr);
}

std::string SubtypeList() {
  std::string list;
  ComponentDescription looking;
  looking.componentType = MovieExportType;
  for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking)) {
    ComponentDescription d;
    EXPECT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(d.componentType, MovieExportType);
    // The subtype is printed from its top byte down, so 'WAVE' comes out as the letters W, A, V,
    // E.
    for (int shift = 24; shift >= 0; shift -= 8) list += char((d.componentSubType >> shift) & 0xFF);
    list += " ";
  }
  return list;
}

TEST(PressovaMovieServiceTest, ComponentsInTheirOrder) {
  Span span;
  // Debian's FFmpeg has every muxer and default encoder the five need.
  EXPECT_EQ(SubtypeList(), "3gpp 3gp2 mpg4 MooV WAVE ");
  // An unknown subtype and a type other than MovieExportType both give no instance.
  EXPECT_EQ(OpenDefaultComponent(MovieExportType, FourCharCode("abc ")), nullptr);
  EXPECT_EQ(OpenDefaultComponent(FourCharCode("eat "), FourCharCode("3gpp")), nullptr);
  ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCharCode("3gpp"));
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(CloseComponent(exporter), noErr);
  // The first close destroyed the instance, so the second finds nothing.
  EXPECT_EQ(CloseComponent(exporter), paramErr);
}

// The data of settings atom `parent`/`child` of an exporter.
std::string SettingData(QTAtomContainer c, OSType parent, OSType child) {
  QTAtom p = 0, a = 0;
  QTAtomType type = 0;
  while (QTNextChildAnyType(c, 0, p, &p) == noErr && p != 0) {
    QTGetAtomTypeAndID(c, p, &type, nullptr);
    if (type != parent) continue;
    while (QTNextChildAnyType(c, p, a, &a) == noErr && a != 0) {
      QTGetAtomTypeAndID(c, a, &type, nullptr);
      int32_t size = 0;
      char* data = nullptr;
      QTGetAtomDataPtr(c, a, &size, &data);
      if (type == child) return std::string(data, size_t(size));
    }
  }
  // '-' tells a missing atom apart from one whose data is empty.
  return "-";
}

// Every settings atom's data, in order.
ByteString AllSettings(QTAtomContainer c) {
  ByteString all;
  QTAtom group = 0;
  while (QTNextChildAnyType(c, 0, group, &group) == noErr && group != 0) {
    QTAtom a = 0;
    while (QTNextChildAnyType(c, group, a, &a) == noErr && a != 0) {
      int32_t size = 0;
      char* data = nullptr;
      QTGetAtomDataPtr(c, a, &size, &data);
      // The '|' after each atom keeps the boundaries, so moving a byte from one atom to the next
      // still changes the result.
      all += ByteString(data, size_t(size)) + "|";
    }
  }
  return all;
}

TEST(PressovaMovieServiceTest, SettingsAtomsWithDefaultsAndChanges) {
  Span span;
  ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCharCode("3gpp"));
  ASSERT_NE(exporter, nullptr);
  QTAtomContainer settings = nullptr;
  ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &settings), noErr);
  const OSType vide = FourCharCode("vide"), soun = FourCharCode("soun");
  struct Case {
    OSType parent;
    const char* child;
    ByteString expected;
  } defaults[] = {
      {vide, "enab", "\x01"},     {vide, "codc", "mp4v"},        {vide, "wdth", U16(176)},
      {vide, "hght", U16(144)},   {vide, "fps ", U32(15 << 16)}, {vide, "bitr", U32(64000)},
      {vide, "keyi", U32(15)},    {soun, "enab", "\x01"},        {soun, "codc", "mp4a"},
      {soun, "rate", U32(16000)}, {soun, "chan", U16(1)},        {soun, "bitr", U32(24000)},
  };
  // The 3GPP defaults: 176x144 at 15 frames per second in 16.16 fixed point (15 << 16 = 983040),
  // mp4v at 64000 bit/s with a key frame every 15 frames, and mono mp4a at 16000 Hz and 24000
  // bit/s; sizes and counts are 2 or 4 bytes from U16 and U32.
  for (const Case& c : defaults) {
    char name[5] = {c.child[0], c.child[1], c.child[2], c.child[3], 0};
    // Builds the code with the first letter in the top byte: 'codc' gives 0x636F6463.
    OSType child = (OSType(uint8_t(name[0])) << 24) | (OSType(uint8_t(name[1])) << 16) |
                   (OSType(uint8_t(name[2])) << 8) | OSType(uint8_t(name[3]));
    EXPECT_EQ(SettingData(settings, c.parent, child), c.expected) << c.child;
  }

  // Settings handed over: taken when the component can export with them,
  // refused otherwise with a cause naming the setting, never replaced.
  // Missing atoms take the defaults; unknown ones are passed over.
  struct Atom {
    OSType parent;
    const char* type;
    ByteString data;
  };
  struct Handed {
    const char* name;
    std::vector<Atom> atoms;
    std::string cause;  // empty: taken
  } handed[] = {
      {"AMR-NB as it is coded",
       {{soun, "codc", "samr"},
        {soun, "rate", U32(8000)},
        {soun, "bitr", U32(12200)},
        {soun, "what", "?"},
        {vide, "xxxx", ""}},
       ""},
      {"AMR-NB at the default rate",
       {{soun, "codc", "samr"}},
       "soun/rate 16000: AMR-NB (samr) codes 8000 Hz only"},
      {"AMR-NB between its modes",
       {{soun, "codc", "samr"}, {soun, "rate", U32(8000)}, {soun, "bitr", U32(12000)}},
       "soun/bitr 12000: AMR-NB (samr) codes 4750, 5150, 5900, 6700, 7400, 7950, 10200 or 12200 bit/s only"},
      {"a codec the file cannot hold",
       {{soun, "codc", "lpcm"}},
       "soun/codc lpcm: the 3GPP component takes mp4a, samr, copy"},
      {"a value of another width", {{soun, "rate", U16(8000)}}, "soun/rate: 2 bytes where the field has 4"},
      {"an AAC rate the encoder does not code",
       {{soun, "rate", U32(12345)}},
       "soun/rate 12345: the mp4a encoder takes 0 (the source's) or 96000, 88200, 64000, 48000, 44100, "
       "32000, "
       "24000, 22050, 16000, 12000, 11025, 8000, 7350"},
      {"an odd width", {{vide, "wdth", U16(177)}}, "vide/wdth 177: the coded picture's width is even"},
      {"a size H.263 does not code",
       {{vide, "codc", "h263"}, {vide, "wdth", U16(200)}, {vide, "hght", U16(150)}},
       "vide/wdth 200, vide/hght 150: H.263 codes only 128x96, 176x144, 352x288, 704x576, 1408x1152"},
      {"H.263 at QCIF", {{vide, "codc", "h263"}}, ""},
      {"a frame rate past 120",
       {{vide, "fps ", U32(0xFFFFFFFF)}},
       "vide/fps 65536.000 (0xFFFFFFFF): the field takes 0 (the source's) or 1 to 120"},
      {"no key frames", {{vide, "keyi", U32(0)}}, "vide/keyi 0: the field takes 1 to 1000"},
      {"an on/off of 2", {{vide, "enab", "\x02"}}, "vide/enab 2: the field takes 0 (off) or 1 (on)"},
  };
  for (const Handed& h : handed) {
    // Handing back the default container before each case resets both settings and refusal, so
    // each case is judged on its own.
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);  // back to the defaults
    QTAtomContainer change = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&change), noErr);
    // Each change has one 'vide' and one 'soun' group; groups[a.parent == soun] picks the second
    // for sound atoms and the first for video ones.
    QTAtom groups[2] = {0, 0};
    QTInsertChild(change, 0, vide, 1, 0, 0, nullptr, &groups[0]);
    QTInsertChild(change, 0, soun, 1, 0, 0, nullptr, &groups[1]);
    for (const Atom& a : h.atoms)
      QTInsertChild(change, groups[a.parent == soun], CodeOfText(a.type), 1, 0, int32_t(a.data.size()),
                    a.data.empty() ? nullptr : a.data.data(), nullptr);
    ComponentResult result = MovieExportSetSettingsFromAtomContainer(exporter, change);
    // A refusal returns paramErr, and its cause, naming field and value, must come back verbatim
    // through GetMoviesErrorCause.
    EXPECT_EQ(result, h.cause.empty() ? noErr : paramErr) << h.name;
    EXPECT_EQ(GetMoviesErrorCause(), h.cause) << h.name;
    QTAtomContainer after = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &after), noErr);
    // Refused settings leave the ones before (the defaults) in place.
    if (h.cause.empty()) {
      // A taken change must show as a difference in the settings read back.
      EXPECT_NE(AllSettings(after), AllSettings(settings)) << h.name;
    } else {
      EXPECT_EQ(AllSettings(after), AllSettings(settings)) << h.name;
    }
  }
}

TEST(PressovaMovieServiceTest, WritingNeverTouchesTheInputOrAFileItCannotFinish) {
  std::string source = SmallMovie();
  ASSERT_FALSE(source.empty());
  std::string dir = TempDir();
  std::string input = dir + "/in.mp4";
  // The input is a copy in a fresh folder, so the final listing sees only what this test wrote.
  WriteFile(input, ReadFile(source));
  Span span;
  OSErr err = noErr;
  Movie movie = OpenMovie(input, err);
  ASSERT_EQ(err, noErr);
  ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCharCode("3gpp"));
  FSSpec self{input};
  FSSpec nowhere{dir + "/no/such/folder/out.3gp"};
  // `self` is the movie's own file and `nowhere` lies in a missing folder; both exports fail with
  // wrPermErr.
  EXPECT_EQ(ConvertMovieToFile(movie, nullptr, &self, 0, kCreatorTVOD, -1, nullptr,
                               createMovieFileDeleteCurFile, exporter),
            wrPermErr);
  EXPECT_EQ(ConvertMovieToFile(movie, nullptr, &nowhere, 0, kCreatorTVOD, -1, nullptr,
                               createMovieFileDeleteCurFile, exporter),
            wrPermErr);
  // FlattenMovieData returns nothing and reports through GetMoviesError; the refused write leaves
  // the input's bytes unchanged.
  FlattenMovieData(movie, 0x41, &self, kCreatorTVOD, -1, createMovieFileDeleteCurFile);
  EXPECT_EQ(GetMoviesError(), wrPermErr);
  EXPECT_EQ(ReadFile(input), ReadFile(source));

  // The Wave exporter writes the sound alone. Written twice from one movie
  // (the second pass starts over at the first packet) gives the same file.
  ComponentInstance wave = OpenDefaultComponent(MovieExportType, FourCharCode("WAVE"));
  FSSpec first{dir + "/a.wav"}, second{dir + "/b.wav"};
  ASSERT_EQ(ConvertMovieToFile(movie, nullptr, &first, 0, kCreatorTVOD, -1, nullptr,
                               createMovieFileDeleteCurFile, wave),
            noErr);
  ASSERT_EQ(ConvertMovieToFile(movie, nullptr, &second, 0, kCreatorTVOD, -1, nullptr,
                               createMovieFileDeleteCurFile, wave),
            noErr);
  // The source's sound is 16000 Hz AAC, so the exporter converted it to 16-bit little-endian PCM
  // at 44100 Hz.
  EXPECT_EQ(ProbeStream(first.path, 0, "codec_name"), "pcm_s16le");
  EXPECT_EQ(ProbeStream(first.path, 0, "sample_rate"), "44100");
  // Equal bytes show that the second write read the packets from the start again.
  EXPECT_EQ(ReadFile(first.path), ReadFile(second.path));
  // Nothing but the two written files lies in the folder.
  CommandResult listing = RunCommand("ls " + Quote(dir));
  // No temporary file beside a destination survives either the refused writes or the finished
  // ones.
  EXPECT_EQ(listing.out, "a.wav\nb.wav\nin.mp4\n");
}

}  // namespace
