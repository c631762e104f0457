#pragma once
// The offset fix-up table: every file offset found in the input (chunk
// offsets, fragment base and data offsets, random-access moof offsets,
// segment index distances, auxiliary information and item offsets) carried
// through the insertions and deletions of the rewrite and written,
// corrected, into the output.
//
// The rewrite only inserts and removes whole atoms (and widens a few), so
// every input position reaches its output position by adding the size
// changes of the edits made in front of it. The edits are recorded as they
// happen, in input order, and each entry is corrected by one function,
// CorrectOffsetFixup, whether it is written while its bytes are still
// gathered or in the final pass: the cost grows as (entries + edits) x
// log(edits), not entries x edits.
//
// An entry's value means one of three things: an absolute file position; a
// position counted from a base position (track run data offsets from their
// fragment's base, auxiliary information offsets in a track fragment, item
// extents from their base offset); or the distance between two positions
// (segment index first offsets and referenced sizes). The last two are the
// same rule: the new value is the output distance from the base to the
// target.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "atoms/offset_edits.h"
#include "platform/files.h"

// What holds the field: it names the field in messages and decides whether a
// field whose corrected value no longer fits can be widened.
enum class OffsetSource : uint8_t {
  ChunkOffset,           // "stco" (32-bit) or "co64" (64-bit)
  BaseDataOffset,        // "tfhd"
  RunDataOffset,         // "trun"
  RandomAccess,          // "tfra" moof offset
  SegmentFirstOffset,    // "sidx" first offset
  SegmentReferenceSize,  // "sidx" referenced size (31 bits)
  AuxiliaryOffset,       // "saio"
  ItemBaseOffset,        // "iloc" base offset
  ItemExtentOffset,      // "iloc" extent offset
  RandomAccessSize,      // "mfro" size of the "mfra"
};

// A position in the input is either where something starts (the bytes
// inserted in front of it move it) or where something ends (bytes added to
// the end of the atom that ends there move it; bytes inserted in front of the
// next atom do not).
enum class Anchor : uint8_t { Start, End };

struct OffsetFixup {
  int64_t Position = 0;  // input position of the field's first byte
  uint64_t Value = 0;    // the value the field holds (a relative value as a
                         // signed number when Signed)
  int64_t Base = -1;     // -1: Value is absolute; else it counts from here
  OffsetSource Source = OffsetSource::ChunkOffset;
  uint8_t Width = 4;    // bytes of the field: 4 or 8
  bool Size31 = false;  // only the low 31 bits; bit 31 (a reference type) kept
  bool TopBit = false;  // the kept bit 31 of a Size31 field
  bool Signed = false;  // a relative value that may be negative
  Anchor BaseAnchor = Anchor::Start;
  Anchor TargetAnchor = Anchor::Start;
  bool InOutput = false;  // Position is an output position (a widened atom)
  bool Dropped = false;   // the field's atom was written widened: see its copy
  bool Written = false;   // settled while the rewrite ran
};

// An atom of the input that holds recorded fields: Entries[FirstEntry,
// FirstEntry + EntryCount) lie in it. The rewrite widens such atoms, and the
// output check names them.
struct OffsetAtom {
  int64_t Position = 0;
  int64_t Size = 0;
  uint32_t Type = 0;
  int Version = 0;
  uint32_t FirstEntry = 0;
  uint32_t EntryCount = 0;
};

// A table of absolute offsets laid out alike (chunk offsets, moof offsets
// of a random-access table) that is recorded as one piece, not field by
// field: its values are read from the input again whenever they are
// corrected, so a table of millions of entries costs one record. Tables of
// at least OffsetTableMinimum entries are held this way.
struct OffsetTable {
  size_t Atom = 0;     // its atom in OffsetFixupTable::Atoms
  int64_t First = 0;   // input position of the first field
  int64_t Stride = 0;  // bytes from one field to the next
  uint32_t Count = 0;
  uint8_t Width = 4;  // bytes of a field: 4 or 8
  OffsetSource Source = OffsetSource::ChunkOffset;
  // Set when the rewrite wrote the atom widened: the first field's output
  // position, and the new stride and width.
  int64_t WidenedFirst = -1;
  int64_t WidenedStride = 0;
  uint8_t WidenedWidth = 8;
};
extern uint32_t OffsetTableMinimum;

struct DeletedRange {
  int64_t Start = 0;  // input position of the deleted atom's first byte
  int64_t Length = 0;
};

struct OffsetFixupTable {
  // In the order the analysis met the fields. Entries the rewrite has
  // written, and that no later step needs, are let go as it goes (whole
  // atoms at a time, so that an entry's number in its atom stays right).
  std::vector<OffsetFixup> Entries;
  std::vector<OffsetAtom> Atoms;    // in input order
  std::vector<OffsetTable> Tables;  // in input order
  OffsetEditLog Edits;              // in the order the rewrite made them
  std::vector<DeletedRange> Deleted;
  // Input positions of the atoms the rewrite writes widened (sorted), and of
  // those it did write widened in this rewrite (in input order).
  std::vector<int64_t> Widen;
  std::vector<int64_t> Widened;
};

