/*
 * Builds ISO base media (MP4) byte streams in memory for tests, parses bytes back into a tree of
 * atoms, and wraps files, temporary folders, shell commands and ffmpeg/ffprobe runs. Tests nest
 * TestAtom values with Leaf, Box and Large, fill bodies with the field helpers (U32, TkhdBody,
 * IlocBody and the like), and serialize them with Bytes. ParseAtoms, FindAll and ContainersExact
 * then check what a program wrote. All integers are written big-endian. TestMovie caches ffmpeg
 * output across runs, keyed on the exact argument text.
 */
#include "testing/movie_builder.h"

#include <stdlib.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "atoms/atom_io.h"

TestAtom Leaf(const ByteString& type, const ByteString& body) {
  TestAtom a;
  a.type = type;
  a.body = body;
  return a;
}

TestAtom Box(const ByteString& type, std::vector<TestAtom> children) {
  TestAtom a;
  a.type = type;
  a.children = std::move(children);
  a.container = true;
  return a;
}

TestAtom Large(TestAtom atom) {
  atom.largeSize = true;
  return atom;
}

ByteString Bytes(const TestAtom& atom) {
  // The body is built first so its length sets the size. For example, a "free" leaf with a 4-byte
  // body gets size 12, or 20 as a large atom, unless sizeOverride replaces it verbatim.
  ByteString body = atom.container ? Bytes(atom.children) : atom.body;
  int64_t header = atom.largeSize ? 16 : 8;
  int64_t size = atom.sizeOverride >= 0 ? atom.sizeOverride : int64_t(body.size()) + header;
  // Size field 1 signals that the 64-bit size follows the type.
  if (atom.largeSize) return U32(1) + atom.type + U64(uint64_t(size)) + body;
  return U32BEBytes(uint32_t(size)) + atom.type + body;
}

ByteString Bytes(const std::vector<TestAtom>& atoms) {
  ByteString out;
  for (const auto& a : atoms) out += Bytes(a);
  return out;
}

ByteString U8(uint32_t v) { return ByteString(1, char(v)); }
ByteString U16(uint32_t v) { return U16BEBytes(v); }
ByteString U32(uint32_t v) { return U32BEBytes(v); }
// High word first, so 0x100000002 becomes 00 00 00 01 00 00 00 02.
ByteString U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
ByteString UN(uint64_t v, int width) {
  // Any width other than 2, 4 or 8 yields no bytes, which is how a field size of 0 drops a field
  // from iloc or sidx.
  return width == 8 ? U64(v) : width == 4 ? U32(uint32_t(v)) : width == 2 ? U16(uint32_t(v)) : "";
}
ByteString Zeros(size_t n) { return ByteString(n, '\0'); }

// Rate 1.0 and volume 1.0 are 16.16 and 8.8 fixed point. The matrix and pre-defined fields are all
// zero, and the next track ID is 2.
ByteString MvhdBody(uint32_t creationTime, uint32_t timescale, uint32_t duration) {
  // version/flags, creation, modification, timescale, duration, then 80 bytes
  return U32(0) + U32(creationTime) + U32(creationTime) + U32(timescale) + U32(duration) + U32(0x00010000) +
         U16(0x0100) + Zeros(10) + Zeros(36) + Zeros(24) + U32(2);
}

// Flags 7 mark the track as enabled, in the movie and in the preview.
ByteString TkhdBody(uint32_t trackID, uint32_t width, uint32_t height, uint32_t volume, uint32_t duration) {
  // version/flags, creation, modification, track ID, reserved, duration,
  // reserved 8, layer, alternate group, volume, reserved, matrix 36, width, height
  ByteString b = U32(7) + U32(0) + U32(0) + U32(trackID) + U32(0) + U32(duration) + Zeros(8) + U16(0) +
                 U16(0) + U16(volume) + U16(0);
  // Identity matrix: 16.16 fixed point for a and d, 2.30 fixed point (0x40000000) for w.
  b += U32(0x00010000) + U32(0) + U32(0) + U32(0) + U32(0x00010000) + U32(0) + U32(0) + U32(0) +
       U32(0x40000000);
  // Width and height are 16.16 fixed point, so 640 becomes 0x02800000.
  b += U32(width << 16) + U32(height << 16);
  return b;
}

