#include "rivetta/output_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "atoms/atom_io.h"
#include "atoms/offset_fixups.h"

namespace {

struct WalkedAtom {
  int64_t start = 0;
  int64_t end = 0;
  int64_t body = 0;
  uint32_t type = 0;
};

// The atom tree of a file as the rewrite walks it: every atom in file order,
// the leaves (atoms not walked as containers) apart, and the first problem of
// the structure found (a container not filled exactly by its children).
struct Tree {
  std::vector<WalkedAtom> starts;  // every atom, in order of its start
  std::vector<WalkedAtom> leaves;  // atoms not walked, in file order
  int problems = 0;
  std::string firstProblem;
  int64_t length = 0;
};

std::string TypeText(uint32_t type) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char(type >> shift);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

void Problem(Tree& tree, const std::string& what) {
  if (tree.problems++ == 0) tree.firstProblem = what;
}

void WalkLevel(FileHandle& file, Tree& tree, int64_t start, int64_t length, int depth, uint32_t parent) {
  SeekTo(file, start);
  int64_t end = start + length;
  while (CurrentPosition(file) < end) {
    AtomHeader header;
    HeaderRead read = ReadAtomHeader(file, header);
    if (read == HeaderRead::EndOfFile || read == HeaderRead::SizeBelow8 ||
        (read == HeaderRead::RunsToEnd && depth > 0)) {
      Problem(tree, "atom header at position " + std::to_string(header.position) + " in " +
                        (depth ? TypeText(parent) : std::string("the top level")) + " is not a whole atom");
      return;
    }
    WalkedAtom atom{header.position, header.End(), header.BodyPosition(), AtomTypeNumber(header)};
    if (atom.end > end) {
      Problem(tree, TypeText(atom.type) + " at position " + std::to_string(atom.start) + " runs " +
                        std::to_string(atom.end - end) + " bytes past the end of its " +
                        (depth ? TypeText(parent) : std::string("file")));
      atom.end = end;
    }
    tree.starts.push_back(atom);
    if (read == HeaderRead::Ok && IsWalkedContainer(header, TypeMatch::IgnoringCase) && depth + 1 < kMaxAtomDepth)
      WalkLevel(file, tree, atom.body, atom.end - atom.body, depth + 1, atom.type);
    else
      tree.leaves.push_back(atom);
    SeekTo(file, atom.end);
  }
}

Tree ReadTree(FileHandle& file) {
  Tree tree;
  tree.length = FileLength(file);
  WalkLevel(file, tree, 0, tree.length, 0, 0);
  return tree;
}

// The leaf that holds [position, position + width), or nullptr.
const WalkedAtom* LeafHolding(const Tree& tree, int64_t position, int64_t width) {
  auto it = std::upper_bound(tree.leaves.begin(), tree.leaves.end(), position,
                             [](int64_t p, const WalkedAtom& a) { return p < a.start; });
  if (it == tree.leaves.begin()) return nullptr;
  --it;
  return position + width <= it->end ? &*it : nullptr;
}

const WalkedAtom* AtomStartingAt(const Tree& tree, int64_t position) {
  auto it = std::lower_bound(tree.starts.begin(), tree.starts.end(), position,
                             [](const WalkedAtom& a, int64_t p) { return a.start < p; });
  return it != tree.starts.end() && it->start == position ? &*it : nullptr;
}

std::string Bytes(FileHandle& file, int64_t position, int64_t count) {
  std::string bytes(size_t(std::max<int64_t>(0, count)), '\0');
  int64_t got = count > 0 ? ReadBytesAt(file, position, bytes.data(), count) : 0;
  bytes.resize(size_t(std::max<int64_t>(0, got)));
  return bytes;
}

// The field of one entry in the output: in an atom of its type, at its
// place within the body, holding its corrected value.
std::string CheckField(FileHandle& output, const Tree& in, const Tree& out, const OffsetFixup& entry,
                       const CorrectedField& field) {
  const WalkedAtom* outLeaf = LeafHolding(out, field.OutputPosition, entry.Width);
  if (!outLeaf) return "its field at output position " + std::to_string(field.OutputPosition) + " lies in no atom";
  if (!entry.InOutput) {
    const WalkedAtom* inLeaf = LeafHolding(in, entry.Position, entry.Width);
    if (inLeaf && (inLeaf->type != outLeaf->type ||
                   entry.Position - inLeaf->body != field.OutputPosition - outLeaf->body))
      return "its field at output position " + std::to_string(field.OutputPosition) + " lies in " +
             TypeText(outLeaf->type) + " at " + std::to_string(outLeaf->start) + ", not at its place in " +
             TypeText(inLeaf->type);
  }
  std::string bytes = Bytes(output, field.OutputPosition, entry.Width);
  if (int64_t(bytes.size()) != entry.Width) return "its field lies past the end of the file";
  uint64_t held = DecodeOffsetField(entry, reinterpret_cast<const uint8_t*>(bytes.data()));
  uint64_t want = entry.Size31 ? (field.Value & 0x7FFFFFFF) : entry.Width == 4 ? uint32_t(field.Value) : field.Value;
  if (held != want)
    return "output position " + std::to_string(field.OutputPosition) + " holds " + std::to_string(held) +
           ", not the corrected " + std::to_string(want);
  return "";
}

// What the value points at: the same atom, or the same first bytes (up to
// 16) of the same leaf, as in the input.
std::string CheckTarget(FileHandle& input, FileHandle& output, const Tree& in, const Tree& out,
                        const OffsetFixupTable& table, const OffsetFixup& entry, const CorrectedField& field) {
  const int64_t target = TargetOf(entry);
  // Offsets that pointed outside the input, or into an atom the settings
  // deleted, have nothing left to point at.
  if (target < 0 || target > in.length || InDeletedRange(table, target)) return "";
  const int64_t now = field.Target;
  auto where = [&] {
    return "points at output position " + std::to_string(now) + ", not at what input position " +
           std::to_string(target) + " held";
  };
  if (now < 0 || now > out.length) return where();
  if (entry.TargetAnchor == Anchor::End) {
    // The end of an atom: the end of the file or the start of the next atom.
    if (now != out.length && !AtomStartingAt(out, now)) return where();
    return "";
  }
  if (target == in.length) return "";
  if (const WalkedAtom* atom = AtomStartingAt(in, target)) {
    const WalkedAtom* now_atom = AtomStartingAt(out, now);
    if (!now_atom || now_atom->type != atom->type) return where();
    return "";
  }
  const WalkedAtom* inLeaf = LeafHolding(in, target, 1);
  if (!inLeaf || target < inLeaf->body) return "";  // inside a header: nothing to compare
  const WalkedAtom* outLeaf = LeafHolding(out, now, 1);
  if (!outLeaf || outLeaf->type != inLeaf->type) return where();
  int64_t count = std::min<int64_t>(16, inLeaf->end - target);
  if (now + count > outLeaf->end || Bytes(input, target, count) != Bytes(output, now, count)) return where();
  return "";
}

}  // namespace

std::string CheckOutput(FileHandle& input, FileHandle& output) {
  Tree out = ReadTree(output);
  Tree in = ReadTree(input);
  // A level the input already held broken is copied as it is.
  if (out.problems > in.problems) return out.firstProblem;
  const OffsetFixupTable& table = Fixups();
  std::string failure;
  ForEachCorrectedFixup(table, [&](size_t i, const CorrectedField& field) {
    const OffsetFixup& entry = table.Entries[i];
    if (!failure.empty() || !field.Live || !field.Fits) return;
    std::string what = CheckField(output, in, out, entry, field);
    if (what.empty()) what = CheckTarget(input, output, in, out, table, entry, field);
    if (!what.empty()) failure = DescribeOffsetFixup(table, i) + ": " + what;
  });
  return failure;
}
