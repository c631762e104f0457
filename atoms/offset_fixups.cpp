#include "atoms/offset_fixups.h"

#include <algorithm>
#include <utility>

#include "atoms/bytes.h"

OffsetFixupTable& Fixups() {
  static OffsetFixupTable table;
  return table;
}

namespace {

// Settling during the rewrite: the entries not settled yet, by the input
// position from which their values are final (in table order among equal
// points), from `next` on; and how many entries have been taken in.
struct SettleState {
  std::vector<std::pair<int64_t, uint32_t>> pending;
  size_t next = 0;
  size_t known = 0;
  size_t settledSinceDrop = 0;  // entries written since entries were last let go
};
SettleState Settle;

OffsetFixupTable* RecordingTable = nullptr;
OffsetFixupTable& Recording() { return RecordingTable ? *RecordingTable : Fixups(); }

}  // namespace

uint32_t OffsetTableMinimum = 4096;

void ResetOffsetFixups() {
  Fixups() = OffsetFixupTable{};
  Settle = SettleState{};
  RecordingTable = nullptr;
}

void RestartOffsetFixups() {
  OffsetFixupTable& table = Fixups();
  std::vector<int64_t> widen = std::move(table.Widen);
  table = OffsetFixupTable{};
  table.Widen = std::move(widen);
  Settle = SettleState{};
}

void RecordOffsetsInto(OffsetFixupTable* table) { RecordingTable = table; }

void BeginOffsetAtom(int64_t position, int64_t size, uint32_t type, int version) {
  OffsetFixupTable& table = Recording();
  table.Atoms.push_back({position, size, type, version, uint32_t(table.Entries.size()), 0});
}

OffsetFixup& AddOffsetFixup(OffsetSource source, int64_t position, uint64_t value, int width) {
  OffsetFixupTable& table = Recording();
  OffsetFixup entry;
  entry.Source = source;
  entry.Position = position;
  entry.Value = value;
  entry.Width = uint8_t(width);
  table.Entries.push_back(entry);
  if (!table.Atoms.empty() &&
      table.Atoms.back().FirstEntry + table.Atoms.back().EntryCount + 1 == table.Entries.size())
    table.Atoms.back().EntryCount += 1;
  return table.Entries.back();
}

bool AddOffsetTable(OffsetSource source, int64_t first, int64_t stride, uint32_t count, int width) {
  OffsetFixupTable& table = Recording();
  if (count < OffsetTableMinimum || table.Atoms.empty()) return false;
  OffsetTable t;
  t.Atom = table.Atoms.size() - 1;
  t.First = first;
  t.Stride = stride;
  t.Count = count;
  t.Width = uint8_t(width);
  t.Source = source;
  table.Tables.push_back(t);
  return true;
}

void AddOffsetFixup(const void* body, int32_t offset, int64_t bodyPosition) {
  AddOffsetFixup(OffsetSource::ChunkOffset, bodyPosition + int64_t(offset), ReadU32BE(body, offset), 4);
}

namespace {

// Every edit has a key on a line of half positions, so that bytes added at
// one input position can lie on either side of it:
// - 2p: bytes inserted in front of the byte at p (a head insert, an item at
//   the top level). What starts at p moves; what ends at p does not.
// - 2p - 1: bytes added to the end of the atom that ends at p (a tail insert,
//   an edit list after a track header, a widened atom). What ends at p moves
//   with it, and so does what starts at p.
// - 2p + 1: an atom removed from p on. What starts at p (the deleted atom's
//   own start) stays, so an offset that named the deleted atom now names what
//   follows it; everything behind p moves back.
// Positions past any file (a walk that followed a corrupt size beyond the
// end) are held at a bound, behind every real one.
int64_t Bounded(int64_t position) { return std::clamp<int64_t>(position, 0, int64_t(1) << 61); }
int64_t StartKey(int64_t position) { return 2 * Bounded(position); }
int64_t EndKey(int64_t position) { return 2 * Bounded(position) - 1; }

void AddEdit(int64_t key, int64_t delta) {
  if (delta == 0) return;
  AddOffsetEdit(Fixups().Edits, key, delta);
}

}  // namespace