ByteString MdhdBody(uint32_t timescale, uint32_t duration) {
  // Version 0 layout: creation and modification times are zero, then timescale, duration, packed
  // language and pre-defined.
  return U32(0) + U32(0) + U32(0) + U32(timescale) + U32(duration) + U16(0x55C4) + U16(0);
}

ByteString SttsBody(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  ByteString b = U32(0) + U32(uint32_t(entries.size()));
  // Each pair is (sample count, sample delta).
  for (auto [count, delta] : entries) b += U32(count) + U32(delta);
  return b;
}

ByteString StcoBody(const std::vector<uint32_t>& offsets) {
  ByteString b = U32(0) + U32(uint32_t(offsets.size()));
  for (uint32_t o : offsets) b += U32(o);
  return b;
}

ByteString Co64Body(const std::vector<uint64_t>& offsets) {
  ByteString b = U32(0) + U32(uint32_t(offsets.size()));
  for (uint64_t o : offsets) b += U64(o);
  return b;
}

ByteString TfhdBody(uint32_t flags, uint32_t trackID, uint64_t baseDataOffset, uint32_t defaultDuration,
                    uint32_t defaultFlags) {
  // The flags word carries version 0 in its top byte. Optional fields must follow in ascending
  // flag-bit order, which is why the checks below are sequenced.
  ByteString b = U32(flags) + U32(trackID);
  if (flags & 0x01) b += U64(baseDataOffset);
  if (flags & 0x02) b += U32(1);
  if (flags & 0x08) b += U32(defaultDuration);
  if (flags & 0x10) b += U32(0);
  if (flags & 0x20) b += U32(defaultFlags);
  return b;
}

ByteString TrunBody(uint32_t flags, int32_t dataOffset, const std::vector<TrunSample>& samples) {
  ByteString b = U32(flags) + U32(uint32_t(samples.size()));
  // A negative offset is stored as two's complement; for example, -8 becomes 0xFFFFFFF8. Flag bits
  // other than the four tested here are written into the header but add no fields.
  if (flags & 0x001) b += U32(uint32_t(dataOffset));
  for (const auto& s : samples) {
    if (flags & 0x100) b += U32(s.duration);
    if (flags & 0x200) b += U32(s.size);
    if (flags & 0x400) b += U32(s.flags);
  }
  return b;
}

ByteString TfdtBody(int version, uint64_t time) {
  return U32(uint32_t(version) << 24) + (version == 1 ? U64(time) : U32(uint32_t(time)));
}

ByteString SidxBody(int version, uint32_t referenceID, uint64_t firstOffset,
                    const std::vector<SidxReference>& references) {
  // Version 1 widens both the earliest presentation time and the first offset to 8 bytes.
  int width = version == 1 ? 8 : 4;
  ByteString b = U32(uint32_t(version) << 24) + U32(referenceID) + U32(1000) + UN(0, width) +
                 UN(firstOffset, width) + U16(0) + U16(uint32_t(references.size()));
  for (const auto& r : references)
    b += U32((r.toIndex ? 0x80000000u : 0) | (r.size & 0x7FFFFFFF)) + U32(r.duration) + U32(0x90000000u);
  return b;
}

ByteString SaioBody(int version, bool withType, const std::vector<uint64_t>& offsets) {
  // Flag bit 1 announces the aux info type and parameter that follow.
  ByteString b = U32(uint32_t(version) << 24 | (withType ? 1 : 0));
  if (withType) b += ByteString("cenc") + U32(0);
  b += U32(uint32_t(offsets.size()));
  for (uint64_t o : offsets) b += version == 1 ? U64(o) : U32(uint32_t(o));
  return b;
}

