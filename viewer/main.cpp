// lunvik-atoms FILE [FILE2]: prints a movie's atom tree, or two trees in one
// list with their differences marked. The tree goes to standard output in
// ASCII (file names as given) with LF line ends; a file that cannot be read
// is reported on standard error. Exit status: 0 printed, 1 usage, 2 a file
// not opened.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/signal_cleanup.h"
#include "viewer/atom_tree.h"

namespace {

const char kUsage[] =
    "Usage: lunvik-atoms FILE [FILE2]\n"
    "Prints the atom tree of a movie: position, size, size form (32-bit, 64-bit, to the end of the file),\n"
    "type and a summary of the atoms that hold offsets. With two files, one list of both trees:\n"
    "= same type, size and summary; ~ same type, other size or summary; - only in FILE; + only in FILE2.\n";

// Reads one file's tree. Only a regular file is opened: a FIFO or a device
// would wait or never end. Each file is closed before the next is opened,
// so that the same file may be named twice.
bool ReadTree(const std::string& path, AtomTree& tree) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileHandle file = OpenForReading(path);
  if (!IsOpen(file)) return false;
  tree = ReadAtomTree(file, path);
  CloseFile(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty() || args.size() > 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  // A file that another process cuts short while its mapping is read ends
  // the run with a message rather than a crash.
  EndRunOnBusError("lunvik-atoms: a file was cut short while it was read\n", 2);
  std::vector<AtomTree> trees(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!ReadTree(args[i], trees[i])) {
      std::fprintf(stderr, "lunvik-atoms: cannot open %s (missing, not a regular file, or not readable)\n",
                   args[i].c_str());
      return 2;
    }
  }
  const std::vector<std::string> lines =
      trees.size() == 1 ? FormatAtomTree(trees[0]) : FormatAtomTreeDiff(trees[0], trees[1]);
  for (const std::string& line : lines) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
