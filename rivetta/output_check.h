#pragma once
// The check of a finished output: its atom tree is read back and every
// offset the run corrected is followed, before the run reports success.
#include <string>

#include "platform/files.h"

// Reads back `output` (a finished file, opened for reading) against `input`:
// every container is filled exactly by its children; every recorded field
// lies in an atom of its type at its place and holds its corrected value;
// every corrected offset points at what it pointed at in the input (the same
// atom, or the same first bytes of the media data). What the input already
// got wrong is not held against the output. Returns "" when all holds, else
// what failed, in ASCII (which atom, which entry, which position).
std::string CheckOutput(FileHandle& input, FileHandle& output);
