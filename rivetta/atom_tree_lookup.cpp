#include "rivetta/atom_tree_lookup.h"

#include <algorithm>

#include "atoms/atom_io.h"

namespace {

// Checkpoints are first noted every so many atoms; when there would be more
// of them, or of their open levels, than the bounds below, every other one is
// let go and the distance doubles. A lookup then walks at most about that
// many atoms from its checkpoint, and the checkpoints of any file take at most
// about 0.7 MB.
constexpr int64_t kFirstCheckpointEvery = 64;
constexpr size_t kMaxCheckpoints = 4096;
constexpr size_t kMaxCheckpointLevels = 16384;

// Windows per file, and the atoms each holds (a power of two): the lookups
// of the check go back and forth between a field's atom and its target's
// (both move forward through the file, and an index at the end points at
// atoms all through it), so each keeps its own window while the others serve
// the odd lookup elsewhere.
constexpr size_t kWindows = 4;
constexpr size_t kAtomsPerWindow = 4096;

// Bytes read at a time for the walks of the windows, between these bounds:
// many headers of small atoms at once, and not much more than one where the
// atoms are large.
constexpr int64_t kSmallestBlock = 1024;
constexpr int64_t kLargestBlock = 32 * 1024;

// Pieces of a mapped file: the pages of the two last pieces of each window
// are what the lookups hold of it (and what the kernel mapped around them,
// which goes with them: see LetGoOfMappedBytes).
constexpr int64_t kMappedPiece = 256 * 1024;

// The innermost "traf" and "moof" are searched from the atom holding the
// position back through this many atoms.
constexpr int64_t kEnclosingReach = 100000;

void Problem(AtomWalk& walk, const std::string& what) {
  if (walk.problems->count++ == 0) walk.problems->first = what;
}

// Reads the header at the position from the block, reading a piece of it
// again when neither holds the header's 16 bytes (or the bytes up to the end
// of the file).
HeaderRead ReadHeaderAt(AtomWalk& walk, HeaderBlock& block, int64_t position, AtomHeader& header) {
  const int64_t wanted = std::max<int64_t>(0, std::min<int64_t>(16, walk.length - position));
  auto holds = [&](const HeaderPiece& piece) {
    return piece.count > 0 && position >= piece.start && position + wanted <= piece.start + piece.count;
  };
  if (!holds(block.pieces[block.last])) {
    if (holds(block.pieces[1 - block.last])) {
      block.last = 1 - block.last;
    } else {
      // The next read is larger when this header lies right after the piece
      // read last (the walk reads its way through small atoms), else smaller.
      const HeaderPiece& previous = block.pieces[block.last];
      const int64_t end = previous.start + previous.count;
      block.size = position >= previous.start && position < end + block.size
                       ? std::min(2 * block.size, kLargestBlock)
                       : std::max(block.size / 2, kSmallestBlock);
      block.last = 1 - block.last;
      HeaderPiece& piece = block.pieces[block.last];
      if (piece.mapped) LetGoOfMappedBytes(*walk.file, piece.start, piece.count);
      // A mapped piece starts on a boundary of kMappedPiece and reaches a
      // page past the next one, so it holds every header starting in it.
      piece.start = position / kMappedPiece * kMappedPiece;
      piece.count = MappedBytesAt(*walk.file, piece.start, kMappedPiece + 4096, piece.mapped);
      if (piece.count <= 0) {
        piece.mapped = nullptr;
        if (piece.bytes.empty()) piece.bytes.resize(size_t(kLargestBlock));
        piece.start = position;
        piece.count = ReadBytesAt(*walk.file, position, piece.bytes.data(), block.size);
      }
    }
  }
  const HeaderPiece& piece = block.pieces[block.last];
  const int64_t seen = std::max<int64_t>(0, std::min<int64_t>(wanted, piece.start + piece.count - position));
  int64_t advance = 0;
  return ParseAtomHeader(piece.Data() + (position - piece.start), seen, position, walk.length, header,
                         advance);
}

AtomWalk WalkFromTop(FileHandle& file, int64_t length) {
  AtomWalk walk;
  walk.file = &file;
  walk.length = length;
  walk.levels.push_back(OpenLevel{length, 0, -1, 0, 8});
  return walk;
}

// The next atom of the walk, its header read from the block (see
// ReadHeaderAt); false when the walk has ended.
bool NextAtom(AtomWalk& walk, HeaderBlock& block, HeldAtom& atom) {
  while (!walk.levels.empty()) {
    const OpenLevel& level = walk.levels.back();
    const int depth = walk.firstDepth + int(walk.levels.size()) - 1;
    if (walk.at >= level.end) {
      // The level is done; the one around it goes on from here.
      walk.levels.pop_back();
      continue;
    }
    AtomHeader header;
    HeaderRead read = ReadHeaderAt(walk, block, walk.at, header);
    if (read == HeaderRead::EndOfFile || read == HeaderRead::SizeBelow8 ||
        (read == HeaderRead::RunsToEnd && depth > 0)) {
      // The rest of the level is copied as it is.
      if (walk.problems)
        Problem(walk, "atom header at position " + std::to_string(header.position) + " in " +
                          (depth ? TypeText(level.type) : std::string("the top level")) +
                          " is not a whole atom");
      walk.at = level.end;
      walk.levels.pop_back();
      continue;
    }
    atom.start = header.position;
    atom.end = std::min(header.End(), walk.length);
    atom.index = walk.next++;
    atom.parent = level.index;
    atom.type = AtomTypeNumber(header);
    atom.depth = uint16_t(depth);
    atom.headerSize = uint8_t(header.headerSize);
    if (walk.problems && header.End() > level.end)
      Problem(walk, TypeText(atom.type) + " at position " + std::to_string(atom.start) + " runs " +
                        std::to_string(header.End() - level.end) + " bytes past the end of its " +
                        (depth ? TypeText(level.type) : std::string("file")));
    atom.leaf = !(read == HeaderRead::Ok && IsWalkedContainer(header, TypeMatch::IgnoringCase) &&
                  depth + 1 < kMaxAtomDepth);
    if (atom.leaf) {
      walk.at = atom.end;
    } else {
      walk.levels.push_back(OpenLevel{header.End(), atom.start, atom.index, atom.type, atom.headerSize});
      walk.at = atom.start + atom.headerSize;
    }
    return true;
  }
  return false;
}

// Lets go of every other checkpoint (those off the doubled distance).
void ThinCheckpoints(AtomTreeLookup& tree) {
  tree.checkpointEvery *= 2;
  // Kept checkpoints and their levels only move towards the front.
  size_t kept = 0, levels = 0;
  for (const WalkCheckpoint& c : tree.checkpoints) {
    if (c.index % tree.checkpointEvery != 0) continue;
    WalkCheckpoint moved = c;
    moved.firstLevel = uint32_t(levels);
    std::copy(tree.checkpointLevels.begin() + c.firstLevel,
              tree.checkpointLevels.begin() + c.firstLevel + c.levelCount,
              tree.checkpointLevels.begin() + levels);
    levels += c.levelCount;
    tree.checkpoints[kept++] = moved;
  }
  tree.checkpoints.resize(kept);
  tree.checkpointLevels.resize(levels);
}

// The last checkpoint whose atom starts at or before the position; the tree
// has one at its first atom, which starts at 0.
const WalkCheckpoint& CheckpointFor(const AtomTreeLookup& tree, int64_t position) {
  auto it = std::upper_bound(tree.checkpoints.begin(), tree.checkpoints.end(), position,
                             [](int64_t p, const WalkCheckpoint& c) { return p < c.start; });
  return *(it - 1);
}

HeldAtom& HeldAt(AtomWindow& window, size_t i) {
  return window.ring[(window.first + i) & (kAtomsPerWindow - 1)];
}
const HeldAtom& HeldAt(const AtomWindow& window, size_t i) {
  return window.ring[(window.first + i) & (kAtomsPerWindow - 1)];
}
const HeldAtom& FirstHeld(const AtomWindow& window) { return HeldAt(window, 0); }
const HeldAtom& LastHeld(const AtomWindow& window) { return HeldAt(window, window.count - 1); }

// The next atom of a window's walk. When the walk is at the first atom no
// walk has gone past yet, it counts the problems met on the way there and
// notes a checkpoint every checkpointEvery atoms, as the walk of the whole
// file would.
bool NextNotedAtom(AtomTreeLookup& tree, AtomWalk& walk, HeaderBlock& block, HeldAtom& atom) {
  if (tree.walkEnded || walk.next != tree.noted) return NextAtom(walk, block, atom);
  WalkCheckpoint checkpoint;
  const bool noted = walk.next % tree.checkpointEvery == 0;
  if (noted) {
    checkpoint.index = walk.next;
    checkpoint.at = walk.at;
    checkpoint.firstLevel = uint32_t(tree.checkpointLevels.size());
    checkpoint.levelCount = uint32_t(walk.levels.size());
    tree.checkpointLevels.insert(tree.checkpointLevels.end(), walk.levels.begin(), walk.levels.end());
  }
  walk.problems = &tree.problems;
  const bool found = NextAtom(walk, block, atom);
  walk.problems = nullptr;
  if (!found) {
    if (noted) tree.checkpointLevels.resize(checkpoint.firstLevel);
    tree.walkEnded = true;
    tree.atomCount = walk.next;
    return false;
  }
  tree.noted = walk.next;
  tree.atomCount = walk.next;
  if (noted) {
    checkpoint.start = atom.start;
    tree.checkpoints.push_back(checkpoint);
    if (tree.checkpoints.size() > kMaxCheckpoints || tree.checkpointLevels.size() > kMaxCheckpointLevels)
      ThinCheckpoints(tree);
  }
  return true;
}

// Starts the window's walk again at the checkpoint, holding no atoms yet.
void ResetWindow(AtomTreeLookup& tree, AtomWindow& window, const WalkCheckpoint& checkpoint) {
  if (window.ring.empty()) window.ring.resize(kAtomsPerWindow);
  window.walk = WalkFromTop(*tree.file, tree.length);
  window.walk.levels.assign(tree.checkpointLevels.begin() + checkpoint.firstLevel,
                            tree.checkpointLevels.begin() + checkpoint.firstLevel + checkpoint.levelCount);
  window.walk.at = checkpoint.at;
  window.walk.next = checkpoint.index;
  window.done = false;
  window.first = 0;
  window.count = 0;
  // The open containers of the checkpoint, past the top level; the first atom
  // walked tells how many of them are still open around it.
  window.before.clear();
  for (size_t i = 1; i < window.walk.levels.size(); ++i) {
    const OpenLevel& level = window.walk.levels[i];
    HeldAtom container;
    container.start = level.start;
    container.end = std::min(level.end, tree.length);
    container.index = level.index;
    container.parent = window.walk.levels[i - 1].index;
    container.type = level.type;
    container.depth = uint16_t(i - 1);
    container.headerSize = level.headerSize;
    container.leaf = false;
    window.before.push_back(container);
  }
}

// Walks the window on until it holds an atom starting past the position, or
// the walk ends; the atoms furthest behind are let go.
void WalkWindowPast(AtomTreeLookup& tree, AtomWindow& window, int64_t position) {
  HeldAtom atom;
  while (!window.done && (window.count == 0 || LastHeld(window).start <= position)) {
    if (!NextNotedAtom(tree, window.walk, window.block, atom)) {
      window.done = true;
      break;
    }
    if (window.count == 0) window.before.resize(atom.depth);
    if (window.count == kAtomsPerWindow) {
      const HeldAtom gone = FirstHeld(window);
      window.first = (window.first + 1) & (kAtomsPerWindow - 1);
      --window.count;
      // The containers open at the new first atom: those around the one let
      // go, and that one itself when it was walked into.
      if (!gone.leaf) window.before.push_back(gone);
      window.before.resize(FirstHeld(window).depth);
    }
    HeldAt(window, window.count++) = atom;
  }
}

// The place in the window of the last atom starting at or before the
// position, which the window holds. Mostly it is one of the last few, so the
// search goes back from the last in growing steps before it halves.
size_t PlaceOf(const AtomWindow& window, int64_t position) {
  size_t high = window.count;  // the atom is before `high`, at `low` or after
  size_t step = 1;
  while (step < high && HeldAt(window, high - step).start > position) {
    high -= step;
    step *= 2;
  }
  size_t low = step < high ? high - step : 0;
  while (high - low > 1) {
    size_t middle = low + (high - low) / 2;
    if (HeldAt(window, middle).start <= position)
      low = middle;
    else
      high = middle;
  }
  return low;
}

// The window holding the last atom that starts at or before the position,
// and that atom's place in it; nullptr when no atom starts there.
AtomWindow* WindowHolding(AtomTreeLookup& tree, int64_t position, size_t& place) {
  if (tree.checkpoints.empty() || position < tree.checkpoints.front().start) return nullptr;
  AtomWindow* holding = nullptr;
  AtomWindow* behind = nullptr;  // the window that ends nearest before the position
  for (AtomWindow& window : tree.windows) {
    if (window.count == 0 || FirstHeld(window).start > position) continue;
    if (window.done || LastHeld(window).start > position) {
      holding = &window;
      break;
    }
    if (!behind || LastHeld(window).index > LastHeld(*behind).index) behind = &window;
  }
  if (!holding) {
    const WalkCheckpoint& checkpoint = CheckpointFor(tree, position);
    if (behind && LastHeld(*behind).index + 1 >= checkpoint.index) {
      // No checkpoint between the window and the position: walk it on.
      holding = behind;
    } else {
      holding =
          &*std::min_element(tree.windows.begin(), tree.windows.end(),
                             [](const AtomWindow& a, const AtomWindow& b) { return a.lastUse < b.lastUse; });
      ResetWindow(tree, *holding, checkpoint);
    }
    WalkWindowPast(tree, *holding, position);
  }
  holding->lastUse = ++tree.uses;
  tree.lastWindow = size_t(holding - tree.windows.data());
  place = PlaceOf(*holding, position);
  return holding;
}

// The container of an atom of the window.
const HeldAtom& ContainerOf(const AtomWindow& window, const HeldAtom& atom) {
  const int64_t first = FirstHeld(window).index;
  if (atom.parent >= first) return HeldAt(window, size_t(atom.parent - first));
  return window.before[size_t(atom.depth) - 1];
}

// The first atom of the type inside the container in walk order (walked,
// and starting before the container's end): its subtree walked from its
// body, through the block of the window that holds it, which mostly holds
// its headers already.
std::optional<HeldAtom> FirstInside(AtomTreeLookup& tree, AtomWindow& window, const HeldAtom& container,
                                    uint32_t type, ScanMemo& memo) {
  if (memo.container == container.start) return memo.found;
  std::optional<HeldAtom> found;
  if (!container.leaf) {
    AtomWalk walk;
    walk.file = tree.file;
    walk.length = tree.length;
    // Past the file's end no atom is read, so the level may end there.
    walk.levels.push_back(
        OpenLevel{container.end, container.start, container.index, container.type, container.headerSize});
    walk.at = container.start + container.headerSize;
    walk.firstDepth = container.depth + 1;
    HeldAtom atom;
    while (NextAtom(walk, window.block, atom) && atom.start < container.end) {
      if (atom.type == type) {
        found = atom;
        break;
      }
    }
  }
  memo.container = container.start;
  memo.found = found;
  return found;
}

}  // namespace

