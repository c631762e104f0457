// Both operations walk the atom tree the same way: ISO/IEC 14496-12 atom
// headers, the listed container types (without regard to case, at least 16
// bytes) walked as ranges of their own, every other atom moved over. Each
// range is bounded by what its parent still holds, so neither walk reads or
// writes past a header body, and a file that ends early ends the walk.
#include "pressova/header_times.h"

#include <vector>

#include "atoms/atom_io.h"

namespace {

// Where a header holds its creation and modification times (seconds since
// 1904): a version 0 header in body bytes 4-7 and 8-11, a version 1 header
// as 64-bit numbers in body bytes 4-11 and 12-19 (ISO/IEC 14496-12 8.2.2,
// 8.3.2, 8.4.2). Writing 32-bit times into a version 1 header would make its
// creation time the two halves of one number, a date past any calendar.
struct TimeFields {
  int64_t creation = 4;
  int64_t modification = 8;
  int width = 4;
};
TimeFields TimeFieldsOf(uint8_t version) { return version == 1 ? TimeFields{4, 12, 8} : TimeFields{}; }

enum class HeaderJob { ReadCreationTime, Stamp };

struct WalkState {
  HeaderJob job;
  uint32_t time;  // the value read so far, or the time to stamp
};

bool IsStampedHeader(const ByteString& type) { return type == "mvhd" || type == "tkhd" || type == "mdhd"; }

// Reads the whole body of a header atom; false when the file ends inside it.
bool ReadBody(FileHandle& file, int64_t bodyLength, std::vector<uint8_t>& body) {
  body.resize(size_t(bodyLength));
  return ReadBytes(file, body.data(), bodyLength) == bodyLength;
}

void HandleHeader(FileHandle& file, const AtomHeader& header, WalkState& state) {
  int64_t bodyStart = header.BodyPosition();
  int64_t bodyLength = header.BodyLength();
  std::vector<uint8_t> body;
  const bool wanted = state.job == HeaderJob::Stamp || header.type == "mvhd";
  if (!wanted || !BodyHas(bodyLength, 0, 1) || !ReadBody(file, bodyLength, body)) {
    SeekTo(file, bodyStart + bodyLength);
    return;
  }
  const TimeFields fields = TimeFieldsOf(body[0]);
  if (state.job == HeaderJob::ReadCreationTime) {
    if (BodyHas(bodyLength, fields.creation, fields.width)) {
      uint64_t time = fields.width == 8 ? uint64_t(ReadU32BE(body.data(), fields.creation)) << 32 |
                                              ReadU32BE(body.data(), fields.creation + 4)
                                        : ReadU32BE(body.data(), fields.creation);
      // A time the 32-bit record cannot hold (after 2040) is no time to carry.
      if (time <= UINT32_MAX) state.time = uint32_t(time);
    }
  } else if (BodyHas(bodyLength, fields.modification, fields.width)) {
    for (int64_t at : {fields.creation, fields.modification}) {
      if (fields.width == 8) {
        WriteU32BE(body.data(), at, 0);
        at += 4;
      }
      WriteU32BE(body.data(), at, state.time);
    }
    WriteBytesAt(file, bodyStart, body.data(), bodyLength);
  }
  SeekTo(file, bodyStart + bodyLength);
}

void WalkRange(FileHandle& file, int64_t length, int depth, WalkState& state) {
  int64_t start = CurrentPosition(file);
  int64_t end = start + length;
  int64_t consumed = 0;
  while (consumed < length) {
    AtomHeader header;
    HeaderRead read = ReadAtomHeader(file, header);
    if (read != HeaderRead::Ok) {
      // A size below 8 ends the level; so does the end of the file, and an
      // atom that runs to it.
      SeekTo(file, end);
      return;
    }
    int64_t remaining = length - consumed;
    bool walked = IsWalkedContainer(header, TypeMatch::IgnoringCase) && depth < kMaxAtomDepth;
    if (walked) {
      // A container reaching past its parent is walked as far as the parent goes.
      WalkRange(file, std::min<int64_t>(int64_t(header.size), remaining) - header.headerSize, depth + 1,
                state);
    } else if (int64_t(header.size) > remaining) {
      // An atom reaching past its parent (or the file): its body is not whole.
      SeekTo(file, end);
      return;
    } else if (IsStampedHeader(header.type)) {
      HandleHeader(file, header, state);
    } else {
      SeekTo(file, header.End());
    }
    consumed = CurrentPosition(file) - start;
  }
}

}  // namespace

uint32_t ReadMovieCreationTime(FileHandle& file, uint32_t startValue, int64_t length) {
  WalkState state{HeaderJob::ReadCreationTime, startValue};
  WalkRange(file, length, 0, state);
  return state.time;
}

void StampHeaderTimes(FileHandle& file, uint32_t time, int64_t length) {
  WalkState state{HeaderJob::Stamp, time};
  WalkRange(file, length, 0, state);
}
