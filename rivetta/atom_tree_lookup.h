#pragma once
// The atom tree of a file as the rewrite walks it, for the check of the
// output: which atom holds a position, which atom starts there, and the track
// fragment around a field. The tree is never held whole: a movie of a million
// fragments has eight million atoms. A lookup walks from the nearest
// checkpoint at or before its position (where the walk stood, the containers
// open there, noted every so many atoms) into one of a few windows of
// consecutive atoms, which later lookups near it answer from. The walk that
// first goes past an atom counts the problems of the structure there and
// notes the checkpoints, so a file the lookups go through front to back is
// walked once; FinishAtomTreeWalk walks whatever they did not reach. What the
// lookup holds is bounded whatever the number of atoms: about 1.5 MB a file,
// and the pages of at most eight pieces of its mapping (two a window).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

// An atom as the walk found it.
struct WalkedAtom {
  int64_t start = 0;
  int64_t end = 0;  // its end as its header gives it, or the end of the file
  uint32_t type = 0;
  uint8_t headerSize = 8;
  bool leaf = false;  // not walked as a container
  int64_t Body() const { return start + headerSize; }
};

// An atom with its place in the walk: its order among all the atoms of the
// file and its container, so that the containers around it can be found.
struct HeldAtom {
  int64_t start = 0;
  int64_t end = 0;
  int64_t index = 0;    // order in the walk of the whole file, from 0
  int64_t parent = -1;  // index of its container, -1 at the top level
  uint32_t type = 0;
  uint16_t depth = 0;  // 0 at the top level
  uint8_t headerSize = 8;
  bool leaf = false;
  WalkedAtom Walked() const { return {start, end, type, headerSize, leaf}; }
};

// A container the walk is inside of, and where its level ends.
struct OpenLevel {
  int64_t end = 0;  // as the container's header gives it (the file's length for the top level)
  int64_t start = 0;
  int64_t index = -1;  // -1 for the top level
  uint32_t type = 0;   // 0 for the top level
  uint8_t headerSize = 8;
};

// Bytes of the file that a walk reads its headers from, taken again where a
// header lies outside them. In a mapped file they are a piece of the mapping
// whose pages are let go when the walk moves on to another: the lookups go
// back and forth over the file, and mapped pages they touched would stay
// with the process. Otherwise they are read through the kernel. Two pieces
// are held, the one taken last and the one before it: a walk that has gone
// on into the next fragment still finds the headers of the last one when a
// scan goes back into it.
struct HeaderPiece {
  const char* mapped = nullptr;  // in the file's mapping, or
  std::vector<char> bytes;       // read, allocated at the first read
  int64_t start = 0;
  int64_t count = 0;
  const char* Data() const { return mapped ? mapped : bytes.data(); }
};
struct HeaderBlock {
  HeaderPiece pieces[2];
  int last = 0;         // the piece read last
  int64_t size = 4096;  // bytes read the next time, in a file that is not mapped
};

// Containers not filled exactly by their children: how many, and the first.
struct StructureProblems {
  int count = 0;
  std::string first;
};

// The walk one atom at a time, in the order and by the rules of the rewrite:
// the listed containers (in any case) of at least 16 bytes are walked down
// to kMaxAtomDepth; a header cut short or with a size below 8 ends its level;
// an atom that runs past its container is followed to its end, and the
// levels around it go on from there.
struct AtomWalk {
  FileHandle* file = nullptr;
  int64_t length = 0;
  std::vector<OpenLevel> levels;  // outermost first; the last is walked now
  int64_t at = 0;                 // where the next header of the last level is read
  int firstDepth = 0;             // depth of the atoms of levels[0]
  int64_t next = 0;               // index of the next atom
  // Where the problems of the structure met are counted, by the walk that
  // first goes past them only; nullptr while not counting.
  StructureProblems* problems = nullptr;
};

