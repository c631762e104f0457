#include "viewer/atom_tree.h"

#include <algorithm>
#include <ctime>

#include "atoms/atom_io.h"
#include "atoms/body_view.h"

namespace {

std::string N(uint64_t value) { return std::to_string(value); }

// --- Bodies: only the few bytes a summary shows are read.

// Up to `count` bytes of the body from `offset` on, never past the body and
// never past the end of the file.
ByteString ReadBodyBytes(FileHandle& file, const AtomHeader& header, int64_t offset, int64_t count) {
  if (!BodyHas(header.BodyLength(), offset, 0)) return {};
  count = std::min(count, header.BodyLength() - offset);
  ByteString bytes(size_t(std::max<int64_t>(0, count)), '\0');
  int64_t got = ReadBytesAt(file, header.BodyPosition() + offset, bytes.data(), count);
  bytes.resize(size_t(std::max<int64_t>(0, got)));
  return bytes;
}

BodyView ViewOf(const ByteString& bytes) {
  return BodyView{reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), 0};
}

// One field of `width` bytes (4 or 8) at `offset` in the body, if the body
// and the file hold it.
bool ReadBodyField(FileHandle& file, const AtomHeader& header, int64_t offset, int width, uint64_t& value) {
  ByteString bytes = ReadBodyBytes(file, header, offset, width);
  if (int64_t(bytes.size()) < width) return false;
  value = ViewOf(bytes).Field(0, width);
  return true;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) of a time in seconds since 1904-01-01, the
// clock of the movie, track and media headers; the number itself when it
// lies past the year 9999, or is 0 (not set: ffmpeg writes 0 unless told a
// creation time).
std::string TimeText(uint64_t seconds) {
  constexpr int64_t k1904To1970 = 2082844800;
  if (seconds == 0 || seconds >= uint64_t(253402300800 + k1904To1970)) return N(seconds);
  std::time_t t = std::time_t(int64_t(seconds) - k1904To1970);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Said once for a body too short for the fields its summary shows.
void AddShortBody(std::vector<SummaryField>& s) {
  if (s.empty() || s.back().value != "short body") s.push_back({"", "short body"});
}

// A table of offsets: its entry count, and the offset of the first and of
// the last entry the body holds. Only those two entries are read, however
// long the table.
struct OffsetTable {
  int64_t countAt;    // body offset of the 32-bit entry count
  int64_t entriesAt;  // body offset of the first entry
  int64_t entrySize;
  int64_t fieldAt;   // offset of the offset field in an entry
  int fieldWidth;    // 4 or 8
  const char* what;  // "" or "moof "
};

void AddOffsetTable(std::vector<SummaryField>& s, FileHandle& file, const AtomHeader& header,
                    const OffsetTable& t) {
  uint64_t count = 0;
  if (!ReadBodyField(file, header, t.countAt, 4, count)) {
    AddShortBody(s);
    return;
  }
  s.push_back({"entries ", N(count)});
  const int64_t room = header.BodyLength() - t.entriesAt;
  const uint64_t held = room > 0 ? std::min<uint64_t>(count, uint64_t(room / t.entrySize)) : 0;
  if (held < count) s.push_back({"body holds ", N(held)});
  uint64_t value = 0;
  if (held >= 1 && ReadBodyField(file, header, t.entriesAt + t.fieldAt, t.fieldWidth, value))
    s.push_back({std::string("first ") + t.what, N(value)});
  if (held >= 2 && ReadBodyField(file, header, t.entriesAt + int64_t(held - 1) * t.entrySize + t.fieldAt,
                                 t.fieldWidth, value))
    s.push_back({std::string("last ") + t.what, N(value)});
}

// Segment index (ISO/IEC 14496-12 8.16.3): its first offset and the sum of
// its referenced sizes. The reference count is 16 bits, so the references
// are at most 768 KiB and are read whole.
void AddSegmentIndex(std::vector<SummaryField>& s, FileHandle& file, const AtomHeader& header, int version) {
  const int64_t countAt = version == 1 ? 30 : 22;
  ByteString bytes = ReadBodyBytes(file, header, 0, countAt + 2 + 12 * 65535);
  BodyView b = ViewOf(bytes);
  if (!b.Has(countAt, 2)) {
    AddShortBody(s);
    return;
  }
  const uint32_t count = b.U16(countAt);
  uint64_t total = 0;
  uint32_t held = 0;
  for (; held < count && b.Has(countAt + 2 + 12 * int64_t(held), 4); ++held)
    total += b.U32(countAt + 2 + 12 * int64_t(held)) & 0x7FFFFFFF;
  s.push_back({"references ", N(count)});
  if (held < count) s.push_back({"body holds ", N(held)});
  s.push_back({"first offset ", N(version == 1 ? b.U64(20) : b.U32(16))});
  s.push_back({"referenced size ", N(total)});
}

std::string Hex(const ByteString& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    text += digits[uint8_t(c) >> 4];
    text += digits[uint8_t(c) & 15];
  }
  return text;
}

