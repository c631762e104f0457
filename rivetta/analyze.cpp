#include "rivetta/analyze.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "atoms/atom_io.h"
#include "atoms/body_view.h"
#include "atoms/offset_fixups.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "rivetta/state.h"

namespace {

const ByteString kUdtaPath = "\\moov\\udta\\";

void ReplaceTitle(ByteString& title, const ByteString& text) {
  if (!Settings.TitleFromCommandLine) title = text;
}

// Bytes from `from` up to `to` (clamped to the body), ending earlier at a NUL.
ByteString TextUpToNul(const BodyView& body, int64_t from, int64_t to) {
  to = std::min(to, body.length);
  if (from >= to) return {};
  std::string_view view(body.Chars() + from, size_t(to - from));
  size_t nul = view.find('\0');
  return ByteString(view.substr(0, nul));
}

// "©nam" of the movie's user data: a 16-bit length, a language code, the text.
void HandleNameAtom(const BodyView& body, ByteString& title) {
  if (!body.Has(0, 4)) return;
  uint32_t n = body.U16(0);
  if (n == 0) return;
  ReplaceTitle(title, TextUpToNul(body, 4, 4 + int64_t(n)));
}

// "titl" of the movie's user data: version and flags, language, UTF-8 text.
void HandleTitleAtom(const BodyView& body, ByteString& title) {
  if (!body.Has(0, 6)) return;
  ReplaceTitle(title, Utf8ToCodePage(TextUpToNul(body, 6, body.length)));
}

// A top-level "uuid" whose extended type begins "prop" holds property
// entries from offset 20: size, type, payload; a "titl" entry is the title.
void HandlePropertyUuid(const BodyView& body, ByteString& title) {
  if (!body.Has(0, 4) || std::string_view(body.Chars(), 4) != "prop") return;
  int64_t offset = 20;
  while (offset < body.length && body.Has(offset, 8)) {
    uint32_t entrySize = body.U32(offset);
    if (entrySize < 8) break;  // the list cannot advance
    if (std::string_view(body.Chars() + offset + 4, 4) == "titl")
      ReplaceTitle(title, TextUpToNul(body, offset + 8, offset + int64_t(entrySize)));
    offset += entrySize;
  }
}

// Version 1 headers hold 64-bit times (ISO/IEC 14496-12 8.2.2, 8.3.2,
// 8.4.2): their later fields lie further on, and a 32-bit time is the low
// half of the 64-bit one. Reading them at version 0 offsets would take parts
// of the times for track IDs and sizes.
bool IsVersion1(const BodyView& body) { return body.Version() == 1; }

void HandleMovieHeader(const BodyView& body) {
  int64_t creation = IsVersion1(body) ? 8 : 4;
  if (body.Has(creation, 4)) Facts.CreationTime = body.U32(creation);
}

// Track header. Width and height are 16.16 numbers at 76 and 80 (version 0);
// the 32 bits two bytes early give their whole parts.
void HandleTrackHeader(const BodyView& body) {
  const TrackHeaderLayout layout = TrackHeaderFields(body);
  if (!body.Has(0, layout.end)) return;
  Facts.CurrentTrackID = body.U32(layout.trackID);
  uint32_t width = body.U32(layout.width), height = body.U32(layout.height), volume = body.U16(layout.volume);
  if (width != 0 && height != 0) {
    if (Facts.VideoTrackID != 0) PrintLine(Text("A>Warning: VideoTrackが複数あります"));
    Facts.VideoTrackID = Facts.CurrentTrackID;
    Facts.VideoWidth = width;
    Facts.VideoHeight = height;
  }
  if (volume != 0) {
    if (Facts.AudioTrackID != 0) PrintLine(Text("A>Warning: AudioTrackが複数あります"));
    Facts.AudioTrackID = Facts.CurrentTrackID;
  }
}

void HandleMediaHeader(const BodyView& body) {
  if (Facts.CurrentTrackID == 0) {
    PrintLine(Text("A>Warning>mdhd:TrackIDが異常です"));
  } else if (Facts.CurrentTrackID == Facts.VideoTrackID) {
    int64_t timescale = IsVersion1(body) ? 20 : 12;
    if (body.Has(timescale, 4)) Facts.VideoTimescale = body.U32(timescale);
  }
}

// Entries a counted table can hold: the count from the file, bounded by the
// bytes that follow `first` (a count of 0 or less means none).
// Entries a counted table can hold: the count from the file, bounded by the
// bytes that follow `first`.
int64_t BoundedCount(const BodyView& body, int64_t count, int64_t first, int64_t entrySize) {
  if (count <= 0 || first > body.length) return 0;
  return std::min(count, (body.length - first) / entrySize);
}

// Time-to-sample table of the video track: frame rate from the average
// sample delta (integer division first, as the report has always done).
void HandleTimeToSample(const BodyView& body) {
  int64_t count = body.Has(4, 4) ? BoundedCount(body, int32_t(body.U32(4)), 8, 8) : 0;
  uint64_t totalDuration = 0, totalSamples = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint64_t sampleCount = body.U32(8 + 8 * i), sampleDelta = body.U32(12 + 8 * i);
    totalDuration += sampleCount * sampleDelta;
    totalSamples += sampleCount;
  }
  if (totalSamples == 0) return;  // no samples: no frame rate to compute
  uint64_t average = totalDuration / totalSamples;
  if (average == 0) return;
  Facts.VideoFrameRate = double(Facts.VideoTimescale) / double(average);
}

