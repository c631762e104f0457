#pragma once
// Test support: movies built in memory from atoms as nested values, a parser
// that reads bytes back into a tree, and file and program helpers.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "atoms/bytes.h"

// A node of a movie under construction: a leaf with a body, or a container
// with children. `sizeOverride` writes another size than the real one (in
// the 64-bit field when `largeSize`). A `largeSize` atom has size field 1
// and its size in 64 bits after the type: a 16-byte header.
struct TestAtom {
  ByteString type;
  ByteString body;
  std::vector<TestAtom> children;
  bool container = false;
  int64_t sizeOverride = -1;
  bool largeSize = false;
};

TestAtom Leaf(const ByteString& type, const ByteString& body = "");
TestAtom Box(const ByteString& type, std::vector<TestAtom> children);
// The atom written with a 64-bit size.
TestAtom Large(TestAtom atom);
// The bytes of the atoms, one after another.
ByteString Bytes(const std::vector<TestAtom>& atoms);
ByteString Bytes(const TestAtom& atom);

// Bodies of common atoms with the fields the programs read.
ByteString U8(uint32_t v);
ByteString U16(uint32_t v);
ByteString U32(uint32_t v);
ByteString U64(uint64_t v);
// A field of 0, 4 or 8 bytes (item location sizes).
ByteString UN(uint64_t v, int width);
ByteString Zeros(size_t n);
ByteString MvhdBody(uint32_t creationTime, uint32_t timescale = 1000, uint32_t duration = 0);
ByteString TkhdBody(uint32_t trackID, uint32_t width, uint32_t height, uint32_t volume,
                    uint32_t duration = 0);
ByteString MdhdBody(uint32_t timescale, uint32_t duration = 0);
ByteString SttsBody(const std::vector<std::pair<uint32_t, uint32_t>>& entries);
ByteString StcoBody(const std::vector<uint32_t>& offsets);
ByteString Co64Body(const std::vector<uint64_t>& offsets);

// Fragment atoms. The track fragment header holds the optional fields its
// flags name, in their order: base data offset (0x01), sample description
// index 1 (0x02), default duration (0x08), default size 0 (0x10), default
// flags (0x20).
ByteString TfhdBody(uint32_t flags, uint32_t trackID, uint64_t baseDataOffset = 0,
                    uint32_t defaultDuration = 0, uint32_t defaultFlags = 0);
// A track run: data offset (0x001) and per-sample duration (0x100), size
// (0x200) and flags (0x400) as its flags name them.
struct TrunSample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};
ByteString TrunBody(uint32_t flags, int32_t dataOffset, const std::vector<TrunSample>& samples);
// Base media decode time, 32-bit (version 0) or 64-bit (version 1).
ByteString TfdtBody(int version, uint64_t time);
// Segment index: reference ID, timescale 1000, earliest presentation time 0,
// the first offset (32-bit in version 0, 64-bit in version 1), then the
// references (type bit, 31-bit size, duration, starts with SAP).
struct SidxReference {
  bool toIndex = false;
  uint32_t size = 0;
  uint32_t duration = 0;
};
ByteString SidxBody(int version, uint32_t referenceID, uint64_t firstOffset,
                    const std::vector<SidxReference>& references);
// Auxiliary information offsets, 32-bit (version 0) or 64-bit (version 1),
// with the aux info type and parameter ("cenc", 0) when `withType`.
ByteString SaioBody(int version, bool withType, const std::vector<uint64_t>& offsets);
// Item locations of version 0, 1 or 2 with the given field widths (0, 4 or
// 8 bytes). The construction method is written from version 1 on, the
// extent index when `indexSize` is not 0.
struct IlocExtent {
  uint64_t index = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
struct IlocItem {
  uint32_t id = 0;
  int method = 0;
  uint64_t base = 0;
  std::vector<IlocExtent> extents;
};
struct IlocLayout {
  int version = 0;
  int offsetSize = 4, lengthSize = 4, baseSize = 0, indexSize = 0;
};
ByteString IlocBody(const IlocLayout& layout, const std::vector<IlocItem>& items);
// An ISO "meta" body: version and flags, a "pict" handler, then the atoms.
ByteString MetaBody(const ByteString& atoms);
// esds atom (size, type and body) with a decoder configuration.
ByteString EsdsAtom(uint32_t maxBitrate, uint32_t avgBitrate, bool longLengths = true);
ByteString VisualSampleEntry(const ByteString& format, uint32_t width, uint32_t height,
                             const ByteString& extraAtoms);
ByteString AudioSampleEntry(const ByteString& format, uint32_t channels, uint32_t sampleRate,
                            const ByteString& extraAtoms);
ByteString StsdBody(const ByteString& sampleEntry);

// A parsed atom: where it lies and what it holds. Containers (the listed
// types with a body of at least 8 bytes) are parsed into children. A size
// field of 1 is followed by the 64-bit size (a 16-byte header); size field 0
// at the top level runs to the end of the bytes.
struct ParsedAtom {
  ByteString type;
  int64_t offset = 0;
  uint32_t size = 0;  // the whole atom (built movies stay far below 4 GiB)
  int64_t headerSize = 8;
  uint32_t sizeField = 0;  // as written: 0, 1 or the size
  ByteString body;
  std::vector<ParsedAtom> children;
  int64_t BodyOffset() const { return offset + headerSize; }
  int64_t End() const { return offset + int64_t(size); }
};
std::vector<ParsedAtom> ParseAtoms(const ByteString& bytes);
// The first atom of the given type path ("moov/trak/tkhd"), or nullptr.
const ParsedAtom* FindAtom(const std::vector<ParsedAtom>& atoms, const std::string& path);
std::vector<const ParsedAtom*> FindAll(const std::vector<ParsedAtom>& atoms, const std::string& path);
// True when every container is filled exactly by its children.
bool ContainersExact(const std::vector<ParsedAtom>& atoms, int64_t length);

// Files.
std::string TempDir();  // a fresh folder for one test
// The project's source folder: LUNVIK_SOURCE_DIR as CTest sets it, else the
// folder this file was compiled from (tests run by hand).
std::string SourceDir();
void WriteFile(const std::string& path, const ByteString& bytes);
// ASCII text as UTF-16 with its byte order mark, as editors save it.
ByteString Utf16WithMark(const std::string& ascii, bool bigEndian);
ByteString ReadFile(const std::string& path);

// Runs a command line through the shell; returns the exit status (0-255) and
// what it wrote to standard output.
struct CommandResult {
  int status = -1;
  ByteString out;
};
CommandResult RunCommand(const std::string& command);
// Shell-quotes one argument.
std::string Quote(const std::string& argument);
// True when a program is on the PATH.
bool HaveProgram(const std::string& name);

// A movie made once with the ffmpeg command and kept in the test movie cache
// (LUNVIK_MOVIE_CACHE, set by CTest, else a folder under /tmp). `args` are
// ffmpeg's arguments between "-y" and the output name. Returns the path, or
// an empty text when ffmpeg failed or is missing.
std::string TestMovie(const std::string& name, const std::string& args);
// Per-packet lines of `ffmpeg -i PATH -map 0 -c copy -f framemd5 -`, without
// comment lines. With `ignoreEditLists` every stored sample is read with its
// media time, whatever the edit lists present.
std::vector<std::string> PacketChecksums(const std::string& path, bool ignoreEditLists = false);
// What ffprobe writes on standard error at level "warning" for the file.
std::string ProbeWarnings(const std::string& path);
// One ffprobe stream field ("codec_name", "width") of stream `index`.
std::string ProbeStream(const std::string& path, int index, const std::string& field);