bool IsPrintable(const ByteString& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > ' ' && c < 127 && c != '\\'; });
}

// The facts of the atoms that hold file offsets, times, the first edit or
// a user type, from the layouts of ISO/IEC 14496-12. Only these atoms' bodies
// are read, and of them only the fixed fields and the entries shown.
std::vector<SummaryField> Summarise(FileHandle& file, const AtomHeader& header) {
  std::vector<SummaryField> s;
  ByteString head;
  BodyView b;
  // True when the body holds its first `length` bytes (read once, at most 40).
  auto needs = [&](int64_t length) {
    if (head.empty()) {
      head = ReadBodyBytes(file, header, 0, 40);
      b = ViewOf(head);
    }
    if (b.Has(0, length)) return true;
    AddShortBody(s);
    return false;
  };
  // The version, where it sets the width of the offsets or times.
  auto version = [&]() {
    if (!needs(1)) return -1;
    s.push_back({"v", N(b.U8(0))});
    return b.Version();
  };
  switch (AtomTypeNumber(header)) {
    case AtomTypeNumber("stco"):
      AddOffsetTable(s, file, header, {4, 8, 4, 0, 4, ""});
      break;
    case AtomTypeNumber("co64"):
      AddOffsetTable(s, file, header, {4, 8, 8, 0, 8, ""});
      break;
    case AtomTypeNumber("saio"): {  // 8.7.9: the aux info type and parameter first when flag 1 is set
      const int width = version() == 1 ? 8 : 4;
      const int64_t countAt = (b.Flags() & 1) ? 12 : 4;
      AddOffsetTable(s, file, header, {countAt, countAt + 4, width, 0, width, ""});
      break;
    }
    case AtomTypeNumber("tfra"): {  // 8.8.10: entry = time, moof offset, three numbers
      const bool v1 = version() == 1;
      if (!needs(16)) break;
      const uint32_t lengths = b.U32(8);
      const int64_t numbers = ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
      s.push_back({"track ", N(b.U32(4))});
      AddOffsetTable(s, file, header, {12, 16, (v1 ? 16 : 8) + numbers, v1 ? 8 : 4, v1 ? 8 : 4, "moof "});
      break;
    }
    case AtomTypeNumber("sidx"):
      AddSegmentIndex(s, file, header, version());
      break;
    case AtomTypeNumber("tfhd"): {  // 8.8.7
      if (!needs(8)) break;
      s.push_back({"track ", N(b.U32(4))});
      const FragmentHeaderLayout l = FragmentHeaderFields(b.Flags());
      if (l.baseDataOffset >= 0 && needs(l.baseDataOffset + 8))
        s.push_back({"base data offset ", N(b.U64(l.baseDataOffset))});
      else if (b.Flags() & 0x020000)
        s.push_back({"", "base is moof"});
      break;
    }
    case AtomTypeNumber("trun"):  // 8.8.8: the data offset counts from the fragment's base
      if (!needs(8)) break;
      s.push_back({"samples ", N(b.U32(4))});
      if ((b.Flags() & 1) && needs(12)) s.push_back({"data offset ", std::to_string(int32_t(b.U32(8)))});
      break;
    case AtomTypeNumber("iloc"): {  // 8.11.3: a 32-bit item count from version 2 on
      const int v = version();
      if (v >= 0 && v < 2 && needs(8)) s.push_back({"items ", N(b.U16(6))});
      if (v >= 2 && needs(10)) s.push_back({"items ", N(b.U32(6))});
      break;
    }
    case AtomTypeNumber("mfro"):  // 8.8.11
      if (needs(8)) s.push_back({"size ", N(b.U32(4))});
      break;
    case AtomTypeNumber("mvhd"):
    case AtomTypeNumber("mdhd"): {  // 8.2.2, 8.4.2
      const bool v1 = version() == 1;
      if (!needs(v1 ? 32 : 20)) break;
      s.push_back({"created ", TimeText(v1 ? b.U64(4) : b.U32(4))});
      s.push_back({"duration ", N(v1 ? b.U64(24) : b.U32(16)) + "/" + N(b.U32(v1 ? 20 : 12))});
      break;
    }
    case AtomTypeNumber("tkhd"): {  // 8.3.2
      const bool v1 = version() == 1;
      if (!needs(v1 ? 36 : 24)) break;
      s.push_back({"created ", TimeText(v1 ? b.U64(4) : b.U32(4))});
      s.push_back({"track ", N(b.U32(v1 ? 20 : 12))});
      s.push_back({"duration ", N(v1 ? b.U64(28) : b.U32(20))});
      break;
    }
    case AtomTypeNumber("elst"): {  // 8.6.6: the first edit's media time (-1: an empty edit)
      if (!needs(8)) break;
      const bool v1 = b.Version() == 1;
      s.push_back({"entries ", N(b.U32(4))});
      if (b.U32(4) > 0 && needs(v1 ? 24 : 16))
        s.push_back(
            {"media time ", v1 ? std::to_string(int64_t(b.U64(16))) : std::to_string(int32_t(b.U32(12)))});
      break;
    }
    case AtomTypeNumber("uuid"): {  // the 16-byte user type; "USMT", "PROF" as text
      if (!needs(16)) break;
      const ByteString user = head.substr(0, 16);
      s.push_back({"user type ", IsPrintable(user.substr(0, 4))
                                     ? user.substr(0, 4) + " " + Hex(user.substr(4))
                                     : Hex(user)});
      break;
    }
  }
  return s;
}