// Bit rates from the decoder configuration descriptor of the last "esds" in
// the sample description (ISO/IEC 14496-1 descriptors with one- or four-byte
// lengths); audio sample rate and channel count from the audio sample entry.
void HandleSampleDescription(const BodyView& body) {
  bool video = Facts.CurrentTrackID == Facts.VideoTrackID;
  int64_t scanStart = 94;
  if (Facts.CurrentTrackID == Facts.AudioTrackID) {
    if (!body.Has(40, 2)) return;
    Facts.AudioSampleRate = body.U16(40);
    Facts.AudioChannels = body.U16(32);
    scanStart = 44;
  }
  int64_t match = -1;
  for (int64_t at = scanStart; at + 4 <= body.length; ++at)
    if (std::string_view(body.Chars() + at, 4) == "esds") match = at;
  if (match < 0) return;
  auto byteAt = [&](int64_t p) { return uint8_t(body.bytes[size_t(p)]); };
  int64_t p = match + 8;
  while (p < body.length) {
    uint8_t tag = byteAt(p);
    if (tag == 3) {
      p += 1;
      if (p < body.length && byteAt(p) == 0x80) p += 3;
      p += 4;
    } else if (tag == 4) {
      p += 1;
      if (p < body.length && byteAt(p) == 0x80) p += 3;
      if (!body.Has(p, 14)) return;
      uint32_t maximum = body.U32(p + 6), average = body.U32(p + 10);
      if (video) {
        Facts.VideoMaxBitrate = maximum;
        Facts.VideoAvgBitrate = average;
      } else {
        Facts.AudioMaxBitrate = maximum;
        Facts.AudioAvgBitrate = average;
      }
      return;
    } else {
      return;
    }
  }
}

// The base the track runs of this fragment count their data offsets from
// (ISO/IEC 14496-12 8.8.7): the explicit base data offset, else the start of
// the "moof" (default-base-is-moof, or the first "traf" of the fragment).
void NoteTrackRunBase(const BodyView& body, const FragmentHeaderLayout& layout) {
  uint32_t flags = body.Flags();
  RunBase.Base = -1;
  if (layout.baseDataOffset >= 0) {
    if (body.Has(layout.baseDataOffset, 8)) {
      uint64_t base = body.U64(layout.baseDataOffset);
      if (base <= uint64_t(INT64_MAX)) RunBase.Base = int64_t(base);
    }
  } else if ((flags & 0x020000) || RunBase.TrafsInMoof == 1) {
    RunBase.Base = RunBase.MoofPosition;
  }
}

// What a track fragment's headers say, gathered until its "traf" ends: in the
// A5504T mode its base data offset is folded into the run data offsets only
// when every run has a data offset to fold it into.
struct TrackFragmentScan {
  bool explicitBase = false;
  uint64_t base = 0;
  int64_t tfhdPosition = 0, tfhdSize = 0;
  bool everyRunHasOffset = true;
  struct Run {
    int64_t position, size, field;
    uint32_t offset;
  };
  std::vector<Run> runs;
  // Auxiliary information offsets count from the same base as the runs.
  struct Auxiliary {
    int64_t position, size, field;
    uint64_t offset;
    int width, version;
  };
  std::vector<Auxiliary> auxiliary;
};
TrackFragmentScan Scan;

