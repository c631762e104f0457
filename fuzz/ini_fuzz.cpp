// Fuzz harness for the settings-file reader and writer (platform/ini.h). The
// input is a settings file. The harness
//   - loads it and reads a few sections and keys, drawn from the names the
//     file holds and a few fixed ones, with ReadText, ReadInteger and
//     ReadBoolean, and compares every answer with a plain line-by-line
//     reading of the same rules (first section of a name, first line of a
//     key in it, blanks and one pair of quotes taken off, 2047 bytes at
//     most), and with a file whose lines were filled in by hand;
//   - writes a few keys with WriteText and WriteInteger and loads the file
//     again: what was written reads back the same, the file's lines are the
//     old ones with exactly the key's line replaced or added (and the
//     section's header when it was new), and every other key probed reads
//     as before.
// Any crash, sanitizer report or mismatch aborts.
//
// With clang and libFuzzer:   ./build-fuzz/fuzz/ini_fuzz fuzz/corpus-ini
// Otherwise the same entry point replays the files named on the command line
// (the test suite replays fuzz/corpus-ini this way).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/ini.h"

namespace {

constexpr const char* kHarness = "ini_fuzz";

// Choices come from the input's last bytes, read backwards and repeated, so
// a small change to the file's text keeps most of them.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return size_ ? data_[size_ - 1 - (next_++ % size_)] : uint8_t(next_++); }
  size_t Below(size_t n) { return n ? Byte() % n : 0; }
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return int32_t(v);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;
};

// The reading rules, line by line and without an index.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HeaderName(std::string_view line, std::string_view& name) {
  std::string_view t = Trimmed(line);
  if (t.empty() || t[0] != '[') return false;
  t.remove_prefix(1);
  size_t close = t.find(']');
  name = Trimmed(close == std::string_view::npos ? t : t.substr(0, close));
  return true;
}

bool PlainRead(const std::vector<IniLine>& lines, const std::string& section, const std::string& key,
               std::string& value) {
  size_t i = 0;
  std::string_view name;
  for (; i < lines.size(); ++i)
    if (HeaderName(lines[i].text, name) && SameName(name, section)) break;
  if (i == lines.size()) return false;
  for (++i; i < lines.size() && !HeaderName(lines[i].text, name); ++i) {
    std::string_view t = Trimmed(lines[i].text);
    if (t.empty() || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || !SameName(Trimmed(t.substr(0, eq)), key)) continue;
    std::string v(Trimmed(t.substr(eq + 1)));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    if (v.size() > kMaxIniValue) v.resize(kMaxIniValue);
    value = v;
    return true;
  }
  return false;
}

std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return "\"" + shown + (text.size() > 80 ? "\"..." : "\"");
}

struct Probe {
  std::string section, key;
};

// What a read of a probe gives, with a fallback no file can hold.
constexpr char kMissing[] = "\x01missing\x02";

std::string ReadProbe(const IniFile& file, const Probe& p) {
  return ReadText(file, p.section, p.key, kMissing);
}

// Every reading call agrees with the plain reading and with the others.
void CheckReads(const IniFile& file, const std::vector<IniLine>& lines, const Probe& p, int32_t fallback) {
  std::string expected;
  bool present = PlainRead(lines, p.section, p.key, expected);
  std::string text = ReadProbe(file, p);
  if (present ? text != expected : text != kMissing)
    fuzz::Fail(kHarness, "ReadText [" + p.section + "] " + p.key + " gave " + Shown(text) +
                             ", the lines hold " + (present ? Shown(expected) : std::string("no such key")));
  int32_t parsed = 0;
  int32_t integer = ReadInteger(file, p.section, p.key, fallback);
  int32_t wanted = present && ParseIniInteger(expected, parsed) ? parsed : fallback;
  if (integer != wanted)
    fuzz::Fail(kHarness, "ReadInteger [" + p.section + "] " + p.key + " gave " + std::to_string(integer) +
                             ", not " + std::to_string(wanted));
  bool flag = fallback & 1;
  if (ReadBoolean(file, p.section, p.key, flag) != (ReadInteger(file, p.section, p.key, flag ? 1 : 0) != 0))
    fuzz::Fail(kHarness, "ReadBoolean [" + p.section + "] " + p.key + " disagrees with ReadInteger");
}