// --- The walk.

// Where the children of a container start in its body, or -1 for an atom
// that is not walked. The listed containers are walked as the rewrite walks
// them (type without regard to case, at least 16 bytes). Three full atoms
// are walked too, for the view only: "meta" after its version and flags
// (QuickTime's "meta" has none: its "hdlr" comes first), "stsd" and "dref"
// after version, flags and entry count, whose entries are shown as leaves.
int64_t ChildrenOffset(FileHandle& file, const AtomHeader& header) {
  if (IsWalkedContainer(header, TypeMatch::IgnoringCase)) return 0;
  const uint32_t type = AtomTypeNumber(header);
  int64_t offset = -1;
  if (type == AtomTypeNumber("meta")) offset = ReadBodyBytes(file, header, 4, 4) == "hdlr" ? 0 : 4;
  if (type == AtomTypeNumber("stsd") || type == AtomTypeNumber("dref")) offset = 8;
  return offset >= 0 && header.BodyLength() >= offset + 8 ? offset : -1;
}

// One level, from `start` to `end` as its container says (the file's length
// at the top level). A broken level (a size below its header, size 0 inside
// a container, a header that does not fit, the end of the file) is one line
// saying so, and the walk goes on at the enclosing level, after the
// container, as the rewrite does.
void WalkLevel(FileHandle& file, AtomTree& tree, int64_t start, int64_t end, int depth) {
  const int64_t fileEnd = tree.length;
  for (int64_t at = start; at < end;) {
    TreeLine line;
    line.depth = depth;
    line.position = at;
    const int64_t held = std::min(end, fileEnd) - at;  // what the file holds of the level from here
    const std::string rest = "the rest of the level (" + N(uint64_t(end - at)) + " bytes) is not read";
    if (held < 8) {
      line.problem =
          held <= 0       ? "the file ends here, " + N(uint64_t(end - at)) + " bytes before the level does"
          : end > fileEnd ? "the file ends " + N(uint64_t(held)) + " bytes into an atom header"
                          : N(uint64_t(held)) + " bytes left in the level, fewer than an atom header";
      tree.lines.push_back(line);
      return;
    }
    SeekTo(file, at);
    AtomHeader header;
    const HeaderRead read = ReadAtomHeader(file, header);
    line.size = header.size;
    line.form = header.sizeField == 1   ? SizeForm::Bits64
                : header.sizeField == 0 ? SizeForm::ToEnd
                                        : SizeForm::Bits32;
    if (read == HeaderRead::EndOfFile) {  // size field 1, and the file ends inside the 64-bit size
      line.form = SizeForm::None;
      line.problem = "the file ends inside this 16-byte atom header";
    } else if (read == HeaderRead::SizeBelow8) {
      const uint64_t headerBytes = header.sizeField == 1 ? 16 : 8;
      line.problem =
          (header.size < headerBytes ? "size below its header: " : "size beyond any file: ") + rest;
    } else if (header.headerSize > held) {
      line.type = header.type;
      line.problem = "its 16-byte header runs past its container: " + rest;
    } else if (read == HeaderRead::RunsToEnd && depth > 0) {  // only the top level may run to the end
      line.type = header.type;
      line.size = 0;
      line.problem = "size 0 inside a container: " + rest;
    }
    if (!line.problem.empty()) {
      tree.lines.push_back(line);
      return;
    }
    line.type = header.type;
    const int64_t atomEnd = header.End();
    if (depth > 0 && atomEnd > end)
      line.problem = "ends " + N(uint64_t(atomEnd - end)) + " bytes past its container";
    else if (atomEnd > fileEnd)
      line.problem = "the file ends " + N(uint64_t(atomEnd - fileEnd)) + " bytes before this atom does";
    // What is read of the body stays inside the container, however far the
    // atom's own size reaches.
    AtomHeader inside = header;
    if (atomEnd > end) inside.size = uint64_t(end - at);
    line.summary = Summarise(file, inside);
    const uint32_t type = AtomTypeNumber(header);
    tree.trakCount += type == AtomTypeNumber("trak");
    tree.moofCount += type == AtomTypeNumber("moof");
    // An atom that runs to the end of the file is copied whole by the
    // rewrite, so it is not walked either.
    const int64_t childrenAt = read == HeaderRead::Ok ? ChildrenOffset(file, inside) : -1;
    if (childrenAt >= 0 && depth + 1 >= kMaxAtomDepth && line.problem.empty())
      line.problem = "nested deeper than " + N(kMaxAtomDepth) + " levels: not walked";
    const bool walk = childrenAt >= 0 && depth + 1 < kMaxAtomDepth;
    tree.lines.push_back(std::move(line));
    if (walk)
      WalkLevel(file, tree, header.BodyPosition() + childrenAt, depth > 0 ? std::min(atomEnd, end) : atomEnd,
                depth + 1);
    at = atomEnd;
  }
}