void ShiftOffsetFixups(int64_t delta, int64_t position) { AddEdit(StartKey(position), delta); }
void GrowAtomEndingAt(int64_t delta, int64_t position) { AddEdit(EndKey(position), delta); }

void NoteDeletedAtom(int64_t start, int64_t length) {
  if (length <= 0) return;
  Fixups().Deleted.push_back({start, length});
  AddEdit(2 * Bounded(start) + 1, -length);
}

namespace {

int64_t KeyOf(int64_t position, Anchor anchor) {
  return anchor == Anchor::Start ? StartKey(position) : EndKey(position);
}

// Positions a file can hold. A value outside (a corrupt offset far past any
// file, or one read as negative) is left where it is: no edit lies there.
constexpr int64_t kMaxPosition = int64_t(1) << 61;
bool IsFilePosition(int64_t position) { return position >= 0 && position <= kMaxPosition; }

// Output positions of input positions, from the run's edits.
struct ShiftIndex {
  mutable EditSums own;
  EditSums* sums;

  explicit ShiftIndex(const OffsetFixupTable& table) : own(MakeEditSums(table.Edits)), sums(&own) {}
  explicit ShiftIndex(EditSums& summed) : sums(&summed) {}
  ShiftIndex(const ShiftIndex&) = delete;

  int64_t Out(int64_t position, Anchor anchor) const {
    if (!IsFilePosition(position)) return position;
    return position + SumAtOrBefore(*sums, KeyOf(position, anchor));
  }
};

bool ValueFits(const OffsetFixup& entry, int64_t value) {
  if (entry.Signed) return entry.Width == 8 || (value >= INT32_MIN && value <= INT32_MAX);
  if (value < 0) return false;
  if (entry.Size31) return value <= 0x7FFFFFFF;
  return entry.Width == 8 || value <= int64_t(UINT32_MAX);
}

CorrectedField Correct(const ShiftIndex& index, const OffsetFixupTable& table, const OffsetFixup& entry) {
  CorrectedField field;
  field.Live = !entry.Dropped && (entry.InOutput || !InDeletedRange(table, entry.Position));
  field.OutputPosition = entry.InOutput ? entry.Position : index.Out(entry.Position, Anchor::Start);
  int64_t value;
  field.Target = index.Out(TargetOf(entry), entry.TargetAnchor);
  if (entry.Base < 0) {
    value = field.Target;
  } else {
    // Modulo 2^64: a corrupt base or value gives a value that does not fit,
    // never an undefined one.
    value = int64_t(uint64_t(field.Target) - uint64_t(index.Out(entry.Base, entry.BaseAnchor)));
  }
  field.Value = uint64_t(value);
  // A value the edits leave as it was fits, whatever it is (a corrupt
  // offset far past the file is copied, not refused).
  field.Fits = ValueFits(entry, value) || field.Value == entry.Value;
  return field;
}

}  // namespace

int64_t TargetOf(const OffsetFixup& entry) {
  if (entry.Base < 0) return int64_t(entry.Value);
  int64_t relative =
      entry.Signed && entry.Width == 4 ? int64_t(int32_t(uint32_t(entry.Value))) : int64_t(entry.Value);
  return int64_t(uint64_t(entry.Base) + uint64_t(relative));  // modulo 2^64, see Correct
}

int64_t OutputPosition(const OffsetFixupTable& table, int64_t position, Anchor anchor) {
  return ShiftIndex(table).Out(position, anchor);
}

bool InDeletedRange(const OffsetFixupTable& table, int64_t position) {
  // Deleted atoms never overlap (nothing inside a deleted atom is visited),
  // and the rewrite deletes them in input order.
  auto it = std::upper_bound(table.Deleted.begin(), table.Deleted.end(), position,
                             [](int64_t p, const DeletedRange& r) { return p < r.Start; });
  if (it == table.Deleted.begin()) return false;
  --it;
  return position < it->Start + it->Length;
}

