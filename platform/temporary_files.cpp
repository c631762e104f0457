#include "platform/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

constexpr int kNameTries = 16;

// The name the signal handler removes: a fixed buffer, since a handler may
// only call what is safe in one (unlink, signal, raise).
char PendingName[4096];
volatile sig_atomic_t HavePending = 0;

void RemovePendingAndRaise(int signal) {
  if (HavePending) ::unlink(PendingName);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

char BusErrorLine[8192];
size_t BusErrorLineLength = 0;
int BusErrorStatus = 255;

void EndOnBusError(int) {
  size_t done = 0;
  while (done < BusErrorLineLength) {
    ssize_t n = ::write(1, BusErrorLine + done, BusErrorLineLength - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  if (HavePending) ::unlink(PendingName);
  ::_exit(BusErrorStatus);
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = RemovePendingAndRaise;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

FileHandle CreateTemporaryBeside(const std::string& finalPath, std::string& temporaryPath) {
  size_t slash = finalPath.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random = uint32_t(::getpid()) * 2654435761u + attempt;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08X", random);
    temporaryPath = folder + "." + name + "." + suffix + ".part";
    FileHandle file = CreateNewForReadWrite(temporaryPath);
    if (IsOpen(file)) return file;
    struct stat st {};
    // Another file of that name: try another name; anything else (a folder
    // that is missing or takes no new file) will not change.
    if (::lstat(temporaryPath.c_str(), &st) != 0) break;
  }
  temporaryPath.clear();
  return FileHandle{};
}

void RemoveOnSignal(const std::string& path) {
  InstallHandlers();
  HavePending = 0;
  if (path.empty() || path.size() >= sizeof PendingName) return;
  std::memcpy(PendingName, path.c_str(), path.size() + 1);
  HavePending = 1;
}

void EndRunOnBusError(const std::string& line, int status) {
  BusErrorLineLength = std::min(line.size(), sizeof BusErrorLine);
  std::memcpy(BusErrorLine, line.data(), BusErrorLineLength);
  BusErrorStatus = status & 0xFF;
  struct sigaction action {};
  action.sa_handler = EndOnBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
