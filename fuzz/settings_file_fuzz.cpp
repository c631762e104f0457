// Fuzz harness for pressova's export settings file (pressova/settings_file.h)
// on the input as a settings file, in the movie service's atom containers:
//   - LoadSettingsTree reads the sections under "0" (and under the file's
//     first section) into a container; no atom holds more than 1 MiB, and
//     none holds both data and children;
//   - a small tree loaded so is saved with SaveSettingsTree into a new file
//     and loaded again: the same atoms, types, ids, sizes and data (the
//     first 1023 bytes: a "data" value holds no more) in the same order.
//     Only types that a settings line can carry take part: a type with a
//     blank at its start, a tab at its end, a line end, or quotes around it
//     is not read back (spaces at its end are: types are padded with them).
// Any crash, sanitizer report or mismatch aborts.
//
// With clang and libFuzzer:   ./build-fuzz/fuzz/settings_file_fuzz fuzz/corpus-settings_file
// Otherwise the same entry point replays the files named on the command line
// (the test suite replays fuzz/corpus-settings_file this way).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/ini.h"
#include "pressova/quicktime/quicktime.h"
#include "pressova/settings_file.h"

namespace {

constexpr const char* kHarness = "settings_file_fuzz";

// The longest data a "data" value can give back, and the most atoms a tree
// may have to be saved and loaded again (every key is one file rewrite).
constexpr int32_t kDataKept = 1023;
constexpr size_t kMaxRoundTripAtoms = 48;
constexpr int32_t kMaxAtomData = 1 << 20;

struct Node {
  QTAtomType type = 0;
  QTAtomID id = 0;
  int32_t size = 0;
  std::string data;  // the first kDataKept bytes
  std::vector<Node> children;
};

bool operator==(const Node& a, const Node& b) {
  return a.type == b.type && a.id == b.id && a.size == b.size && a.data == b.data && a.children == b.children;
}

// The atoms below `parent`; false when there are more than `budget`.
bool Read(QTAtomContainer c, QTAtom parent, std::vector<Node>& out, size_t& budget) {
  QTAtom child = 0;
  while (QTNextChildAnyType(c, parent, child, &child) == noErr && child != 0) {
    if (budget == 0) return false;
    --budget;
    Node node;
    char* data = nullptr;
    if (QTGetAtomTypeAndID(c, child, &node.type, &node.id) != noErr ||
        QTGetAtomDataPtr(c, child, &node.size, &data) != noErr)
      fuzz::Fail(kHarness, "an atom of the container cannot be read");
    if (node.size < 0 || node.size > kMaxAtomData) fuzz::Fail(kHarness, "an atom holds more than 1 MiB");
    if (node.size > 0 && !data) fuzz::Fail(kHarness, "an atom with a size has no data");
    if (data) node.data.assign(data, size_t(std::min(node.size, kDataKept)));
    if (!Read(c, child, node.children, budget)) return false;
    if (node.size > 0 && !node.children.empty()) fuzz::Fail(kHarness, "an atom holds data and children");
    out.push_back(std::move(node));
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A type as a settings line carries it: the reader takes blanks off both
// ends and a pair of quotes off, and the type is padded with spaces again.
bool TypeReadsBack(QTAtomType type) {
  std::string text = CodeToText(type);
  std::string kept = text;
  while (!kept.empty() && IsBlank(kept.back())) kept.pop_back();
  if (kept.empty() || IsBlank(kept[0]) || kept.find('\n') != std::string::npos) return false;
  if (text.find('\t', kept.size()) != std::string::npos) return false;
  return !(kept.size() >= 2 && (kept[0] == '"' || kept[0] == '\'') && kept.back() == kept[0]);
}

bool TypesReadBack(const std::vector<Node>& nodes) {
  for (const Node& n : nodes)
    if (!TypeReadsBack(n.type) || !TypesReadBack(n.children)) return false;
  return true;
}

QTAtomContainer Loaded(const std::string& path, const std::string& section) {
  QTAtomContainer c = nullptr;
  if (QTNewAtomContainer(&c) != noErr) fuzz::Fail(kHarness, "no atom container");
  LoadSettingsTree(path, c, kParentAtomIsContainer, section);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool running = InitializeQTML(0) == noErr && EnterMovies() == noErr;
  if (!running) fuzz::Fail(kHarness, "the movie service did not start");
  const std::string dir = fuzz::ScratchFolder(kHarness);
  const std::string path = dir + "/settings.ini";
  const std::string again = dir + "/saved.ini";
  fuzz::WriteAll(path, data, size);

  std::vector<std::string> sections = {"0"};
  std::vector<std::string> names = IniSectionNames(LoadIniFile(path));
  if (!names.empty() && names.front() != "0") sections.push_back(names.front());
  for (const std::string& section : sections) {
    QTAtomContainer first = Loaded(path, section);
    std::vector<Node> tree;
    size_t budget = kMaxRoundTripAtoms;
    bool small = Read(first, kParentAtomIsContainer, tree, budget);
    if (small && TypesReadBack(tree)) {
      ::unlink(again.c_str());
      if (!SaveSettingsTree(again, first, kParentAtomIsContainer, section))
        fuzz::Fail(kHarness, "saving the loaded tree failed");
      QTAtomContainer second = Loaded(again, section);
      std::vector<Node> reloaded;
      size_t unlimited = SIZE_MAX;
      Read(second, kParentAtomIsContainer, reloaded, unlimited);
      if (!(reloaded == tree))
        fuzz::Fail(kHarness, "the tree saved and loaded again differs from the one saved");
      QTDisposeAtomContainer(second);
    } else if (!small) {
      // A large tree is still read whole once, for the checks on each atom.
      std::vector<Node> whole;
      size_t unlimited = SIZE_MAX;
      Read(first, kParentAtomIsContainer, whole, unlimited);
    }
    QTDisposeAtomContainer(first);
  }
  return 0;
}

#ifndef LUNVIK_LIBFUZZER
int main(int argc, char** argv) { return fuzz::ReplayMain(kHarness, argc, argv); }
#endif
