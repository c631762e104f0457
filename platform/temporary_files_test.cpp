/*
 * Checks temporary output files in child processes: names beside the final path, removal by a stop
 * signal that still ends the process with that signal, file-type checks, and the SIGBUS path that
 * prints a line, removes remembered files and exits with a chosen status.
 */
#include "platform/temporary_files.h"
#include "platform/signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/movie_builder.h"

TEST(TemporaryFiles, CreatedBesideTheFinalNameAndNeverOverAnotherFile) {
  std::string dir = TempDir();
  std::string first, second;
  FileHandle a = CreateTemporaryBeside(dir + "/out.mp4", first);
  FileHandle b = CreateTemporaryBeside(dir + "/out.mp4", second);
  ASSERT_TRUE(IsOpen(a));
  ASSERT_TRUE(IsOpen(b));
  EXPECT_NE(first, second);
  // The prefix is dir plus the 10 characters /.out.mp4., so the name is hidden and carries the
  // final name.
  EXPECT_EQ(first.substr(0, dir.size() + 10), dir + "/.out.mp4.");
  EXPECT_FALSE(FileExists(dir + "/out.mp4"));
  CloseFile(a);
  CloseFile(b);
  // A folder that does not exist takes no file.
  std::string none;
  EXPECT_FALSE(IsOpen(CreateTemporaryBeside(dir + "/missing/out.mp4", none)));
  EXPECT_TRUE(none.empty());
}

TEST(TemporaryFiles, ASignalRemovesTheNamedFileAndStillEndsTheProcess) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::string dir = TempDir();
    std::string kept = dir + "/kept";
    WriteFile(kept, "x");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes, remembers and records the temporary name before raising; the name file lets
    // the parent check its removal after the child is gone.
    if (child == 0) {
      std::string name;
      FileHandle file = CreateTemporaryBeside(dir + "/out.mp4", name);
      if (!IsOpen(file)) ::_exit(3);
      RemoveTemporaryFilesOnSignals();
      RememberTemporaryFile(name);
      WriteFile(dir + "/name", name);
      ::raise(signal);
      ::_exit(4);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The handler restores the default action and raises again, so the child must end killed by
    // that same signal, not by _exit(4).
    ASSERT_TRUE(WIFSIGNALED(status)) << signal;
    EXPECT_EQ(WTERMSIG(status), signal);
    std::string name = ReadFile(dir + "/name");
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(FileExists(name)) << signal;
    EXPECT_TRUE(FileExists(kept));
  }
}

TEST(TemporaryFiles, OnlyRegularFilesAreFiles) {
  std::string dir = TempDir();
  WriteFile(dir + "/file", "x");
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  EXPECT_TRUE(IsRegularFile(dir + "/file"));
  for (const std::string& name : {dir, dir + "/fifo", std::string("/dev/null"), dir + "/missing"})
    EXPECT_FALSE(IsRegularFile(name)) << name;
}

TEST(TemporaryFiles, AnInputCutShortWhileMappedEndsTheRunWithItsLineAndNoOutput) {
  std::string dir = TempDir();
  WriteFile(dir + "/in", ByteString(1 << 20, 'm'));
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeEnds[1], 1);
    std::string name;
    FileHandle output = CreateTemporaryBeside(dir + "/out", name);
    if (!IsOpen(output)) ::_exit(3);
    RememberTemporaryFile(name);
    WriteFile(dir + "/name", name);
    // -1 keeps only its low eight bits, so the child must exit with 255.
    EndRunOnBusError("A>in cannot be read\r\n", -1);
    FileHandle input = OpenForReading(dir + "/in");
    // Another process cuts the input short while it is mapped.
    ::truncate((dir + "/in").c_str(), 0);
    char bytes[4096];
    SeekTo(input, 512 * 1024);
    // Reading 512 KiB in, past the truncated end while the file is mapped, raises SIGBUS.
    ReadBytes(input, bytes, sizeof bytes);
    ::_exit(0);  // not reached
  }
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[256];
  // The parent closed its write end first, so this loop ends once the child's output closes.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(out, "A>in cannot be read\r\n");
  std::string name = ReadFile(dir + "/name");
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(FileExists(name));
}