// --- Printing.

// The column widths, wide enough for every number of the trees.
struct Widths {
  size_t position = 3;  // "pos"
  size_t size = 4;      // "size"
};

void Widen(Widths& w, const AtomTree& tree) {
  for (const TreeLine& l : tree.lines) {
    w.position = std::max(w.position, N(uint64_t(l.position)).size());
    w.size = std::max(w.size, N(l.size).size());
  }
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}
std::string PadRight(const std::string& text, size_t width) {
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const char* FormText(SizeForm form) {
  switch (form) {
    case SizeForm::Bits32:
      return "32";
    case SizeForm::Bits64:
      return "64";
    case SizeForm::ToEnd:
      return "end";
    default:
      return "";
  }
}

std::string ColumnHeads(const Widths& w) {
  return PadLeft("pos", w.position) + " " + PadLeft("size", w.size) + " form";
}

// Position, size and size form of a line; blanks of the same width for none.
std::string Columns(const TreeLine* line, const Widths& w) {
  if (!line) return std::string(w.position + 1 + w.size + 1 + 4, ' ');
  return PadLeft(N(uint64_t(line->position)), w.position) + " " +
         PadLeft(line->form == SizeForm::None ? "" : N(line->size), w.size) + " " +
         PadRight(FormText(line->form), 4);
}

// The summary with the problem as its last field.
std::vector<SummaryField> Fields(const TreeLine& line) {
  std::vector<SummaryField> fields = line.summary;
  if (!line.problem.empty()) fields.push_back({"! ", line.problem});
  return fields;
}

// The atom's column: indented type, its summary, its problem.
std::string TreeText(const TreeLine& line, const std::vector<SummaryField>& fields) {
  std::string text = std::string(size_t(2 * line.depth), ' ') + PrintableType(line.type);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == "! ")
      text += line.type.empty() && i == 0 ? "" : "  ";
    else
      text += i == 0 ? "  " : ", ";
    text += fields[i].name + fields[i].value;
  }
  return text;
}

