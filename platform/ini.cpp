#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/codepage.h"

// Where the sections and keys are, in hash tables with open addressing (no
// allocation per name). A slot holds a line; the names are read from the
// line again to confirm a hash match. The keys of a short section are found
// by reading its lines, which lie together; only the keys of long sections
// have slots.
struct IniIndex {
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t line = kEmpty;  // the section's "[name]" line, or the key's line
    uint32_t end = 0;        // sections: the line after the section's last line
    uint32_t number = 0;     // sections: the number given; keys: their section's
  };
  // The first section of each name.
  std::vector<Slot> sections;
  // The first line of each key in those sections when they are long.
  std::vector<Slot> keys;
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// The section name of a "[name]" line, or false.
bool SectionName(std::string_view line, std::string_view& name) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] != '[') return false;
  size_t close = t.find(']');
  name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  return true;
}

// The key and raw value of a "key=value" line, or false.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = t.substr(eq + 1);
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string Lowered(std::string_view s) {
  std::string lowered(s);
  for (char& c : lowered) c = Lower(c);
  return lowered;
}

bool NamesMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

uint64_t Mixed(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A hash of a name without regard to case, and of a key in its section.
uint64_t CaselessHash(std::string_view name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ uint8_t(Lower(c))) * 0x100000001B3ull;
  return h;
}

uint64_t NameHash(std::string_view name) { return Mixed(CaselessHash(name)); }

uint64_t KeyHash(uint32_t section, std::string_view key) {
  return Mixed(CaselessHash(key) + (uint64_t(section) + 1) * 0x9E3779B97F4A7C15ull);
}

// Index of the line holding section/key, or -1; `sectionEnd` gets the index
// after the section's last line (or -1 when the section is absent).
long FindKey(const std::vector<IniLine>& lines, const std::string& section, const std::string& key,
             long& sectionLine, long& sectionEnd) {
  sectionLine = -1;
  sectionEnd = -1;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name, k, v;
    if (SectionName(lines[i].text, name)) {
      if (inSection) return -1;
      inSection = NamesMatch(name, section);
      if (inSection) {
        sectionLine = long(i);
        sectionEnd = long(i) + 1;
      }
      continue;
    }
    if (!inSection) continue;
    if (!Trim(lines[i].text).empty()) sectionEnd = long(i) + 1;
    if (KeyLine(lines[i].text, k, v) && NamesMatch(k, key)) return long(i);
  }
  return -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& digits, int32_t& value) {
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + d;
    if (v > INT32_MAX) return false;
  }
  value = int32_t(v);
  return true;
}

bool ParseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = int32_t(v);
  return true;
}

// Sections with more lines than this have their keys in the key table.
constexpr uint32_t kShortSection = 16;

// The section of a name in the index: its slot, or nullptr.
const IniIndex::Slot* FindSection(const IniIndex& index, const std::vector<IniLine>& lines,
                                  std::string_view name, uint64_t hash) {
  size_t mask = index.sections.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IniIndex::Slot& slot = index.sections[i];
    if (slot.line == IniIndex::kEmpty) return nullptr;
    std::string_view found;
    if (slot.hash == hash && SectionName(lines[slot.line].text, found) && NamesMatch(found, name))
      return &slot;
  }
}

bool IsLong(const IniIndex::Slot& section) { return section.end - section.line - 1 > kShortSection; }

// The first line of a key in a section, or -1.
long FindKeyLine(const IniIndex& index, const std::vector<IniLine>& lines, const IniIndex::Slot& section,
                 std::string_view key) {
  std::string_view found, value;
  if (!IsLong(section)) {
    for (uint32_t i = section.line + 1; i < section.end; ++i)
      if (KeyLine(lines[i].text, found, value) && NamesMatch(found, key)) return long(i);
    return -1;
  }
  uint64_t hash = KeyHash(section.number, key);
  size_t mask = index.keys.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IniIndex::Slot& slot = index.keys[i];
    if (slot.line == IniIndex::kEmpty) return -1;
    if (slot.hash == hash && slot.number == section.number && KeyLine(lines[slot.line].text, found, value) &&
        NamesMatch(found, key))
      return long(slot.line);
  }
}

// A table of at least twice as many slots as entries, a power of two.
size_t TableSize(size_t entries) {
  size_t size = 16;
  while (size < entries * 2) size *= 2;
  return size;
}

IniIndex::Slot& Place(std::vector<IniIndex::Slot>& table, const IniIndex::Slot& slot) {
  size_t mask = table.size() - 1;
  size_t i = slot.hash & mask;
  while (table[i].line != IniIndex::kEmpty) i = (i + 1) & mask;
  return table[i] = slot;
}

// The same answers as FindKey for every section and key: only the first
// section of a name counts, and in it the first line of a key.
std::shared_ptr<const IniIndex> BuildIndex(const std::vector<IniLine>& lines) {
  auto index = std::make_shared<IniIndex>();
  std::vector<uint32_t> headers;
  std::string_view name, key, value;
  for (size_t i = 0; i < lines.size(); ++i)
    if (SectionName(lines[i].text, name)) headers.push_back(uint32_t(i));
  index->sections.resize(TableSize(headers.size()));
  std::vector<const IniIndex::Slot*> longSections;
  size_t longLines = 0;
  uint32_t numbered = 0;
  for (size_t h = 0; h < headers.size(); ++h) {
    SectionName(lines[headers[h]].text, name);
    uint64_t hash = NameHash(name);
    if (FindSection(*index, lines, name, hash)) continue;
    uint32_t end = h + 1 < headers.size() ? headers[h + 1] : uint32_t(lines.size());
    const IniIndex::Slot& slot = Place(index->sections, {hash, headers[h], end, numbered++});
    if (IsLong(slot)) {
      longSections.push_back(&slot);
      longLines += end - headers[h] - 1;
    }
  }
  index->keys.resize(TableSize(longLines));
  for (const IniIndex::Slot* section : longSections)
    for (uint32_t i = section->line + 1; i < section->end; ++i) {
      if (!KeyLine(lines[i].text, key, value) || FindKeyLine(*index, lines, *section, key) >= 0) continue;
      Place(index->keys, {KeyHash(section->number, key), i, 0, section->number});
    }
  return index;
}

