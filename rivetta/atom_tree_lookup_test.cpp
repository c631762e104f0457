// The output check's atom lookups against the plain walk of the whole tree
// into memory that they replace: the same atoms for every position asked, in
// any order, the same fragment atoms, the same problems; and what the lookup
// holds stays bounded on a file of many atoms.
#include "rivetta/atom_tree_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "atoms/atom_io.h"
#include "platform/files.h"
#include "testing/movie_builder.h"

namespace {

// The whole tree, walked recursively into one list, as the check read it
// before it had lookups.
struct WholeTree {
  std::vector<WalkedAtom> atoms;  // in walk order, which is the order of their starts
  int problems = 0;
  std::string firstProblem;
  int64_t length = 0;
};

void WholeProblem(WholeTree& tree, const std::string& what) {
  if (tree.problems++ == 0) tree.firstProblem = what;
}

int64_t WalkWholeLevel(FileHandle& file, WholeTree& tree, int64_t start, int64_t length, int depth,
                       uint32_t parent) {
  int64_t end = start + length;
  int64_t at = start;
  while (at < end) {
    SeekTo(file, at);
    AtomHeader header;
    HeaderRead read = ReadAtomHeader(file, header);
    if (read == HeaderRead::EndOfFile || read == HeaderRead::SizeBelow8 ||
        (read == HeaderRead::RunsToEnd && depth > 0)) {
      WholeProblem(tree, "atom header at position " + std::to_string(header.position) + " in " +
                             (depth ? TypeText(parent) : std::string("the top level")) +
                             " is not a whole atom");
      return end;
    }
    WalkedAtom atom{header.position, std::min(header.End(), tree.length), AtomTypeNumber(header),
                    uint8_t(header.headerSize), true};
    if (header.End() > end)
      WholeProblem(tree, TypeText(atom.type) + " at position " + std::to_string(atom.start) + " runs " +
                             std::to_string(header.End() - end) + " bytes past the end of its " +
                             (depth ? TypeText(parent) : std::string("file")));
    atom.leaf = !(read == HeaderRead::Ok && IsWalkedContainer(header, TypeMatch::IgnoringCase) &&
                  depth + 1 < kMaxAtomDepth);
    tree.atoms.push_back(atom);
    if (atom.leaf)
      at = atom.end;
    else
      at = WalkWholeLevel(file, tree, atom.Body(), header.End() - atom.Body(), depth + 1, atom.type);
  }
  return at;
}

WholeTree WalkWholeTree(FileHandle& file) {
  WholeTree tree;
  tree.length = FileLength(file);
  WalkWholeLevel(file, tree, 0, tree.length, 0, 0);
  return tree;
}

int64_t WholeLastAtOrBefore(const WholeTree& tree, int64_t position) {
  auto it = std::upper_bound(tree.atoms.begin(), tree.atoms.end(), position,
                             [](int64_t p, const WalkedAtom& a) { return p < a.start; });
  return int64_t(it - tree.atoms.begin()) - 1;
}

// The innermost atom of the type that holds the position, searched back
// from `from` through at most 100,000 atoms.
int64_t WholeEnclosing(const WholeTree& tree, int64_t from, int64_t position, uint32_t type) {
  for (int64_t i = from, seen = 0; i >= 0 && seen < 100000; --i, ++seen) {
    const WalkedAtom& a = tree.atoms[size_t(i)];
    if (a.type == type && a.start <= position && position < a.end) return i;
  }
  return -1;
}

FragmentAtoms WholeFragment(const WholeTree& tree, int64_t position) {
  FragmentAtoms fragment;
  int64_t at = WholeLastAtOrBefore(tree, position);
  int64_t traf = WholeEnclosing(tree, at, position, AtomTypeNumber("traf"));
  if (traf < 0) return fragment;
  int64_t moof = WholeEnclosing(tree, traf, position, AtomTypeNumber("moof"));
  const WalkedAtom& t = tree.atoms[size_t(traf)];
  fragment.traf = t;
  for (size_t i = size_t(traf) + 1; i < tree.atoms.size() && tree.atoms[i].start < t.end; ++i) {
    if (tree.atoms[i].type != AtomTypeNumber("tfhd")) continue;
    fragment.tfhd = tree.atoms[i];
    break;
  }
  if (moof >= 0) {
    fragment.moof = tree.atoms[size_t(moof)];
    fragment.firstTraf = true;
    for (int64_t j = moof + 1; j < traf; ++j)
      if (tree.atoms[size_t(j)].type == AtomTypeNumber("traf")) fragment.firstTraf = false;
  }
  return fragment;
}

std::string Text(const std::optional<WalkedAtom>& atom) {
  if (!atom) return "none";
  return TypeText(atom->type) + " " + std::to_string(atom->start) + "-" + std::to_string(atom->end) + " h" +
         std::to_string(atom->headerSize) + (atom->leaf ? " leaf" : " container");
}

std::string Text(const FragmentAtoms& f) {
  return "traf " + Text(f.traf) + ", moof " + Text(f.moof) + ", tfhd " + Text(f.tfhd) +
         (f.firstTraf ? ", first" : "");
}

std::optional<WalkedAtom> At(const WholeTree& tree, int64_t index) {
  if (index < 0) return std::nullopt;
  return tree.atoms[size_t(index)];
}

// Asks the lookup about every position in turn and compares each answer with
// the whole tree's; returns how many differed (the first few are reported).
int CompareLookups(AtomTreeLookup& lookup, const WholeTree& whole, const std::vector<int64_t>& positions) {
  int differences = 0;
  auto differ = [&](int64_t p, const std::string& what, const std::string& got, const std::string& want) {
    if (differences++ < 5) ADD_FAILURE() << what << " at " << p << ": " << got << ", not " << want;
  };
  for (int64_t p : positions) {
    std::optional<WalkedAtom> last = At(whole, WholeLastAtOrBefore(whole, p));
    std::string got = Text(LastStartingAtOrBefore(lookup, p)), want = Text(last);
    if (got != want) differ(p, "last atom", got, want);
    std::optional<WalkedAtom> leaf4 = last && last->leaf && p + 4 <= last->end ? last : std::nullopt;
    got = Text(LeafHolding(lookup, p, 4)), want = Text(leaf4);
    if (got != want) differ(p, "leaf", got, want);
    std::optional<WalkedAtom> starting = last && last->start == p ? last : std::nullopt;
    got = Text(AtomStartingAt(lookup, p)), want = Text(starting);
    if (got != want) differ(p, "atom starting", got, want);
    got = Text(FragmentHolding(lookup, p)), want = Text(WholeFragment(whole, p));
    if (got != want) differ(p, "fragment", got, want);
    // Bytes the lookups read are those of the file.
    for (int64_t q : {p, p + 5}) {
      if (const char* held = BytesHeldByLookup(lookup, q, 12)) {
        std::string bytes(12, '\0');
        EXPECT_EQ(ReadBytesAt(*lookup.file, q, bytes.data(), 12), 12) << q;
        if (std::string(held, 12) != bytes) differ(q, "held bytes", "other bytes", "the file's");
      }
    }
  }
  return differences;
}

// Positions in and around every atom: its start and the bytes either side,
// its body, its last byte; and positions before the file and past its end.
std::vector<int64_t> PositionsAround(const WholeTree& whole, size_t every = 1) {
  std::vector<int64_t> positions = {-1, whole.length, whole.length + 7};
  for (size_t i = 0; i < whole.atoms.size(); i += every) {
    const WalkedAtom& a = whole.atoms[i];
    for (int64_t p : {a.start - 1, a.start, a.start + 1, a.Body(), a.Body() + 4, a.end - 1})
      positions.push_back(p);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// The positions front to back, back to front, alternating between the front
// and the back half, and shuffled, each asked of a new lookup (whose walks
// go past the atoms for the first time in that order) and then of the same
// one again; after each order the lookup's walk is finished and holds the
// whole tree's problems. Returns the whole tree.
WholeTree CompareInEveryOrder(const std::string& path) {
  FileHandle file = OpenForReading(path);
  EXPECT_TRUE(IsOpen(file));
  WholeTree whole = WalkWholeTree(file);
  std::vector<int64_t> forward = PositionsAround(whole);
  std::vector<int64_t> backward(forward.rbegin(), forward.rend());
  std::vector<int64_t> alternating;
  for (size_t i = 0, half = forward.size() / 2; i < half; ++i) {
    alternating.push_back(forward[i]);
    alternating.push_back(forward[half + i]);
  }
  std::vector<int64_t> shuffled = forward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const std::pair<const char*, const std::vector<int64_t>*> orders[] = {{"front to back", &forward},
                                                                        {"back to front", &backward},
                                                                        {"alternating", &alternating},
                                                                        {"shuffled", &shuffled}};
  for (const auto& [name, positions] : orders) {
    AtomTreeLookup lookup = OpenAtomTreeLookup(file);
    EXPECT_EQ(CompareLookups(lookup, whole, *positions), 0) << name;
    FinishAtomTreeWalk(lookup);
    EXPECT_EQ(lookup.problems.count, whole.problems) << name;
    EXPECT_EQ(lookup.problems.first, whole.firstProblem) << name;
    EXPECT_EQ(lookup.atomCount, int64_t(whole.atoms.size())) << name;
    EXPECT_EQ(CompareLookups(lookup, whole, *positions), 0) << name << ", again";
  }
  // Finished before any lookup: the same.
  AtomTreeLookup finished = OpenAtomTreeLookup(file);
  FinishAtomTreeWalk(finished);
  EXPECT_EQ(finished.problems.count, whole.problems);
  EXPECT_EQ(finished.atomCount, int64_t(whole.atoms.size()));
  EXPECT_EQ(CompareLookups(finished, whole, shuffled), 0) << "finished first";
  CloseFile(file);
  // A file that is not mapped: its headers are read through the kernel.
  FileHandle unmapped = OpenForReadingUnmapped(path);
  EXPECT_TRUE(IsOpen(unmapped));
  for (const auto& [name, positions] : {orders[0], orders[3]}) {
    AtomTreeLookup lookup = OpenAtomTreeLookup(unmapped);
    EXPECT_EQ(CompareLookups(lookup, whole, *positions), 0) << name << ", not mapped";
    FinishAtomTreeWalk(lookup);
    EXPECT_EQ(lookup.problems.count, whole.problems) << name << ", not mapped";
  }
  CloseFile(unmapped);
  return whole;
}

// A fragment: a "moof" of one to five track fragments (some of them not
// plain ones), then its "mdat".
ByteString Fragment(uint32_t number, int variant) {
  std::vector<TestAtom> trafs;
  trafs.push_back(
      Box("traf", {Leaf("tfhd", TfhdBody(0x000001, 1, 1000 + number)), Leaf("tfdt", TfdtBody(1, number)),
                   Leaf("trun", TrunBody(0x001, 8, {{1, 16, 0}}))}));
  if (variant % 3 == 1)
    trafs.push_back(
        Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 2)), Leaf("trun", TrunBody(0x001, 24, {{1, 8, 0}})),
                     Leaf("saio", SaioBody(0, false, {40}))}));
  if (variant % 5 == 2)
    trafs.push_back(Box("traf", {Leaf("trun", TrunBody(0x001, 4, {{1, 4, 0}}))}));  // no tfhd
  if (variant % 7 == 3)
    trafs.push_back(
        Box("skip", {Box("traf", {Leaf("tfhd", TfhdBody(0, 3)), Leaf("trun", TrunBody(0, 0, {}))})}));
  if (variant % 11 == 4)
    trafs.push_back(Box("TRAF", {Leaf("tfhd", TfhdBody(0, 4))}));  // walked, not a "traf"
  std::vector<TestAtom> moof = {Leaf("mfhd", U32(0) + U32(number))};
  moof.insert(moof.end(), trafs.begin(), trafs.end());
  return Bytes(Box("moof", moof)) + Bytes(Leaf("mdat", Zeros(16 + variant % 4)));
}