CorrectedField CorrectOffsetFixup(const OffsetFixupTable& table, const OffsetFixup& entry) {
  return Correct(ShiftIndex(table), table, entry);
}

void ForEachCorrectedFixup(const OffsetFixupTable& table,
                           const std::function<void(size_t, const CorrectedField&)>& visit) {
  ShiftIndex index(table);
  for (size_t i = 0; i < table.Entries.size(); ++i) visit(i, Correct(index, table, table.Entries[i]));
}

RunCorrections CorrectionsOfRun() { return RunCorrections{MakeEditSums(Fixups().Edits)}; }

CorrectedField CorrectByRun(RunCorrections& corrections, const OffsetFixup& entry) {
  return Correct(ShiftIndex(corrections.Sums), Fixups(), entry);
}

void EncodeOffsetField(const OffsetFixup& entry, uint64_t value, uint8_t* bytes) {
  if (entry.Width == 8) {
    WriteU32BE(bytes, 0, uint32_t(value >> 32));
    WriteU32BE(bytes, 4, uint32_t(value));
  } else if (entry.Size31) {
    WriteU32BE(bytes, 0, (entry.TopBit ? 0x80000000u : 0) | (uint32_t(value) & 0x7FFFFFFF));
  } else {
    WriteU32BE(bytes, 0, uint32_t(value));
  }
}

uint64_t DecodeOffsetField(const OffsetFixup& entry, const uint8_t* bytes) {
  if (entry.Width == 8) return uint64_t(ReadU32BE(bytes, 0)) << 32 | ReadU32BE(bytes, 4);
  uint32_t word = ReadU32BE(bytes, 0);
  if (entry.Size31) return word & 0x7FFFFFFF;
  return word;
}

const OffsetAtom* AtomOfEntry(const OffsetFixupTable& table, size_t entryIndex) {
  auto it = std::upper_bound(table.Atoms.begin(), table.Atoms.end(), entryIndex,
                             [](size_t i, const OffsetAtom& a) { return i < a.FirstEntry; });
  if (it == table.Atoms.begin()) return nullptr;
  --it;
  return entryIndex < size_t(it->FirstEntry) + it->EntryCount ? &*it : nullptr;
}

namespace {

// "stco at input position 40, chunk offset 3 (field at input position 60)".
std::string DescribeField(const OffsetAtom* atom, OffsetSource source, size_t number, bool inOutput,
                          int64_t position) {
  static const char* const kNames[] = {"chunk offset",  "base data offset", "data offset", "moof offset",
                                       "first offset",  "referenced size",  "offset",      "base offset",
                                       "extent offset", "mfra size"};
  std::string text;
  if (atom) {
    char type[5] = {char(atom->Type >> 24), char(atom->Type >> 16), char(atom->Type >> 8), char(atom->Type),
                    0};
    text = std::string(type) + " at input position " + std::to_string(atom->Position) + ", " +
           kNames[int(source)] + " " + std::to_string(number);
  } else {
    text = kNames[int(source)];
  }
  return text + " (field at " + (inOutput ? "output" : "input") + " position " + std::to_string(position) +
         ")";
}

// A table's field as an entry: where it lies (in the output when the table
// was written widened), its width and the value read from the input.
OffsetFixup TableEntry(const OffsetTable& t, uint32_t field, uint64_t value) {
  OffsetFixup entry;
  entry.Source = t.Source;
  entry.Value = value;
  if (t.WidenedFirst >= 0) {
    entry.InOutput = true;
    entry.Position = t.WidenedFirst + int64_t(field) * t.WidenedStride;
    entry.Width = t.WidenedWidth;
  } else {
    entry.Position = t.First + int64_t(field) * t.Stride;
    entry.Width = t.Width;
  }
  return entry;
}

// Calls `visit` with every field number and value of a table, read from the
// input a few thousand fields at a time through its sequential reads (so
// the pages read are let go behind, whatever the table's size). Stops where
// the input ends.
template <typename Visit>
void ForEachTableValue(FileHandle& input, const OffsetTable& t, Visit visit) {
  constexpr uint32_t kFieldsAtOnce = 4096;
  std::vector<uint8_t> bytes;
  for (uint32_t from = 0; from < t.Count;) {
    uint32_t n = std::min(kFieldsAtOnce, t.Count - from);
    int64_t length = int64_t(n - 1) * t.Stride + t.Width;
    bytes.resize(size_t(length));
    SeekTo(input, t.First + int64_t(from) * t.Stride);
    if (ReadBytes(input, bytes.data(), length) != length) return;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* at = bytes.data() + int64_t(i) * t.Stride;
      uint64_t value = t.Width == 8 ? uint64_t(ReadU32BE(at, 0)) << 32 | ReadU32BE(at, 4) : ReadU32BE(at, 0);
      visit(from + i, value);
    }
    from += n;
  }
}

}  // namespace