ByteString IlocBody(const IlocLayout& l, const std::vector<IlocItem>& items) {
  // Version 2 widens the item count and the item IDs to 4 bytes.
  int idWidth = l.version == 2 ? 4 : 2;
  // Two bytes of nibbles follow. For example, offsetSize 4 and lengthSize 8 give 0x48. The index
  // nibble stays 0 in version 0.
  ByteString b = U32(uint32_t(l.version) << 24) + U8(uint32_t(l.offsetSize << 4 | l.lengthSize)) +
                 U8(uint32_t(l.baseSize << 4 | (l.version >= 1 ? l.indexSize : 0))) +
                 UN(items.size(), idWidth);
  for (const auto& item : items) {
    b += UN(item.id, idWidth);
    if (l.version >= 1) b += U16(uint32_t(item.method));
    b += U16(0) + UN(item.base, l.baseSize) + U16(uint32_t(item.extents.size()));
    for (const auto& e : item.extents) {
      // With indexSize 0, UN writes nothing here.
      if (l.version >= 1) b += UN(e.index, l.indexSize);
      b += UN(e.offset, l.offsetSize) + UN(e.length, l.lengthSize);
    }
  }
  return b;
}

ByteString MetaBody(const ByteString& atoms) {
  // Handler body: pre-defined 0, handler type "pict", 12 reserved bytes, and an empty
  // null-terminated name.
  return U32(0) + Bytes(Leaf("hdlr", U32(0) + U32(0) + "pict" + Zeros(12) + U8(0))) + atoms;
}

ByteString EsdsAtom(uint32_t maxBitrate, uint32_t avgBitrate, bool longLengths) {
  // The long form pads each descriptor length to four bytes with continuation bits. Both forms put
  // the whole length in one 7-bit byte, so lengths must stay below 128.
  auto len = [&](uint32_t n) { return longLengths ? ByteString("\x80\x80\x80", 3) + U8(n) : U8(n); };
  ByteString decoderSpecific = U8(5) + len(2) + ByteString("\x12\x10", 2);
  // Object type 0x40 and stream type byte 0x15, then a zero buffer size (three bytes) and the two
  // bitrates.
  ByteString config =
      U8(0x40) + U8(0x15) + U8(0) + U16(0) + U32(maxBitrate) + U32(avgBitrate) + decoderSpecific;
  ByteString decoderConfig = U8(4) + len(uint32_t(config.size())) + config;
  ByteString sl = U8(6) + len(1) + U8(2);
  ByteString esBody = U16(1) + U8(0) + decoderConfig + sl;
  // Descriptors are assembled innermost first, so each length can be taken from the finished inner
  // bytes: ES (tag 3) contains decoder config (4), which contains decoder specific info (5); SL
  // config (6) follows.
  ByteString es = U8(3) + len(uint32_t(esBody.size())) + esBody;
  ByteString body = U32(0) + es;
  return U32(uint32_t(body.size() + 8)) + "esds" + body;
}

ByteString VisualSampleEntry(const ByteString& format, uint32_t width, uint32_t height,
                             const ByteString& extraAtoms) {
  // Data reference index 1, 72 dpi horizontal and vertical resolution, one frame per sample, a
  // 32-byte empty compressor name, depth 24, and pre-defined -1.
  ByteString b = Zeros(6) + U16(1) + Zeros(16) + U16(width) + U16(height) + U32(0x00480000) +
                 U32(0x00480000) + U32(0) + U16(1) + Zeros(32) + U16(24) + U16(0xFFFF);
  b += extraAtoms;
  return U32(uint32_t(b.size() + 8)) + format + b;
}

ByteString AudioSampleEntry(const ByteString& format, uint32_t channels, uint32_t sampleRate,
                            const ByteString& extraAtoms) {
  ByteString b =
      Zeros(6) + U16(1) + Zeros(8) + U16(channels) + U16(16) + U16(0) + U16(0) + U32(sampleRate << 16);
  b += extraAtoms;
  return U32(uint32_t(b.size() + 8)) + format + b;
}

ByteString StsdBody(const ByteString& sampleEntry) { return U32(0) + U32(1) + sampleEntry; }

