#include "atoms/atom_io.h"

#include <algorithm>

namespace {
const ByteString kContainerTypes[kContainerTypeCount] = {
    "moov", "trak", "edts", "mdia", "minf", "dinf", "stbl",
    "mvex", "moof", "traf", "mfra", "skip", "udta", "drm ",
};

// ASCII capitals of the four bytes lowered, all at once: a byte's bit 7 is
// set in `upper` when it lies in 'A'..'Z'.
uint32_t LoweredTypeNumber(uint32_t number) {
  uint32_t low7 = number & 0x7F7F7F7F;
  uint32_t atLeastA = low7 + 0x3F3F3F3F;  // bit 7 set from 0x41 on
  uint32_t pastZ = low7 + 0x25252525;     // bit 7 set from 0x5B on
  uint32_t upper = atLeastA & ~pastZ & ~number & 0x80808080;
  return number | (upper >> 2);
}
}  // namespace

HeaderRead ReadAtomHeader(FileHandle& file, AtomHeader& header) {
  // Both walks read a header per atom: the bytes are looked at where they
  // lie rather than copied. A view shorter than a header is the end of the
  // file.
  const char* at = nullptr;
  const int64_t position = CurrentPosition(file);
  int64_t seen = PeekBytes(file, 16, at);
  int64_t advance = 0;
  HeaderRead read = ParseAtomHeader(at, seen, position, FileLength(file), header, advance);
  SeekBy(file, advance);
  return read;
}

HeaderRead ParseAtomHeader(const char* at, int64_t seen, int64_t position, int64_t fileLength,
                           AtomHeader& header, int64_t& advance) {
  header.position = position;
  header.headerSize = 8;
  // What is not a whole header has no type.
  auto broken = [&](HeaderRead read, int64_t skip) {
    header.type.clear();
    advance = skip;
    return read;
  };
  if (seen < 4) return broken(HeaderRead::EndOfFile, seen);
  header.sizeField = ReadU32BE(at, 0);
  header.size = header.sizeField;
  if (header.sizeField >= 2 && header.sizeField < 8) return broken(HeaderRead::SizeBelow8, 4);
  if (seen < 8) return broken(HeaderRead::EndOfFile, seen);
  if (header.sizeField == 1) {
    if (seen < 16) return broken(HeaderRead::EndOfFile, seen);
    header.size = uint64_t(ReadU32BE(at, 8)) << 32 | ReadU32BE(at, 12);
    // A 64-bit size must count its own 16-byte header, and stay far inside
    // what a file position holds, so that the atom's end is one too.
    if (header.size < 16 || header.size > (uint64_t(1) << 62)) return broken(HeaderRead::SizeBelow8, 4);
    header.headerSize = 16;
  }
  // Every walk reads a header per atom: the type's four bytes are copied
  // into the string already there rather than a new one assigned.
  if (header.type.size() != 4) header.type.resize(4);
  std::copy(at + 4, at + 8, header.type.data());
  advance = header.headerSize;
  if (header.sizeField == 0) {
    header.size = uint64_t(std::max<int64_t>(8, fileLength - header.position));
    return HeaderRead::RunsToEnd;
  }
  return HeaderRead::Ok;
}

const ByteString* ContainerTypes() { return kContainerTypes; }

namespace {

// The listed types as numbers: a switch the compiler turns into a few
// compares (the walks test every atom they read). It names the same types
// as kContainerTypes; a test holds the two together.
bool IsListedContainerNumber(uint32_t number) {
  switch (number) {
    case AtomTypeNumber("moov"):
    case AtomTypeNumber("trak"):
    case AtomTypeNumber("edts"):
    case AtomTypeNumber("mdia"):
    case AtomTypeNumber("minf"):
    case AtomTypeNumber("dinf"):
    case AtomTypeNumber("stbl"):
    case AtomTypeNumber("mvex"):
    case AtomTypeNumber("moof"):
    case AtomTypeNumber("traf"):
    case AtomTypeNumber("mfra"):
    case AtomTypeNumber("skip"):
    case AtomTypeNumber("udta"):
    case AtomTypeNumber("drm "):
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsContainerType(std::string_view type, TypeMatch match) {
  if (type.size() != 4) return false;  // every listed type has four bytes
  uint32_t number = ReadU32BE(type.data(), 0);
  if (match == TypeMatch::IgnoringCase) number = LoweredTypeNumber(number);
  return IsListedContainerNumber(number);
}

bool IsWalkedContainer(const AtomHeader& header, TypeMatch match) {
  return header.BodyLength() >= 8 && IsContainerType(header.type, match);
}

ByteString ChildPath(const ByteString& path, std::string_view type) {
  ByteString child = path;
  child.append(type);
  child.push_back('\\');
  return child;
}

bool WriteAtom(FileHandle& file, std::string_view type, const void* body, int64_t size, int64_t bodyLength) {
  uint8_t header[8];
  WriteU32BE(header, 0, uint32_t(size));
  size_t headerLength = 4;
  if (!type.empty()) {
    for (size_t i = 0; i < 4; ++i) header[4 + i] = i < type.size() ? uint8_t(type[i]) : 0;
    headerLength = 8;
  }
  if (body && bodyLength > 0) {
    // One write for header and a small body; large bodies go straight out.
    if (bodyLength <= 4096) {
      uint8_t joined[8 + 4096];
      std::copy(header, header + headerLength, joined);
      std::copy(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + bodyLength,
                joined + headerLength);
      return WriteBytes(file, joined, int64_t(headerLength) + bodyLength);
    }
    return WriteBytes(file, header, int64_t(headerLength)) && WriteBytes(file, body, bodyLength);
  }
  return WriteBytes(file, header, int64_t(headerLength));
}

int64_t WriteAtomString(FileHandle& file, const ByteString& data) {
  int64_t size = int64_t(data.size()) + 4;
  ByteString atom = U32BEBytes(uint32_t(size)) + data;
  WriteBytes(file, atom.data(), int64_t(atom.size()));
  return size;
}

ByteString AtomHeaderBytes(std::string_view type, uint64_t size, int64_t headerSize) {
  ByteString bytes = headerSize == 16 ? U32BEBytes(1) : U32BEBytes(uint32_t(size));
  bytes.append(type.substr(0, 4));
  if (headerSize == 16) bytes += U32BEBytes(uint32_t(size >> 32)) + U32BEBytes(uint32_t(size));
  return bytes;
}

bool WriteAtomHeader(FileHandle& file, std::string_view type, uint64_t size, int64_t headerSize) {
  ByteString head = AtomHeaderBytes(type, size, headerSize);
  return WriteBytes(file, head.data(), int64_t(head.size()));
}
