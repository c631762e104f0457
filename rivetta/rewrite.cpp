#include "rivetta/rewrite.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "atoms/atom_io.h"
#include "atoms/body_view.h"
#include "atoms/offset_fixups.h"
#include "platform/console.h"
#include "rivetta/analyze.h"
#include "rivetta/items.h"
#include "rivetta/state.h"

namespace {

// ISO/IEC 14496-12 sample flags: set for a sample that is not a sync sample.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

constexpr uint32_t kTkhd = AtomTypeNumber("tkhd"), kMvhd = AtomTypeNumber("mvhd"),
                   kTrex = AtomTypeNumber("trex"), kTfhd = AtomTypeNumber("tfhd"),
                   kTrun = AtomTypeNumber("trun"), kTfdt = AtomTypeNumber("tfdt"),
                   kMoof = AtomTypeNumber("moof"), kTraf = AtomTypeNumber("traf"),
                   kDcmd = AtomTypeNumber("dcmd"), kStco = AtomTypeNumber("stco"),
                   kTfra = AtomTypeNumber("tfra"), kSaio = AtomTypeNumber("saio"),
                   kSidx = AtomTypeNumber("sidx");

// Only the atoms that are inspected are held whole; every other body (media
// data above all) is streamed, so memory does not grow with the input.
bool IsInspected(uint32_t type) {
  return type == kTkhd || type == kMvhd || type == kTrex || type == kTfhd || type == kTrun || type == kTfdt;
}

// Inserts of one end of a level. Bytes at the head go in front of the
// level's first atom; bytes at the tail belong to the container that ends
// there (the top level is no atom: its tail items follow the last atom).
// The insert items of each place, in list order, made at the start of every
// rewrite: a movie of many containers and a list of many items then cost
// their sum, not their product.
std::optional<InsertPlaces> Places;

int64_t WriteInsertItems(FileHandle& output, const ByteString& path, bool atEnd, int64_t at, int depth) {
  int64_t written = 0;
  for (size_t i : Places->At(path, atEnd)) {
    const TInsertItem& item = InsertList[i];
    int64_t n = WriteAtomString(output, item.Data);
    written += n;
    if (atEnd && depth > 0)
      GrowAtomEndingAt(n, at);
    else
      ShiftOffsetFixups(n, at);
  }
  return written;
}

// The one-entry edit list written after a media track's header: the whole
// track duration, media time 0, rate 1.0.
ByteString EditListBytes(uint32_t duration) {
  return ByteString("edts") + U32BEBytes(0x1C) + "elst" + U32BEBytes(0) + U32BEBytes(1) +
         U32BEBytes(duration) + U32BEBytes(0) + U32BEBytes(0x00010000);
}

// Media track header: the two words where the analysis reads width and
// height, or the volume, are not zero. Returns the edit duration (track
// duration in movie time units, the low half of a 64-bit one) or 0.
uint32_t InspectTrackHeader(const BodyView& body) {
  const TrackHeaderLayout layout = TrackHeaderFields(body);
  if (!body.Has(0, layout.end)) return 0;
  bool media = body.U32(layout.width) != 0 || body.U32(layout.height) != 0 || body.U16(layout.volume) != 0;
  return media ? body.U32(layout.duration) : 0;
}

void InspectMovieHeader(const BodyView& body) {
  int64_t duration = body.Version() == 1 ? 28 : 16;
  if (body.Has(duration, 4)) Fragments.MovieDuration = body.U32(duration);
}

void InspectTrackExtends(const BodyView& body) {
  if (!body.Has(0, 24) || body.U32(4) != Facts.VideoTrackID) return;
  Fragments.TrexSampleFlags = Fragments.CurrentSampleFlags = body.U32(20);
  Fragments.TrexSampleDuration = Fragments.CurrentSampleDuration = body.U32(12);
}

// Track fragment header: clears the base data offset's low half where the
// A5504T mode folds it into the runs' data offsets, and takes the video
// track's defaults for the random-access index.
void InspectFragmentHeader(uint8_t* bytes, const BodyView& body) {
  if (!body.Has(0, 4)) return;
  FragmentHeaderLayout layout = FragmentHeaderFields(body.Flags());
  if (Settings.A5504T && layout.baseDataOffset >= 0 && body.Has(layout.baseDataOffset, 8) &&
      std::binary_search(FoldedBaseOffsets.begin(), FoldedBaseOffsets.end(), body.position - 8))
    WriteU32BE(bytes, layout.baseDataOffset + 4, 0);
  if (!body.Has(4, 4) || body.U32(4) != Facts.VideoTrackID) return;
  Fragments.InVideoTraf = true;
  if (!IndexIsEmpty(FragmentIndex)) LastIndexEntry(FragmentIndex).TrafNumber = Fragments.TrafCount;
  Fragments.CurrentSampleFlags = Fragments.TrexSampleFlags;
  Fragments.CurrentSampleDuration = Fragments.TrexSampleDuration;
  if (layout.duration >= 0 && body.Has(layout.duration, 4))
    Fragments.CurrentSampleDuration = body.U32(layout.duration);
  if (layout.flags >= 0 && body.Has(layout.flags, 4)) Fragments.CurrentSampleFlags = body.U32(layout.flags);
}

// Track fragment decode time of the video track: the index entry's time is
// then the fragment's own base media decode time (plus the durations before
// its sync sample) rather than a sum of movie durations, and its sync sample
// is looked for in the video track's runs only.
void InspectDecodeTime(const BodyView& body) {
  if (!Fragments.InVideoTraf || IndexIsEmpty(FragmentIndex)) return;
  int width = body.Version() == 1 ? 8 : 4;
  if (!body.Has(4, width)) return;
  FragmentIndexEntry& entry = LastIndexEntry(FragmentIndex);
  entry.Time = body.Field(4, width);
  entry.FromDecodeTime = true;
  entry.TrunNumber = 0;
  entry.SampleNumber = 0;
  Fragments.PendingDuration = 0;
}

// Times of entries without a decode time are sums modulo 2^32.
void AddTime(FragmentIndexEntry& entry, uint64_t duration) {
  entry.Time += duration;
  if (!entry.FromDecodeTime) entry.Time &= 0xFFFFFFFF;
}

// Track run: finds the fragment's first sync sample and sums the sample
// durations in front of it into the index entry's time.
void InspectTrackRun(const BodyView& body) {
  Fragments.TrunCount += 1;
  if (!body.Has(0, 8)) return;
  if (!IndexIsEmpty(FragmentIndex) && LastIndexEntry(FragmentIndex).FromDecodeTime && !Fragments.InVideoTraf)
    return;
  uint32_t flags = body.U16(2);
  int64_t count = body.U32(4);
  int64_t header = 8;
  if (flags & 0x001) header += 4;
  if (flags & 0x004) header += 4;
  int64_t record = 0, flagsAt = 0;
  if (flags & 0x100) record += 4;
  if (flags & 0x200) record += 4;
  if (flags & 0x400) {
    flagsAt = record;
    record += 4;
  }
  if (flags & 0x800) record += 4;
  // Per-sample records can only be as many as the body holds.
  if (record > 0) count = std::min(count, std::max<int64_t>(0, body.length - header) / record);

  int64_t sync = 0;
  if (!IndexIsEmpty(FragmentIndex) && LastIndexEntry(FragmentIndex).SampleNumber == 0) {
    if (flags & 0x400) {
      for (int64_t i = 0; i < count; ++i)
        if (!(body.U32(header + i * record + flagsAt) & kSampleIsNonSync)) {
          sync = i + 1;
          break;
        }
    } else if (!(Fragments.CurrentSampleFlags & kSampleIsNonSync)) {
      sync = 1;
    }
    if (sync != 0) {
      FragmentIndexEntry& entry = LastIndexEntry(FragmentIndex);
      entry.TrunNumber = Fragments.TrunCount;
      entry.SampleNumber = uint32_t(sync);
      AddTime(entry, Fragments.PendingDuration);
      Fragments.PendingDuration = 0;
    }
  }
  if (IndexIsEmpty(FragmentIndex)) return;
  // Durations of the samples before the sync sample go into the entry's
  // time, the rest wait for the next fragment.
  FragmentIndexEntry& entry = LastIndexEntry(FragmentIndex);
  int64_t before = std::clamp<int64_t>(sync - 1, 0, count);
  if (flags & 0x100) {
    for (int64_t i = 0; i < count; ++i) {
      uint32_t duration = body.U32(header + i * record);
      if (i < before)
        AddTime(entry, duration);
      else
        Fragments.PendingDuration += duration;
    }
  } else {
    uint64_t duration = Fragments.CurrentSampleDuration;
    if (before > 0) AddTime(entry, uint64_t(before) * duration);
    Fragments.PendingDuration += uint64_t(count - before) * duration;
  }
}

void StartFragment(FileHandle& output) {
  Fragments.FragmentBaseTime += Fragments.MovieDuration;
  FragmentIndexEntry& entry = StartIndexEntry(FragmentIndex);
  entry.MoofOffset = CurrentPosition(output);
  entry.Time = Fragments.FragmentBaseTime;
  Fragments.TrafCount = 0;
  Fragments.TrunCount = 0;
  Fragments.PendingDuration = 0;
}

void NoteDcmd(FileHandle& output) {
  if (Fragments.DcmdFound) {
    PrintLine(Text("A>Warning: dcmd atomが複数あります"));
    return;
  }
  Fragments.DcmdPosition = CurrentPosition(output);
  Fragments.DcmdFound = true;
}

// The recorded atom that starts at the input position, if any.
const OffsetAtom* OffsetAtomAt(int64_t position) {
  const auto& atoms = Fixups().Atoms;
  auto it = std::lower_bound(atoms.begin(), atoms.end(), position,
                             [](const OffsetAtom& a, int64_t p) { return a.Position < p; });
  return it != atoms.end() && it->Position == position ? &*it : nullptr;
}

bool IsWidened(int64_t position) {
  const auto& widen = Fixups().Widen;
  return std::binary_search(widen.begin(), widen.end(), position);
}

// A widened copy of an atom whose 32-bit offsets no longer fit: "stco"
// becomes "co64", "tfra", "saio" and "sidx" of version 0 become version 1.
// Returns the new body (type first) and, for each recorded field, its body
// offset and width in the new body; empty when the atom cannot be widened.
struct Widened {
  ByteString data;
  std::vector<std::pair<int64_t, int>> fields;
};

Widened WidenBody(const BodyView& body, const OffsetAtom& atom, int64_t n) {
  Widened w;
  if (atom.Version != 0 || !body.Has(0, 4)) return w;
  auto u64 = [](uint64_t v) { return U32BEBytes(uint32_t(v >> 32)) + U32BEBytes(uint32_t(v)); };
  ByteString out;
  if (atom.Type == kStco) {
    out = "co64" + U32BEBytes(body.U32(0)) + U32BEBytes(uint32_t(n));
    for (int64_t j = 0; j < n; ++j) {
      w.fields.push_back({8 + 8 * j, 8});
      out += u64(body.U32(8 + 4 * j));
    }
  } else if (atom.Type == kSaio) {
    int64_t countAt = (body.Flags() & 1) ? 12 : 4;
    out = "saio" + U32BEBytes(0x01000000 | body.Flags()) + ByteString(body.Chars(4), size_t(countAt - 4)) +
          U32BEBytes(uint32_t(n));
    for (int64_t j = 0; j < n; ++j) {
      w.fields.push_back({countAt + 4 + 8 * j, 8});
      out += u64(body.U32(countAt + 4 + 4 * j));
    }
  } else if (atom.Type == kTfra) {
    uint32_t v = body.U32(8);
    int64_t numbers = ((v >> 4) & 3) + 1 + ((v >> 2) & 3) + 1 + (v & 3) + 1;
    out = "tfra" + U32BEBytes(0x01000000 | body.Flags()) + ByteString(body.Chars(4), 8) +
          U32BEBytes(uint32_t(n));
    for (int64_t j = 0; j < n; ++j) {
      int64_t at = 16 + j * (8 + numbers);
      w.fields.push_back({16 + j * (16 + numbers) + 8, 8});
      out += u64(body.U32(at)) + u64(body.U32(at + 4)) + ByteString(body.Chars(at + 8), size_t(numbers));
    }
  } else if (atom.Type == kSidx) {
    // Version 1 holds the earliest presentation time and the first offset
    // in 64 bits; the references follow unchanged.
    out = "sidx" + U32BEBytes(0x01000000 | body.Flags()) + ByteString(body.Chars(4), 8) + u64(body.U32(12)) +
          u64(body.U32(16)) + ByteString(body.Chars(20), size_t(body.length - 20));
    w.fields.push_back({20, 8});
    for (int64_t j = 1; j < n; ++j) w.fields.push_back({32 + 12 * (j - 1), 4});
  } else {
    return w;
  }
  w.data = std::move(out);
  return w;
}

// Writes a widened atom and moves its recorded fields to their new places;
// `delta` takes its growth. False when it cannot be widened (it is then
// copied as it is).
bool WriteWidened(FileHandle& output, const AtomHeader& header, const BodyView& body, int64_t& delta) {
  const OffsetAtom* atom = OffsetAtomAt(header.position);
  if (!atom) return false;
  OffsetFixupTable& table = Fixups();
  // A table recorded whole: its fields lie alike in the new body too.
  size_t atomIndex = size_t(atom - table.Atoms.data());
  auto t = std::lower_bound(table.Tables.begin(), table.Tables.end(), atomIndex,
                            [](const OffsetTable& x, size_t a) { return x.Atom < a; });
  bool whole = t != table.Tables.end() && t->Atom == atomIndex;
  Widened w = WidenBody(body, *atom, whole ? t->Count : atom->EntryCount);
  if (w.data.empty()) return false;
  int64_t outBody = CurrentPosition(output) + 8;
  int64_t size = WriteAtomString(output, w.data);
  if (whole && !w.fields.empty()) {
    t->WidenedFirst = outBody + w.fields[0].first;
    t->WidenedStride = w.fields.size() > 1 ? w.fields[1].first - w.fields[0].first : 0;
    t->WidenedWidth = uint8_t(w.fields[0].second);
  }
  for (uint32_t j = 0; j < atom->EntryCount && j < w.fields.size(); ++j) {
    OffsetFixup copy = table.Entries[atom->FirstEntry + j];
    table.Entries[atom->FirstEntry + j].Dropped = true;
    copy.InOutput = true;
    copy.Position = outBody + w.fields[j].first;
    copy.Width = uint8_t(w.fields[j].second);
    table.Entries.push_back(copy);
  }
  table.Widened.push_back(header.position);
  GrowAtomEndingAt(size - int64_t(header.size), header.End());
  delta += size - int64_t(header.size);
  return true;
}

// Copies a leaf atom; inspects (and for "tfhd" changes) the few types the
// index and the edit lists need, and widens an atom whose offsets no longer
// fit (its growth goes into `delta`). Returns the edit duration of a media
// track header, else 0.
uint32_t CopyLeaf(FileHandle& input, FileHandle& output, const AtomHeader& header, int64_t& delta) {
  const uint32_t type = AtomTypeNumber(header);
  const int64_t bodyLength = header.BodyLength();
  int64_t available = std::max<int64_t>(0, FileLength(input) - header.BodyPosition());
  bool widen = !Fixups().Widen.empty() && IsWidened(header.position);
  if ((!IsInspected(type) && !widen) || bodyLength > available) {
    // Not inspected, or the file ends inside the body: copied as it stands.
    WriteAtomHeader(output, header.type, header.size, header.headerSize);
    CopyFileBytes(input, output, bodyLength);
    return 0;
  }
  // One buffer for the run: a movie of a million fragments inspects three
  // million small atoms. A large one (a widened table) is let go at the
  // next small atom.
  static std::vector<uint8_t> bytes;
  if (bytes.capacity() > (1 << 20) && bodyLength <= (1 << 20)) std::vector<uint8_t>().swap(bytes);
  bytes.resize(static_cast<size_t>(bodyLength));
  ReadBytes(input, bytes.data(), bodyLength);
  BodyView body{bytes.data(), bodyLength, header.BodyPosition()};
  if (widen && WriteWidened(output, header, body, delta)) return 0;
  uint32_t editDuration = 0;
  if (type == kTkhd)
    editDuration = InspectTrackHeader(body);
  else if (type == kMvhd)
    InspectMovieHeader(body);
  else if (type == kTrex)
    InspectTrackExtends(body);
  else if (type == kTfhd)
    InspectFragmentHeader(bytes.data(), body);
  else if (type == kTrun)
    InspectTrackRun(body);
  else if (type == kTfdt)
    InspectDecodeTime(body);
  WriteAtomHeader(output, header.type, header.size, header.headerSize);
  WriteBytes(output, bytes.data(), bodyLength);
  return editDuration;
}

// An atom at the top level that runs to the end of the file (size field 0)
// is copied whole. When the rewrite may add atoms after it (top-level tail
// items, a new random-access index), it is closed first with its real size,
// in 64 bits when 32 do not hold it: otherwise what follows would be read as
// part of it.
void CopyAtomToEnd(FileHandle& input, FileHandle& output, const AtomHeader& header) {
  bool followed = (Settings.Build_mfra != 0 && Facts.VideoTrackID != 0) || !Places->At("\\", true).empty();
  if (!followed) {
    WriteAtomHeader(output, header.type, 0, 8);
  } else if (header.size <= UINT32_MAX) {
    WriteAtomHeader(output, header.type, header.size, 8);
  } else {
    WriteAtomHeader(output, header.type, header.size + 8, 16);
    ShiftOffsetFixups(8, header.BodyPosition());
  }
  CopyFileBytes(input, output, header.BodyLength());
}

// Copies the input from its current position to `end` (or the end of the
// file) unchanged.
void CopyRest(FileHandle& input, FileHandle& output, int64_t from, int64_t end) {
  SeekTo(input, from);
  if (end > from) CopyFileBytes(input, output, end - from);
}

// A container's new size written over the one copied from the input: the
// 64-bit size when the header holds one. A 32-bit size that no longer fits
// cannot be written.
void PatchContainerSize(FileHandle& output, int64_t sizeAt, const AtomHeader& header, int64_t newSize) {
  uint8_t bytes[8];
  if (header.headerSize == 16) {
    WriteU32BE(bytes, 0, uint32_t(uint64_t(newSize) >> 32));
    WriteU32BE(bytes, 4, uint32_t(newSize));
    WriteBytesAt(output, sizeAt + 8, bytes, 8);
    return;
  }
  if (newSize < 8 || newSize > int64_t(UINT32_MAX)) {
    if (RewriteProblem.empty())
      RewriteProblem = header.type + " at input position " + std::to_string(header.position) + ": new size " +
                       std::to_string(newSize) + " does not fit its 32-bit size field";
  }
  WriteU32BE(bytes, 0, uint32_t(newSize));
  WriteBytesAt(output, sizeAt, bytes, 4);
}

}  // namespace