// A name the writer can put in a file so that the reader finds it again: one
// line, no blanks at its ends, and for a key no "=" and no start that makes
// the line a section or a comment; for a section no "]".
bool WritableSection(const std::string& s) {
  return s.find_first_of("\n]") == std::string::npos && Trimmed(s).size() == s.size();
}

bool WritableKey(const std::string& k) {
  return k.find_first_of("\n=") == std::string::npos && Trimmed(k).size() == k.size() &&
         (k.empty() || (k[0] != '[' && k[0] != ';'));
}

// A value read back as written: one line, no blanks at its ends, not in a
// pair of quotes, not longer than the reader returns.
bool ReadsBackAsWritten(const std::string& v) {
  if (v.find('\n') != std::string::npos || Trimmed(v).size() != v.size() || v.size() > kMaxIniValue)
    return false;
  return !(v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]);
}

// The lines after a write are the lines before with the key's line put in
// place of its old line, or inserted, or appended after a new header.
bool OnlyKeyLineChanged(const std::vector<IniLine>& before, const std::vector<IniLine>& after,
                        const std::string& section, const std::string& keyLine) {
  size_t n = before.size(), m = after.size();
  size_t head = 0;
  while (head < n && head < m && before[head].text == after[head].text) ++head;
  size_t tail = 0;
  while (tail < n - head && tail < m - head && before[n - 1 - tail].text == after[m - 1 - tail].text) ++tail;
  std::vector<std::string> removed, added;
  for (size_t i = head; i < n - tail; ++i) removed.push_back(before[i].text);
  for (size_t i = head; i < m - tail; ++i) added.push_back(after[i].text);
  if (added.empty() && removed.empty()) return true;  // the same line written again
  if (removed.size() > 1) return false;
  if (added.size() == 1) return added[0] == keyLine;
  // A new section: its header and the key, after one empty line unless the
  // file ended in a blank line (or was empty).
  if (!removed.empty() || tail != 0) return false;
  std::vector<std::string> section2 = {"[" + section + "]", keyLine};
  if (added == section2) return true;
  section2.insert(section2.begin(), "");
  return added == section2;
}

