/*
 * Makes outputs under hidden temporary names beside their final names and checks, by stat, what
 * stands under a name.
 */
#include "platform/temporary_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

constexpr int kNameTries = 16;

}  // namespace

FileHandle CreateTemporaryBeside(const std::string& finalPath, std::string& temporaryPath) {
  size_t slash = finalPath.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random)
      random = uint32_t(::getpid()) * 2654435761u + attempt;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08X", random);
    // dir/out.mp4 gives dir/.out.mp4.<eight hex digits>.part; a finalPath without a slash leaves
    // the folder part empty.
    temporaryPath = folder + "." + name + "." + suffix + ".part";
    FileHandle file = CreateNewForReadWrite(temporaryPath);
    if (IsOpen(file)) return file;
    // Only a name that now exists (lstat succeeds) is worth another try; otherwise the loop stops,
    // temporaryPath is cleared and the handle is not open.
    struct stat st {};
    // Another file of that name: try another name; anything else (a folder
    // that is missing or takes no new file) will not change.
    if (::lstat(temporaryPath.c_str(), &st) != 0) break;
  }
  temporaryPath.clear();
  return FileHandle{};
}

bool OutputMayTakeName(const std::string& path, const std::string& inFile) {
  struct stat st {};
  // Any stat failure counts as free; stat follows links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && (inFile.empty() || !SameFile(inFile, path));
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
