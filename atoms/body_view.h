#pragma once
// One view of an atom body for every walk: its bytes, its length, the input
// position of its first byte, bounded big-endian field reads, and the
// version and flags of a full atom (ISO/IEC 14496-12 section 4.2: one
// version byte, then 24 bits of flags).
#include <cstdint>

#include "atoms/bytes.h"

struct BodyView {
  const uint8_t* bytes = nullptr;
  int64_t length = 0;
  int64_t position = 0;  // input position of bytes[0]

  bool Has(int64_t at, int64_t width) const { return BodyHas(length, at, width); }
  uint32_t U8(int64_t at) const { return bytes[at]; }
  uint32_t U16(int64_t at) const { return ReadU16BE(bytes, at); }
  uint32_t U32(int64_t at) const { return ReadU32BE(bytes, at); }
  uint64_t U64(int64_t at) const { return uint64_t(U32(at)) << 32 | U32(at + 4); }
  // An unsigned field of 0, 4 or 8 bytes (the item location sizes).
  uint64_t Field(int64_t at, int width) const {
    return width == 8 ? U64(at) : width == 4 ? U32(at) : width == 2 ? U16(at) : width == 1 ? U8(at) : 0;
  }
  int Version() const { return Has(0, 1) ? int(bytes[0]) : -1; }
  uint32_t Flags() const { return Has(0, 4) ? U32(0) & 0xFFFFFF : 0; }
  const char* Chars(int64_t at = 0) const { return reinterpret_cast<const char*>(bytes) + at; }
};

// Track header (ISO/IEC 14496-12 8.3.2) fields at their place for the
// header's version: version 1 holds 64-bit times, so every later field lies
// 12 bytes further on. Width and height are 16.16 numbers; the 32 bits two
// bytes in front of each give their whole parts, as both walks read them.
struct TrackHeaderLayout {
  int64_t trackID, duration, volume, width, height, end;
};
inline TrackHeaderLayout TrackHeaderFields(const BodyView& body) {
  const int64_t s = body.Version() == 1 ? 12 : 0;
  return {12 + (s ? 8 : 0), 20 + s, 36 + s, 74 + s, 78 + s, 82 + s};
}

// Track fragment header (8.8.7): the optional fields after the track ID, in
// their order, present by the flags; -1 when absent.
struct FragmentHeaderLayout {
  int64_t baseDataOffset = -1, sampleDescription = -1, duration = -1, size = -1, flags = -1, end = 8;
};
inline FragmentHeaderLayout FragmentHeaderFields(uint32_t flags) {
  FragmentHeaderLayout l;
  int64_t at = 8;
  if (flags & 0x01) {
    l.baseDataOffset = at;
    at += 8;
  }
  if (flags & 0x02) {
    l.sampleDescription = at;
    at += 4;
  }
  if (flags & 0x08) {
    l.duration = at;
    at += 4;
  }
  if (flags & 0x10) {
    l.size = at;
    at += 4;
  }
  if (flags & 0x20) {
    l.flags = at;
    at += 4;
  }
  l.end = at;
  return l;
}
