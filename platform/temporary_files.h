#pragma once
// Outputs written whole or not at all: a file is written under a temporary
// name beside its final name and given that name only when it is finished;
// a run that fails, or that a signal stops, leaves nothing behind.
#include <string>

#include "platform/files.h"

// Creates a new file, exclusively, in the folder of `finalPath` under a name
// of its own (hidden, with the final name in it), and sets `temporaryPath`.
// Not open when the folder takes no new file.
FileHandle CreateTemporaryBeside(const std::string& finalPath, std::string& temporaryPath);

// While a temporary file is named here, SIGINT, SIGTERM and SIGHUP remove it
// before they end the process as they would have. One name at a time; an
// empty name forgets it.
void RemoveOnSignal(const std::string& path);

// True for an existing regular file (not a folder, device, FIFO or socket).
bool IsRegularFile(const std::string& path);

// When a mapped input is cut short by another process while it is read
// (SIGBUS), the run ends at once: `line` (already in the console's code page,
// with its line end) is written to standard output, the temporary file named
// by RemoveOnSignal is removed and the process exits with `status` (8 bits).
void EndRunOnBusError(const std::string& line, int status);
