#include "rivetta/run.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "atoms/offset_fixups.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program.h"
#include "platform/signal_cleanup.h"
#include "platform/temporary_files.h"
#include "rivetta/analyze.h"
#include "rivetta/fragment_index.h"
#include "rivetta/items.h"
#include "rivetta/metadata.h"
#include "rivetta/output_check.h"
#include "rivetta/rewrite.h"
#include "rivetta/state.h"

namespace {

constexpr const char* kVersion = "0.21";
// Seconds from 1904-01-01 (the movie time base) to 1970-01-01.
constexpr int64_t kMovieEpochOffset = 2082844800;

struct CommandLine {
  bool wrong = false;
};

// Arguments in order: "-..." marks the line wrong; plain ones fill inFile,
// outFile, iniFile, then the title; a fifth plain one is wrong.
CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine line;
  int plain = 0;
  for (int i = 1; i < argc; ++i) {
    ByteString argument = argv[i];
    if (!argument.empty() && argument[0] == '-') {
      line.wrong = true;
      continue;
    }
    switch (plain++) {
      case 0:
        Settings.inFile = argument;
        break;
      case 1:
        Settings.outFile = argument;
        break;
      case 2:
        Settings.iniFile = argument;
        break;
      case 3:
        Settings.MovieTitle = argument;
        Settings.TitleFromCommandLine = true;
        break;
      default:
        line.wrong = true;
        break;
    }
  }
  // Only a regular file is a movie to read: a folder, a FIFO or a device is
  // taken as missing.
  if (Settings.inFile.empty() || Settings.outFile.empty() || !IsRegularFile(Settings.inFile))
    line.wrong = true;
  return line;
}

// The input's file name without folder and without its last extension.
ByteString TitleFromFileName(const ByteString& path) {
  size_t slash = path.find_last_of('/');
  ByteString name = slash == ByteString::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  return dot == ByteString::npos ? name : name.substr(0, dot);
}

void PrintBanner() {
  PrintLine(ProgramName() + Text(" for Lunvik Version ") + kVersion);
  PrintLine(Text(kMakerAddress));
}

void PrintUsage() {
  PrintLine("");
  PrintLine(Text("Usage:"));
  PrintLine(ProgramName() + Text(" [inFile] [outFile] ([iniFile] ([Title]))"));
  PrintLine(Text("  inFileを読み込み、atomを書き換えoutFileに保存します。"));
}

}  // namespace

void ReadConfig(const IniFile& ini) {
  Settings.UUID = ReadText(ini, "Config", "UUID", "");
  Settings.Build_mfra = ReadInteger(ini, "Config", "Build_mfra", 0);
  Settings.Build_edts = ReadBoolean(ini, "Config", "Build_edts", false);
  Settings.Build_iTunes = ReadBoolean(ini, "Config", "Build_iTunes", false);
  Settings.MQV = ReadInteger(ini, "Config", "MQV", 0);
  Settings.ConfigTitle = ReadText(ini, "Config", "Title", "");
  Settings.iMotion = ReadBoolean(ini, "Config", "iMotion", false);
  Settings.A5504T = ReadBoolean(ini, "Config", "A5504T", false);
  Settings.ForceWidth = ReadInteger(ini, "Config", "ForceWidth", 0);
  Settings.ForceHeight = ReadInteger(ini, "Config", "ForceHeight", 0);
}