ByteString Head() {
  return Bytes(Leaf("ftyp", "isom" + U32(0))) +
         Bytes(
             Box("moov",
                 {Leaf("mvhd", MvhdBody(0)),
                  Box("trak", {Leaf("tkhd", TkhdBody(1, 0, 0, 0)),
                               Box("mdia", {Leaf("mdhd", MdhdBody(1000)),
                                            Box("minf", {Box("stbl", {Leaf("stco", StcoBody({1, 2}))})})})}),
                  Box("mvex", {Leaf("trex", Zeros(24))})}));
}

std::string WriteMovie(const ByteString& bytes) {
  const std::string path = TempDir() + "/movie.mp4";
  WriteFile(path, bytes);
  return path;
}

}  // namespace

TEST(AtomTreeLookup, ManyFragmentsGiveTheWholeTreesAnswersInAnyOrder) {
  ByteString movie = Head();
  for (uint32_t i = 0; i < 2000; ++i) movie += Fragment(i, int(i));
  movie += Bytes(Box("mfra", {Leaf("tfra", Zeros(40)), Leaf("mfro", U32(0) + U32(48))}));
  WholeTree whole = CompareInEveryOrder(WriteMovie(movie));
  EXPECT_GT(whole.atoms.size(), 4u * 4096u);  // more than the windows hold
  EXPECT_EQ(whole.problems, 0);
}