void RecordBaseDataOffset() {
  if (Scan.base == 0) return;  // a zero base names no position to move
  BeginOffsetAtom(Scan.tfhdPosition, Scan.tfhdSize, AtomTypeNumber("tfhd"), 0);
  AddOffsetFixup(OffsetSource::BaseDataOffset, Scan.tfhdPosition + 8 + 8, Scan.base, 8);
}

void RecordRelativeRunOffset(const TrackFragmentScan::Run& run, int64_t base) {
  BeginOffsetAtom(run.position, run.size, AtomTypeNumber("trun"), 0);
  OffsetFixup& entry = AddOffsetFixup(OffsetSource::RunDataOffset, run.field, run.offset, 4);
  entry.Base = base;
  entry.Signed = true;
}

// Track fragment header: a base data offset is an absolute file position. In
// the A5504T mode it is held until the fragment's runs are known.
void HandleFragmentHeader(const BodyView& body, const AtomHeader& header) {
  if (!body.Has(0, 4)) return;
  FragmentHeaderLayout layout = FragmentHeaderFields(body.Flags());
  NoteTrackRunBase(body, layout);
  if (layout.baseDataOffset < 0 || !body.Has(layout.baseDataOffset, 8)) return;
  Scan.explicitBase = true;
  Scan.base = body.U64(layout.baseDataOffset);
  Scan.tfhdPosition = header.position;
  Scan.tfhdSize = int64_t(header.size);
  if (!Settings.A5504T) RecordBaseDataOffset();
}

// Track run: its data offset counts from the fragment's base, and is recorded
// as such: atoms inserted into or deleted from the fragment between the base
// and the media data change it by their size.
void HandleTrackRun(const BodyView& body, const AtomHeader& header) {
  bool hasOffset = body.Has(0, 4) && (body.Flags() & 0x000001) && body.Has(8, 4);
  if (!hasOffset) {
    Scan.everyRunHasOffset = false;
    return;
  }
  TrackFragmentScan::Run run{header.position, int64_t(header.size), body.position + 8, body.U32(8)};
  if (Settings.A5504T && Scan.explicitBase) {
    Scan.runs.push_back(run);
  } else if (RunBase.Base >= 0) {
    RecordRelativeRunOffset(run, RunBase.Base);
  }
}

// `begin`: the entry is the first of its "saio" in a row, and starts the
// atom's record.
void RecordAuxiliaryOffset(const TrackFragmentScan::Auxiliary& aux, bool begin, int64_t base,
                           uint64_t value) {
  if (begin) BeginOffsetAtom(aux.position, aux.size, AtomTypeNumber("saio"), aux.version);
  OffsetFixup& entry = AddOffsetFixup(OffsetSource::AuxiliaryOffset, aux.field, value, aux.width);
  entry.Base = base;
}

// The end of a "traf" in the A5504T mode: the base is folded (the run data
// offsets become absolute positions and the rewrite clears the base's low
// half) when every run has a data offset and the sums are 32-bit positions;
// otherwise the base stays and the runs keep counting from it. Auxiliary
// information offsets count from the same base, so they become absolute
// with the runs, or keep counting from the base with them.
void FinishTrackFragment() {
  if (Settings.A5504T && Scan.explicitBase) {
    bool fold = Scan.everyRunHasOffset && Scan.base <= UINT32_MAX;
    for (const auto& run : Scan.runs) {
      int64_t absolute = int64_t(Scan.base) + int32_t(run.offset);
      if (absolute < 0 || absolute > int64_t(UINT32_MAX)) fold = false;
    }
    if (fold)
      FoldedBaseOffsets.push_back(Scan.tfhdPosition);
    else
      RecordBaseDataOffset();
    // Runs and auxiliary offsets recorded in input order, as the atoms of
    // the table are kept. The entries of one "saio" go into one atom record,
    // told by what was recorded just before here: the table recorded into
    // may be another than the run's (the output check's own).
    size_t r = 0, a = 0;
    int64_t lastSaio = -1;
    while (r < Scan.runs.size() || a < Scan.auxiliary.size()) {
      bool run = a == Scan.auxiliary.size() ||
                 (r < Scan.runs.size() && Scan.runs[r].field < Scan.auxiliary[a].field);
      if (run) lastSaio = -1;
      if (run && fold) {
        const auto& one = Scan.runs[r++];
        BeginOffsetAtom(one.position, one.size, AtomTypeNumber("trun"), 0);
        AddOffsetFixup(OffsetSource::RunDataOffset, one.field,
                       uint64_t(int64_t(Scan.base) + int32_t(one.offset)), 4);
      } else if (run) {
        RecordRelativeRunOffset(Scan.runs[r++], int64_t(Scan.base));
      } else {
        const auto& aux = Scan.auxiliary[a++];
        const bool begin = aux.position != lastSaio;
        lastSaio = aux.position;
        if (fold)
          RecordAuxiliaryOffset(aux, begin, -1, Scan.base + aux.offset);
        else
          RecordAuxiliaryOffset(aux, begin, int64_t(Scan.base), aux.offset);
      }
    }
  }
  Scan = TrackFragmentScan{};
}

