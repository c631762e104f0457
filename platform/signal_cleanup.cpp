#include "platform/signal_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// A run writes at most two temporary files at once: pressova's temporary
// output and the movie service's partial file beside it.
constexpr int kSlots = 4;
constexpr size_t kNameCapacity = 4096;  // PATH_MAX with its terminator

struct Slot {
  std::atomic<bool> inUse{false};
  char name[kNameCapacity] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

Slot slots[kSlots];

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// Only async-signal-safe calls. The signal stays blocked while the handler
// runs, so the one raised here is delivered, with the default action, as
// soon as the handler returns.
extern "C" void RemoveTemporaryFilesAndStop(int signal) {
  for (Slot& slot : slots)
    if (slot.inUse.load(std::memory_order_acquire)) ::unlink(slot.name);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

char BusErrorLine[8192];
size_t BusErrorLineLength = 0;
int BusErrorStatus = 255;

extern "C" void EndOnBusError(int) {
  size_t done = 0;
  while (done < BusErrorLineLength) {
    ssize_t n = ::write(1, BusErrorLine + done, BusErrorLineLength - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  for (Slot& slot : slots)
    if (slot.inUse.load(std::memory_order_acquire)) ::unlink(slot.name);
  ::_exit(BusErrorStatus);
}

}  // namespace

void EndRunOnBusError(const std::string& line, int status) {
  BusErrorLineLength = std::min(line.size(), sizeof BusErrorLine);
  std::memcpy(BusErrorLine, line.data(), BusErrorLineLength);
  BusErrorStatus = status & 0xFF;
  struct sigaction action {};
  action.sa_handler = EndOnBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

void RemoveTemporaryFilesOnSignals() {
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    // Started with the signal ignored (nohup, a background job): it stays so.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = RemoveTemporaryFilesAndStop;
    // A second stop signal waits until the first has removed the files.
    handler.sa_mask = StopSignals();
    ::sigaction(signal, &handler, nullptr);
  }
}

bool RememberTemporaryFile(const std::string& path) {
  if (path.empty() || path.size() >= kNameCapacity) return false;
  for (Slot& slot : slots) {
    if (slot.inUse.load(std::memory_order_relaxed)) continue;
    std::memcpy(slot.name, path.c_str(), path.size() + 1);
    slot.inUse.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void ForgetTemporaryFile(const std::string& path) {
  for (Slot& slot : slots) {
    if (slot.inUse.load(std::memory_order_relaxed) && path == slot.name) {
      slot.inUse.store(false, std::memory_order_release);
      return;
    }
  }
}

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
