#pragma once
// Outputs written whole or not at all: a file is written under a temporary
// name beside its final name and given that name only when it is finished
// (see platform/signal_cleanup.h for a run that a signal stops).
#include <string>

#include "platform/files.h"

// Creates a new file, exclusively, in the folder of `finalPath` under a name
// of its own (hidden, with the final name in it), and sets `temporaryPath`.
// Not open when the folder takes no new file.
FileHandle CreateTemporaryBeside(const std::string& finalPath, std::string& temporaryPath);

// True for an existing regular file (not a folder, device, FIFO or socket).
bool IsRegularFile(const std::string& path);

