// lunvik-atoms: the printed tree of small movies built byte for byte (64-bit
// sizes, fragments, a segment index, an index), two trees in one list,
// broken levels, and the program run on a movie made by ffmpeg.
#include "viewer/atom_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/movie_builder.h"

namespace {

// The printed lines of the movie held in `bytes`, read from a file.
AtomTree TreeOf(const ByteString& bytes, const std::string& name) {
  // The tree is read from a real file written under the test's temporary directory, so the walk
  // goes through the same file reading as the program.
  const std::string path = TempDir() + "/" + name;
  WriteFile(path, bytes);
  FileHandle file = OpenForReading(path);
  EXPECT_TRUE(IsOpen(file));
  // The short name is passed rather than the path, so headings begin with the name alone (for
  // example "movie.mp4: 613 bytes"), whatever the temporary directory is.
  AtomTree tree = ReadAtomTree(file, name);
  // Every Printed call writes to the same path, movie.mp4, so each case's file is closed before
  // the next case rewrites it.
  CloseFile(file);
  return tree;
}

std::vector<std::string> Printed(const ByteString& bytes) {
  return FormatAtomTree(TreeOf(bytes, "movie.mp4"));
}

// Only the header's size field changes; the body bytes are still written. For example, a "junk"
// leaf with a 4-byte body and size 3 still takes 12 bytes, so its moov is 8 + 12 + 12 = 32.
TestAtom WithSize(TestAtom atom, int64_t size) {
  atom.sizeOverride = size;
  return atom;
}

// A random-access table of version 1: time and moof offset in 64 bits, then
// one-byte traf, trun and sample numbers.
ByteString TfraBodyV1(uint32_t trackID, const std::vector<uint64_t>& moofOffsets) {
  // Version 1 sits in the top byte of the version-and-flags word. Each entry takes 8 + 8 + 1 + 1 +
  // 1 = 19 bytes, so two entries give a 16 + 38 = 54-byte body, and the tfra line reads 62 with
  // its header.
  ByteString b = U32(1u << 24) + U32(trackID) + U32(0) + U32(uint32_t(moofOffsets.size()));
  for (size_t i = 0; i < moofOffsets.size(); ++i)
    b += U64(1000 * i) + U64(moofOffsets[i]) + U8(1) + U8(1) + U8(1);
  return b;
}

// 2024-01-01 00:00:00 UTC in seconds since 1904-01-01.
constexpr uint32_t kNewYear2024 = 3786912000u;

TEST(AtomTree, FragmentedMovieWithLargeSizesAndSegmentIndex) {
  // Size 0 at the top level is printed with form "end", and its size is what is left of the file:
  // the 3-byte body plus the 8-byte header gives 613 - 602 = 11.
  TestAtom runsToEnd = WithSize(Leaf("free", "end"), 0);
  // Large gives moov and mdat 16-byte headers. That is why mvhd starts at 16 + 16 = 32, and mdat
  // is 16 + 16 zeros = 32 bytes with form 64.
  const ByteString movie = Bytes({
      Leaf("ftyp", "isom" + U32(0)),
      Large(Box("moov",
                {Leaf("mvhd", MvhdBody(kNewYear2024, 1000, 3000)),
                 Box("trak",
                     {Leaf("tkhd", TkhdBody(1, 176, 144, 0, 3000)),
                      Box("mdia", {Leaf("mdhd", MdhdBody(16000, 48000)),
                                   Box("minf", {Box("stbl", {Leaf("co64", Co64Body({5000000000, 5000001000,
                                                                                    6000000000}))})})})})})),
      Leaf("sidx", SidxBody(1, 1, 0, {{false, 1000, 500}, {false, 2000, 500}})),
      Box("moof", {Leaf("mfhd", U32(0) + U32(1)),
                   Box("traf", {Leaf("tfhd", TfhdBody(0x01, 1, 5000000000)),
                                Leaf("trun", TrunBody(0x201, 88, {{0, 500, 0}, {0, 500, 0}}))})}),
      Large(Leaf("mdat", Zeros(16))),
      Box("mfra", {Leaf("tfra", TfraBodyV1(1, {400, 1400})), Leaf("mfro", U32(0) + U32(86))}),
      runsToEnd,
  });
  // The heading counts one trak and one moof. The sidx summary adds its two referenced sizes (1000
  // + 2000 = 3000). mfro's summary shows 86, the size of the mfra it closes. The tfhd's 64-bit
  // base data offset is printed in full.
  EXPECT_EQ(Printed(movie),
            (std::vector<std::string>{
                "movie.mp4: 613 bytes, 1 trak, 1 moof",
                "pos size form  atom",
                "  0   16 32    ftyp",
                " 16  320 64    moov",
                " 32  108 32      mvhd  v0, created 2024-01-01 00:00:00, duration 3000/1000",
                "140  196 32      trak",
                "148   92 32        tkhd  v0, created 0, track 1, duration 3000",
                "240   96 32        mdia",
                "248   32 32          mdhd  v0, created 0, duration 48000/16000",
                "280   56 32          minf",
                "288   48 32            stbl",
                "296   40 32              co64  entries 3, first 5000000000, last 6000000000",
                "336   64 32    sidx  v1, references 2, first offset 0, referenced size 3000",
                "400   84 32    moof",
                "408   16 32      mfhd",
                "424   60 32      traf",
                "432   24 32        tfhd  track 1, base data offset 5000000000",
                "456   28 32        trun  samples 2, data offset 88",
                "484   32 64    mdat",
                "516   86 32    mfra",
                "524   62 32      tfra  v1, track 1, entries 2, first moof 400, last moof 1400",
                "586   16 32      mfro  size 86",
                "602   11 end   free",
            }));
}

// Item locations in an ISO "meta" (walked after its version and flags), a
// sample description's entries, auxiliary information offsets in a sample
// table and in a fragment.
TEST(AtomTree, ItemLocationsAndAuxiliaryOffsets) {
  // The hdlr line comes from MetaBody. It sits at 20 because meta's children start after its
  // 8-byte header and 4 bytes of version and flags. Likewise, mp4v sits at 117 + 8 + 8 = 133,
  // after the stsd header, version, flags and entry count.
  const ByteString movie = Bytes({
      Box("moov",
          {Leaf("meta",
                MetaBody(Bytes(Leaf("iloc", IlocBody({1, 4, 4, 0, 0}, {{1, 0, 0, {{0, 100, 50}}}}))))),
           Box("trak",
               {Box("mdia", {Box("minf", {Box("stbl", {Leaf("stsd", StsdBody(VisualSampleEntry("mp4v", 176,
                                                                                               144, ""))),
                                                       Leaf("saio", SaioBody(0, false, {300}))})})})})}),
      Box("moof",
          {Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 2)), Leaf("saio", SaioBody(1, true, {16, 32}))})}),
  });
  // The tfhd flag 0x020000 is printed as "base is moof". The fragment's saio is 8 + 4 + 8 + 4 + 2
  // × 8 = 40 bytes: header, version and flags, auxiliary type, count, and two 64-bit offsets. The
  // sample table's v0 saio has no type, so it is 8 + 4 + 4 + 4 = 20.
  EXPECT_EQ(Printed(movie), (std::vector<std::string>{
                                "movie.mp4: 311 bytes, 1 trak, 1 moof",
                                "pos size form  atom",
                                "  0  239 32    moov",
                                "  8   77 32      meta",
                                " 20   33 32        hdlr",
                                " 53   32 32        iloc  v1, items 1",
                                " 85  154 32      trak",
                                " 93  146 32        mdia",
                                "101  138 32          minf",
                                "109  130 32            stbl",
                                "117  102 32              stsd",
                                "133   86 32                mp4v",
                                "219   20 32              saio  v0, entries 1, first 300",
                                "239   72 32    moof",
                                "247   64 32      traf",
                                "255   16 32        tfhd  track 2, base is moof",
                                "271   40 32        saio  v1, entries 2, first 16, last 32",
                            }));
}