int64_t RewriteAtoms(FileHandle& input, FileHandle& output, const ByteString& path, int64_t length,
                     int depth) {
  const int64_t start = CurrentPosition(input);
  if (depth == 0) {
    Places.emplace(InsertList);
    // The offset fields are recorded as the rewrite reaches them.
    RestartOffsetFixups();
    BeginFieldWalk(start + length);
  }
  int64_t delta = WriteInsertItems(output, path, false, start, depth);

  int64_t at = start;
  while (at - start < length) {
    AtomHeader header;
    HeaderRead read = ReadAtomHeader(input, header);
    // The fields of a top-level atom are recorded before it is written: a
    // widened atom needs them, and the others settle as the rewrite passes.
    if (depth == 0)
      WalkFieldsUpTo(input,
                     read == HeaderRead::Ok || read == HeaderRead::RunsToEnd ? header.End() : start + length,
                     header.position);
    if (read == HeaderRead::RunsToEnd && depth == 0) {
      CopyAtomToEnd(input, output, header);
      at = CurrentPosition(input);
      continue;
    }
    if (read != HeaderRead::Ok) {
      // A size below 8, or a header the file ends inside: the rest of the
      // level is copied unchanged and counted, so no input byte is lost and
      // every container size written equals the bytes written.
      CopyRest(input, output, header.position, start + length);
      break;
    }
    uint32_t editDuration = 0;
    if (InDeleteList(header.type)) {
      // Only the bytes the file holds are removed: a size past its end
      // takes the rest of the file.
      int64_t size = std::min<int64_t>(int64_t(header.size), FileLength(input) - header.position);
      SeekTo(input, header.End());
      delta -= size;
      NoteDeletedAtom(header.position, size);
    } else {
      const uint32_t type = AtomTypeNumber(header);
      if (type == kMoof) {
        StartFragment(output);
      } else if (type == kTraf) {
        Fragments.TrafCount += 1;
        Fragments.InVideoTraf = false;
      } else if (type == kDcmd) {
        NoteDcmd(output);
      }

      if (IsWalkedContainer(header, TypeMatch::IgnoringCase) && depth + 1 < kMaxAtomDepth) {
        int64_t sizeAt = CurrentPosition(output);
        WriteAtomHeader(output, header.type, header.size, header.headerSize);
        int64_t d = RewriteAtoms(input, output, ChildPath(path, header.type), header.BodyLength(), depth + 1);
        if (d != 0) PatchContainerSize(output, sizeAt, header, int64_t(header.size) + d);
        delta += d;
      } else {
        editDuration = CopyLeaf(input, output, header, delta);
      }
    }
    if (Settings.Build_edts && editDuration != 0) {
      int64_t n = WriteAtomString(output, EditListBytes(editDuration));
      delta += n;
      // The edit list belongs to the track, right after its header.
      GrowAtomEndingAt(n, CurrentPosition(input));
    }
    at = CurrentPosition(input);
    // Offsets whose field and target now lie behind are written while the
    // field is still in the output's gathered bytes.
    SettleOffsetFixups(output, at);
  }

  delta += WriteInsertItems(output, path, true, CurrentPosition(input), depth);
  if (depth == 0) WalkFieldsUpTo(input, start + length, start + length);
  return delta;
}
