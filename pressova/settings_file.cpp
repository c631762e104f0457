#include "pressova/settings_file.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "atoms/atom_io.h"
#include "platform/ini.h"

namespace {

// Atoms larger than this are cut when read: the "data" value holds at most
// 1023 bytes, the rest would be zeros, and a typed-in size must not make the
// program allocate gigabytes.
constexpr int32_t kMaxSettingsAtomSize = 1 << 20;

std::string HexText(const char* data, int32_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size_t(size) * 2);
  for (int32_t k = 0; k < size; ++k) {
    uint8_t byte = uint8_t(data[k]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte k is read from the characters 2k and 2k+1 (the one left alone at the
// end); missing or non-hexadecimal characters give 0.
std::string BytesOfHex(const std::string& text, int32_t size) {
  std::string bytes(size_t(size), '\0');
  for (int32_t k = 0; k < size; ++k) {
    size_t at = size_t(k) * 2;
    if (at >= text.size()) break;
    int high = HexDigit(text[at]);
    if (at + 1 >= text.size()) {
      bytes[size_t(k)] = char(high < 0 ? 0 : high);
      break;
    }
    int low = HexDigit(text[at + 1]);
    bytes[size_t(k)] = char(high < 0 || low < 0 ? 0 : high * 16 + low);
  }
  return bytes;
}

bool IsHexText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; });
}

// What is wrong with the "data" of an atom of `size` bytes, or empty. A
// long value is shown by its start.
std::string DataFault(const std::string& atomPath, int32_t size, const std::string& data) {
  if (size >= 0 && data.size() == size_t(size) * 2 && IsHexText(data)) return "";
  if (size < 0) return atomPath + ": size " + std::to_string(size) + " is no byte count";
  constexpr size_t kShown = 24;
  std::string shown = data.size() > kShown ? data.substr(0, kShown) + "..." : data;
  return atomPath + ": data \"" + shown + "\" is not " + std::to_string(int64_t(size) * 2) +
         " hexadecimal digits";
}

std::string TrimmedType(std::string type) {
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

// For each section name S (lower case), the child numbers j, ascending and
// each once, whose section S:j is in the file. A child whose section is
// missing makes no atom and has no children of its own, so only present
// sections need a visit; this keeps a count of two thousand million from
// taking as many steps.
using ChildSections = std::unordered_map<std::string, std::vector<int64_t>>;

ChildSections ChildSectionsOf(const IniFile& file) {
  ChildSections children;
  for (const std::string& name : IniSectionNames(file)) {
    size_t colon = name.rfind(':');
    if (colon == std::string::npos) continue;
    std::string digits = name.substr(colon + 1);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (digits.size() > 1 && digits[0] == '0') continue;  // not the name the writer makes
    children[name.substr(0, colon)].push_back(std::stoll(digits));
  }
  for (auto& [parent, numbers] : children) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  return children;
}

// What loading found wrong.
struct LoadState {
  std::string firstFault;
};

void LoadSection(const IniFile& file, const ChildSections& children, QTAtomContainer container, QTAtom parent,
                 const std::string& section, const std::string& atomPath, int depth, LoadState& state) {
  std::string type = ReadText(file, section, "atom", "");
  std::string path = atomPath;
  if (!type.empty()) {
    int32_t id = ReadInteger(file, section, "id", 1);
    int32_t sizeText = ReadInteger(file, section, "size", 0);
    int32_t size = std::clamp(sizeText, 0, kMaxSettingsAtomSize);
    std::string dataText = ReadText(file, section, "data", "");
    std::string data = BytesOfHex(dataText, size);
    QTAtom atom = 0;
    QTAtomType code = CodeOfText(type);
    QTInsertChild(container, parent, code, id, 0, size, size ? data.data() : nullptr, &atom);
    parent = atom;
    path += (path.empty() ? "" : "/") + TrimmedType(CodeToText(code));
    if (state.firstFault.empty()) state.firstFault = DataFault(path, sizeText, dataText);
  }
  // A file cannot nest deeper than a real settings tree by far; the bound
  // keeps a crafted one from exhausting the stack.
  if (depth >= kMaxAtomDepth) return;
  int32_t childs = ReadInteger(file, section, "childs", 0);
  auto present = children.find(Lowered(section));
  if (present == children.end()) return;
  for (int64_t j : present->second) {
    if (j >= childs) break;
    LoadSection(file, children, container, parent, section + ":" + std::to_string(j), path, depth + 1, state);
  }
}

}  // namespace

bool SaveSettingsTree(const std::string& settingsFile, QTAtomContainer container, QTAtom parent,
                      const std::string& section) {
  QTAtom child = 0;
  for (int32_t i = 0;; ++i) {
    if (QTNextChildAnyType(container, parent, child, &child) != noErr || child == 0) return true;
    QTAtomType type = 0;
    QTAtomID id = 0;
    int32_t size = 0;
    char* data = nullptr;
    QTGetAtomTypeAndID(container, child, &type, &id);
    QTGetAtomDataPtr(container, child, &size, &data);
    std::string childSection = section + ":" + std::to_string(i);
    bool written = WriteInteger(settingsFile, section, "childs", i + 1) &&
                   WriteText(settingsFile, childSection, "atom", CodeToText(type)) &&
                   WriteInteger(settingsFile, childSection, "id", id) &&
                   WriteInteger(settingsFile, childSection, "size", size) &&
                   WriteText(settingsFile, childSection, "data", data ? HexText(data, size) : "");
    if (!written || !SaveSettingsTree(settingsFile, container, child, childSection)) return false;
  }
}

std::string LoadSettingsTree(const std::string& settingsFile, QTAtomContainer container, QTAtom parent,
                             const std::string& section) {
  IniFile file = LoadIniFile(settingsFile);
  LoadState state;
  LoadSection(file, ChildSectionsOf(file), container, parent, section, "", 0, state);
  return state.firstFault;
}