std::string TreeHeading(const AtomTree& tree) {
  return tree.name + ": " + N(uint64_t(tree.length)) + " bytes, " + N(uint32_t(tree.trakCount)) + " trak, " +
         N(uint32_t(tree.moofCount)) + " moof";
}

// --- Two trees.

bool SameFields(const std::vector<SummaryField>& a, const std::vector<SummaryField>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SummaryField& x, const SummaryField& y) {
    return x.name == y.name && x.value == y.value;
  });
}

// The fields of both lines: one value where they agree, "first -> second"
// where they differ (without spaces, so that a changed table line stays
// within 100 columns), "none" for a field only one of them has.
std::vector<SummaryField> MergedFields(const std::vector<SummaryField>& a,
                                       const std::vector<SummaryField>& b) {
  std::vector<SummaryField> merged;
  auto find = [](const std::vector<SummaryField>& fields, const std::string& name) {
    return std::find_if(fields.begin(), fields.end(), [&](const SummaryField& f) { return f.name == name; });
  };
  for (const SummaryField& f : a) {
    auto other = find(b, f.name);
    const std::string second = other == b.end() ? "none" : other->value;
    merged.push_back({f.name, f.value == second ? f.value : f.value + "->" + second});
  }
  for (const SummaryField& f : b)
    if (find(a, f.name) == a.end()) merged.push_back({f.name, "none->" + f.value});
  return merged;
}

// Larger middles than this many cells are not aligned (their lines are
// shown as removed, then added): the table would take too much memory.
constexpr size_t kMaxAlignCells = size_t(1) << 22;

// Aligns two sequences of keys: pairs of indices, -1 for a line of one side
// only. The common start and end are matched first, the middle by a longest
// common subsequence.
std::vector<std::pair<int64_t, int64_t>> Align(const std::vector<ByteString>& a,
                                               const std::vector<ByteString>& b) {
  size_t head = 0, tail = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (size_t i = 0; i < head; ++i) pairs.push_back({int64_t(i), int64_t(i)});
  // lcs[i * (m + 1) + j]: the longest common subsequence of the middles from i and j on.
  std::vector<uint32_t> lcs;
  if ((n + 1) * (m + 1) <= kMaxAlignCells) {
    lcs.assign((n + 1) * (m + 1), 0);
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        lcs[i * (m + 1) + j] = a[head + i] == b[head + j]
                                   ? lcs[(i + 1) * (m + 1) + j + 1] + 1
                                   : std::max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (!lcs.empty() && i < n && j < m && a[head + i] == b[head + j]) {
      pairs.push_back({int64_t(head + i++), int64_t(head + j++)});
    } else if (i < n && (j == m || lcs.empty() || lcs[(i + 1) * (m + 1) + j] >= lcs[i * (m + 1) + j + 1])) {
      pairs.push_back({int64_t(head + i++), -1});
    } else {
      pairs.push_back({-1, int64_t(head + j++)});
    }
  }
  for (size_t k = 0; k < tail; ++k)
    pairs.push_back({int64_t(a.size() - tail + k), int64_t(b.size() - tail + k)});
  return pairs;
}

// The line after the last line of an atom's children.
size_t SubtreeEnd(const std::vector<TreeLine>& lines, size_t i) {
  size_t j = i + 1;
  while (j < lines.size() && lines[j].depth > lines[i].depth) ++j;
  return j;
}