TEST(AtomTree, TwoFilesMatchedByPathAndOrder) {
  auto movie = [](bool edited) {
    // The edit list body is version and flags, one entry, duration 3000, media time 1024 or 0, and
    // rate 0x10000. Only the media time differs between the two files.
    const ByteString elst = U32(0) + U32(1) + U32(3000) + U32(edited ? 0 : 1024) + U32(0x10000);
    std::vector<TestAtom> moov = {
        Leaf("mvhd", MvhdBody(0, 1000, 3000)),
        Box("trak",
            {Leaf("tkhd", TkhdBody(1, 0, 0, 0x100, 3000)), Box("edts", {Leaf("elst", elst)}),
             Box("mdia", {Leaf("mdhd", MdhdBody(16000, 48000)),
                          Box("minf", {Box("stbl", {Leaf("stco", edited ? StcoBody({52, 60, 68})
                                                                        : StcoBody({32, 40, 48}))})})})})};
    // The first file keeps a free atom between ftyp and mdat. The second drops it, puts a 28-byte
    // uuid (8 + 16 + 4) in front, and adds udta to moov. This moves mdat from 24 to 44, and the
    // stco offsets move by the same 20 (32 -> 52).
    if (!edited)
      return Bytes({Leaf("ftyp", "3gp4" + U32(0)), Leaf("free"), Leaf("mdat", Zeros(24)), Box("moov", moov)});
    moov.push_back(Box("udta", {Leaf("titl", "demo")}));
    const ByteString user("PROF\x21\xd2\x4f\xce\xbb\x88\x69\x5c\xfa\xc9\xc7\x40", 16);
    return Bytes({Leaf("uuid", user + U32(0)), Leaf("ftyp", "3gp4" + U32(0)), Leaf("mdat", Zeros(24)),
                  Box("moov", moov)});
  };
  const AtomTree first = TreeOf(movie(false), "in.3gp"), second = TreeOf(movie(true), "out.3gp");
  // Each file gets its own heading line marked "-" or "+". The moov line is "~" because its size
  // grows by udta's 20 bytes (336 -> 356). The trak line stays "=" although its elst and stco
  // children differ, because trak's size is unchanged and it has no summary. A line found in only
  // one file leaves the other file's columns blank.
  EXPECT_EQ(FormatAtomTreeDiff(first, second),
            (std::vector<std::string>{
                "- in.3gp: 392 bytes, 1 trak, 0 moof",
                "+ out.3gp: 432 bytes, 1 trak, 0 moof",
                "  pos size form | pos size form  atom",
                "+               |   0   28 32    uuid  user type PROF 21d24fcebb88695cfac9c740",
                "=   0   16 32   |  28   16 32    ftyp",
                "-  16    8 32   |                free",
                "=  24   32 32   |  44   32 32    mdat",
                "~  56  336 32   |  76  356 32    moov",
                "=  64  108 32   |  84  108 32      mvhd  v0, created 0, duration 3000/1000",
                "= 172  220 32   | 192  220 32      trak",
                "= 180   92 32   | 200   92 32        tkhd  v0, created 0, track 1, duration 3000",
                "= 272   36 32   | 292   36 32        edts",
                "~ 280   28 32   | 300   28 32          elst  entries 1, media time 1024->0",
                "= 308   84 32   | 328   84 32        mdia",
                "= 316   32 32   | 336   32 32          mdhd  v0, created 0, duration 48000/16000",
                "= 348   44 32   | 368   44 32          minf",
                "= 356   36 32   | 376   36 32            stbl",
                "~ 364   28 32   | 384   28 32              stco  entries 3, first 32->52, last 48->68",
                "+               | 412   20 32      udta",
                "+               | 420   12 32        titl",
            }));
  // The same file named twice: every line the same.
  for (const std::string& line : FormatAtomTreeDiff(first, first)) {
    // The skipped lines are the column heads and the two file headings, which start with "-" and
    // "+". Every other line of a file compared with itself must be "=".
    if (line.rfind("  pos", 0) != 0 && line[0] != '-' && line[0] != '+') {
      EXPECT_EQ(line[0], '=') << line;
    }
  }
}

