#include "platform/background_writer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace held_files {

namespace {

// The background writer. A full batch of gathered parts is handed to it and
// written while the walk goes on gathering the next: the kernel's copy of
// the media data then overlaps the walk instead of following it. One batch
// at a time is out; everything else that touches a file written this way
// (a direct write, a read of it, a kernel copy, its date, closing it) first
// waits until that batch is written, so writes land in the order they were
// made.
struct BackgroundWriter {
  std::mutex lock;
  std::condition_variable changed;
  std::thread thread;
  bool busy = false;  // a batch is handed over and not yet written
  bool stop = false;
  int fd = -1;
  int64_t at = 0;
  std::vector<iovec> parts;
  std::vector<char> own;  // the own bytes the parts point into
  bool failed = false;    // the batch could not be written

  void Run() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      changed.wait(held, [&] { return busy || stop; });
      if (!busy) return;
      held.unlock();
      bool ok = WriteParts(fd, parts, at);
      held.lock();
      failed = !ok;
      busy = false;
      changed.notify_all();
    }
  }

  ~BackgroundWriter() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> held(lock);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }
};

BackgroundWriter& Writer() {
  static BackgroundWriter writer;
  return writer;
}

}  // namespace

// Waits until the batch handed to the writer, if any, is written, and marks
// its file when the write failed. The parts written are then let go of
// (and the mapped pages they mapped again behind the reader).
void WaitForWriter() {
  BackgroundWriter& w = Writer();
  std::unique_lock<std::mutex> held(w.lock);
  w.changed.wait(held, [&] { return !w.busy; });
  if (w.failed) {
    if (HeldFile* f = Held(FileHandle{w.fd, 0, 0})) f->writeFailed = true;
    w.failed = false;
  }
  ReleaseWrittenBehind(w.parts);
  w.parts.clear();
}

// Hands the gathered parts, with the buffer of own bytes they point into, to
// the background writer (once the batch before them is written) and goes on
// with the writer's previous set and buffer, written and free.
void FlushInBackground(HeldFile& f) {
  if (f.pending == 0) return;
  WaitForWriter();
  BackgroundWriter& w = Writer();
  {
    std::lock_guard<std::mutex> held(w.lock);
    if (!w.thread.joinable()) w.thread = std::thread([&w] { w.Run(); });
    w.fd = f.fd;
    w.at = f.pendingStart;
    std::swap(w.parts, f.parts);
    std::swap(w.own, f.buffer);
    w.busy = true;
  }
  w.changed.notify_all();
  ForgetGathered(f);
}

}  // namespace held_files