std::string TypeText(uint32_t type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char(type >> shift);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

AtomTreeLookup OpenAtomTreeLookup(FileHandle& file) {
  AtomTreeLookup tree;
  tree.file = &file;
  tree.length = FileLength(file);
  tree.checkpointEvery = kFirstCheckpointEvery;
  tree.windows.resize(kWindows);
  // At their bounds, and never beyond: a vector that doubled would hold
  // twice what the bounds allow.
  tree.checkpoints.reserve(kMaxCheckpoints + 1);
  tree.checkpointLevels.reserve(kMaxCheckpointLevels + kMaxAtomDepth + 1);
  // The first window walks the first atom from the top, which notes the
  // first checkpoint: the lookups start from there.
  WalkCheckpoint top;
  top.levelCount = 1;
  tree.checkpointLevels.push_back(OpenLevel{tree.length, 0, -1, 0, 8});
  ResetWindow(tree, tree.windows[0], top);
  tree.checkpointLevels.clear();
  WalkWindowPast(tree, tree.windows[0], -1);
  return tree;
}

void FinishAtomTreeWalk(AtomTreeLookup& tree) {
  if (tree.walkEnded) return;
  size_t place = 0;
  WindowHolding(tree, INT64_MAX, place);
}

std::optional<WalkedAtom> LastStartingAtOrBefore(AtomTreeLookup& tree, int64_t position) {
  size_t place = 0;
  AtomWindow* window = WindowHolding(tree, position, place);
  if (!window) return std::nullopt;
  return HeldAt(*window, place).Walked();
}

// Leaves hold no atoms, so a position inside one has no later atom start in
// front of it.
std::optional<WalkedAtom> LeafHolding(AtomTreeLookup& tree, int64_t position, int64_t width) {
  std::optional<WalkedAtom> atom = LastStartingAtOrBefore(tree, position);
  if (atom && atom->leaf && position + width <= atom->end) return atom;
  return std::nullopt;
}

std::optional<WalkedAtom> AtomStartingAt(AtomTreeLookup& tree, int64_t position) {
  std::optional<WalkedAtom> atom = LastStartingAtOrBefore(tree, position);
  if (atom && atom->start == position) return atom;
  return std::nullopt;
}

// An atom that holds the position and starts at or before it contains every
// atom walked after it up to the position, so the atoms that hold it are the
// last one starting at or before it and the containers around that one.
FragmentAtoms FragmentHolding(AtomTreeLookup& tree, int64_t position) {
  FragmentAtoms fragment;
  size_t place = 0;
  AtomWindow* window = WindowHolding(tree, position, place);
  if (!window) return fragment;
  const HeldAtom last = HeldAt(*window, place);
  // The innermost "traf" holding the position, then the innermost "moof"
  // around that one that holds it too, each searched outwards from its atom
  // no further back than kEnclosingReach atoms.
  std::optional<HeldAtom> traf, moof;
  for (const HeldAtom* a = &last; last.index - a->index < kEnclosingReach; a = &ContainerOf(*window, *a)) {
    if (a->type == AtomTypeNumber("traf") && position < a->end) {
      traf = *a;
      break;
    }
    if (a->parent < 0) break;
  }
  if (!traf) return fragment;
  if (traf->parent >= 0) {
    for (const HeldAtom* a = &ContainerOf(*window, *traf); traf->index - a->index < kEnclosingReach;
         a = &ContainerOf(*window, *a)) {
      if (a->type == AtomTypeNumber("moof") && position < a->end) {
        moof = *a;
        break;
      }
      if (a->parent < 0) break;
    }
  }
  fragment.traf = traf->Walked();
  if (moof) fragment.moof = moof->Walked();
  std::optional<HeldAtom> tfhd = FirstInside(tree, *window, *traf, AtomTypeNumber("tfhd"), tree.tfhdScan);
  if (tfhd) fragment.tfhd = tfhd->Walked();
  if (moof) {
    std::optional<HeldAtom> first = FirstInside(tree, *window, *moof, AtomTypeNumber("traf"), tree.trafScan);
    fragment.firstTraf = first && first->start == traf->start;
  }
  return fragment;
}

const char* BytesHeldByLookup(const AtomTreeLookup& tree, int64_t position, int64_t count) {
  if (position < 0 || count < 0 || tree.lastWindow >= tree.windows.size()) return nullptr;
  for (const HeaderPiece& piece : tree.windows[tree.lastWindow].block.pieces)
    if (piece.count > 0 && position >= piece.start && position + count <= piece.start + piece.count)
      return piece.Data() + (position - piece.start);
  return nullptr;
}

AtomTreeLookupHeld HeldByLookup(const AtomTreeLookup& tree) {
  AtomTreeLookupHeld held;
  for (const AtomWindow& window : tree.windows) held.atoms += window.count + window.before.size();
  held.checkpoints = tree.checkpoints.size();
  held.levels = tree.checkpointLevels.size();
  return held;
}
