#include "rivetta/output_check.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "atoms/atom_io.h"
#include "atoms/offset_fixups.h"
#include "rivetta/analyze.h"
#include "rivetta/atom_tree_lookup.h"

namespace {

// Bytes read at the position through the file's sequential reads, so that
// the mapped pages well behind are let go as the check moves on: memory does
// not grow with the movie.
std::string Bytes(FileHandle& file, int64_t position, int64_t count) {
  std::string bytes(size_t(std::max<int64_t>(0, count)), '\0');
  SeekTo(file, position);
  int64_t got = count > 0 ? ReadBytes(file, bytes.data(), count) : 0;
  bytes.resize(size_t(std::max<int64_t>(0, got)));
  return bytes;
}

// The same, from the headers the file's lookups read last when they hold
// the bytes: the fields of an atom just looked up.
std::string Bytes(AtomTreeLookup& tree, int64_t position, int64_t count) {
  if (const char* held = BytesHeldByLookup(tree, position, count)) return std::string(held, size_t(count));
  return Bytes(*tree.file, position, count);
}

// Whether the two files hold the same first bytes (up to `count`, at most
// 16) at the positions, read through their sequential reads as Bytes does.
bool SameFirstBytes(FileHandle& input, int64_t target, FileHandle& output, int64_t now, uint32_t count) {
  char before[16], after[16];
  count = std::min<uint32_t>(count, 16);
  SeekTo(input, target);
  const int64_t read = ReadBytes(input, before, count);
  SeekTo(output, now);
  return ReadBytes(output, after, count) == read && std::memcmp(before, after, size_t(read)) == 0;
}

// A comparison of the first bytes at an offset's target whose bytes were not
// at hand, made after the fields of a batch are checked, in the order of the
// targets: the media data is then read front to back once, whatever order
// the tracks' tables hold.
struct ByteComparison {
  int64_t target = 0;       // input position
  int64_t now = 0;          // output position
  size_t table = SIZE_MAX;  // the table whose field it is, or SIZE_MAX for an entry
  uint32_t number = 0;      // the entry's index, or the field's number in its table
  uint32_t count = 0;
};

// The field of one entry in the output: in an atom of its type, at its
// place within the body, holding its corrected value.
std::string CheckField(AtomTreeLookup& in, AtomTreeLookup& out, const OffsetFixup& entry,
                       const CorrectedField& field) {
  // A field the input held outside any whole atom is not held against the
  // output; one of a widened atom was written by the rewrite itself.
  std::optional<WalkedAtom> inLeaf;
  if (!entry.InOutput) inLeaf = LeafHolding(in, entry.Position, entry.Width);
  std::optional<WalkedAtom> outLeaf = LeafHolding(out, field.OutputPosition, entry.Width);
  if ((entry.InOutput || inLeaf) && !outLeaf)
    return "its field at output position " + std::to_string(field.OutputPosition) + " lies in no atom";
  if (inLeaf && (inLeaf->type != outLeaf->type ||
                 entry.Position - inLeaf->Body() != field.OutputPosition - outLeaf->Body()))
    return "its field at output position " + std::to_string(field.OutputPosition) + " lies in " +
           TypeText(outLeaf->type) + " at " + std::to_string(outLeaf->start) + ", not at its place in " +
           TypeText(inLeaf->type);
  std::string bytes = Bytes(out, field.OutputPosition, entry.Width);
  if (int64_t(bytes.size()) != entry.Width) return "its field lies past the end of the file";
  uint64_t held = DecodeOffsetField(entry, reinterpret_cast<const uint8_t*>(bytes.data()));
  uint64_t want = entry.Size31       ? (field.Value & 0x7FFFFFFF)
                  : entry.Width == 4 ? uint32_t(field.Value)
                                     : field.Value;
  if (held != want)
    return "output position " + std::to_string(field.OutputPosition) + " holds " + std::to_string(held) +
           ", not the corrected " + std::to_string(want);
  return "";
}

// The base a field in a track fragment counts from, read from the output
// itself (ISO/IEC 14496-12 8.8.7): the explicit base data offset of the
// fragment's "tfhd", else the start of its "moof" when the "tfhd" says so or
// the "traf" is the first of its "moof". -1 when it cannot be told.
int64_t FragmentBaseInOutput(AtomTreeLookup& out, int64_t fieldPosition) {
  FragmentAtoms fragment = FragmentHolding(out, fieldPosition);
  if (!fragment.traf || !fragment.tfhd) return -1;
  const WalkedAtom& tfhd = *fragment.tfhd;
  std::string body = Bytes(out, tfhd.Body(), std::min<int64_t>(16, tfhd.end - tfhd.Body()));
  if (body.size() < 8) return -1;
  uint32_t flags = ReadU32BE(body.data(), 0) & 0xFFFFFF;
  if (flags & 0x000001) {
    if (body.size() < 16) return -1;
    return int64_t(uint64_t(ReadU32BE(body.data(), 8)) << 32 | ReadU32BE(body.data(), 12));
  }
  if (!fragment.moof) return -1;
  return (flags & 0x020000) || fragment.firstTraf ? fragment.moof->start : -1;
}

// Where a segment index field points, read from the output's own "sidx":
// the first offset from its end, each referenced size from the end of the
// one before. -1 when the field is not found there.
int64_t SegmentTargetInOutput(AtomTreeLookup& out, const WalkedAtom& sidx, int64_t fieldPosition) {
  std::string body = Bytes(out, sidx.Body(), sidx.end - sidx.Body());
  if (body.size() < 4) return -1;
  int width = body[0] == 1 ? 8 : 4;
  int64_t firstAt = 12 + width, refsAt = firstAt + width + 4;
  if (int64_t(body.size()) < refsAt) return -1;
  const char* b = body.data();
  uint64_t first = width == 8 ? (uint64_t(ReadU32BE(b, firstAt)) << 32 | ReadU32BE(b, firstAt + 4))
                              : ReadU32BE(b, firstAt);
  // Modulo 2^64: a corrupt offset points nowhere, never overflows.
  int64_t referenced = int64_t(uint64_t(sidx.end) + first);
  if (fieldPosition == sidx.Body() + firstAt) return referenced;
  int64_t count = ReadU16BE(b, refsAt - 2);
  for (int64_t i = 0; i < count && refsAt + 12 * i + 4 <= int64_t(body.size()); ++i) {
    referenced = int64_t(uint64_t(referenced) + (ReadU32BE(b, refsAt + 12 * i) & 0x7FFFFFFF));
    if (fieldPosition == sidx.Body() + refsAt + 12 * i) return referenced;
  }
  return -1;
}

// Where the corrected field points as a reader of the output finds it: for
// a value counted from a base, the base as the output itself gives it, not
// as the table computed it. The same reading of the input must give the
// table's own base and target first: where it does not (a fragment whose
// headers are out of order, a segment index of another shape), the input
// was read otherwise than a reader reads it, and the table's word stands.
int64_t TargetInOutput(AtomTreeLookup& in, AtomTreeLookup& out, const OffsetFixup& entry,
                       const CorrectedField& field) {
  if (entry.Base < 0) return int64_t(field.Value);
  switch (entry.Source) {
    case OffsetSource::RunDataOffset:
    case OffsetSource::AuxiliaryOffset: {
      if (FragmentBaseInOutput(in, entry.Position) != entry.Base) return field.Target;
      int64_t base = FragmentBaseInOutput(out, field.OutputPosition);
      if (base < 0) return field.Target;
      int64_t value = entry.Source == OffsetSource::RunDataOffset ? int64_t(int32_t(uint32_t(field.Value)))
                                                                  : int64_t(field.Value);
      return int64_t(uint64_t(base) + uint64_t(value));
    }
    case OffsetSource::SegmentFirstOffset:
    case OffsetSource::SegmentReferenceSize: {
      std::optional<WalkedAtom> inSidx = LeafHolding(in, entry.Position, entry.Width);
      if (!inSidx || SegmentTargetInOutput(in, *inSidx, entry.Position) != TargetOf(entry))
        return field.Target;
      std::optional<WalkedAtom> sidx = LeafHolding(out, field.OutputPosition, entry.Width);
      int64_t target = sidx ? SegmentTargetInOutput(out, *sidx, field.OutputPosition) : -1;
      return target >= 0 ? target : field.Target;
    }
    default:
      return field.Target;
  }
}

std::string PointsElsewhere(int64_t target, int64_t now) {
  return "points at output position " + std::to_string(now) + ", not at what input position " +
         std::to_string(target) + " held";
}

// What the value points at: the same atom, or a place in the same leaf as in
// the input, whose first bytes (up to 16) are compared: at once when the
// lookups have just read them in both files, else later.
std::string CheckTarget(AtomTreeLookup& in, AtomTreeLookup& out, const OffsetFixupTable& table,
                        const OffsetFixup& entry, const CorrectedField& field, ByteComparison& comparison) {
  comparison.count = 0;
  const int64_t target = TargetOf(entry);
  // Offsets that pointed outside the input, or into an atom the settings
  // deleted, have nothing left to point at.
  if (target < 0 || target > in.length || InDeletedRange(table, target)) return "";
  const int64_t now = TargetInOutput(in, out, entry, field);
  if (now < 0 || now > out.length) return PointsElsewhere(target, now);
  if (entry.TargetAnchor == Anchor::End) {
    // The end of an atom: the end of the file or the start of the next atom,
    // when it was one in the input.
    if (target != in.length && !AtomStartingAt(in, target)) return "";
    if (now != out.length && !AtomStartingAt(out, now)) return PointsElsewhere(target, now);
    return "";
  }
  if (target == in.length) return "";
  if (std::optional<WalkedAtom> atom = AtomStartingAt(in, target)) {
    std::optional<WalkedAtom> there = AtomStartingAt(out, now);
    if (!there || there->type != atom->type) return PointsElsewhere(target, now);
    return "";
  }
  std::optional<WalkedAtom> inLeaf = LeafHolding(in, target, 1);
  if (!inLeaf || target < inLeaf->Body()) return "";  // inside a header: nothing to compare
  std::optional<WalkedAtom> outLeaf = LeafHolding(out, now, 1);
  int64_t count = std::min<int64_t>(16, inLeaf->end - target);
  if (!outLeaf || outLeaf->type != inLeaf->type || now + count > outLeaf->end)
    return PointsElsewhere(target, now);
  comparison.target = target;
  comparison.now = now;
  comparison.count = uint32_t(count);
  return "";
}

std::string Describe(const OffsetFixupTable& table, const ByteComparison& c) {
  return c.table == SIZE_MAX ? DescribeOffsetFixup(table, c.number)
                             : DescribeTableField(table, c.table, c.number);
}

// Comparisons are made in batches of this many, each in the order of its
// targets, so that memory does not grow with the offsets (a table of
// millions of chunk offsets) while the media data is still read front to
// back within a batch.
constexpr size_t kComparisonsAtOnce = 1 << 18;

// Compares the first bytes at each target in the input and the output; the
// failure of the first in table order, or "". The comparisons made at once
// (their bytes were at hand) count too: the first of them that failed, if
// any, comes before every later one in table order.
std::string CompareTargets(AtomTreeLookup& in, AtomTreeLookup& out, const OffsetFixupTable& table,
                           std::vector<ByteComparison>& comparisons,
                           std::optional<ByteComparison>& failedAtOnce) {
  std::sort(comparisons.begin(), comparisons.end(),
            [](const ByteComparison& a, const ByteComparison& b) { return a.target < b.target; });
  // Table order: the entries recorded one by one, then each table in turn.
  auto rank = [](const ByteComparison& c) { return c.table == SIZE_MAX ? 0 : c.table + 1; };
  auto before = [&](const ByteComparison& a, const ByteComparison& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.number < b.number;
  };
  const ByteComparison* failed = failedAtOnce ? &*failedAtOnce : nullptr;
  for (const ByteComparison& c : comparisons) {
    if (failed && !before(c, *failed)) continue;
    if (!SameFirstBytes(*in.file, c.target, *out.file, c.now, c.count)) failed = &c;
  }
  std::string failure =
      failed ? Describe(table, *failed) + ": " + PointsElsewhere(failed->target, failed->now) : "";
  comparisons.clear();
  failedAtOnce.reset();
  return failure;
}

// Fields checked at once: the input's offset fields are walked again a
// batch at a time (the rewrite let go of the fields it wrote), so the check
// holds a batch, never the movie's whole table.
constexpr size_t kFieldsAtOnce = 1 << 14;

// True when the entry's atom was written widened: its fields are checked
// in the copies the rewrite made of them.
bool InWidenedAtom(const OffsetFixupTable& batch, size_t entryIndex) {
  const OffsetAtom* atom = AtomOfEntry(batch, entryIndex);
  const std::vector<int64_t>& widened = Fixups().Widened;
  return atom && std::binary_search(widened.begin(), widened.end(), atom->Position);
}

// Every corrected offset field and what it points at; the first failure in
// table order, or "".
std::string CheckOffsets(FileHandle& input, AtomTreeLookup& in, AtomTreeLookup& out) {
  const OffsetFixupTable& run = Fixups();
  // The table whose entries the comparisons name.
  const OffsetFixupTable* named = &run;
  std::string failure;
  std::vector<ByteComparison> comparisons;
  // Comparisons whose bytes the lookups had just read are made at once; they
  // count towards a batch like the others, so batches end where they did.
  size_t compared = 0;
  std::optional<ByteComparison> failedAtOnce;
  auto check = [&](const OffsetFixup& entry, const CorrectedField& field, ByteComparison c) {
    if (!failure.empty() || !field.Live || !field.Fits) return;
    std::string what = CheckField(in, out, entry, field);
    if (what.empty()) what = CheckTarget(in, out, run, entry, field, c);
    if (!what.empty()) {
      failure = Describe(*named, c) + ": " + what;
      return;
    }
    if (c.count > 0) {
      const char* before = BytesHeldByLookup(in, c.target, c.count);
      const char* now = before ? BytesHeldByLookup(out, c.now, c.count) : nullptr;
      if (!now)
        comparisons.push_back(c);
      else if (!failedAtOnce && std::memcmp(before, now, size_t(c.count)) != 0)
        failedAtOnce = c;
      ++compared;
    }
    if (compared >= kComparisonsAtOnce) {
      failure = CompareTargets(in, out, *named, comparisons, failedAtOnce);
      compared = 0;
    }
  };
  // Every field of the input, in the order the rewrite recorded them, each
  // top-level atom's checked as soon as they are walked: the lookups then
  // find its headers where the walk has just read them.
  OffsetFixupTable batch;
  RunCorrections corrections = CorrectionsOfRun();
  size_t checked = 0;  // entries of the batch checked
  ForEachFieldBatch(input, FileLength(input), batch, kFieldsAtOnce, [&](bool full) {
    named = &batch;
    for (; checked < batch.Entries.size() && failure.empty(); ++checked) {
      if (InWidenedAtom(batch, checked)) continue;
      ByteComparison c;
      c.number = uint32_t(checked);
      check(batch.Entries[checked], CorrectByRun(corrections, batch.Entries[checked]), c);
    }
    if (full) {
      if (failure.empty()) failure = CompareTargets(in, out, batch, comparisons, failedAtOnce);
      compared = 0;
      checked = 0;
    }
    return failure.empty();
  });
  named = &run;
  if (!failure.empty()) return failure;
  // The fields of atoms written widened, where the rewrite put them.
  ForEachCorrectedFixup(run, [&](size_t i, const CorrectedField& field) {
    if (!run.Entries[i].InOutput) return;
    ByteComparison c;
    c.number = uint32_t(i);
    check(run.Entries[i], field, c);
  });
  ForEachCorrectedTableField(
      run, input, [&](size_t k, uint32_t i, const OffsetFixup& entry, const CorrectedField& field) {
        ByteComparison c;
        c.table = k;
        c.number = i;
        check(entry, field, c);
      });
  if (failure.empty()) failure = CompareTargets(in, out, run, comparisons, failedAtOnce);
  return failure;
}

}  // namespace

std::string CheckOutput(FileHandle& input, FileHandle& output) {
  AtomTreeLookup in = OpenAtomTreeLookup(input);
  AtomTreeLookup out = OpenAtomTreeLookup(output);
  std::string failure = CheckOffsets(input, in, out);
  // The structure is told first: a level the output holds broken where the
  // input did not. (A level the input already held broken is copied as it
  // is.) The offsets' lookups walked most of both files on the way.
  FinishAtomTreeWalk(in);
  FinishAtomTreeWalk(out);
  if (out.problems.count > in.problems.count) return out.problems.first;
  return failure;
}