TEST(AtomTreeLookup, AtomsRunningPastTheirContainerAndHeadersCutShort) {
  ByteString movie = Head();
  for (uint32_t i = 0; i < 2000; ++i) {
    movie += Fragment(i, int(i));
    if (i == 100) {
      // A "trun" 40 bytes longer than its "traf": the "traf", the "moof" and
      // the top level go on after its end, past a "free" atom it overlaps.
      TestAtom trun = Leaf("trun", TrunBody(0x001, 8, {{1, 16, 0}}));
      trun.sizeOverride = int64_t(Bytes(trun).size()) + 40;
      movie += Bytes(
          Box("moof", {Leaf("mfhd", U32(0) + U32(i)), Box("traf", {Leaf("tfhd", TfhdBody(1, 1, 7)), trun})}));
      movie += Bytes(Leaf("free", Zeros(32)));
    }
    if (i == 300) {
      // A size below 8 ends its "traf"; the rest of it is not walked.
      TestAtom junk = Leaf("junk");
      junk.sizeOverride = 3;
      movie += Bytes(Box("moof", {Box("traf", {Leaf("tfhd", TfhdBody(1, 1, 9)), junk})}));
    }
    if (i == 500) {
      // A container whose last 5 bytes begin a header (of 32 bytes) that
      // runs on past it, over a "free" atom.
      TestAtom traf = Box("traf", {Leaf("tfhd", TfhdBody(0, 1))});
      ByteString bytes = Bytes(Box("moof", {traf}));
      ByteString cut =
          U32(uint32_t(bytes.size() + 5)) + "moof" + bytes.substr(8) + ByteString("\0\0\0\x20z", 5);
      movie += cut + Bytes(Leaf("free", Zeros(19)));
    }
    if (i == 700) {
      // A "skip" in a "traf" that runs past it, and holds a "tfhd" that
      // starts where the "traf" ends: not a "tfhd" of the "traf".
      const ByteString tfhd = Bytes(Leaf("tfhd", TfhdBody(1, 1, 11)));
      const ByteString traf = U32(24) + "traf" + U32(uint32_t(16 + tfhd.size())) + "skip" + U32(8) + "free";
      movie +=
          U32(uint32_t(8 + 16 + traf.size())) + "moof" + Bytes(Leaf("mfhd", U32(0) + U32(i))) + traf + tfhd;
    }
    if (i == 600) {
      // An atom of size 0 inside a container.
      movie += Bytes(Box("moof", {Box("traf", {Leaf("tfhd", TfhdBody(0, 1))}), Leaf("zero", "")}));
      movie.replace(movie.size() - 8, 4, U32(0));
    }
  }
  // The last atom runs past the end of the file, with a 64-bit size, and
  // holds more atoms than there are from one checkpoint to the next.
  std::vector<TestAtom> trafs;
  for (uint32_t i = 0; i < 100; ++i)
    trafs.push_back(Box("traf", {Leaf("tfhd", TfhdBody(1, 1, 5 + i)), Leaf("trun", Zeros(12))}));
  TestAtom last = Large(Box("moof", trafs));
  last.sizeOverride = int64_t(Bytes(last).size()) + 4000;
  movie += Bytes(last);
  WholeTree whole = CompareInEveryOrder(WriteMovie(movie));
  EXPECT_GT(whole.atoms.size(), 4u * 4096u);
  EXPECT_EQ(whole.problems, 7);
  EXPECT_EQ(whole.firstProblem.substr(0, 4), "trun");
  // A 64-bit size header cut short by the end of the file.
  whole = CompareInEveryOrder(WriteMovie(movie + U32(1) + "mdat" + U32(0)));
  EXPECT_EQ(whole.problems, 7);
}

