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

// True when an output may take the name: nothing is there, or a regular file
// that is not `inFile` (the same file by any path, link or mount: device and
// inode). A folder, a device or a FIFO would be replaced by a regular file,
// and the input by its own conversion. `inFile` may be empty.
bool OutputMayTakeName(const std::string& path, const std::string& inFile);

// True for an existing regular file (not a folder, device, FIFO or socket).
bool IsRegularFile(const std::string& path);
