// rivetta on movies past 4 GiB: a real ffmpeg movie with 64-bit chunk offsets
// and a 64-bit "mdat" size, and movies whose 32-bit chunk offsets an insert
// pushes past 2^32, so that the "stco" has to become a "co64".
//
// These write several gigabytes under /tmp and take a minute or more, so
// they run only when asked for:
//
//   LUNVIK_LARGE_TESTS=1 build/rivetta/rivetta_core_tests --gtest_filter='LargeMovie*'
//
// The files are read with pread at 64-bit positions and only the "moov" is
// held in memory. What a test wrote is removed when it ends (kept with
// LUNVIK_KEEP_TEMP=1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/movie_builder.h"

namespace {

const std::string kRivetta = RIVETTA_PATH;
constexpr uint64_t k4GiB = uint64_t(1) << 32;

bool LargeTestsWanted() {
  const char* env = std::getenv("LUNVIK_LARGE_TESTS");
  return env && std::string(env) == "1";
}

#define SKIP_UNLESS_LARGE_TESTS_WANTED()                                                      \
  do {                                                                                        \
    if (!LargeTestsWanted())                                                                  \
      GTEST_SKIP() << "movies past 4 GiB are tested only on request: run "                    \
                      "LUNVIK_LARGE_TESTS=1 rivetta_core_tests --gtest_filter='LargeMovie*' " \
                      "(needs about 10 GB free under /tmp)";                                  \
  } while (0)

CommandResult Rivetta(const std::vector<std::string>& args) {
  std::string command = Quote(kRivetta);
  for (const auto& a : args) command += " " + Quote(a);
  return RunCommand(command + " 2>/dev/null");
}

// Removes the files a test writes when the test ends, passed or failed:
// they are gigabytes each, too many to leave for the end of the test program
// (which removes the test's folder).
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~RemovedAtEnd() {
    if (std::getenv("LUNVIK_KEEP_TEMP")) return;
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::vector<std::string> paths_;
};

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// A file read at 64-bit positions.
class BigFile {
 public:
  explicit BigFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~BigFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BigFile(const BigFile&) = delete;
  BigFile& operator=(const BigFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
  }
  ByteString Read(uint64_t position, size_t count) const {
    ByteString bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, bytes.data() + done, count - done, off_t(position + done));
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
  }

 private:
  int fd_;
};

uint64_t ReadU64BE(const ByteString& bytes, size_t at) {
  return (uint64_t(ReadU32BE(bytes.data(), int64_t(at))) << 32) | ReadU32BE(bytes.data(), int64_t(at + 4));
}

// A top-level atom: where it starts, its whole size and its header's length
// (16 for a 64-bit size, size field 1).
struct TopAtom {
  ByteString type;
  uint64_t offset = 0;
  uint64_t size = 0;
  int headerLength = 8;
};

// The top level of a file; `exact` tells whether its atoms fill the file
// exactly (no atom runs past the end, none is cut short).
std::vector<TopAtom> TopLevel(const BigFile& file, bool& exact) {
  std::vector<TopAtom> atoms;
  const uint64_t length = uint64_t(file.size());
  uint64_t at = 0;
  exact = false;
  while (at + 8 <= length) {
    ByteString header = file.Read(at, 16);
    TopAtom a;
    a.type = header.substr(4, 4);
    a.offset = at;
    a.size = ReadU32BE(header.data(), 0);
    if (a.size == 1) {
      if (header.size() < 16) return atoms;
      a.size = ReadU64BE(header, 8);
      a.headerLength = 16;
    } else if (a.size == 0) {
      a.size = length - at;
    }
    if (a.size < uint64_t(a.headerLength)) return atoms;
    atoms.push_back(a);
    at += a.size;
  }
  exact = at == length;
  return atoms;
}

const TopAtom* FindTop(const std::vector<TopAtom>& atoms, const ByteString& type) {
  for (const auto& a : atoms)
    if (a.type == type) return &a;
  return nullptr;
}

