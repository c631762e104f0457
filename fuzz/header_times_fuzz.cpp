// Fuzz harness for pressova's header times (pressova/header_times.h) on the
// input as a movie file:
//   - ReadMovieCreationTime gives the same time whatever its start value
//     when the file has a movie header, and the start value when it has none;
//   - StampHeaderTimes keeps the file's length and changes only the time
//     fields of "mvhd", "tkhd" and "mdhd" atoms (body bytes 4-11 of a
//     version 0 header, each then holding the time twice; body bytes 4-19
//     of a version 1 header, two 64-bit copies); stamping again with the same time changes
//     nothing; afterwards the creation time read is the stamped one (or the
//     old one, when the last movie header is too short to be stamped);
//   - stamping only the first bytes of the file changes nothing past them,
//     and nothing that stamping the whole file does not change the same way.
// Any crash, sanitizer report or mismatch aborts.
//
// With clang and libFuzzer:   ./build-fuzz/fuzz/header_times_fuzz fuzz/corpus-header_times
// Otherwise the same entry point replays the files named on the command line
// (the test suite replays fuzz/corpus-header_times this way).
#include <cstdint>
#include <string>

#include "atoms/bytes.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "pressova/header_times.h"

namespace {

constexpr const char* kHarness = "header_times_fuzz";

uint32_t ReadTime(const std::string& path, uint32_t startValue) {
  FileHandle file = OpenForReading(path);
  if (!IsOpen(file)) fuzz::Fail(kHarness, "the movie written cannot be opened");
  uint32_t time = ReadMovieCreationTime(file, startValue, FileLength(file));
  CloseFile(file);
  return time;
}

// The file's bytes after stamping `length` bytes from the start.
std::string Stamp(const std::string& path, const std::string& bytes, uint32_t time, int64_t length) {
  fuzz::WriteAll(path, bytes.data(), bytes.size());
  FileHandle file = OpenForReadWrite(path);
  if (!IsOpen(file)) fuzz::Fail(kHarness, "the movie written cannot be opened for writing");
  StampHeaderTimes(file, time, length);
  CloseFile(file);
  return fuzz::ReadAll(path);
}

bool IsHeaderType(const std::string& bytes, size_t at) {
  std::string type = bytes.substr(at, 4);
  return type == "mvhd" || type == "tkhd" || type == "mdhd";
}

// True when some header atom of the original bytes, read at a body start
// up to twenty bytes before `at`, has `at` among its time fields (body bytes
// 4-11 of version 0, 4-19 of version 1), is long enough for them, and holds
// the time in each of them in the stamped bytes.
bool InStampedTimes(const std::string& original, const std::string& stamped, size_t at, uint32_t time) {
  const auto* o = reinterpret_cast<const uint8_t*>(original.data());
  const auto* s = reinterpret_cast<const uint8_t*>(stamped.data());
  for (size_t back = 4; back < 20; ++back) {
    if (at < back) break;
    size_t body = at - back;
    for (size_t headerSize : {size_t(8), size_t(16)}) {
      if (body < headerSize || body + 1 > original.size()) continue;
      const bool version1 = o[body] == 1;
      const size_t end = version1 ? 20 : 12;
      if (back >= end || body + end > original.size()) continue;
      size_t header = body - headerSize;
      if (!IsHeaderType(original, header + 4)) continue;
      uint32_t size32 = ReadU32BE(o, int64_t(header));
      uint64_t size64 =
          uint64_t(ReadU32BE(o, int64_t(header) + 8)) << 32 | ReadU32BE(o, int64_t(header) + 12);
      uint64_t size = headerSize == 8 ? size32 : size32 == 1 ? size64 : 0;
      if (headerSize == 8 && size32 == 1) continue;
      if (size < headerSize + end) continue;
      bool holds = version1
                       ? ReadU32BE(s, int64_t(body) + 4) == 0 && ReadU32BE(s, int64_t(body) + 8) == time &&
                             ReadU32BE(s, int64_t(body) + 12) == 0 && ReadU32BE(s, int64_t(body) + 16) == time
                       : ReadU32BE(s, int64_t(body) + 4) == time && ReadU32BE(s, int64_t(body) + 8) == time;
      if (holds) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::ScratchFolder(kHarness);
  const std::string path = dir + "/movie.mp4";
  const std::string original(reinterpret_cast<const char*>(data), size);
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const uint32_t time = hash | 1;

  fuzz::WriteAll(path, data, size);
  const uint32_t startA = ~time, startB = time ^ 0x80000000u;
  uint32_t readA = ReadTime(path, startA), readB = ReadTime(path, startB);
  bool found = !(readA == startA && readB == startB);
  if (found && readA != readB) fuzz::Fail(kHarness, "the creation time read depends on the start value");

  std::string stamped = Stamp(path, original, time, int64_t(size));
  if (stamped.size() != original.size()) fuzz::Fail(kHarness, "stamping changed the file's length");
  for (size_t at = 0; at < size; ++at)
    if (stamped[at] != original[at] && !InStampedTimes(original, stamped, at, time))
      fuzz::Fail(kHarness, "stamping changed byte " + std::to_string(at) + ", not a header time");
  if (Stamp(path, stamped, time, int64_t(size)) != stamped)
    fuzz::Fail(kHarness, "stamping again with the same time changed the file");

  fuzz::WriteAll(path, stamped.data(), stamped.size());
  uint32_t after = ReadTime(path, startA);
  // A header whose time could not be read before (a version 1 time past
  // 2040) holds the stamped one now.
  if (after != time && after != (found ? readA : startA))
    fuzz::Fail(kHarness, "the creation time read after stamping is neither the stamped nor the old one");

  // The first bytes only: the cut falls where the first byte says.
  size_t prefix = size ? size * data[0] / 255 : 0;
  std::string partly = Stamp(path, original, time, int64_t(prefix));
  if (partly.size() != size) fuzz::Fail(kHarness, "stamping the first bytes changed the file's length");
  for (size_t at = 0; at < size; ++at) {
    if (partly[at] == original[at]) continue;
    if (at >= prefix)
      fuzz::Fail(kHarness, "stamping the first bytes changed byte " + std::to_string(at) + " past them");
    if (partly[at] != stamped[at])
      fuzz::Fail(kHarness,
                 "stamping the first bytes changed byte " + std::to_string(at) + " otherwise than the whole");
  }
  return 0;
}

#ifndef LUNVIK_LIBFUZZER
int main(int argc, char** argv) { return fuzz::ReplayMain(kHarness, argc, argv); }
#endif
