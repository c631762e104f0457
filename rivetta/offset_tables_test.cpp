// Long offset tables ("stco", "co64", "tfra") are recorded whole and read
// from the input again when they are corrected and checked, rather than
// field by field. Both ways must give the same output byte for byte: every
// movie here is rewritten once with the tables recorded whole (however
// short) and once field by field, in a whole run each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/offset_fixups.h"
#include "rivetta/run.h"
#include "testing/movie_builder.h"
#include "testing/movie_convert.h"

namespace {

struct TablesRun {
  int32_t status = 0;
  ByteString output;
};

// One whole rivetta run in this process, with tables of at least `minimum`
// entries recorded whole.
TablesRun RunWithTablesFrom(uint32_t minimum, const std::string& in, const std::string& out,
                            const std::string& ini) {
  const uint32_t before = OffsetTableMinimum;
  OffsetTableMinimum = minimum;
  std::vector<std::string> args = {"rivetta", in, out, ini};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  TablesRun run;
  run.status = RunRivetta(int(argv.size()), argv.data());
  run.output = ReadFile(out);
  RunCommand("rm -f " + Quote(out));
  OffsetTableMinimum = before;
  return run;
}

const std::string kAv =
    "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 -c:v mpeg4 -g 25 -c:a "
    "aac ";

}  // namespace

TEST(OffsetTables, WholeTablesGiveTheOutputOfFieldByFieldEntries) {
  const std::string dir = TempDir();
  struct Movie {
    std::string name, path;
  };
  auto converted = [&](const std::string& name, const std::string& source,
                       ByteString (*convert)(const ByteString&)) {
    if (source.empty()) return std::string();
    WriteFile(dir + "/" + name, convert(ReadFile(source)));
    return dir + "/" + name;
  };
  const std::string progressive = TestMovie("tables-progressive.mp4", kAv);
  const std::string faststart = TestMovie("tables-faststart.mp4", kAv + "-movflags +faststart");
  const std::vector<Movie> movies = {
      {"moov at the end", progressive},
      {"moov first", faststart},
      {"mov", TestMovie("tables.mov", kAv + "-f mov")},
      {"fragments with an mfra",
       TestMovie("tables-fragments.mp4", kAv + "-movflags frag_keyframe+empty_moov")},
      {"ismv, tfra of version 1", TestMovie("tables.ismv", kAv + "-f ismv")},
      {"co64, moov at the end", converted("co64.mp4", progressive, WithCo64ChunkOffsets)},
      {"co64, moov first", converted("co64-faststart.mp4", faststart, WithCo64ChunkOffsets)},
  };
  WriteFile(dir + "/handset.ini", ReadFile(SourceDir() + "/examples/handset.ini"));
  WriteFile(dir + "/inserts.ini",
            "[Config]\nBuild_mfra=1\n[DeleteAtom]\nItem0=free\n"
            "[InsertAtom]\nItem0=\\skip%00\nItem1=\\moov\\trak\\skip%00%00\nItem2=/moov/trak/skip%00%00%00\n"
            "Item3=\\moov\\trak\\mdia\\minf\\stbl\\skip%00%00%00%00\nItem4=\\moof\\traf\\skip%00\n"
            "Item5=/moof/traf/skip%00%00\nItem6=/mfra/skip%00\n");
  WriteFile(dir + "/deleted.ini",
            "[DeleteAtom]\nItem0=stco\nItem1=co64\nItem2=tfra\n[InsertAtom]\nItem0=\\skip%00\n");
  for (const Movie& m : movies) {
    ASSERT_FALSE(m.path.empty()) << m.name << ": ffmpeg could not make the movie";
    for (const char* settings : {"handset.ini", "inserts.ini", "deleted.ini"}) {
      const std::string what = m.name + " with " + settings;
      TablesRun entries = RunWithTablesFrom(UINT32_MAX, m.path, dir + "/out.mp4", dir + "/" + settings);
      TablesRun tables = RunWithTablesFrom(1, m.path, dir + "/out.mp4", dir + "/" + settings);
      EXPECT_EQ(entries.status, 0) << what;
      EXPECT_EQ(tables.status, entries.status) << what;
      ASSERT_FALSE(entries.output.empty()) << what;
      EXPECT_TRUE(tables.output == entries.output) << what;
    }
  }
}
