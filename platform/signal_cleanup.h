#pragma once
// The temporary files a run is writing, removed when the run is stopped by
// SIGINT, SIGTERM or SIGHUP, or ended by an input cut short under it (SIGBUS).
// Several at once: pressova's temporary output and the movie service's
// partial file beside it exist together. Their names are
// kept in fixed buffers, so the signal handler needs nothing but unlink,
// sigaction and raise.
#include <signal.h>

#include <string>

// Installs the handlers; a signal that was ignored when the program started
// stays ignored. The handler removes every remembered file, then the signal
// ends the program with its default action, so the exit status still names
// the signal.
void RemoveTemporaryFilesOnSignals();

// Remembers `path` until it is forgotten; false when no buffer holds it (too
// many files or too long a name).
bool RememberTemporaryFile(const std::string& path);
void ForgetTemporaryFile(const std::string& path);

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime, so that making a
// file and remembering it, or renaming it and forgetting it, happen as one
// step: a signal is handled before or after, never between.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;  // the mask to go back to
};

// When a mapped input is cut short by another process while it is read
// (SIGBUS), the run ends at once: `line` (already in the console's code page,
// with its line end) is written to standard output, every remembered file
// is removed and the process exits with `status` (8 bits).
void EndRunOnBusError(const std::string& line, int status);
