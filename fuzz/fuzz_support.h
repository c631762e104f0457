#pragma once
// What the fuzz harnesses share: a scratch folder for the files they write,
// the failure report, and the replay program that the test suite runs over
// a harness's saved corpus when the harness is not built with libFuzzer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A folder of this process for the harness's files, removed when the
// process ends normally. In /dev/shm when it can be written there: several
// harnesses write, sync and rename files on every input, which a memory file
// system makes cheap.
inline const std::string& ScratchFolder(const char* harness) {
  static const std::string folder = [harness] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/" + harness + "-XXXXXX";
      if (::mkdtemp(pattern.data())) return pattern;
    }
    return std::string("/tmp");
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ignored;
             if (folder != "/tmp") std::filesystem::remove_all(folder, ignored);
           }) == 0;
  }();
  (void)cleanup;
  return folder;
}

inline void WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A property of the code under test did not hold: says which and aborts, so
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* harness, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", harness, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Replays the files named on the command line. Each input is first written
// to /tmp/<harness>.last-input (with plain write calls, so it is on its way
// to the disk before the run starts): a run that dies in a way the
// sanitizers do not report (a hang, a kill, a stack overflow without
// AddressSanitizer) leaves the input that did it.
inline int ReplayMain(const char* harness, int argc, char** argv) {
  const std::string lastInput = std::string("/tmp/") + harness + ".last-input";
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    int fd = ::open(lastInput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      ::close(fd);
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  std::fprintf(stderr, "%s: replayed %d inputs (the last kept in %s)\n", harness, replayed,
               lastInput.c_str());
  return 0;
}

}  // namespace fuzz