TEST(AtomTreeLookup, ContainersNestedPastTheDepthLimit) {
  // 300 "traf" inside each other, then a "tfhd" and a "trun": past depth 255
  // the container is a leaf.
  TestAtom inner = Box("traf", {Leaf("tfhd", TfhdBody(0x020000, 1)), Leaf("trun", TrunBody(0x001, 8, {}))});
  for (int i = 0; i < 300; ++i) inner = Box(i % 2 ? "traf" : "moof", {Leaf("free", Zeros(i % 3)), inner});
  ByteString movie = Head();
  for (uint32_t i = 0; i < 200; ++i) movie += Fragment(i, int(i));
  movie += Bytes(inner);
  for (uint32_t i = 200; i < 400; ++i) movie += Fragment(i, int(i));
  movie += Bytes(inner);
  WholeTree whole = CompareInEveryOrder(WriteMovie(movie));
  // The container at depth 255 is walked as a leaf.
  EXPECT_EQ(std::count_if(whole.atoms.begin(), whole.atoms.end(),
                          [](const WalkedAtom& a) {
                            return a.leaf &&
                                   (a.type == AtomTypeNumber("traf") || a.type == AtomTypeNumber("moof"));
                          }),
            2);
}

TEST(AtomTreeLookup, FragmentAtomsFurtherBackThanTheSearchReachIsNotFound) {
  // A "traf" with 100,050 small atoms before its "trun", and a "moof" with
  // 100,050 before its "traf": their fields are more than 100,000 atoms past
  // the container they are searched for.
  ByteString frees;
  for (int i = 0; i < 100050; ++i) frees += U32(8) + "free";
  ByteString trafBody =
      Bytes(Leaf("tfhd", TfhdBody(0, 1))) + frees + Bytes(Leaf("trun", TrunBody(0x001, 8, {})));
  ByteString traf = U32(uint32_t(8 + trafBody.size())) + "traf" + trafBody;
  ByteString moofBody = frees + Bytes(Box("traf", {Leaf("tfhd", TfhdBody(0, 2)), Leaf("trun", Zeros(12))}));
  ByteString moof = U32(uint32_t(8 + moofBody.size())) + "moof" + moofBody;
  ByteString movie = Head() + Fragment(1, 1) + Bytes(Box("moof", {})) + traf + moof + Fragment(2, 2);
  movie.replace(Head().size() + Fragment(1, 1).size(), 4, U32(uint32_t(8 + traf.size() + moof.size())));
  const std::string path = WriteMovie(movie);
  FileHandle file = OpenForReading(path);
  ASSERT_TRUE(IsOpen(file));
  WholeTree whole = WalkWholeTree(file);
  AtomTreeLookup lookup = OpenAtomTreeLookup(file);
  std::vector<int64_t> positions = PositionsAround(whole, 97);
  for (const WalkedAtom& a : whole.atoms)
    if (a.type != AtomTypeNumber("free")) positions.push_back(a.Body() + 4);
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(CompareLookups(lookup, whole, positions), 0);
  std::reverse(positions.begin(), positions.end());
  EXPECT_EQ(CompareLookups(lookup, whole, positions), 0);
  // The last "trun" of the long "traf": its "traf" is out of reach.
  const int64_t trunField = int64_t(Head().size() + Fragment(1, 1).size() + 8 + traf.size()) - 4;
  EXPECT_FALSE(FragmentHolding(lookup, trunField).traf);
  CloseFile(file);
}