// Chunk offsets, 32-bit ("stco") or 64-bit ("co64"), absolute positions.
void HandleChunkOffsets(const BodyView& body, const AtomHeader& header, int width) {
  if (!body.Has(4, 4)) return;
  int64_t count = BoundedCount(body, int32_t(body.U32(4)), 8, width);
  BeginOffsetAtom(header.position, int64_t(header.size), AtomTypeNumber(header), body.Version());
  // A long table is recorded whole and read again when it is corrected.
  if (AddOffsetTable(OffsetSource::ChunkOffset, body.position + 8, width, uint32_t(count), width)) return;
  for (int64_t i = 0; i < count; ++i) {
    int64_t at = 8 + width * i;
    AddOffsetFixup(OffsetSource::ChunkOffset, body.position + at, width == 8 ? body.U64(at) : body.U32(at),
                   width);
  }
}

// Track fragment random access (8.8.10): the moof offset of every entry.
// Version 0 entries hold a 32-bit time and offset, version 1 64-bit ones.
void HandleFragmentRandomAccess(const BodyView& body, const AtomHeader& header) {
  if (!body.Has(0, 16)) return;
  uint32_t v = body.U32(8);
  int64_t numbers = ((v >> 4) & 3) + 1 + ((v >> 2) & 3) + 1 + (v & 3) + 1;
  bool version1 = body.Version() == 1;
  int width = version1 ? 8 : 4;
  int64_t entrySize = 2 * width + numbers;
  int64_t count = BoundedCount(body, int32_t(body.U32(12)), 16, entrySize);
  BeginOffsetAtom(header.position, int64_t(header.size), AtomTypeNumber(header), body.Version());
  if (AddOffsetTable(OffsetSource::RandomAccess, body.position + 16 + width, entrySize, uint32_t(count),
                     width))
    return;
  for (int64_t i = 0; i < count; ++i) {
    int64_t at = 16 + i * entrySize + width;
    AddOffsetFixup(OffsetSource::RandomAccess, body.position + at, body.Field(at, width), width);
  }
}

// Segment index (8.16.3): the first offset is the distance from the end of
// the "sidx" to the first referenced atom, each referenced size the distance
// from one referenced atom to the next. Both stay distances between the same
// atoms; the reference type bit above each size is kept.
void HandleSegmentIndex(const BodyView& body, const AtomHeader& header) {
  int version = body.Version();
  int width = version == 1 ? 8 : 4;
  int64_t firstAt = 12 + width, countAt = firstAt + width + 2, refsAt = countAt + 2;
  if (version < 0 || version > 1 || !body.Has(countAt, 2)) return;
  const int64_t end = header.End();
  uint64_t first = body.Field(firstAt, width);
  if (first > uint64_t(INT64_MAX / 2)) return;
  BeginOffsetAtom(header.position, int64_t(header.size), AtomTypeNumber(header), version);
  OffsetFixup& firstEntry =
      AddOffsetFixup(OffsetSource::SegmentFirstOffset, body.position + firstAt, first, width);
  firstEntry.Base = end;
  firstEntry.BaseAnchor = Anchor::End;
  int64_t count = BoundedCount(body, body.U16(countAt), refsAt, 12);
  int64_t referenced = end + int64_t(first);
  for (int64_t i = 0; i < count; ++i) {
    uint32_t word = body.U32(refsAt + 12 * i);
    OffsetFixup& entry = AddOffsetFixup(OffsetSource::SegmentReferenceSize, body.position + refsAt + 12 * i,
                                        word & 0x7FFFFFFF, 4);
    entry.Base = referenced;
    entry.TargetAnchor = Anchor::End;
    entry.Size31 = true;
    entry.TopBit = (word >> 31) != 0;
    referenced += word & 0x7FFFFFFF;
  }
}

