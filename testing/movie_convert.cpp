/*
 * Parses a movie's atom tree from bytes in memory and writes it out again, changed. ParseLevel
 * reads each level into MovieAtom records, and ToNodes turns them into Nodes that keep every
 * leaf's bytes. A conversion's edit then changes the Node tree. Layout gives each node its output
 * position, FixOffsets rewrites the known file offsets through a PositionMap built from input and
 * output positions, and Emit writes headers and bodies. Layout must run before FixOffsets and
 * Emit, because both read the out positions.
 */
#include "testing/movie_convert.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

namespace {

// Exact, case-sensitive match against the container types recursed into; ToNodes uses it too when
// choosing which atoms become container nodes.
bool Walked(const ByteString& type) {
  static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                            "dinf", "mvex", "moof", "traf", "mfra"};
  for (const char* c : kContainers)
    if (type == c) return true;
  return false;
}

// Two big-endian 32-bit halves, high first; the caller keeps at + 8 within bytes.
uint64_t Read64(const ByteString& bytes, int64_t at) {
  return uint64_t(ReadU32BE(bytes.data(), at)) << 32 | ReadU32BE(bytes.data(), at + 4);
}

ByteString Bytes64(uint64_t value) { return U32BEBytes(uint32_t(value >> 32)) + U32BEBytes(uint32_t(value)); }

// Only the low 32 bits of value are written.
void Put32(ByteString& bytes, int64_t at, uint64_t value) { WriteU32BE(bytes.data(), at, uint32_t(value)); }

void Put64(ByteString& bytes, int64_t at, uint64_t value) {
  WriteU32BE(bytes.data(), at, uint32_t(value >> 32));
  WriteU32BE(bytes.data(), at + 4, uint32_t(value));
}

// The 24 flag bits after a full atom's version byte; 0 for a body shorter than 4 bytes.
uint32_t Flags(const ByteString& body) { return body.size() >= 4 ? ReadU32BE(body.data(), 0) & 0xFFFFFF : 0; }
int Version(const ByteString& body) { return body.empty() ? 0 : uint8_t(body[0]); }

std::vector<MovieAtom> ParseLevel(const ByteString& bytes, int64_t start, int64_t end, int depth) {
  std::vector<MovieAtom> atoms;
  int64_t at = start;
  // Each atom needs a whole 8-byte header before end; fewer trailing bytes are left out of the
  // level.
  while (at + 8 <= end) {
    MovieAtom atom;
    atom.offset = at;
    atom.type = bytes.substr(size_t(at + 4), 4);
    uint64_t size = ReadU32BE(bytes.data(), at);
    // Size field 1 puts a 64-bit size behind the type, e.g. a 64-bit value of 4294967312 gives
    // header 16 and that size.
    if (size == 1) {
      if (at + 16 > end) break;
      size = Read64(bytes, at + 8);
      atom.header = 16;
    } else if (size == 0) {
      size = uint64_t(end - at);
    }
    // A size below its header or past the level ends the whole level; the atoms read before it are
    // kept.
    if (size < uint64_t(atom.header) || size > uint64_t(end - at)) break;
    atom.size = int64_t(size);
    // Past depth 64 a container is kept without children.
    if (Walked(atom.type) && depth < 64)
      atom.children = ParseLevel(bytes, atom.Body(), atom.End(), depth + 1);
    at = atom.End();
    atoms.push_back(std::move(atom));
  }
  return atoms;
}

// Depth first, matching parts[i] at each level; only atoms at the last part are returned, in tree
// order. Needs i < parts.size().
void Collect(const std::vector<MovieAtom>& atoms, const std::vector<std::string>& parts, size_t i,
             std::vector<const MovieAtom*>& found) {
  for (const auto& a : atoms) {
    if (a.type != parts[i]) continue;
    if (i + 1 == parts.size())
      found.push_back(&a);
    else
      Collect(a.children, parts, i + 1, found);
  }
}

// A node of a movie being rebuilt: where it lay in the input (an atom the
// conversion added has none) and, once laid out, where it lies in the output.
struct Node {
  ByteString type;
  ByteString body;  // a leaf's bytes behind its header
  std::vector<Node> children;
  bool container = false;
  bool large = false;  // written with a 64-bit size
  int64_t inStart = -1, inBody = -1, inEnd = -1;
  int64_t outStart = 0, outBody = 0, outEnd = 0;
};

