#pragma once
// The export settings file: an atom container kept in an INI file, one
// section per atom. The container's own section is "0"; child i of the atom
// (or container) of section S has the section S + ":" + i. Keys: "childs"
// (number of children), "atom" (the type's four characters), "id", "size"
// and "data" (the bytes as upper-case hexadecimal digits).
#include <string>

#include "pressova/quicktime/quicktime.h"

// Writes the children of `parent`, and everything below them, into the
// sections under `section`. Keys written again get the new value; every other
// key stays. False as soon as a key could not be written.
bool SaveSettingsTree(const std::string& settingsFile, QTAtomContainer container, QTAtom parent,
                      const std::string& section);

// Adds the atom that `section` describes as a child of `parent` (none when
// the section has no "atom") and below it the atoms of its subsections. A
// missing file, section or key reads as its default.
//
// Returns what is wrong with the bytes of the first atom whose "data" is not
// exactly its "size" in bytes written as hexadecimal digits (as the writer
// writes every atom), naming the atom by the types from the top down
// ("vide/wdth: ..."); empty when every atom's data is. The atom is read all
// the same, a missing or foreign digit giving a 0 byte.
std::string LoadSettingsTree(const std::string& settingsFile, QTAtomContainer container, QTAtom parent,
                             const std::string& section);