// Where the whole walk stood before the atom `index` (starting at `start`):
// its open levels are levelCount entries of AtomTreeLookup::checkpointLevels.
struct WalkCheckpoint {
  int64_t start = 0;
  int64_t index = 0;
  int64_t at = 0;
  uint32_t firstLevel = 0;
  uint32_t levelCount = 0;
};

// Consecutive atoms of the walk, and the walk that goes on after them.
struct AtomWindow {
  AtomWalk walk;
  HeaderBlock block;
  bool done = false;           // the walk has ended: no atom after the last held
  std::vector<HeldAtom> ring;  // the atoms held, from ring[first], wrapping round
  size_t first = 0;
  size_t count = 0;
  std::vector<HeldAtom> before;  // the containers open at the first atom held, outermost first
  uint64_t lastUse = 0;
};

// The answer of a container scan, kept for the next lookup in the same
// container (the fields of one track fragment ask about it in turn).
struct ScanMemo {
  int64_t container = -1;  // the container's start
  std::optional<HeldAtom> found;
};

struct AtomTreeLookup {
  FileHandle* file = nullptr;
  int64_t length = 0;
  // What the walks have gone past for the first time: atoms [0, noted),
  // their problems, and whether the walk of the whole file has ended (then
  // atomCount atoms).
  int64_t noted = 0;
  bool walkEnded = false;
  StructureProblems problems;
  int64_t atomCount = 0;
  int64_t checkpointEvery = 0;  // atoms from one checkpoint to the next
  std::vector<WalkCheckpoint> checkpoints;
  std::vector<OpenLevel> checkpointLevels;
  std::vector<AtomWindow> windows;
  uint64_t uses = 0;
  size_t lastWindow = SIZE_MAX;  // the window the last lookup answered from
  ScanMemo tfhdScan;             // the first "tfhd" in a "traf"
  ScanMemo trafScan;             // the first "traf" in a "moof"
};

// A lookup of the file's atoms, walked as the rewrite walks them; the
// lookups walk it as far as they need.
AtomTreeLookup OpenAtomTreeLookup(FileHandle& file);
// Walks the file to its end where the lookups have not: then the problems
// and the number of atoms are those of the whole file.
void FinishAtomTreeWalk(AtomTreeLookup& tree);

// The four characters of a type, "?" for each that does not print.
std::string TypeText(uint32_t type);

// The last atom starting at or before the position, or nothing when no atom
// does.
std::optional<WalkedAtom> LastStartingAtOrBefore(AtomTreeLookup& tree, int64_t position);
// The leaf that holds [position, position + width), or nothing.
std::optional<WalkedAtom> LeafHolding(AtomTreeLookup& tree, int64_t position, int64_t width);
std::optional<WalkedAtom> AtomStartingAt(AtomTreeLookup& tree, int64_t position);

// The track fragment around a position: the innermost "traf" that holds it,
// the innermost "moof" around that one that holds it too (each within
// 100,000 atoms of the atom it is searched from), the first "tfhd" inside the
// "traf", and whether no "traf" comes between the "moof" and this one.
struct FragmentAtoms {
  std::optional<WalkedAtom> traf;
  std::optional<WalkedAtom> moof;
  std::optional<WalkedAtom> tfhd;
  bool firstTraf = false;
};
FragmentAtoms FragmentHolding(AtomTreeLookup& tree, int64_t position);

// The bytes [position, position + count) when the headers the last lookup
// read hold them, else nullptr: the fields of an atom just looked up mostly
// lie there, and are then not read from the file again.
const char* BytesHeldByLookup(const AtomTreeLookup& tree, int64_t position, int64_t count);

// What the lookup holds now, for the tests of its bound.
struct AtomTreeLookupHeld {
  size_t atoms = 0;        // in windows, with the containers open at their starts
  size_t checkpoints = 0;  // checkpoints
  size_t levels = 0;       // their open levels
};
AtomTreeLookupHeld HeldByLookup(const AtomTreeLookup& tree);