// The "moov" of a file, parsed (it holds only 32-bit sizes).
std::vector<ParsedAtom> ReadMoov(const BigFile& file, const TopAtom& moov) {
  return ParseAtoms(file.Read(moov.offset, size_t(moov.size)));
}

const char* kStbl = "moov/trak/mdia/minf/stbl";

// --- a real movie past 4 GiB -------------------------------------------------

// 70 s of uncompressed 1280x720 RGB (2.76 MB a frame) with a little AAC:
// 4.84 GB, written by ffmpeg in about 10 s since nothing is encoded but the
// sound. Raw video needs the QuickTime file format; ffmpeg writes "co64"
// chunk offsets and a 64-bit "mdat" size (in the place of its "wide" atom).
const char* kFfmpegMovieArgs =
    "-f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 70 "
    "-c:v rawvideo -c:a aac -b:a 64k";

// Each track's chunk offset atom in `moov` is a "co64" and none is an "stco".
void ExpectCo64InEveryTrack(const std::vector<ParsedAtom>& moov, const std::string& what) {
  EXPECT_TRUE(FindAll(moov, std::string(kStbl) + "/stco").empty()) << what;
  EXPECT_EQ(FindAll(moov, std::string(kStbl) + "/co64").size(), FindAll(moov, "moov/trak").size()) << what;
}

TEST(LargeMovieTest, FfmpegMoviePast4GiBWithTheHandsetSettings) {
  SKIP_UNLESS_LARGE_TESTS_WANTED();
  ASSERT_TRUE(HaveProgram("ffmpeg") && HaveProgram("ffprobe")) << "ffmpeg and ffprobe are needed";
  std::string dir = TempDir();
  const std::string in = dir + "/in.mov", out = dir + "/out.mov";
  RemovedAtEnd removed({in, out});
  CommandResult made = RunCommand(std::string("ffmpeg -nostdin -loglevel error -y ") + kFfmpegMovieArgs +
                                  " " + Quote(in) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_GT(uint64_t(FileSize(in)), k4GiB + k4GiB / 16);

  {  // What the test rests on: ffmpeg's own 64-bit fields.
    BigFile file(in);
    bool exact = false;
    auto top = TopLevel(file, exact);
    ASSERT_TRUE(exact);
    const TopAtom* mdat = FindTop(top, "mdat");
    const TopAtom* moov = FindTop(top, "moov");
    ASSERT_TRUE(mdat && moov);
    ASSERT_EQ(mdat->headerLength, 16);
    ASSERT_GT(mdat->size, k4GiB);
    ExpectCo64InEveryTrack(ReadMoov(file, *moov), "input");
  }

  CommandResult r = Rivetta({in, out, SourceDir() + "/examples/handset.ini"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("VideoTrack : 1 1280 x 720 25.00fps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AudioTrack : 2 44100Hz"), std::string::npos) << r.out;

  CommandResult probe = RunCommand("ffprobe -v error " + Quote(out) + " 2>&1");
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.out, "");
  // The same samples, stream-copied through the corrected offsets. Edit
  // lists are ignored: Build_edts gives every track a new one.
  std::vector<std::string> inPackets = PacketChecksums(in, true);
  EXPECT_GT(inPackets.size(), 3000u);
  EXPECT_EQ(PacketChecksums(out, true), inPackets);

  BigFile file(out);
  bool exact = false;
  auto top = TopLevel(file, exact);
  EXPECT_TRUE(exact) << "the top-level atoms fill the output exactly";
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].type, "uuid") << "the PROF atom comes first";
  const TopAtom* mdat = FindTop(top, "mdat");
  const TopAtom* moov = FindTop(top, "moov");
  ASSERT_TRUE(mdat && moov);
  EXPECT_EQ(mdat->headerLength, 16) << "the mdat keeps its 64-bit size";
  EXPECT_GT(mdat->size, k4GiB);
  auto moovAtoms = ReadMoov(file, *moov);
  EXPECT_TRUE(ContainersExact(moovAtoms, int64_t(moov->size)));
  ExpectCo64InEveryTrack(moovAtoms, "output");
  EXPECT_EQ(FindAll(moovAtoms, "moov/trak/edts").size(), 2u) << "new edit lists";
}