// A broken level is one line saying what is wrong, and the walk goes on at
// the enclosing level.
TEST(AtomTree, BrokenLevelsArePrintedAndTheWalkGoesOn) {
  // The two atoms span 16 + 216 = 232 bytes. Cut at 190, moov (ends 232), trak (132 + 100) and
  // tkhd (140 + 92) each end 42 bytes past the file. Cut at 132, mvhd ends exactly there, and the
  // next header of moov's level would start at the file's end, 100 bytes short of moov's end.
  const ByteString twoAtoms = Bytes({Leaf("ftyp", "isom" + U32(0)),
                                     Box("moov", {Leaf("mvhd", MvhdBody(0, 1000, 3000)),
                                                  Box("trak", {Leaf("tkhd", TkhdBody(1, 0, 0, 0, 3000))})})});
  struct Case {
    const char* name;
    ByteString bytes;
    std::vector<std::string> lines;  // the tree's lines, after the heading and the column heads
  };
  // The remaining byte counts in these cases: junk at 20 in a 32-byte moov leaves 12 bytes. A
  // 64-bit header needs 16 bytes, so size 12 breaks and leaves 24 - 8 = 16. tkhd at 16 with size
  // 40 ends at 56, 24 past trak's end at 32, yet its sibling free at 32 is still walked. skip at
  // 18 leaves 28 - 18 = 10.
  const std::vector<Case> cases = {
      {"size below 8 inside a container",
       Bytes({Box("moov", {Leaf("free", "abcd"), WithSize(Leaf("junk", "xxxx"), 3)}), Leaf("free")}),
       {"  0   32 32    moov", "  8   12 32      free",
        " 20    3 32      ! size below its header: the rest of the level (12 bytes) is not read",
        " 32    8 32    free"}},
      {"a 64-bit size below its header",
       Bytes({Box("moov", {Large(WithSize(Leaf("junk"), 12))}), Leaf("free")}),
       {"  0   24 32    moov",
        "  8   12 64      ! size below its header: the rest of the level (16 bytes) is not read",
        " 24    8 32    free"}},
      {"size past its container",
       Bytes({Box("moov", {Box("trak", {WithSize(Leaf("tkhd", Zeros(8)), 40)}), Leaf("free")}),
              Leaf("mdat", "abcd")}),
       {"  0   40 32    moov", "  8   24 32      trak",
        " 16   40 32        tkhd  v0, short body  ! ends 24 bytes past its container",
        " 32    8 32      free", " 40   12 32    mdat"}},
      {"size 0 inside a container",
       Bytes({Box("moov", {Leaf("free", "ab"), WithSize(Leaf("skip", "cd"), 0)}), Leaf("free")}),
       {"  0   28 32    moov", "  8   10 32      free",
        " 18    0 end     skip  ! size 0 inside a container: the rest of the level (10 bytes) is not read",
        " 28    8 32    free"}},
      {"a truncated file",
       twoAtoms.substr(0, 190),
       {"  0   16 32    ftyp", " 16  216 32    moov  ! the file ends 42 bytes before this atom does",
        " 24  108 32      mvhd  v0, created 0, duration 3000/1000",
        "132  100 32      trak  ! the file ends 42 bytes before this atom does",
        "140   92 32        tkhd  v0, created 0, track 1, duration 3000  ! the file ends 42 bytes before "
        "this atom does"}},
      {"the file ends between two atoms of a level",
       twoAtoms.substr(0, 132),
       {"  0   16 32    ftyp", " 16  216 32    moov  ! the file ends 100 bytes before this atom does",
        " 24  108 32      mvhd  v0, created 0, duration 3000/1000",
        "132              ! the file ends here, 100 bytes before the level does"}},
      {"bytes after the last atom, fewer than a header",
       Bytes(Leaf("free")) + "abc",
       {"  0    8 32    free", "  8            ! 3 bytes left in the level, fewer than an atom header"}},
      {"types shown with their bytes escaped",
       Bytes(Leaf(ByteString("a\x01\\c", 4))),
       {"  0    8 32    a\\x01\\\\c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = Printed(c.bytes);
    // The heading and the column heads are dropped, so each case compares only the tree's own
    // lines.
    lines.erase(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Containers 8 bytes apart, far deeper than real movies: the walk stops at
// the named bound and goes on after them.
TEST(AtomTree, NestingDeeperThanTheBoundIsNotWalked) {
  TestAtom nested = Leaf("free");
  // Each Box adds an 8-byte header, so 300 levels around an 8-byte free put mdat at 300 × 8 + 8 =
  // 2408.
  for (int i = 0; i < 300; ++i) nested = Box("moov", {nested});
  const std::vector<std::string> lines = Printed(Bytes({nested, Leaf("mdat")}));
  // 255 moov lines print plainly. The 256th carries the bound message, and the 44 deeper moovs and
  // the free are never printed.
  ASSERT_EQ(lines.size(), size_t(2 + 256 + 1));
  EXPECT_NE(lines[2 + 255].find("! nested deeper than 256 levels: not walked"), std::string::npos);
  EXPECT_EQ(lines.back(), "2408    8 32    mdat");
}

// The program on a fragmented movie made by ffmpeg, with a segment index.
TEST(LunvikAtoms, PrintsTheTreeOfAFragmentedMovie) {
  if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is missing";
  // The two inputs give the heading's 2 trak. frag_keyframe yields moof atoms, and global_sidx
  // yields the sidx checked below.
  const std::string movie =
      TestMovie("viewer-fragmented-sidx.mp4",
                "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 3 "
                "-c:v mpeg4 -g 25 -c:a aac -movflags frag_keyframe+global_sidx");
  ASSERT_FALSE(movie.empty());
  const ByteString bytes = ReadFile(movie);
  int moofs = 0;
  // Adding the bool counts 1 for each moof atom ParseAtoms returns. This count must equal the
  // heading's moof count.
  for (const ParsedAtom& a : ParseAtoms(bytes)) moofs += a.type == "moof";
  ASSERT_GT(moofs, 0);
  const std::string program = Quote(LUNVIK_ATOMS_PATH);

  CommandResult r = RunCommand(program + " " + Quote(movie));
  EXPECT_EQ(r.status, 0);
  // The heading repeats the path exactly as it was given on the command line.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), movie + ": " + std::to_string(bytes.size()) +
                                                   " bytes, 2 trak, " + std::to_string(moofs) + " moof");
  EXPECT_NE(r.out.find("    sidx  v1, references "), std::string::npos);
  EXPECT_NE(r.out.find("        trun  samples "), std::string::npos);
  // Line ends are LF only.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  // The same file twice: one list, every atom the same.
  r = RunCommand(program + " " + Quote(movie) + " " + Quote(movie));
  EXPECT_EQ(r.status, 0);
  // With one file named twice, no line may start "~", and at least one line must start "= ".
  EXPECT_EQ(r.out.find("\n~"), std::string::npos);
  EXPECT_NE(r.out.find("\n= "), std::string::npos);

  // No arguments, or more than two, gives status 1 with the usage text on standard error.
  EXPECT_EQ(RunCommand(program + " 2>/dev/null").status, 1);
  EXPECT_EQ(RunCommand(program + " a b c 2>/dev/null").status, 1);
  // Both files are opened before anything is printed, so a missing second file gives status 2 and
  // leaves standard output empty.
  r = RunCommand(program + " " + Quote(movie) + " " + Quote(TempDir() + "/missing.mp4") + " 2>/dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