// The atoms of one level between `begin` and `end`.
std::vector<size_t> LevelLines(const std::vector<TreeLine>& lines, size_t begin, size_t end) {
  std::vector<size_t> level;
  for (size_t i = begin; i < end; i = SubtreeEnd(lines, i)) level.push_back(i);
  return level;
}

struct DiffRow {
  const TreeLine* first = nullptr;
  const TreeLine* second = nullptr;
};

// Matches one level of both trees by type and order, then the children of
// every matched pair; an atom of one side only comes with all its children.
void MergeLevel(const AtomTree& a, size_t aBegin, size_t aEnd, const AtomTree& b, size_t bBegin, size_t bEnd,
                std::vector<DiffRow>& rows) {
  const std::vector<size_t> la = LevelLines(a.lines, aBegin, aEnd), lb = LevelLines(b.lines, bBegin, bEnd);
  std::vector<ByteString> ka, kb;
  for (size_t i : la) ka.push_back(a.lines[i].type);
  for (size_t j : lb) kb.push_back(b.lines[j].type);
  for (auto [x, y] : Align(ka, kb)) {
    if (x >= 0 && y >= 0) {
      const size_t i = la[size_t(x)], j = lb[size_t(y)];
      rows.push_back({&a.lines[i], &b.lines[j]});
      MergeLevel(a, i + 1, SubtreeEnd(a.lines, i), b, j + 1, SubtreeEnd(b.lines, j), rows);
    } else if (x >= 0) {
      for (size_t i = la[size_t(x)], e = SubtreeEnd(a.lines, i); i < e; ++i)
        rows.push_back({&a.lines[i], nullptr});
    } else {
      for (size_t j = lb[size_t(y)], e = SubtreeEnd(b.lines, j); j < e; ++j)
        rows.push_back({nullptr, &b.lines[j]});
    }
  }
}

}  // namespace

std::string PrintableType(std::string_view type) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (char c : type) {
    const uint8_t u = uint8_t(c);
    if (c == '\\')
      text += "\\\\";
    else if (u >= 0x20 && u < 0x7F)
      text += c;
    else
      text += std::string("\\x") + digits[u >> 4] + digits[u & 15];
  }
  return text;
}

AtomTree ReadAtomTree(FileHandle& file, const std::string& name) {
  AtomTree tree;
  tree.name = name;
  tree.length = FileLength(file);
  WalkLevel(file, tree, 0, tree.length, 0);
  return tree;
}

std::vector<std::string> FormatAtomTree(const AtomTree& tree) {
  Widths w;
  Widen(w, tree);
  std::vector<std::string> out{TreeHeading(tree), ColumnHeads(w) + "  atom"};
  for (const TreeLine& line : tree.lines)
    out.push_back(TrimRight(Columns(&line, w) + "  " + TreeText(line, Fields(line))));
  return out;
}

std::vector<std::string> FormatAtomTreeDiff(const AtomTree& first, const AtomTree& second) {
  Widths w;
  Widen(w, first);
  Widen(w, second);
  std::vector<std::string> out{"- " + TreeHeading(first), "+ " + TreeHeading(second),
                               "  " + ColumnHeads(w) + " | " + ColumnHeads(w) + "  atom"};
  std::vector<DiffRow> rows;
  MergeLevel(first, 0, first.lines.size(), second, 0, second.lines.size(), rows);
  for (const DiffRow& row : rows) {
    std::string marker = "+";
    std::string tree;
    if (row.first && row.second) {
      const std::vector<SummaryField> a = Fields(*row.first), b = Fields(*row.second);
      const bool same =
          row.first->size == row.second->size && row.first->form == row.second->form && SameFields(a, b);
      marker = same ? "=" : "~";
      tree = TreeText(*row.second, same ? b : MergedFields(a, b));
    } else if (row.first) {
      marker = "-";
      tree = TreeText(*row.first, Fields(*row.first));
    } else {
      tree = TreeText(*row.second, Fields(*row.second));
    }
    out.push_back(
        TrimRight(marker + " " + Columns(row.first, w) + " | " + Columns(row.second, w) + "  " + tree));
  }
  return out;
}