// Sample auxiliary information offsets (8.7.9): in a track fragment they
// count from the same base as the run data offsets; in a sample table they
// are absolute positions.
void HandleAuxiliaryOffsets(const BodyView& body, const AtomHeader& header, bool inFragment) {
  int version = body.Version();
  if (version < 0 || version > 1 || !body.Has(0, 4)) return;
  int width = version == 1 ? 8 : 4;
  int64_t countAt = (body.Flags() & 1) ? 12 : 4;
  if (!body.Has(countAt, 4)) return;
  if (inFragment && RunBase.Base < 0) return;  // no base to count from
  int64_t count = BoundedCount(body, int64_t(body.U32(countAt)), countAt + 4, width);
  // In the A5504T mode a fragment's explicit base may be folded: its offsets
  // wait for the end of the "traf".
  bool held = inFragment && Settings.A5504T && Scan.explicitBase;
  if (!held) BeginOffsetAtom(header.position, int64_t(header.size), AtomTypeNumber(header), version);
  for (int64_t i = 0; i < count; ++i) {
    int64_t at = countAt + 4 + width * i;
    if (held) {
      Scan.auxiliary.push_back(
          {header.position, int64_t(header.size), body.position + at, body.Field(at, width), width, version});
      continue;
    }
    OffsetFixup& entry =
        AddOffsetFixup(OffsetSource::AuxiliaryOffset, body.position + at, body.Field(at, width), width);
    if (inFragment) entry.Base = RunBase.Base;
  }
}

// Item locations (8.11.3) of a "meta" at the top level, in "moov" or in a
// "trak": extents of construction method 0 in this file are file positions,
// base offset + extent offset. A non-zero base offset is itself a position,
// and its extents count from it.
void HandleItemLocations(const BodyView& body, int64_t atomPosition, int64_t atomSize) {
  int version = body.Version();
  if (version < 0 || version > 2 || !body.Has(4, 2)) return;
  int offsetSize = body.U8(4) >> 4, lengthSize = body.U8(4) & 15, baseSize = body.U8(5) >> 4;
  int indexSize = version >= 1 ? body.U8(5) & 15 : 0;
  auto valid = [](int w) { return w == 0 || w == 4 || w == 8; };
  if (!valid(offsetSize) || !valid(lengthSize) || !valid(baseSize) || !valid(indexSize)) return;
  int64_t at = 6;
  int idWidth = version == 2 ? 4 : 2;
  if (!body.Has(at, idWidth)) return;
  int64_t items = int64_t(body.Field(at, idWidth));
  at += idWidth;
  bool begun = false;
  for (int64_t item = 0; item < items; ++item) {
    int64_t fixed = idWidth + (version >= 1 ? 2 : 0) + 2 + baseSize + 2;
    if (!body.Has(at, fixed)) return;
    at += idWidth;
    int method = 0;
    if (version >= 1) {
      method = body.U16(at) & 15;
      at += 2;
    }
    uint32_t dataReference = body.U16(at);
    at += 2;
    int64_t baseAt = at;
    uint64_t base = body.Field(at, baseSize);
    at += baseSize;
    int64_t extents = body.U16(at);
    at += 2;
    int64_t extentSize = indexSize + offsetSize + lengthSize;
    if (extentSize > 0 && extents > (body.length - at) / extentSize) return;
    // Construction method 0 with data reference 0: bytes of this file.
    bool here = method == 0 && dataReference == 0 && base <= uint64_t(INT64_MAX / 2);
    if (here && !begun) {
      BeginOffsetAtom(atomPosition, atomSize, AtomTypeNumber("iloc"), version);
      begun = true;
    }
    if (here && base != 0)
      AddOffsetFixup(OffsetSource::ItemBaseOffset, body.position + baseAt, base, baseSize);
    for (int64_t e = 0; e < extents; ++e) {
      int64_t offsetAt = at + indexSize;
      if (here && offsetSize > 0) {
        uint64_t offset = body.Field(offsetAt, offsetSize);
        OffsetFixup& entry =
            AddOffsetFixup(OffsetSource::ItemExtentOffset, body.position + offsetAt, offset, offsetSize);
        if (base != 0) entry.Base = int64_t(base);
      }
      at += extentSize;
    }
  }
}

