#pragma once
// A movie's atom tree as lunvik-atoms prints it: one line per atom, read
// from the headers and from the few small bodies that hold file offsets or
// times, never from the media. The walk follows the rewrite's rules (the
// listed containers, 64-bit sizes, size 0 at the top level, a broken level
// ends and the walk goes on at the enclosing level), so what it prints is
// what rivetta sees.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atoms/bytes.h"
#include "platform/files.h"

enum class SizeForm {
  None,    // no size read (the level broke before a header)
  Bits32,  // the 32-bit size field
  Bits64,  // size field 1 and the size in 64 bits after the type
  ToEnd,   // size field 0: the atom runs to the end of the file
};

// One fact of an atom's summary, printed as name + value ("entries " "3").
struct SummaryField {
  std::string name;
  std::string value;
};

struct TreeLine {
  int depth = 0;         // 0 at the top level
  ByteString type;       // the four bytes as read; empty when no type was read
  int64_t position = 0;  // file position of the size field
  uint64_t size = 0;     // the whole atom as its header says
  SizeForm form = SizeForm::None;
  std::vector<SummaryField> summary;
  std::string problem;  // what is wrong with the atom or the level here, if anything
};

struct AtomTree {
  std::string name;  // the file's name as given
  int64_t length = 0;
  int trakCount = 0;
  int moofCount = 0;
  // In file order, every atom before its children.
  std::vector<TreeLine> lines;
};

// Walks the whole file from position 0.
AtomTree ReadAtomTree(FileHandle& file, const std::string& name);

// The printed forms, one text per line, without line ends.
std::vector<std::string> FormatAtomTree(const AtomTree& tree);
// Two trees in one list: the lines of each level matched by type and order
// (a longest common subsequence), each line marked "=" (same type, size and
// summary), "~" (same type, other size or summary), "-" (only in the first)
// or "+" (only in the second).
std::vector<std::string> FormatAtomTreeDiff(const AtomTree& first, const AtomTree& second);

// An atom type as text: printable ASCII as it is, a backslash doubled, any
// other byte as \xNN.
std::string PrintableType(std::string_view type);