namespace {

void AnalyzeInput() {
  FileHandle input = OpenForReading(Settings.inFile);
  if (!IsOpen(input)) return;
  int64_t length = SeekToEnd(input);
  SeekTo(input, 0);
  AnalyzeFacts(input, Settings.MovieTitle, length);
  CloseFile(input);
}

// CreationTime from the input's local DOS file date when the movie gave none.
void DeriveTimestamps() {
  if (Facts.CreationTime == 0) {
    if (auto date = ReadFileDate(Settings.inFile))
      Facts.CreationTime = uint32_t(WallClockSecondsSince1970(*date) + kMovieEpochOffset);
  }
  TimestampEscaped = TimestampEscapedOf(Facts.CreationTime);
  TimestampText = TimestampTextOf(Facts.CreationTime);
}

void PrintTrackReport() {
  if (Facts.VideoTrackID != 0) {
    PrintLine(Text("VideoTrack : ") + std::to_string(Facts.VideoTrackID) + " " +
              std::to_string(Facts.VideoWidth) + " x " + std::to_string(Facts.VideoHeight) + " " +
              FrameRateText(Facts.VideoFrameRate) + "fps " + std::to_string(Facts.VideoAvgBitrate) + "bps");
  }
  if (Facts.AudioTrackID != 0) {
    PrintLine(Text("AudioTrack : ") + std::to_string(Facts.AudioTrackID) + " " +
              std::to_string(Facts.AudioSampleRate) + "Hz " + std::to_string(Facts.AudioChannels) + "ch " +
              std::to_string(Facts.AudioAvgBitrate) + "bps");
  }
}

// The flag word in the body of the first "dcmd": 0x0909, with 0x0004 for an
// odd output length and 0x0002 for an odd moov size.
void WriteDcmdFlagWord(FileHandle& output) {
  if (!Fragments.DcmdFound) {
    PrintLine(Text("A>Warning: dcmd atomが見つかりません"));
    return;
  }
  int64_t length = SeekToEnd(output);
  uint32_t word = 0x0909;
  if (length & 1) word |= 0x0004;
  if (Facts.MoovSize & 1) word |= 0x0002;
  uint8_t bytes[2];
  WriteU16BE(bytes, 0, word);
  WriteBytesAt(output, Fragments.DcmdPosition + 8, bytes, 2);
}

// The line of an output whose check failed.
void PrintCheckFailure(const std::string& what) {
  PrintLine(Text("A>") + Settings.outFile + Text("の検査で不整合が見つかりました: ") + what);
}

// The output is written under a temporary name beside it and takes its
// name only when it is finished, so a run that fails (or a signal) leaves
// nothing under the name, and an older file of that name stays as it was.
// A name that is the input (by any path or link), that is not a regular
// file (a device, a FIFO, a folder) or that may not be written is refused
// before anything is written.
FileHandle CreateOutput(std::string& temporary) {
  temporary.clear();
  if (!OutputMayTakeName(Settings.outFile, Settings.inFile) ||
      (FileExists(Settings.outFile) && ::access(Settings.outFile.c_str(), W_OK) != 0))
    return FileHandle{};
  // Made and remembered for the signal handlers as one step.
  StopSignalsHeld held;
  FileHandle output = CreateTemporaryBeside(Settings.outFile, temporary);
  if (IsOpen(output)) RememberTemporaryFile(temporary);
  return output;
}

// What is left of a run that failed: the temporary output goes.
void RemoveTemporaryOutput(FileHandle& output, const std::string& temporary) {
  CloseFile(output);
  StopSignalsHeld held;
  if (!temporary.empty()) DeleteFile(temporary);
  ForgetTemporaryFile(temporary);
}

// The settings of a file that is not a regular file (a FIFO, a device, a
// folder) are the defaults, as for a missing one: reading it could wait
// forever.
IniFile LoadSettings(const std::string& path) { return IsRegularFile(path) ? LoadIniFile(path) : IniFile{}; }

// Field kinds whose atom has a 64-bit form the rewrite can write instead.
bool CanWiden(const OffsetFixup& entry, const OffsetAtom* atom) {
  if (!atom || atom->Version != 0 || entry.Width != 4) return false;
  switch (entry.Source) {
    case OffsetSource::ChunkOffset:
    case OffsetSource::RandomAccess:
    case OffsetSource::AuxiliaryOffset:
    case OffsetSource::SegmentFirstOffset:
      return true;
    default:
      return false;
  }
}

enum class RewriteResult { Done, Again, Failed };

// One rewrite of the whole input into the output, the new index and the
// fix-up pass. Offsets that no longer fit their 32-bit fields put their atoms
// on the widen list for another rewrite; a field that cannot widen ends the
// run (its message printed).
RewriteResult RewriteOnce(FileHandle& input, FileHandle& output) {
  int64_t length = FileLength(input);
  SeekTo(input, 0);
  // The output is about as long as the input: its blocks are allocated at
  // once rather than page by page as the rewrite writes.
  ReserveFileSpace(output, length);
  RewriteAtoms(input, output, "\\", length);
  if (!RewriteProblem.empty()) {
    PrintCheckFailure(RewriteProblem);
    return RewriteResult::Failed;
  }
  if (Settings.Build_mfra != 0 && Facts.VideoTrackID != 0) BuildFragmentIndex(output, Settings.Build_mfra);
  std::vector<size_t> overflowing = ApplyOffsetFixups(output);
  std::vector<OverflowingTableField> overflowingTables = ApplyOffsetTables(input, output);
  if (overflowing.empty() && overflowingTables.empty()) return RewriteResult::Done;
  OffsetFixupTable& table = Fixups();
  // Atoms written widened in this pass already: a field of theirs that still
  // does not fit cannot grow further.
  const std::vector<int64_t> widened = table.Widen;
  auto widen = [&](const OffsetFixup& entry, const OffsetAtom* atom) {
    if (entry.InOutput || !CanWiden(entry, atom) ||
        std::binary_search(widened.begin(), widened.end(), atom->Position))
      return false;
    table.Widen.insert(std::upper_bound(table.Widen.begin(), table.Widen.end(), atom->Position),
                       atom->Position);
    return true;
  };
  auto fail = [&](const std::string& field, uint64_t value) {
    PrintCheckFailure(field + ": the corrected value " + std::to_string(int64_t(value)) +
                      " does not fit its field");
    return RewriteResult::Failed;
  };
  for (size_t i : overflowing) {
    const OffsetFixup& entry = table.Entries[i];
    if (!widen(entry, AtomOfEntry(table, i)))
      return fail(DescribeOffsetFixup(table, i), CorrectOffsetFixup(table, entry).Value);
  }
  for (const OverflowingTableField& field : overflowingTables) {
    const OffsetTable& t = table.Tables[field.Table];
    OffsetFixup entry;
    entry.Source = t.Source;
    entry.Width = t.Width;
    entry.InOutput = t.WidenedFirst >= 0;
    if (!widen(entry, &table.Atoms[t.Atom]))
      return fail(DescribeTableField(table, field.Table, field.Field), field.Value);
  }
  table.Widen.erase(std::unique(table.Widen.begin(), table.Widen.end()), table.Widen.end());
  return RewriteResult::Again;
}

// Start values of what one rewrite fills, for a rewrite made again. The
// fix-up table starts again with the rewrite itself, which records the
// fields as it goes.
void RestartRewrite() {
  Fragments = FragmentState{};
  ClearIndex(FragmentIndex);
  RewriteProblem.clear();
}

}  // namespace