std::string DescribeOffsetFixup(const OffsetFixupTable& table, size_t entryIndex) {
  const OffsetFixup& entry = table.Entries[entryIndex];
  const OffsetAtom* atom = AtomOfEntry(table, entryIndex);
  return DescribeField(atom, entry.Source, atom ? entryIndex - atom->FirstEntry : 0, entry.InOutput,
                       entry.Position);
}

std::string DescribeTableField(const OffsetFixupTable& table, size_t tableIndex, uint32_t field) {
  const OffsetTable& t = table.Tables[tableIndex];
  OffsetFixup entry = TableEntry(t, field, 0);
  return DescribeField(&table.Atoms[t.Atom], t.Source, field, entry.InOutput, entry.Position);
}

void ForEachCorrectedTableField(
    const OffsetFixupTable& table, FileHandle& input,
    const std::function<void(size_t, uint32_t, const OffsetFixup&, const CorrectedField&)>& visit) {
  ShiftIndex index(table);
  for (size_t k = 0; k < table.Tables.size(); ++k) {
    const OffsetTable& t = table.Tables[k];
    ForEachTableValue(input, t, [&](uint32_t field, uint64_t value) {
      OffsetFixup entry = TableEntry(t, field, value);
      visit(k, field, entry, Correct(index, table, entry));
    });
  }
}

namespace {

// Fields are written in spans: a chunk offset table as runs of adjacent
// fields, and the few fields of one fragment's headers (base and data offsets
// some tens of bytes apart) as one span, read from the output once, changed in
// place and written back, rather than one write each. A span ends where the
// next field lies further than kSpanGap bytes on, lies before the span, or
// would make it longer than kSpanLimit.
constexpr int64_t kSpanGap = 256;
constexpr int64_t kSpanLimit = 64 * 1024;

struct Span {
  int64_t start = 0;
  int64_t end = 0;       // one past the last byte of the last field
  bool hasGaps = false;  // bytes between fields, to be read from the output first
  struct Field {
    int64_t at;
    int width;
    uint8_t bytes[8];
  };
  std::vector<Field> fields;  // table order
  std::vector<uint8_t> bytes;

  bool Takes(int64_t at, int width) const {
    return fields.empty() || (at >= start && at <= end + kSpanGap && at + width - start <= kSpanLimit);
  }

  void Add(int64_t at, int width, const uint8_t* value) {
    if (fields.empty()) {
      start = end = at;
      hasGaps = false;
    }
    if (at > end) hasGaps = true;
    end = std::max(end, at + width);
    Field f{at, width, {}};
    std::copy(value, value + width, f.bytes);
    fields.push_back(f);
  }

  // Adds the corrected field, writing the span out first when it does not
  // take it.
  void Put(FileHandle& output, const OffsetFixup& entry, const CorrectedField& field) {
    uint8_t value[8];
    EncodeOffsetField(entry, field.Value, value);
    if (!Takes(field.OutputPosition, entry.Width)) Write(output);
    Add(field.OutputPosition, entry.Width, value);
  }