const IniIndex& IndexOf(const IniFile& file) {
  if (!file.index || file.indexedLines != file.lines.size()) {
    file.index = BuildIndex(file.lines);
    file.indexedLines = file.lines.size();
  }
  return *file.index;
}

// The line holding section/key by the index, or -1.
long IndexedKey(const IniFile& file, const std::string& section, const std::string& key) {
  const IniIndex& index = IndexOf(file);
  const IniIndex::Slot* s = FindSection(index, file.lines, section, NameHash(section));
  return s ? FindKeyLine(index, file.lines, *s, key) : -1;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

// UTF-16 bytes (after the mark) as UTF-8; a lone surrogate or an odd last
// byte becomes U+FFFD.
std::string Utf16ToUtf8(const std::string& bytes, size_t from, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  auto unitAt = [&](size_t at) {
    uint8_t a = uint8_t(bytes[at]), b = uint8_t(bytes[at + 1]);
    return bigEndian ? uint32_t(a << 8 | b) : uint32_t(b << 8 | a);
  };
  size_t at = from;
  while (at + 1 < bytes.size()) {
    uint32_t unit = unitAt(at);
    at += 2;
    if (unit >= 0xD800 && unit < 0xDC00 && at + 1 < bytes.size()) {
      uint32_t low = unitAt(at);
      if (low >= 0xDC00 && low < 0xE000) {
        at += 2;
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  if (at < bytes.size()) AppendUtf8(out, 0xFFFD);
  return out;
}

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

}  // namespace

std::vector<IniLine> IniLinesOf(const std::string& bytes, IniTextForm& form) {
  std::string converted;
  const std::string* text = &bytes;
  size_t from = 0;
  form = IniTextForm::Plain;
  if (bytes.compare(0, 3, kUtf8Mark) == 0) {
    form = IniTextForm::Utf8Mark;
    from = 3;
  } else if (bytes.size() >= 2 &&
             ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    bool bigEndian = bytes[0] == '\xFE';
    form = bigEndian ? IniTextForm::Utf16BE : IniTextForm::Utf16LE;
    converted = Utf8ToCodePage(Utf16ToUtf8(bytes, 2, bigEndian));
    text = &converted;
  }
  std::vector<IniLine> lines;
  while (from < text->size()) {
    size_t end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back({std::move(line)});
    from = end + 1;
  }
  return lines;
}

IniFile LoadIniFile(const std::string& path) {
  IniFile file;
  file.path = path;
  // Only a regular file is read: opening a FIFO would wait for a writer, and
  // a device has no end. Anything else is a missing file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file;
  file.exists = true;
  // What cannot be read (a folder of that name) reads as no lines.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, size_t(n));
  }
  ::close(fd);
  file.lines = IniLinesOf(bytes, file.form);
  IndexOf(file);
  return file;
}

std::vector<std::string> IniSectionNames(const IniFile& file) {
  std::vector<std::string> names;
  std::string_view name;
  for (const IniLine& line : file.lines)
    if (SectionName(line.text, name)) names.push_back(Lowered(name));
  return names;
}

std::string ReadText(const IniFile& file, const std::string& section, const std::string& key,
                     const std::string& fallback) {
  long at = IndexedKey(file, section, key);
  if (at < 0) return fallback;
  std::string_view k, raw;
  KeyLine(file.lines[size_t(at)].text, k, raw);
  std::string value(Trim(raw));
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  if (value.size() > kMaxIniValue) value.resize(kMaxIniValue);
  return value;
}

bool ParseIniInteger(const std::string& text, int32_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ParseHex(text.substr(2), value);
  if (!text.empty() && text[0] == '$') return ParseHex(text.substr(1), value);
  return ParseDecimal(text, value);
}

int32_t ReadInteger(const IniFile& file, const std::string& section, const std::string& key,
                    int32_t fallback) {
  int32_t value;
  return ParseIniInteger(ReadText(file, section, key, ""), value) ? value : fallback;
}

bool ReadBoolean(const IniFile& file, const std::string& section, const std::string& key, bool fallback) {
  return ReadInteger(file, section, key, fallback ? 1 : 0) != 0;
}

bool WriteText(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value) {
  IniFile file = LoadIniFile(path);
  if (!file.exists && std::ifstream(path).good()) return false;
  long sectionLine, sectionEnd;
  long at = FindKey(file.lines, section, key, sectionLine, sectionEnd);
  std::string line = key + "=" + value;
  if (at >= 0) {
    file.lines[size_t(at)].text = line;
  } else if (sectionLine >= 0) {
    file.lines.insert(file.lines.begin() + sectionEnd, {line});
  } else {
    if (!file.lines.empty() && !Trim(file.lines.back().text).empty()) file.lines.push_back({""});
    file.lines.push_back({"[" + section + "]"});
    file.lines.push_back({line});
  }
  std::string text = file.form == IniTextForm::Utf8Mark ? kUtf8Mark : "";
  for (const auto& l : file.lines) text += l.text + "\r\n";

  // Write beside the file, then rename over it.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ::fchmodat(AT_FDCWD, temporary.c_str(), 0644, 0);
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool WriteInteger(const std::string& path, const std::string& section, const std::string& key,
                  int32_t value) {
  return WriteText(path, section, key, std::to_string(value));
}