// --- 32-bit chunk offsets pushed past 2^32 --------------------------------------

// A movie of one track whose "stco" points into an "mdat" that ends just
// below 4 GiB. The "mdat" is sparse: only its chunks are written, each
// `kChunkBytes` of bytes that tell which chunk they are: one sample of raw
// 8x8 RGB, which ffmpeg copies without looking into it.
constexpr uint32_t kWidth = 8, kHeight = 8;
constexpr uint32_t kChunkBytes = kWidth * kHeight * 3;
constexpr uint64_t kMdatEnd = 0xFFFFF800;  // 4 GiB - 2 KiB
// Chunks near the end of the mdat; the inserts below (3,888 bytes) push the
// last three past 2^32, not the one before them. The first chunk of the
// track is the first byte of the media data (its offset is added below).
const std::vector<uint32_t> kHighChunks = {0xFFFFE000, 0xFFFFF200, 0xFFFFF400, 0xFFFFF600};
// The same number of chunks, only the last of them pushed past 2^32.
const std::vector<uint32_t> kOneChunkPast = {0xFFFFD000, 0xFFFFE000, 0xFFFFE800, 0xFFFFF600};

ByteString ChunkMark(size_t chunk) {
  ByteString mark;
  while (mark.size() < kChunkBytes) mark += "chunk " + std::to_string(chunk) + " of the large movie; ";
  return mark.substr(0, kChunkBytes);
}

ByteString HdlrBody(const ByteString& handler) {
  return U32(0) + U32(0) + handler + Zeros(12) + ByteString("video", 5) + U8(0);
}

TestAtom Moov(const std::vector<uint32_t>& chunks) {
  const uint32_t count = uint32_t(chunks.size());
  ByteString stsc = U32(0) + U32(1) + U32(1) + U32(1) + U32(1);  // one sample a chunk
  ByteString stsz = U32(0) + U32(kChunkBytes) + U32(count);
  return Box(
      "moov",
      {Leaf("mvhd", MvhdBody(0xC26B7565, 1000, count * 40)),
       Box("trak",
           {Leaf("tkhd", TkhdBody(1, kWidth, kHeight, 0, count * 40)),
            Box("mdia",
                {Leaf("mdhd", MdhdBody(25, count)), Leaf("hdlr", HdlrBody("vide")),
                 Box("minf",
                     {Leaf("vmhd", U32(1) + Zeros(8)),
                      Box("dinf", {Leaf("dref", U32(0) + U32(1) + U32(12) + "url " + U32(1))}),
                      Box("stbl", {Leaf("stsd", StsdBody(VisualSampleEntry("raw ", kWidth, kHeight, ""))),
                                   Leaf("stts", SttsBody({{count, 1}})), Leaf("stsc", stsc),
                                   Leaf("stsz", stsz), Leaf("stco", StcoBody(chunks))})})})})});
}

struct SparseMovie {
  std::vector<uint32_t> chunks;  // the input's chunk offsets
  uint64_t length = 0;
};