// "meta" is not walked as a container: only its "iloc" is looked for among
// its children. An ISO "meta" is a full atom (version and flags first); a
// QuickTime one starts with its children ("hdlr").
void HandleMeta(const BodyView& body) {
  int64_t at = body.Has(4, 4) && std::string_view(body.Chars(4), 4) == "hdlr" ? 0 : 4;
  while (body.Has(at, 8)) {
    uint64_t size = body.U32(at);
    int64_t headerSize = 8;
    if (size == 1 && body.Has(at, 16)) {
      size = body.U64(at + 8);
      headerSize = 16;
    }
    if (size < uint64_t(headerSize) || size > uint64_t(body.length - at)) return;
    if (std::string_view(body.Chars(at + 4), 4) == "iloc") {
      BodyView iloc{body.bytes + at + headerSize, int64_t(size) - headerSize,
                    body.position + at + headerSize};
      HandleItemLocations(iloc, body.position + at, int64_t(size));
      return;
    }
    at += int64_t(size);
  }
}

// The size of the "mfra" that holds it: the distance from the start of the
// "mfra" to its end.
int64_t CurrentMfraPosition = -1;
void HandleMfraOffset(const BodyView& body, const AtomHeader& header) {
  if (CurrentMfraPosition < 0 || !body.Has(4, 4)) return;
  BeginOffsetAtom(header.position, int64_t(header.size), AtomTypeNumber(header), body.Version());
  OffsetFixup& entry = AddOffsetFixup(OffsetSource::RandomAccessSize, body.position + 4, body.U32(4), 4);
  entry.Base = CurrentMfraPosition;
  entry.TargetAnchor = Anchor::End;
}

enum class Handler {
  None,
  Name,
  Title,
  Property,
  Mvhd,
  Tkhd,
  Mdhd,
  Stts,
  Stsd,
  Tfhd,
  Trun,
  Stco,
  Co64,
  Tfra,
  Sidx,
  Saio,
  Meta,
  Mfro
};

constexpr uint32_t kNam = AtomTypeNumber("\xA9nam"), kNamFB = AtomTypeNumber("\xFBnam"),
                   kTitl = AtomTypeNumber("titl"), kUuid = AtomTypeNumber("uuid"),
                   kMvhd = AtomTypeNumber("mvhd"), kTkhd = AtomTypeNumber("tkhd"),
                   kMdhd = AtomTypeNumber("mdhd"), kStts = AtomTypeNumber("stts"),
                   kStsd = AtomTypeNumber("stsd"), kTfhd = AtomTypeNumber("tfhd"),
                   kTrun = AtomTypeNumber("trun"), kStco = AtomTypeNumber("stco"),
                   kCo64 = AtomTypeNumber("co64"), kTfra = AtomTypeNumber("tfra"),
                   kSidx = AtomTypeNumber("sidx"), kSaio = AtomTypeNumber("saio"),
                   kMeta = AtomTypeNumber("meta"), kMfro = AtomTypeNumber("mfro"),
                   kMoov = AtomTypeNumber("moov"), kMoof = AtomTypeNumber("moof"),
                   kTraf = AtomTypeNumber("traf"), kMfra = AtomTypeNumber("mfra");