  void Write(FileHandle& output) {
    if (fields.empty()) return;
    bytes.assign(size_t(end - start), 0);
    if (hasGaps) ReadBytesAt(output, start, bytes.data(), end - start);
    // In table order: a later entry at the same place wins.
    for (const auto& f : fields) std::copy(f.bytes, f.bytes + f.width, bytes.data() + (f.at - start));
    WriteBytesAt(output, start, bytes.data(), end - start);
    fields.clear();
  }
};

// The input position from which the entry's value is final: past its field,
// its target and its base. An edit made later lies at or behind the walk's
// position, so it cannot change what lies in front.
int64_t SettlePoint(const OffsetFixup& entry) {
  int64_t target = TargetOf(entry);
  if (!IsFilePosition(target)) target = -1;  // moved by no edit
  int64_t point = std::max(entry.Position + entry.Width, target + 1);
  return entry.Base >= 0 ? std::max(point, entry.Base + 1) : point;
}

// Takes the entries recorded since the last call into the settle order.
// They arrive nearly in order (the analysis walks just ahead of the
// rewrite): they are appended, and merged only when one lies before an
// entry still waiting.
void TakeNewEntries(const OffsetFixupTable& table) {
  if (Settle.known >= table.Entries.size()) return;
  auto& pending = Settle.pending;
  const size_t from = pending.size();
  for (size_t i = Settle.known; i < table.Entries.size(); ++i)
    if (!table.Entries[i].InOutput) pending.push_back({SettlePoint(table.Entries[i]), uint32_t(i)});
  Settle.known = table.Entries.size();
  auto mid = pending.begin() + std::ptrdiff_t(from);
  if (!std::is_sorted(mid, pending.end())) std::sort(mid, pending.end());
  if (from > Settle.next && mid != pending.end() && *mid < *(mid - 1))
    std::inplace_merge(pending.begin() + std::ptrdiff_t(Settle.next), mid, pending.end());
}

// Entries whose atom no later step needs are let go: every entry of the
// atom written while the rewrite ran (or settled with nothing to write, its
// field deleted), or replaced by its widened copy. Whole atoms go, so the
// number of a kept entry in its atom (its name in messages) stays right;
// atoms of a table recorded whole, and entries of no atom not yet written,
// stay. Done when about half the entries can go, so its cost is spread over
// the entries.
void DropSettledEntries(OffsetFixupTable& table) {
  constexpr size_t kAtLeast = 1 << 15;
  if (Settle.settledSinceDrop < kAtLeast || 2 * Settle.settledSinceDrop < table.Entries.size()) return;
  Settle.settledSinceDrop = 0;
  auto done = [](const OffsetFixup& e) { return e.Written || e.Dropped; };
  std::vector<bool> tableAtom(table.Atoms.size(), false);
  for (const auto& t : table.Tables) tableAtom[t.Atom] = true;
  std::vector<uint32_t> newIndex(table.Entries.size(), UINT32_MAX);
  std::vector<size_t> newAtom(table.Atoms.size(), SIZE_MAX);
  std::vector<OffsetFixup> entries;
  std::vector<OffsetAtom> atoms;
  auto keepEntry = [&](size_t i) {
    newIndex[i] = uint32_t(entries.size());
    entries.push_back(table.Entries[i]);
  };
  // An entry of no atom: a widened copy stays until the end, any other goes
  // once written.
  auto keepLoose = [&](size_t i) { return table.Entries[i].InOutput || !done(table.Entries[i]); };
  size_t i = 0;
  for (size_t a = 0; a < table.Atoms.size(); ++a) {
    const OffsetAtom& atom = table.Atoms[a];
    for (; i < atom.FirstEntry; ++i)
      if (keepLoose(i)) keepEntry(i);
    const size_t end = size_t(atom.FirstEntry) + atom.EntryCount;
    bool keep = tableAtom[a];
    for (size_t j = atom.FirstEntry; j < end && !keep; ++j) keep = !done(table.Entries[j]);
    if (keep) {
      newAtom[a] = atoms.size();
      atoms.push_back(atom);
      atoms.back().FirstEntry = uint32_t(entries.size());
      for (size_t j = atom.FirstEntry; j < end; ++j) keepEntry(j);
    }
    i = std::max(i, end);
  }
  for (; i < table.Entries.size(); ++i)
    if (keepLoose(i)) keepEntry(i);
  for (auto& t : table.Tables) t.Atom = newAtom[t.Atom];
  // The settle order keeps the entries still waiting, renumbered.
  std::vector<std::pair<int64_t, uint32_t>> pending;
  for (size_t k = Settle.next; k < Settle.pending.size(); ++k)
    if (newIndex[Settle.pending[k].second] != UINT32_MAX)
      pending.push_back({Settle.pending[k].first, newIndex[Settle.pending[k].second]});
  Settle.pending = std::move(pending);
  Settle.next = 0;
  Settle.known = entries.size();
  table.Entries = std::move(entries);
  table.Atoms = std::move(atoms);
  table.Entries.shrink_to_fit();
  table.Atoms.shrink_to_fit();
}

}  // namespace