namespace {
// Reads sibling atoms in [start, start + length) and stops at the first header that does not fit
// or has an impossible size. Parsing never throws; bad data just ends the level.
std::vector<ParsedAtom> ParseRange(const ByteString& bytes, int64_t start, int64_t length, int depth) {
  std::vector<ParsedAtom> atoms;
  int64_t at = start;
  const int64_t levelEnd = start + length;
  // Only full 8-byte headers are read, so trailing bytes shorter than a header are ignored.
  while (at + 8 <= levelEnd) {
    ParsedAtom a;
    a.offset = at;
    a.sizeField = ReadU32BE(bytes.data(), at);
    uint64_t size = a.sizeField;
    if (a.sizeField == 1) {
      if (at + 16 > levelEnd) break;
      size = uint64_t(ReadU32BE(bytes.data(), at + 8)) << 32 | ReadU32BE(bytes.data(), at + 12);
      a.headerSize = 16;
    } else if (a.sizeField == 0 && depth == 0) {
      size = uint64_t(levelEnd - at);
    }
    if (size < uint64_t(a.headerSize) || size > UINT32_MAX) break;
    a.size = uint32_t(size);
    a.type = bytes.substr(size_t(at + 4), 4);
    // A declared size past the data is clamped, so a truncated atom keeps a short body. Its size
    // still advances `at`, which ends the loop.
    int64_t end = std::min<int64_t>(at + a.size, int64_t(bytes.size()));
    a.body = bytes.substr(size_t(a.BodyOffset()), size_t(end - a.BodyOffset()));
    // Containers need room for at least one child header. Nesting stops at kMaxAtomDepth, so deep
    // or cyclic data cannot recurse without limit.
    if (a.size >= uint32_t(a.headerSize + 8) && IsContainerType(a.type, TypeMatch::Exact) &&
        depth < kMaxAtomDepth)
      a.children = ParseRange(bytes, a.BodyOffset(), end - a.BodyOffset(), depth + 1);
    atoms.push_back(std::move(a));
    at += atoms.back().size;
  }
  return atoms;
}

void Collect(const std::vector<ParsedAtom>& atoms, const std::vector<std::string>& parts, size_t i,
             std::vector<const ParsedAtom*>& found) {
  // The search is depth-first in byte order, so matches come out in file order, and every atom
  // matching the full path is kept.
  for (const auto& a : atoms) {
    if (a.type != parts[i]) continue;
    if (i + 1 == parts.size())
      found.push_back(&a);
    else
      Collect(a.children, parts, i + 1, found);
  }
}
}  // namespace

std::vector<ParsedAtom> ParseAtoms(const ByteString& bytes) {
  return ParseRange(bytes, 0, int64_t(bytes.size()), 0);
}

std::vector<const ParsedAtom*> FindAll(const std::vector<ParsedAtom>& atoms, const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream ss(path);
  // A leading slash yields an empty first segment, which matches no 4-byte type, so "/moov" finds
  // nothing.
  for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
  std::vector<const ParsedAtom*> found;
  if (!parts.empty()) Collect(atoms, parts, 0, found);
  return found;
}

const ParsedAtom* FindAtom(const std::vector<ParsedAtom>& atoms, const std::string& path) {
  auto all = FindAll(atoms, path);
  return all.empty() ? nullptr : all.front();
}

bool ContainersExact(const std::vector<ParsedAtom>& atoms, int64_t length) {
  int64_t sum = 0;
  for (const auto& a : atoms) {
    sum += a.size;
    // Each container with children must be filled by them exactly: a moov of size 108 with an
    // 8-byte header needs children summing to 100. Containers left without children are not
    // checked.
    if (!a.children.empty() && !ContainersExact(a.children, int64_t(a.size) - a.headerSize)) return false;
  }
  return sum == length;
}

namespace {
// Folders made by TempDir, removed when the test program ends (kept when
// LUNVIK_KEEP_TEMP is set, to look at what a failing test wrote).
std::vector<std::string>& TempDirs() {
  // A function-local static is constructed on first use, so the list exists before any TempDir
  // call and still exists when the atexit handler runs.
  static std::vector<std::string> dirs;
  return dirs;
}

void RemoveTempDirs() {
  if (std::getenv("LUNVIK_KEEP_TEMP")) return;
  for (const auto& dir : TempDirs()) std::system(("rm -rf " + Quote(dir)).c_str());
}
}  // namespace