std::vector<Node> ToNodes(const ByteString& bytes, const std::vector<MovieAtom>& atoms) {
  std::vector<Node> nodes;
  for (const auto& a : atoms) {
    Node n;
    n.type = a.type;
    n.large = a.header == 16;
    n.inStart = a.offset;
    n.inBody = a.Body();
    n.inEnd = a.End();
    // A walked atom becomes a container node only when its children fill its body exactly;
    // otherwise its whole body is copied as one leaf and nothing inside it is corrected.
    n.container = Walked(a.type) && MovieLevelsExact(a.children, a.size - a.header);
    if (n.container)
      n.children = ToNodes(bytes, a.children);
    else
      n.body = bytes.substr(size_t(a.Body()), size_t(a.size - a.header));
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// An added leaf keeps inStart -1, so PositionMap never maps into it, and FixTrackFragment treats a
// "saio" made here as added.
Node NewLeaf(const ByteString& type, const ByteString& body) {
  Node n;
  n.type = type;
  n.body = body;
  return n;
}

// Returns the end of the laid-out level. A container's end comes from its children, so a grown
// child grows every ancestor: a container at 0 with leaves of 4 and 12 body bytes puts them at
// 8..20 and 20..40 and ends at 40.
int64_t Layout(std::vector<Node>& nodes, int64_t at) {
  for (auto& n : nodes) {
    n.outStart = at;
    n.outBody = at + (n.large ? 16 : 8);
    n.outEnd = n.container ? Layout(n.children, n.outBody) : n.outBody + int64_t(n.body.size());
    at = n.outEnd;
  }
  return at;
}

void Emit(const std::vector<Node>& nodes, ByteString& out) {
  for (const auto& n : nodes) {
    int64_t size = n.outEnd - n.outStart;
    // A large node writes size field 1, then the 64-bit size; otherwise only the low 32 bits of
    // the size.
    out += n.large ? U32BEBytes(1) + n.type + Bytes64(uint64_t(size)) : U32BEBytes(uint32_t(size)) + n.type;
    if (n.container)
      Emit(n.children, out);
    else
      out += n.body;
  }
}

// Where an input position went: the start of an atom to the start of the
// same atom, a byte of a leaf's body to the same byte of the body.
struct PositionMap {
  const std::vector<Node>& top;
  int64_t inLength = 0;
  int64_t outLength = 0;

  // Descends to the innermost node whose input range holds p (the last match of a level wins). A
  // position in a header keeps its distance from the atom start, and one in a leaf body its
  // distance from the body start. Positions no atom covers come back unchanged. E.g. an "mdat" at
  // 100 made large: input 108, its body start, maps to 116.
  int64_t operator()(int64_t p) const {
    if (p >= inLength) return outLength + (p - inLength);
    const std::vector<Node>* level = &top;
    for (;;) {
      const Node* holder = nullptr;
      for (const auto& n : *level)
        if (n.inStart >= 0 && n.inStart <= p && p < n.inEnd) holder = &n;
      if (!holder) return p;
      if (p == holder->inStart) return holder->outStart;
      if (p < holder->inBody) return holder->outStart + (p - holder->inStart);
      if (!holder->container) return holder->outBody + (p - holder->inBody);
      level = &holder->children;
    }
  }
};

const Node* Child(const Node& parent, const char* type) {
  for (const auto& c : parent.children)
    if (c.type == type) return &c;
  return nullptr;
}

// The offsets of a "saio" body, each corrected by `correct`.
void FixAuxiliaryOffsets(Node& saio, const std::function<uint64_t(uint64_t)>& correct) {
  // Version 1 means 64-bit offsets; flag 1 puts the aux info type and parameter (8 bytes) before
  // the count. Entries the body cannot hold are skipped.
  ByteString& b = saio.body;
  int width = Version(b) == 1 ? 8 : 4;
  int64_t countAt = (Flags(b) & 1) ? 12 : 4;
  if (int64_t(b.size()) < countAt + 4) return;
  int64_t count = ReadU32BE(b.data(), countAt);
  for (int64_t i = 0; i < count && countAt + 4 + width * (i + 1) <= int64_t(b.size()); ++i) {
    int64_t at = countAt + 4 + width * i;
    uint64_t value = width == 8 ? Read64(b, at) : ReadU32BE(b.data(), at);
    if (width == 8)
      Put64(b, at, correct(value));
    else
      Put32(b, at, correct(value));
  }
}

// A track fragment: its base (the explicit base data offset, else the start
// of the "moof"), then run data offsets and auxiliary offsets that count
// from it. An auxiliary offset the conversion added points at the first
// vector of the fragment's "senc".
void FixTrackFragment(Node& traf, const Node& moof, const PositionMap& map) {
  // The base defaults to the start of the "moof", mapped like any atom start.
  int64_t baseIn = moof.inStart, baseOut = moof.outStart;
  for (auto& c : traf.children)
    if (c.type == "tfhd" && (Flags(c.body) & 1) && c.body.size() >= 16) {
      // With tfhd flag 1 the base data offset sits at body 8, after the track ID; it is rewritten
      // to its mapped position.
      baseIn = int64_t(Read64(c.body, 8));
      baseOut = map(baseIn);
      Put64(c.body, 8, uint64_t(baseOut));
    }
  const Node* senc = Child(traf, "senc");
  for (auto& c : traf.children) {
    if (c.type == "trun" && (Flags(c.body) & 1) && c.body.size() >= 12) {
      // The signed data offset is turned into an absolute input position, mapped, then made
      // relative to the output base: base 1000, offset 200 gives 1200; if that byte moved to 1224
      // and the base did not, 224 is written.
      int32_t offset = int32_t(ReadU32BE(c.body.data(), 8));
      Put32(c.body, 8, uint64_t(map(baseIn + offset) - baseOut));
    } else if (c.type == "saio" && c.inStart >= 0) {
      FixAuxiliaryOffsets(c, [&](uint64_t v) { return uint64_t(map(baseIn + int64_t(v)) - baseOut); });
    } else if (c.type == "saio" && senc) {
      FixAuxiliaryOffsets(c, [&](uint64_t) { return uint64_t(senc->outBody + 8 - baseOut); });
    }
  }
}

// parent is the enclosing node, null at the top level.
void FixOffsets(std::vector<Node>& nodes, const PositionMap& map, const Node* parent) {
  for (auto& n : nodes) {
    ByteString& b = n.body;
    if (n.type == "stco" || n.type == "co64") {
      int width = n.type == "co64" ? 8 : 4;
      // Entry count at body 4, entries from body 8; no count for a body under 8 bytes.
      int64_t count = b.size() >= 8 ? ReadU32BE(b.data(), 4) : 0;
      for (int64_t i = 0; i < count && 8 + width * (i + 1) <= int64_t(b.size()); ++i) {
        int64_t at = 8 + width * i;
        if (width == 8)
          Put64(b, at, uint64_t(map(int64_t(Read64(b, at)))));
        else
          Put32(b, at, uint64_t(map(ReadU32BE(b.data(), at))));
      }
    } else if (n.type == "saio" && parent && parent->type == "stbl") {
      FixAuxiliaryOffsets(n, [&](uint64_t v) { return uint64_t(map(int64_t(v))); });
    } else if (n.type == "moof") {
      for (auto& c : n.children)
        if (c.type == "traf") FixTrackFragment(c, n, map);
    } else if (n.type == "tfra" && b.size() >= 16) {
      int width = Version(b) == 1 ? 8 : 4;
      uint32_t lengths = ReadU32BE(b.data(), 8);
      // An entry is a time and a moof offset, each width bytes, then three numbers whose byte
      // lengths are their 2-bit fields plus 1: version 1 with all three fields 3 gives 16 + 4 + 4
      // + 4 = 28 bytes.
      int64_t entry = 2 * width + ((lengths >> 4) & 3) + 1 + ((lengths >> 2) & 3) + 1 + (lengths & 3) + 1;
      int64_t count = ReadU32BE(b.data(), 12);
      for (int64_t i = 0; i < count && 16 + entry * (i + 1) <= int64_t(b.size()); ++i) {
        // The moof offset follows the entry's time.
        int64_t at = 16 + entry * i + width;
        if (width == 8)
          Put64(b, at, uint64_t(map(int64_t(Read64(b, at)))));
        else
          Put32(b, at, uint64_t(map(ReadU32BE(b.data(), at))));
      }
    } else if (n.type == "mfro" && parent && b.size() >= 8) {
      // The size field at body 4 gets the parent's full output size.
      Put32(b, 4, uint64_t(parent->outEnd - parent->outStart));
    }
    // A "moof"'s children were handled by FixTrackFragment and are not walked again.
    if (n.container && n.type != "moof") FixOffsets(n.children, map, &n);
  }
}

// Parses, lets `edit` change the tree, lays it out, corrects the offsets
// and writes the new bytes.
ByteString Rebuild(const ByteString& movie, const std::function<void(std::vector<Node>&)>& edit) {
  // edit runs before Layout, so added or grown nodes get positions.
  std::vector<Node> nodes = ToNodes(movie, ParseMovie(movie));
  edit(nodes);
  int64_t outLength = Layout(nodes, 0);
  FixOffsets(nodes, PositionMap{nodes, int64_t(movie.size()), outLength}, nullptr);
  ByteString out;
  Emit(nodes, out);
  return out;
}

// Pre-order: visit runs before the node's children are walked, so children it changes or adds are
// visited too.
void ForEachNode(std::vector<Node>& nodes, const std::function<void(Node&)>& visit) {
  for (auto& n : nodes) {
    visit(n);
    ForEachNode(n.children, visit);
  }
}

}  // namespace

std::vector<MovieAtom> ParseMovie(const ByteString& bytes) {
  return ParseLevel(bytes, 0, int64_t(bytes.size()), 0);
}

std::vector<const MovieAtom*> FindMovieAtoms(const std::vector<MovieAtom>& atoms, const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream ss(path);
  for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
  std::vector<const MovieAtom*> found;
  if (!parts.empty()) Collect(atoms, parts, 0, found);
  return found;
}

bool MovieLevelsExact(const std::vector<MovieAtom>& atoms, int64_t length) {
  int64_t sum = 0;
  for (const auto& a : atoms) {
    sum += a.size;
    if (Walked(a.type) && !MovieLevelsExact(a.children, a.size - a.header)) return false;
  }
  return sum == length;
}

ByteString WithCo64ChunkOffsets(const ByteString& movie) {
  return Rebuild(movie, [](std::vector<Node>& nodes) {
    ForEachNode(nodes, [](Node& n) {
      // The first 8 bytes (version, flags, count) are kept, and each held entry is widened to 64
      // bits; FixOffsets maps the widened values afterwards.
      if (n.type != "stco" || n.body.size() < 8) return;
      int64_t count = ReadU32BE(n.body.data(), 4);
      ByteString body = n.body.substr(0, 8);
      for (int64_t i = 0; i < count && 8 + 4 * (i + 1) <= int64_t(n.body.size()); ++i)
        body += Bytes64(ReadU32BE(n.body.data(), 8 + 4 * i));
      n.type = "co64";
      n.body = body;
    });
  });
}

ByteString WithLargeMdatSizes(const ByteString& movie) {
  return Rebuild(movie, [](std::vector<Node>& nodes) {
    // Only the top level is looked at.
    for (auto& n : nodes)
      if (n.type == "mdat") n.large = true;
  });
}

ByteString WithSencAfterSaio(const ByteString& movie) {
  return Rebuild(movie, [](std::vector<Node>& nodes) {
    ForEachNode(nodes, [](Node& n) {
      // stable_partition moves every "senc" to the end of the sample table and keeps the order of
      // the rest.
      if (n.type == "stbl")
        std::stable_partition(n.children.begin(), n.children.end(),
                              [](const Node& c) { return c.type != "senc"; });
    });
  });
}

ByteString WithFragmentEncryptionInfo(const ByteString& movie) {
  return Rebuild(movie, [](std::vector<Node>& nodes) {
    // One counter per track ID, starting at 0 and going on across fragments.
    std::map<uint32_t, uint64_t> nextVector;  // by track ID
    for (auto& moof : nodes) {
      if (moof.type != "moof") continue;
      for (auto& traf : moof.children) {
        if (traf.type != "traf") continue;
        const Node* tfhd = Child(traf, "tfhd");
        if (!tfhd || tfhd->body.size() < 8) continue;
        // The track ID is at tfhd body 4.
        uint64_t& next = nextVector[ReadU32BE(tfhd->body.data(), 4)];
        uint32_t samples = 0;
        for (const auto& c : traf.children)
          if (c.type == "trun" && c.body.size() >= 8) samples += ReadU32BE(c.body.data(), 4);
        ByteString vectors;
        for (uint32_t i = 0; i < samples; ++i) vectors += Bytes64(next++);
        // "saiz": version and flags 0, default info size 8, sample count. Then a "saio" with one
        // offset, left 0 for FixTrackFragment to fill, and a "senc" with the sample count and one
        // 8-byte vector per sample.
        traf.children.push_back(
            NewLeaf("saiz", U32BEBytes(0) + ByteString(1, char(8)) + U32BEBytes(samples)));
        traf.children.push_back(NewLeaf("saio", U32BEBytes(0) + U32BEBytes(1) + U32BEBytes(0)));
        traf.children.push_back(NewLeaf("senc", U32BEBytes(0) + U32BEBytes(samples) + vectors));
      }
    }
  });
}