// Writes ftyp, then moov and mdat (or mdat and moov), the mdat ending at
// kMdatEnd with a 32-bit size. Returns false when the file could not be made.
bool WriteSparseMovie(const std::string& path, bool moovFirst, const std::vector<uint32_t>& highChunks,
                      SparseMovie& movie) {
  const ByteString ftyp = Bytes(Leaf("ftyp", ByteString("isom") + U32(0x200) + "isomiso2mp41"));
  // The moov's size does not depend on the offsets it holds.
  const uint64_t moovSize = Bytes(Moov(std::vector<uint32_t>(highChunks.size() + 1, 0))).size();
  const uint64_t mdatStart = ftyp.size() + (moovFirst ? moovSize : 0);
  movie.chunks = {uint32_t(mdatStart + 8)};
  movie.chunks.insert(movie.chunks.end(), highChunks.begin(), highChunks.end());
  const ByteString moov = Bytes(Moov(movie.chunks));
  const ByteString mdatHeader = U32(uint32_t(kMdatEnd - mdatStart)) + "mdat";
  movie.length = kMdatEnd + (moovFirst ? 0 : moov.size());

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  auto put = [&](uint64_t at, const ByteString& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
  };
  bool ok = put(0, ftyp) && put(mdatStart, mdatHeader) &&
            (moovFirst ? put(ftyp.size(), moov) : put(kMdatEnd, moov)) &&
            ::ftruncate(fd, off_t(movie.length)) == 0;
  for (size_t i = 0; ok && i < movie.chunks.size(); ++i) ok = put(movie.chunks[i], ChunkMark(i));
  return ::close(fd) == 0 && ok;
}

// Settings that insert 3,888 bytes first in the file: six "free" atoms of
// 648 bytes (a value holds at most 2,047 characters, 640 escaped zeros).
std::string InsertSettings() {
  std::string settings = "[Config]\nTitle=inserts past 4 GiB\n[InsertAtom]\n";
  for (int i = 0; i < 6; ++i) {
    settings += "Item" + std::to_string(i) + "=\\free";
    for (int j = 0; j < 640; ++j) settings += "%00";
    settings += "\n";
  }
  return settings;
}
constexpr uint64_t kInserted = 6 * 648;