void (*BeforeOutputCheck)(const ByteString& outFile) = nullptr;

ByteString TimestampEscapedOf(uint32_t creationTime) {
  char text[13];
  std::snprintf(text, sizeof text, "%%%02X%%%02X%%%02X%%%02X", creationTime >> 24,
                (creationTime >> 16) & 0xFF, (creationTime >> 8) & 0xFF, creationTime & 0xFF);
  return text;
}

ByteString TimestampTextOf(uint32_t creationTime) {
  time_t unixTime = time_t(int64_t(creationTime) - kMovieEpochOffset);
  struct tm t {};
  gmtime_r(&unixTime, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

ByteString FrameRateText(double framesPerSecond) {
  double rounded = framesPerSecond;
  if (framesPerSecond != 0 && std::isfinite(framesPerSecond)) {
    int digits = int(std::floor(std::log10(std::fabs(framesPerSecond)))) + 1;
    double scale = std::pow(10.0, 5 - digits);
    rounded = std::round(framesPerSecond * scale) / scale;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", rounded);
  // The user's decimal separator.
  ByteString out = text;
  const char* point = std::localeconv()->decimal_point;
  size_t dot = out.find('.');
  if (dot != ByteString::npos && point && *point && ByteString(point) != ".") out.replace(dot, 1, point);
  return out;
}

int32_t RunRivetta(int argc, char** argv) {
  std::setlocale(LC_NUMERIC, "");
  // Banner, then clean records and the fix-up table.
  PrintBanner();
  ResetRunState();

  CommandLine line = ReadCommandLine(argc, argv);
  if (!Settings.TitleFromCommandLine) Settings.MovieTitle = TitleFromFileName(Settings.inFile);
  if (line.wrong) {
    // Nothing else happens: no settings are read and no file is opened.
    PrintUsage();
    return 1;
  }

  // Settings file: beside the program unless named; relative names are taken
  // under the program's folder, not the working folder.
  const bool named = !Settings.iniFile.empty();
  Settings.iniFile = named ? ResolveSettingsPath(Settings.iniFile) : DefaultSettingsPath();
  ReadConfig(LoadSettings(Settings.iniFile));
  PrintLine(Settings.ConfigTitle);
  // A settings file named on the command line that is not there (a typo in
  // its path) would silently turn the run into a plain copy: it is said. The
  // default one beside the program may be missing without a word.
  if (named && !IsRegularFile(Settings.iniFile))
    PrintLine(Text("A>Warning: ") + Settings.iniFile + Text("が見つかりません"));

  // A stop signal removes the temporary output before it ends the run; an
  // input cut short by another process while it is mapped ends the run as an
  // input that cannot be opened, with no output left.
  RemoveTemporaryFilesOnSignals();
  EndRunOnBusError(Text("A>") + Settings.inFile + Text("を開けませんでした。") + "\r\n", -1);

  // First pass: facts and title (the offsets to correct are recorded by the
  // rewrite as it goes).
  AnalyzeInput();
  DeriveTimestamps();

  // Item lists, read from the settings file a second time.
  {
    IniFile ini = LoadSettings(Settings.iniFile);
    BuildDeleteList(ini);
    BuildInsertList(ini);
  }

  ExitStatus = 0;
  FileHandle input = OpenForReading(Settings.inFile);
  if (!IsOpen(input)) {
    PrintLine(Text("A>") + Settings.inFile + Text("を開けませんでした。"));
    return -1;
  }
  PrintTrackReport();
  AppendMetadataItems();

  std::string temporary;
  FileHandle output = CreateOutput(temporary);
  if (!IsOpen(output)) {
    PrintLine(Text("A>") + Settings.outFile + Text("を開けませんでした。"));
    CloseFile(input);
    return -1;
  }

  // Second pass: the rewrite, the index, then every moved offset. Offsets
  // pushed past 32 bits widen their atoms, and the rewrite is made again
  // with them widened (each pass widens at least one more atom).
  RewriteResult result;
  while ((result = RewriteOnce(input, output)) == RewriteResult::Again) {
    CloseFile(output);
    RestartRewrite();
    output = CreateForReadWrite(temporary);
    if (!IsOpen(output)) {
      result = RewriteResult::Failed;
      PrintLine(Text("A>") + Settings.outFile + Text("を開けませんでした。"));
      break;
    }
  }
  if (result == RewriteResult::Failed) {
    CloseFile(input);
    RemoveTemporaryOutput(output, temporary);
    return -1;
  }

  if (Settings.iMotion) WriteDcmdFlagWord(output);
  // A write that failed (a full disk) leaves an output that is not the
  // movie: it is reported like an output that could not be created, never
  // as success.
  if (HadWriteFailure(output)) {
    PrintLine(Text("A>") + Settings.outFile + Text("を開けませんでした。"));
    CloseFile(input);
    RemoveTemporaryOutput(output, temporary);
    return -1;
  }
  CloseFile(output);

  // An input that another process changed under the run (cut short or
  // grown) was not copied whole: the run fails as for an input that cannot
  // be opened.
  if (FileLengthOnDisk(input) != FileLength(input)) {
    PrintLine(Text("A>") + Settings.inFile + Text("を開けませんでした。"));
    CloseFile(input);
    RemoveTemporaryOutput(output, temporary);
    return -1;
  }

  // The output read back: sizes and every corrected offset.
  if (BeforeOutputCheck) BeforeOutputCheck(temporary);
  std::string failure;
  FileHandle written = OpenForReading(temporary);
  if (IsOpen(written)) {
    failure = CheckOutput(input, written);
    CloseFile(written);
  } else {
    failure = "the output cannot be read back";
  }
  CloseFile(input);
  if (!failure.empty()) {
    PrintCheckFailure(failure);
    RemoveTemporaryOutput(output, temporary);
    return -1;
  }
  // The output takes the input's file date, then its name.
  if (auto date = ReadFileDate(Settings.inFile)) SetFileDate(temporary, *date);
  bool renamed;
  {
    StopSignalsHeld held;
    renamed = RenameFile(temporary, Settings.outFile);
    if (renamed) ForgetTemporaryFile(temporary);
  }
  if (!renamed) {
    PrintLine(Text("A>") + Settings.outFile + Text("を開けませんでした。"));
    RemoveTemporaryOutput(output, temporary);
    return -1;
  }
  return ExitStatus;
}