TEST(AtomTreeLookup, WhatItHoldsStaysBoundedOnAMovieOf200000Fragments) {
  // Each fragment as the scaling benchmark makes it: a "moof" holding an
  // "mfhd" and a "traf" (tfhd, tfdt, trun), and an "mdat" of 16 bytes.
  const ByteString fragment =
      Bytes(Box("moof", {Leaf("mfhd", U32(0) + U32(1)),
                         Box("traf", {Leaf("tfhd", TfhdBody(0x000001, 1, 0)), Leaf("tfdt", TfdtBody(1, 0)),
                                      Leaf("trun", TrunBody(0x001, 8, {{1, 16, 0}}))})})) +
      Bytes(Leaf("mdat", Zeros(16)));
  ByteString movie = Head();
  movie.reserve(movie.size() + fragment.size() * 200000 + 64);
  for (int i = 0; i < 200000; ++i) movie += fragment;
  const std::string path = WriteMovie(movie);
  FileHandle file = OpenForReading(path);
  ASSERT_TRUE(IsOpen(file));
  AtomTreeLookup lookup = OpenAtomTreeLookup(file);
  // Every field in turn with its target a little ahead, as the check asks,
  // and then every fragment from the back, as an index at the end would.
  const int64_t head = int64_t(Head().size()), size = int64_t(fragment.size());
  size_t mostAtoms = 0;
  for (int64_t i = 0; i < 200000; ++i) {
    const int64_t moof = head + i * size;
    const int64_t trun = moof + size - 24 - 20 + 16;  // the run's data offset
    FragmentAtoms f = FragmentHolding(lookup, trun);
    ASSERT_TRUE(f.traf && f.moof && f.tfhd && f.firstTraf) << i;
    ASSERT_EQ(f.moof->start, moof);
    std::optional<WalkedAtom> mdat = LeafHolding(lookup, moof + size - 8, 1);
    ASSERT_TRUE(mdat && mdat->type == AtomTypeNumber("mdat")) << i;
    if (i % 1000 == 0) mostAtoms = std::max(mostAtoms, HeldByLookup(lookup).atoms);
  }
  for (int64_t i = 199999; i >= 0; i -= 7) {
    std::optional<WalkedAtom> moof = AtomStartingAt(lookup, head + i * size);
    ASSERT_TRUE(moof && moof->type == AtomTypeNumber("moof")) << i;
    ASSERT_TRUE(AtomStartingAt(lookup, movie.size() - 1 - (199999 - i) % 10) == std::nullopt);
  }
  FinishAtomTreeWalk(lookup);
  EXPECT_EQ(lookup.atomCount, 200000 * 7 + 12);
  EXPECT_EQ(lookup.problems.count, 0);
  AtomTreeLookupHeld held = HeldByLookup(lookup);
  mostAtoms = std::max(mostAtoms, held.atoms);
  // 1.4 million atoms; the lookup holds at most four windows of 4096.
  EXPECT_LE(mostAtoms, 4u * 4096u + 4u * 8u);
  EXPECT_LE(held.checkpoints, 4096u);
  EXPECT_LE(held.levels, 16384u + 256u);
  EXPECT_GE(held.checkpoints, 1000u);  // spread over the file, not only at its start
  CloseFile(file);
}