void ExpectStcoWidenedToCo64(bool moovFirst, const std::vector<uint32_t>& highChunks) {
  std::string dir = TempDir();
  const std::string in = dir + "/in.mp4", out = dir + "/out.mp4";
  RemovedAtEnd removed({in, out});
  SparseMovie movie;
  ASSERT_TRUE(WriteSparseMovie(in, moovFirst, highChunks, movie)) << in;
  ASSERT_EQ(uint64_t(FileSize(in)), movie.length);
  WriteFile(dir + "/s.ini", InsertSettings());

  // The input as it was written: exact, its offsets 32-bit and all below 2^32.
  ByteString inMoov;
  {
    BigFile file(in);
    bool exact = false;
    auto top = TopLevel(file, exact);
    ASSERT_TRUE(exact);
    const TopAtom* moov = FindTop(top, "moov");
    ASSERT_TRUE(moov);
    inMoov = file.Read(moov->offset, size_t(moov->size));
    for (size_t i = 0; i < movie.chunks.size(); ++i)
      ASSERT_EQ(file.Read(movie.chunks[i], kChunkBytes), ChunkMark(i)) << i;
  }

  CommandResult r = Rivetta({in, out, dir + "/s.ini"});
  ASSERT_EQ(r.status, 0) << r.out;
  const uint64_t growth = moovFirst ? 4 * movie.chunks.size() : 0;  // moved by the co64's growth
  EXPECT_EQ(uint64_t(FileSize(out)), movie.length + kInserted + 4 * movie.chunks.size());

  BigFile file(out);
  bool exact = false;
  auto top = TopLevel(file, exact);
  EXPECT_TRUE(exact) << "the top-level atoms fill the output exactly";
  std::vector<ByteString> types;
  for (const auto& a : top) types.push_back(a.type);
  std::vector<ByteString> want(6, "free");
  want.push_back("ftyp");
  if (moovFirst) want.push_back("moov");
  want.push_back("mdat");
  if (!moovFirst) want.push_back("moov");
  EXPECT_EQ(types, want);
  const TopAtom* moov = FindTop(top, "moov");
  const TopAtom* mdat = FindTop(top, "mdat");
  ASSERT_TRUE(moov && mdat);
  EXPECT_EQ(mdat->headerLength, 8) << "the mdat keeps its 32-bit size";

  // The moov: the same atoms, the stco now a co64 and every container on
  // its way 4 bytes longer for each entry.
  auto inAtoms = ParseAtoms(inMoov);
  auto outAtoms = ReadMoov(file, *moov);
  EXPECT_TRUE(ContainersExact(outAtoms, int64_t(moov->size)));
  EXPECT_EQ(moov->size, inMoov.size() + 4 * movie.chunks.size());
  for (const char* path : {"moov", "moov/trak", "moov/trak/mdia", "moov/trak/mdia/minf", kStbl}) {
    const ParsedAtom* before = FindAtom(inAtoms, path);
    const ParsedAtom* after = FindAtom(outAtoms, path);
    ASSERT_TRUE(before && after) << path;
    EXPECT_EQ(after->size, before->size + 4 * movie.chunks.size()) << path;
  }
  EXPECT_EQ(FindAtom(outAtoms, std::string(kStbl) + "/stco"), nullptr);
  const ParsedAtom* co64 = FindAtom(outAtoms, std::string(kStbl) + "/co64");
  ASSERT_TRUE(co64);
  const ParsedAtom* stco = FindAtom(inAtoms, std::string(kStbl) + "/stco");
  ASSERT_TRUE(stco);
  EXPECT_EQ(co64->size, stco->size + 4 * movie.chunks.size());
  // In place of the stco, among the same siblings.
  std::vector<ByteString> siblingsBefore, siblingsAfter;
  for (const auto& a : FindAtom(inAtoms, kStbl)->children)
    siblingsBefore.push_back(a.type == "stco" ? "co64" : a.type);
  for (const auto& a : FindAtom(outAtoms, kStbl)->children) siblingsAfter.push_back(a.type);
  EXPECT_EQ(siblingsAfter, siblingsBefore);

  ASSERT_EQ(co64->body.size(), 8 + 8 * movie.chunks.size());
  EXPECT_EQ(ReadU32BE(co64->body.data(), 0), 0u) << "version and flags";
  ASSERT_EQ(ReadU32BE(co64->body.data(), 4), movie.chunks.size());
  size_t pastLimit = 0, wantPastLimit = 0;
  for (size_t i = 0; i < movie.chunks.size(); ++i) {
    uint64_t offset = ReadU64BE(co64->body, 8 + 8 * i);
    EXPECT_EQ(offset, movie.chunks[i] + kInserted + growth) << "chunk " << i;
    EXPECT_EQ(file.Read(offset, kChunkBytes), ChunkMark(i)) << "chunk " << i << " at " << offset;
    EXPECT_TRUE(offset >= mdat->offset + 8 && offset + kChunkBytes <= mdat->offset + mdat->size) << i;
    pastLimit += offset >= k4GiB;
    wantPastLimit += movie.chunks[i] + kInserted + growth >= k4GiB;
  }
  EXPECT_GE(wantPastLimit, 1u);
  EXPECT_EQ(pastLimit, wantPastLimit) << "the offsets that had to widen the stco";

  // ffmpeg finds the same samples through the new offsets.
  if (HaveProgram("ffmpeg")) {
    std::vector<std::string> inPackets = PacketChecksums(in, true);
    EXPECT_EQ(inPackets.size(), movie.chunks.size());
    EXPECT_EQ(PacketChecksums(out, true), inPackets);
  }
}

TEST(LargeMovieTest, StcoBecomesCo64WhenInsertsPushOffsetsPast4GiBMoovFirst) {
  SKIP_UNLESS_LARGE_TESTS_WANTED();
  ExpectStcoWidenedToCo64(true, kHighChunks);
}

TEST(LargeMovieTest, StcoBecomesCo64WhenInsertsPushOffsetsPast4GiBMoovLast) {
  SKIP_UNLESS_LARGE_TESTS_WANTED();
  ExpectStcoWidenedToCo64(false, kHighChunks);
}

// One offset past the limit: the stco is widened on its first overflowing
// entry alone.
TEST(LargeMovieTest, StcoBecomesCo64WhenOneOffsetPasses4GiB) {
  SKIP_UNLESS_LARGE_TESTS_WANTED();
  ExpectStcoWidenedToCo64(true, kOneChunkPast);
}

}  // namespace