void SettleOffsetFixups(FileHandle& output, int64_t inputPosition) {
  OffsetFixupTable& table = Fixups();
  if (!table.Edits.InOrder) return;
  TakeNewEntries(table);
  if (Settle.next >= Settle.pending.size()) return;
  ShiftIndex index(table);
  while (Settle.next < Settle.pending.size() && Settle.pending[Settle.next].first <= inputPosition) {
    OffsetFixup& entry = table.Entries[Settle.pending[Settle.next++].second];
    if (entry.Dropped) continue;  // its widened copy is written in the final pass
    CorrectedField field = Correct(index, table, entry);
    if (!field.Live) {
      // Its field was deleted: nothing will ever be written there.
      entry.Written = true;
      ++Settle.settledSinceDrop;
      continue;
    }
    if (!field.Fits || field.OutputPosition < 0) continue;
    uint8_t bytes[8];
    EncodeOffsetField(entry, field.Value, bytes);
    if (PatchGatheredBytes(output, field.OutputPosition, bytes, entry.Width)) {
      entry.Written = true;
      ++Settle.settledSinceDrop;
    }
  }
  // What the walk has passed is dropped from the order now and then.
  if (Settle.next >= 4096 && 2 * Settle.next >= Settle.pending.size()) {
    Settle.pending.erase(Settle.pending.begin(), Settle.pending.begin() + std::ptrdiff_t(Settle.next));
    Settle.next = 0;
  }
  DropSettledEntries(table);
}

std::vector<size_t> ApplyOffsetFixups(FileHandle& output) {
  OffsetFixupTable& table = Fixups();
  ShiftIndex index(table);
  std::vector<size_t> overflowing;
  Span span;
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    const OffsetFixup& entry = table.Entries[i];
    if (entry.Written) continue;
    CorrectedField field = Correct(index, table, entry);
    if (!field.Live || field.OutputPosition < 0) continue;
    if (!field.Fits) {
      overflowing.push_back(i);
      continue;
    }
    span.Put(output, entry, field);
  }
  span.Write(output);
  return overflowing;
}

std::vector<OverflowingTableField> ApplyOffsetTables(FileHandle& input, FileHandle& output) {
  const OffsetFixupTable& table = Fixups();
  std::vector<OverflowingTableField> overflowing;
  Span span;
  size_t lastOverflowing = SIZE_MAX;
  ForEachCorrectedTableField(
      table, input, [&](size_t k, uint32_t i, const OffsetFixup& entry, const CorrectedField& field) {
        if (!field.Live || field.OutputPosition < 0) return;
        if (!field.Fits) {
          // The first field of the table that does not fit names it.
          if (lastOverflowing != k) overflowing.push_back({k, i, field.Value});
          lastOverflowing = k;
          return;
        }
        span.Put(output, entry, field);
      });
  span.Write(output);
  return overflowing;
}