std::string TempDir() {
  char pattern[] = "/tmp/lunvik-test-XXXXXX";
  // mkdtemp fills in the X's in place. On failure the caller gets the shared /tmp, which is never
  // registered for removal.
  char* dir = ::mkdtemp(pattern);
  if (!dir) return "/tmp";
  // The handler is registered only once, on the first folder.
  if (TempDirs().empty()) std::atexit(RemoveTempDirs);
  TempDirs().push_back(dir);
  return dir;
}

std::string SourceDir() {
  const char* dir = std::getenv("LUNVIK_SOURCE_DIR");
  if (dir && *dir) return dir;
  std::string file = __FILE__;
  // Falls back to cutting the compiled path at its last "/testing/".
  return file.substr(0, file.rfind("/testing/"));
}

ByteString Utf16WithMark(const std::string& ascii, bool bigEndian) {
  ByteString bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // Each character becomes two bytes with a zero high byte. For example, "A" big-endian is FE FF
    // 00 41.
    bytes += bigEndian ? '\0' : c;
    bytes += bigEndian ? c : '\0';
  }
  return bytes;
}

void WriteFile(const std::string& path, const ByteString& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

ByteString ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields empty bytes; TestMovie relies on this for its cache check.
  ss << in.rdbuf();
  return ss.str();
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  // Stays -1 when popen fails or the child is ended by a signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& argument) {
  std::string q = "'";
  for (char c : argument) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

bool HaveProgram(const std::string& name) {
  return RunCommand("command -v " + Quote(name) + " >/dev/null 2>&1").status == 0;
}

namespace {
std::string MovieCacheDir() {
  const char* env = std::getenv("LUNVIK_MOVIE_CACHE");
  // Created on every call; mkdir -p succeeds if the folder already exists.
  std::string dir = env && *env ? env : "/tmp/lunvik-test-movies";
  RunCommand("mkdir -p " + Quote(dir));
  return dir;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}
}  // namespace

std::string TestMovie(const std::string& name, const std::string& args) {
  std::string path = MovieCacheDir() + "/" + name;
  std::string argsPath = path + ".args";
  // The cache hit needs the stored argument text to match exactly and the movie to be non-empty.
  if (ReadFile(argsPath) == args && !ReadFile(path).empty()) return path;
  // Made beside and renamed, so tests running at once never see half a movie.
  std::string temporary =
      path + ".part." + std::to_string(::getpid()) + "." + name.substr(name.find_last_of('.') + 1);
  CommandResult r =
      RunCommand("ffmpeg -nostdin -loglevel error -y " + args + " " + Quote(temporary) + " 2>&1");
  // A missing ffmpeg also lands here, through the shell's non-zero status.
  if (r.status != 0) return "";
  std::rename(temporary.c_str(), path.c_str());
  // The args file is written last, through its own per-process temporary and rename, so a matching
  // args file is only seen once its movie is in place.
  WriteFile(argsPath + "." + std::to_string(::getpid()), args);
  std::rename((argsPath + "." + std::to_string(::getpid())).c_str(), argsPath.c_str());
  return path;
}

std::vector<std::string> PacketChecksums(const std::string& path, bool ignoreEditLists) {
  CommandResult r = RunCommand(std::string("ffmpeg -nostdin -loglevel error ") +
                               (ignoreEditLists ? "-ignore_editlist 1 " : "") + "-i " + Quote(path) +
                               " -map 0 -c copy -f framemd5 - 2>/dev/null");
  std::vector<std::string> out;
  for (const auto& line : Lines(r.out))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

std::string ProbeWarnings(const std::string& path) {
  // Redirection order matters: stderr is first pointed at the pipe, then stdout is sent to
  // /dev/null, so only the messages are returned.
  return RunCommand("ffprobe -v warning -show_streams -show_format " + Quote(path) + " 2>&1 >/dev/null").out;
}

std::string ProbeStream(const std::string& path, int index, const std::string& field) {
  CommandResult r =
      RunCommand("ffprobe -v error -select_streams " + std::to_string(index) +
                 " -show_entries stream=" + field + " -of default=noprint_wrappers=1:nokey=1 " + Quote(path));
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}