// The run's table.
OffsetFixupTable& Fixups();
void ResetOffsetFixups();
// Back to the start of a rewrite, made again: everything recorded and
// edited forgotten, the widen list kept.
void RestartOffsetFixups();

// Where the analysis records fields: the run's table, or another one (the
// output check walks the input's fields again into a table of its own).
// nullptr stands for the run's table.
void RecordOffsetsInto(OffsetFixupTable* table);

// Starts the record of an atom whose fields follow, and returns the entry to
// fill: the Position, Value and Source are set, the rest is the caller's.
void BeginOffsetAtom(int64_t position, int64_t size, uint32_t type, int version);
OffsetFixup& AddOffsetFixup(OffsetSource source, int64_t position, uint64_t value, int width);
// Records the fields of the atom begun last as a table, when it has enough
// entries for that; false when they are to be added one by one.
bool AddOffsetTable(OffsetSource source, int64_t first, int64_t stride, uint32_t count, int width);
// The classic chunk-offset style: the 32-bit absolute field at `offset` of a
// body whose first byte lies at input position `bodyPosition`.
void AddOffsetFixup(const void* body, int32_t offset, int64_t bodyPosition);

// Size changes, in input positions. Bytes inserted in front of `position`
// (head inserts, top-level inserts); bytes added to the end of the atom or
// level that ends at `position` (tail inserts, an edit list after a track
// header, a widened atom); an atom removed.
void ShiftOffsetFixups(int64_t delta, int64_t position);
void GrowAtomEndingAt(int64_t delta, int64_t position);
void NoteDeletedAtom(int64_t start, int64_t length);

// Output position of an input position.
int64_t OutputPosition(const OffsetFixupTable& table, int64_t position, Anchor anchor);
// True when the input position lies inside a deleted atom.
bool InDeletedRange(const OffsetFixupTable& table, int64_t position);

// What an entry becomes: where its field lies in the output, the value it
// is to hold there, and whether that value fits the field.
struct CorrectedField {
  int64_t OutputPosition = 0;
  uint64_t Value = 0;
  int64_t Target = 0;  // the output position the value points at
  bool Fits = true;
  bool Live = true;  // false when the field has no place in the output
};
CorrectedField CorrectOffsetFixup(const OffsetFixupTable& table, const OffsetFixup& entry);
// Calls `visit` with every entry's index and correction, in table order
// (cheaper than CorrectOffsetFixup per entry).
void ForEachCorrectedFixup(const OffsetFixupTable& table,
                           const std::function<void(size_t, const CorrectedField&)>& visit);
// The run's edits summed once, for correcting the entries of other tables
// (the output check's batches) a few at a time, by the run's edits and
// deletions.
struct RunCorrections {
  EditSums Sums;
};
RunCorrections CorrectionsOfRun();
CorrectedField CorrectByRun(RunCorrections& corrections, const OffsetFixup& entry);
// Calls `visit` with every field of every table, read from the input: the
// table's index, the field's number, the field as an entry and its
// correction. The input's position is left anywhere.
void ForEachCorrectedTableField(
    const OffsetFixupTable& table, FileHandle& input,
    const std::function<void(size_t, uint32_t, const OffsetFixup&, const CorrectedField&)>& visit);
// A readable name of a table's field for messages.
std::string DescribeTableField(const OffsetFixupTable& table, size_t tableIndex, uint32_t field);
// The bytes to write for a corrected value (Width bytes).
void EncodeOffsetField(const OffsetFixup& entry, uint64_t value, uint8_t* bytes);
// The value a field of the entry's form holds in `bytes` (Width bytes).
uint64_t DecodeOffsetField(const OffsetFixup& entry, const uint8_t* bytes);
// Where an entry's value points in the input.
int64_t TargetOf(const OffsetFixup& entry);
// The atom that holds the entry's field, or nullptr.
const OffsetAtom* AtomOfEntry(const OffsetFixupTable& table, size_t entryIndex);
// A readable name of an entry's field for messages ("stco entry 3").
std::string DescribeOffsetFixup(const OffsetFixupTable& table, size_t entryIndex);

// Called by the rewrite as it goes, with the input position it has reached:
// an entry whose field, base and target all lie behind that position has its
// final value. Such entries are written now when their field is still among
// the output's gathered bytes (a fragment's headers, shortly after they were
// written), which costs no system call; the others wait for
// ApplyOffsetFixups.
void SettleOffsetFixups(FileHandle& output, int64_t inputPosition);

// Writes every live entry not settled before at its output position, in
// table order (a later entry at the same place wins). Entries whose value
// does not fit their field are not written: their indexes are returned.
// The output position is left where it was.
std::vector<size_t> ApplyOffsetFixups(FileHandle& output);
// The same for the tables, read from the input: returns, for each table
// that holds a value that does not fit, the first such field and its value.
struct OverflowingTableField {
  size_t Table = 0;
  uint32_t Field = 0;
  uint64_t Value = 0;
};
std::vector<OverflowingTableField> ApplyOffsetTables(FileHandle& input, FileHandle& output);
