#pragma once
// INI profile files with the rules of the Windows profile API: section and
// key names compared without regard to case; a value is the text after the
// first "=" with surrounding blanks and one pair of enclosing quotes removed,
// at most 2047 bytes; a missing file, section or key gives the default. Only
// the first section of a name is read, and in it the first line of a key.
//
// The file's bytes are taken as they are (code-page texts stay in the code
// page), with two exceptions for files saved by editors: a UTF-8 byte order
// mark at the start is skipped, and a file that starts with a UTF-16 mark
// (little- or big-endian) is converted to the code page before it is read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct IniLine {
  std::string text;  // the line as in the file, without its line end
};

// How the file's text was stored.
enum class IniTextForm {
  Plain,     // code-page bytes
  Utf8Mark,  // code-page bytes after a UTF-8 byte order mark
  Utf16LE,   // UTF-16 with its mark, low byte first
  Utf16BE,   // UTF-16 with its mark, high byte first
};

// Where each section and key of a file is, built once from its lines.
struct IniIndex;

// A settings file read into memory once.
struct IniFile {
  std::string path;
  std::vector<IniLine> lines;  // in the code page, the mark taken off
  bool exists = false;
  IniTextForm form = IniTextForm::Plain;

  // The lookup index: LoadIniFile builds it; for lines filled in by hand the
  // first lookup builds it, and again when lines were added or removed since
  // (lines changed in place after a lookup are not seen).
  mutable std::shared_ptr<const IniIndex> index;
  mutable size_t indexedLines = 0;
};

IniFile LoadIniFile(const std::string& path);

// The lines of a settings file's bytes as LoadIniFile reads them: the mark
// handled as above, lines split at LF with one CR before it removed.
std::vector<IniLine> IniLinesOf(const std::string& bytes, IniTextForm& form);

// Longest value the reader returns; longer values are cut.
constexpr size_t kMaxIniValue = 2047;

std::string ReadText(const IniFile& file, const std::string& section, const std::string& key,
                     const std::string& fallback);
// Decimal with an optional sign; hexadecimal after "0x"/"0X" (text longer
// than two characters) or after "$". Anything else, the empty text and
// numbers outside the signed 32-bit range give the default.
int32_t ReadInteger(const IniFile& file, const std::string& section, const std::string& key,
                    int32_t fallback);
// ReadInteger with 1 or 0 as the default; true when non-zero.
bool ReadBoolean(const IniFile& file, const std::string& section, const std::string& key, bool fallback);

// The integer rule on a text alone: true and the value, or false.
bool ParseIniInteger(const std::string& text, int32_t& value);

// The section names of the file in the order of their lines, duplicates
// included, each as the reader matches it: blanks around it removed and
// letters in lower case.
std::vector<std::string> IniSectionNames(const IniFile& file);

// Writes one key into the file on disk, keeping every other section and key
// and the lines as they were; names match without regard to case, and the
// section and key found are the ones the reader finds. The file is written
// in the code page with CR LF line ends (a UTF-8 mark it started with is
// kept; a UTF-16 file becomes a code-page file). The file is replaced
// atomically (written beside, then renamed), so a failure never leaves a
// half-written settings file. Returns false when it failed.
bool WriteText(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value);
bool WriteInteger(const std::string& path, const std::string& section, const std::string& key, int32_t value);