bool EndsWith(const ByteString& path, std::string_view tail) {
  return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// Which handler reads an atom of this type at this path, if any.
Handler HandlerFor(uint32_t type, const ByteString& path) {
  switch (type) {
    case kNam:
    case kNamFB:
      return path == kUdtaPath ? Handler::Name : Handler::None;
    case kTitl:
      return path == kUdtaPath ? Handler::Title : Handler::None;
    case kUuid:
      return path == "\\" ? Handler::Property : Handler::None;
    case kMvhd:
      return Handler::Mvhd;
    case kTkhd:
      return Handler::Tkhd;
    case kMdhd:
      return Handler::Mdhd;
    case kStts:
      return Facts.CurrentTrackID == Facts.VideoTrackID ? Handler::Stts : Handler::None;
    case kStsd:
      return (Facts.CurrentTrackID == Facts.VideoTrackID || Facts.CurrentTrackID == Facts.AudioTrackID)
                 ? Handler::Stsd
                 : Handler::None;
    case kTfhd:
      return Handler::Tfhd;
    case kTrun:
      return Handler::Trun;
    case kStco:
      return Handler::Stco;
    case kCo64:
      return Handler::Co64;
    case kTfra:
      return Handler::Tfra;
    case kSidx:
      return Handler::Sidx;
    case kSaio:
      return Handler::Saio;
    case kMeta:
      return path == "\\" || path == "\\moov\\" || path == "\\moov\\trak\\" ? Handler::Meta : Handler::None;
    case kMfro:
      return Handler::Mfro;
    default:
      return Handler::None;
  }
}

void RunHandler(Handler handler, const BodyView& body, const AtomHeader& header, const ByteString& path,
                ByteString& title) {
  switch (handler) {
    case Handler::Name:
      HandleNameAtom(body, title);
      break;
    case Handler::Title:
      HandleTitleAtom(body, title);
      break;
    case Handler::Property:
      HandlePropertyUuid(body, title);
      break;
    case Handler::Mvhd:
      HandleMovieHeader(body);
      break;
    case Handler::Tkhd:
      HandleTrackHeader(body);
      break;
    case Handler::Mdhd:
      HandleMediaHeader(body);
      break;
    case Handler::Stts:
      HandleTimeToSample(body);
      break;
    case Handler::Stsd:
      HandleSampleDescription(body);
      break;
    case Handler::Tfhd:
      HandleFragmentHeader(body, header);
      break;
    case Handler::Trun:
      HandleTrackRun(body, header);
      break;
    case Handler::Stco:
      HandleChunkOffsets(body, header, 4);
      break;
    case Handler::Co64:
      HandleChunkOffsets(body, header, 8);
      break;
    case Handler::Tfra:
      HandleFragmentRandomAccess(body, header);
      break;
    case Handler::Sidx:
      HandleSegmentIndex(body, header);
      break;
    case Handler::Saio:
      HandleAuxiliaryOffsets(body, header, EndsWith(path, "\\traf\\"));
      break;
    case Handler::Meta:
      HandleMeta(body);
      break;
    case Handler::Mfro:
      HandleMfraOffset(body, header);
      break;
    case Handler::None:
      break;
  }
}

// The body at the file's position: looked at where it lies when the file
// allows (a mapped input), else read into a buffer kept for the run. False
// when the file ends inside it.
bool ReadBody(FileHandle& file, int64_t length, BodyView& body) {
  static std::vector<char> buffer;
  body.position = CurrentPosition(file);
  body.length = length;
  const char* at = nullptr;
  if (PeekBytes(file, length, at) == length) {
    body.bytes = reinterpret_cast<const uint8_t*>(at);
    return true;
  }
  buffer.resize(size_t(length));
  body.bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  return ReadBytes(file, buffer.data(), length) == length;
}

// What the walk records: the movie's facts and title, the offset fields,
// or both.
enum Records : unsigned { kFacts = 1, kFields = 2, kFactsAndFields = 3 };
unsigned Recording = kFactsAndFields;

bool IsFactHandler(Handler handler) {
  switch (handler) {
    case Handler::Name:
    case Handler::Title:
    case Handler::Property:
    case Handler::Mvhd:
    case Handler::Tkhd:
    case Handler::Mdhd:
    case Handler::Stts:
    case Handler::Stsd:
      return true;
    default:
      return false;
  }
}

void WalkLevel(FileHandle& file, ByteString& title, const ByteString& path, int64_t length, int depth);

// One atom of a level whose first byte is at levelStart: walked into when it
// is a container, else read by its handler. False when the rest of the level
// is not walked (the file ends inside it, or a header is broken); the file's
// position is then where the enclosing level goes on.
bool WalkAtom(FileHandle& file, ByteString& title, const ByteString& path, int64_t levelStart, int64_t length,
              int depth) {
  AtomHeader header;
  HeaderRead read = ReadAtomHeader(file, header);
  if (read == HeaderRead::EndOfFile) return false;  // the file ends inside this level
  if (read == HeaderRead::SizeBelow8 || (read == HeaderRead::RunsToEnd && depth > 0)) {
    // The rest of the level, this atom included, is not analysed. Only the
    // top level may hold an atom that runs to the end of the file.
    SeekTo(file, levelStart + length);
    return false;
  }
  const int64_t bodyPosition = header.BodyPosition();
  const int64_t bodyLength = header.BodyLength();
  const uint32_t type = AtomTypeNumber(header);
  const bool facts = Recording & kFacts, fields = Recording & kFields;
  if (type == kMoov && facts) {
    Facts.CurrentTrackID = 0;
    Facts.MoovSize = uint32_t(header.size);
  } else if (type == kMoof && fields) {
    RunBase = TrackRunBase{header.position, 0, -1};
  } else if (type == kTraf && fields) {
    RunBase.TrafsInMoof += 1;
    RunBase.Base = -1;
    Scan = TrackFragmentScan{};
  }
  // An atom that runs to the end of the file is copied whole by the
  // rewrite, so it is not walked here either.
  if (read == HeaderRead::Ok && IsWalkedContainer(header, TypeMatch::Exact) && depth + 1 < kMaxAtomDepth) {
    if (type == kMfra && fields) CurrentMfraPosition = header.position;
    WalkLevel(file, title, ChildPath(path, header.type), bodyLength, depth + 1);
    if (type == kTraf && fields) FinishTrackFragment();
    if (type == kMfra && fields) CurrentMfraPosition = -1;
    return true;
  }
  Handler handler = HandlerFor(type, path);
  if (handler != Handler::None && (IsFactHandler(handler) ? !facts : !fields)) handler = Handler::None;
  // A handler reads the whole body, but never more than the file holds: a
  // body the file ends inside gives no facts.
  if (handler != Handler::None && bodyLength <= FileLength(file) - bodyPosition) {
    BodyView body;
    if (ReadBody(file, bodyLength, body)) RunHandler(handler, body, header, path, title);
  }
  SeekTo(file, bodyPosition + bodyLength);
  return true;
}

void WalkLevel(FileHandle& file, ByteString& title, const ByteString& path, int64_t length, int depth) {
  const int64_t levelStart = CurrentPosition(file);
  while (CurrentPosition(file) - levelStart < length)
    if (!WalkAtom(file, title, path, levelStart, length, depth)) return;
}

// Start values of the walk's state for offset fields.
void BeginFields() {
  // A walk that ended inside a fragment or an index leaves nothing behind.
  Scan = TrackFragmentScan{};
  CurrentMfraPosition = -1;
  RunBase = TrackRunBase{};
  FoldedBaseOffsets.clear();
}

// The rewrite's walk of offset fields: how far the top level is walked, and
// where it ends.
struct FieldWalkState {
  int64_t at = 0;
  int64_t end = 0;
};
FieldWalkState FieldWalk;

}  // namespace