void CheckWrite(const std::string& path, std::vector<Probe>& probes, const Probe& target, std::string value,
                bool asInteger, int32_t integer) {
  if (asInteger) value = std::to_string(integer);
  IniFile before = LoadIniFile(path);
  std::vector<std::string> old;
  for (const Probe& p : probes) old.push_back(ReadProbe(before, p));

  bool written = asInteger ? WriteInteger(path, target.section, target.key, integer)
                           : WriteText(path, target.section, target.key, value);
  if (!written) fuzz::Fail(kHarness, "writing [" + target.section + "] " + target.key + " failed");
  IniFile after = LoadIniFile(path);
  if (!WritableSection(target.section) || !WritableKey(target.key) || value.find('\n') != std::string::npos)
    return;  // the line written does not read as one key line

  std::string keyLine = target.key + "=" + value;
  if (!OnlyKeyLineChanged(before.lines, after.lines, target.section, keyLine))
    fuzz::Fail(kHarness, "writing [" + target.section + "] " + target.key + "=" + Shown(value) +
                             " changed other lines");
  std::string read = ReadProbe(after, target);
  if (asInteger) {
    if (ReadInteger(after, target.section, target.key, ~integer) != integer)
      fuzz::Fail(kHarness, "WriteInteger [" + target.section + "] " + target.key + " " +
                               std::to_string(integer) + " read back " + Shown(read));
  } else if (ReadsBackAsWritten(value) && read != value) {
    fuzz::Fail(kHarness, "WriteText [" + target.section + "] " + target.key + "=" + Shown(value) +
                             " read back " + Shown(read));
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    if (SameName(probes[i].section, target.section) && SameName(probes[i].key, target.key)) continue;
    std::string now = ReadProbe(after, probes[i]);
    if (now != old[i])
      fuzz::Fail(kHarness, "writing [" + target.section + "] " + target.key + " changed [" +
                               probes[i].section + "] " + probes[i].key + " from " + Shown(old[i]) + " to " +
                               Shown(now));
  }
  for (const Probe& p : probes) CheckReads(after, after.lines, p, integer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFolder(kHarness) + "/settings.ini";
  fuzz::WriteAll(path, data, size);
  IniFile file = LoadIniFile(path);
  if (!file.exists) fuzz::Fail(kHarness, "the file written was not found");
  Choices choose(data, size);

  // The lines as the loader splits them, and a file made of them by hand.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  IniTextForm form;
  std::vector<IniLine> lines = IniLinesOf(bytes, form);
  if (form != file.form || lines.size() != file.lines.size())
    fuzz::Fail(kHarness, "IniLinesOf and LoadIniFile split the file differently");
  IniFile byHand;
  byHand.exists = true;
  byHand.lines = lines;

  // Names: the file's own sections and keys, and some it may lack.
  std::vector<std::string> sections = {"Config", "DeleteAtom", "0", "New Section"};
  std::vector<std::string> keys = {"Item0", "childs", "k", ""};
  for (const std::string& s : IniSectionNames(file))
    if (sections.size() < 16) sections.push_back(s);
  for (const IniLine& line : file.lines) {
    std::string_view t = Trimmed(line.text);
    size_t eq = t.find('=');
    if (eq != std::string_view::npos && !t.empty() && t[0] != '[' && keys.size() < 16)
      keys.emplace_back(Trimmed(t.substr(0, eq)));
  }
  std::vector<Probe> probes;
  for (int i = 0; i < 6; ++i)
    probes.push_back({sections[choose.Below(sections.size())], keys[choose.Below(keys.size())]});

  for (const Probe& p : probes) {
    CheckReads(file, file.lines, p, choose.Int());
    if (ReadProbe(byHand, p) != ReadProbe(file, p))
      fuzz::Fail(kHarness, "a file filled in by hand reads [" + p.section + "] " + p.key + " otherwise");
  }
  // Lines added after the first lookup: the index is made again.
  byHand.lines.push_back({"[Fuzz Added]"});
  byHand.lines.push_back({"added=1"});
  std::string added;
  bool hasAdded = PlainRead(byHand.lines, "fuzz added", "added", added);
  if (ReadText(byHand, "FUZZ ADDED", "Added", kMissing) != (hasAdded ? added : std::string(kMissing)))
    fuzz::Fail(kHarness, "lines added after a lookup are not seen");

  // Writes: a known key or a new one, a text taken from the file or a number.
  int writes = 1 + int(choose.Below(3));
  for (int w = 0; w < writes; ++w) {
    Probe target = probes[choose.Below(probes.size())];
    if (choose.Byte() % 4 == 0) target.key = "new" + std::to_string(w);
    if (choose.Byte() % 8 == 0) target.section = "Fresh " + std::to_string(w);
    uint8_t how = choose.Byte();
    int32_t integer = choose.Int();
    std::string value;
    if (how % 3 == 1 && !file.lines.empty()) {
      value = file.lines[choose.Below(file.lines.size())].text;
      size_t from = choose.Below(value.size() + 1);
      value = value.substr(from, choose.Below(value.size() - from + 1));
    } else if (how % 3 == 2) {
      value = std::to_string(integer);
    }
    CheckWrite(path, probes, target, value, how % 3 == 0, integer);
  }
  return 0;
}

#ifndef LUNVIK_LIBFUZZER
int main(int argc, char** argv) { return fuzz::ReplayMain(kHarness, argc, argv); }
#endif