void AnalyzeAtoms(FileHandle& file, ByteString& title, const ByteString& path, int64_t length, int depth) {
  Recording = kFactsAndFields;
  if (depth == 0) BeginFields();
  WalkLevel(file, title, path, length, depth);
}

void AnalyzeFacts(FileHandle& file, ByteString& title, int64_t length) {
  Recording = kFacts;
  WalkLevel(file, title, "\\", length, 0);
  Recording = kFactsAndFields;
}

void BeginFieldWalk(int64_t length) {
  BeginFields();
  FieldWalk = FieldWalkState{0, length};
}

void WalkFieldsUpTo(FileHandle& file, int64_t limit, int64_t behind) {
  if (FieldWalk.at >= FieldWalk.end || FieldWalk.at >= limit) return;
  // Tracks fragments the rewrite has passed are no longer asked about.
  auto passed = std::lower_bound(FoldedBaseOffsets.begin(), FoldedBaseOffsets.end(), behind);
  FoldedBaseOffsets.erase(FoldedBaseOffsets.begin(), passed);
  const int64_t keep = CurrentPosition(file);
  ByteString title;
  Recording = kFields;
  SeekTo(file, FieldWalk.at);
  while (FieldWalk.at < FieldWalk.end && FieldWalk.at < limit) {
    if (!WalkAtom(file, title, "\\", 0, FieldWalk.end, 0)) {
      FieldWalk.at = FieldWalk.end;
      break;
    }
    FieldWalk.at = CurrentPosition(file);
  }
  Recording = kFactsAndFields;
  SeekTo(file, keep);
}

void ForEachFieldBatch(FileHandle& file, int64_t length, OffsetFixupTable& batch, size_t entries,
                       const std::function<bool(bool full)>& visit) {
  BeginFieldWalk(length);
  bool goOn = true;
  auto visitAfterAtom = [&](bool full) {
    RecordOffsetsInto(nullptr);
    goOn = visit(full);
    if (full) batch = OffsetFixupTable{};
    RecordOffsetsInto(&batch);
  };
  batch = OffsetFixupTable{};
  RecordOffsetsInto(&batch);
  while (goOn && FieldWalk.at < FieldWalk.end) {
    // One top-level atom at a time: a batch never splits one.
    WalkFieldsUpTo(file, FieldWalk.at + 1, FieldWalk.at);
    visitAfterAtom(batch.Entries.size() >= entries);
  }
  if (goOn && !batch.Entries.empty()) visitAfterAtom(true);
  RecordOffsetsInto(nullptr);
}
