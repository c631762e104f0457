#pragma once
// The process-wide records of one rivetta run. Every record gets its start
// values in ResetRunState, so each run (and each test) starts clean.
#include <cstdint>
#include <string>
#include <vector>

#include "atoms/bytes.h"

// Settings of the run: command line and [Config]. Texts are in the system
// code page, as the command line and the settings file deliver them.
struct RunSettings {
  ByteString inFile;
  ByteString outFile;
  ByteString iniFile;
  ByteString MovieTitle;
  bool TitleFromCommandLine = false;
  ByteString UUID;
  int32_t Build_mfra = 0;
  bool Build_edts = false;
  bool Build_iTunes = false;
  int32_t MQV = 0;
  ByteString ConfigTitle;
  bool iMotion = false;
  bool A5504T = false;
  int32_t ForceWidth = 0;
  int32_t ForceHeight = 0;
};

// What the analysis walk learns about the movie and its video and audio track.
struct MovieFacts {
  uint32_t VideoTrackID = 0;
  uint32_t AudioTrackID = 0;
  uint32_t CurrentTrackID = 0;
  uint32_t VideoWidth = 160;
  uint32_t VideoHeight = 120;
  uint32_t VideoTimescale = 90000;
  double VideoFrameRate = 1.0;
  uint32_t VideoMaxBitrate = 1;
  uint32_t VideoAvgBitrate = 1;
  uint32_t AudioSampleRate = 16000;
  uint32_t AudioChannels = 1;
  uint32_t AudioMaxBitrate = 1;
  uint32_t AudioAvgBitrate = 1;
  uint32_t MoovSize = 0;
  uint32_t CreationTime = 0;
};

// An atom to insert: written as the first (AtEnd false) or last child of every
// container whose AtomPath equals Path; Data is the atom's type and body, the
// size goes in front when it is written.
struct TInsertItem {
  ByteString Path;
  bool AtEnd = false;
  ByteString Data;
};

// One entry of the random-access index, per "moof" written.
struct FragmentIndexEntry {
  int64_t MoofOffset = 0;
  uint64_t Time = 0;
  uint32_t TrafNumber = 0;
  uint32_t TrunNumber = 0;
  uint32_t SampleNumber = 0;
  // Time is the video track fragment's base media decode time ("tfdt") plus
  // the durations before its sync sample.
  bool FromDecodeTime = false;
};

// The random-access index entries, one per "moof" written, in output order.
// Only the last entry (the fragment being written, which the rewrite still
// fills) is held as a FragmentIndexEntry; the finished ones are packed into
// a few bytes each (fragment_index.cpp), so that a movie of millions of
// fragments keeps its index in a few megabytes.
struct FragmentIndexList {
  // Finished entries, packed, in blocks of a fixed capacity: the index grows
  // without copying what it holds.
  std::vector<std::vector<uint8_t>> Blocks;
  FragmentIndexEntry Last;  // valid while Count > 0
  int64_t Count = 0;        // entries, Last included
  // A finished entry's time or moof offset needs 64 bits.
  bool Wide = false;
  // The moof offset and time of the last finished entry: the next one is
  // packed as the differences from them.
  int64_t PackedMoofOffset = 0;
  uint64_t PackedTime = 0;
};

// Finishes the last entry and starts a new one with start values; returns it.
FragmentIndexEntry& StartIndexEntry(FragmentIndexList& index);
// The entry being filled, the last one; the index must not be empty.
FragmentIndexEntry& LastIndexEntry(FragmentIndexList& index);
bool IndexIsEmpty(const FragmentIndexList& index);
int64_t IndexEntryCount(const FragmentIndexList& index);
void ClearIndex(FragmentIndexList& index);
// Whether any entry's time or moof offset needs 64 bits.
bool IndexNeeds64Bits(const FragmentIndexList& index);
// Reads the entries in order, one a call: `entry` gets the next one (exactly
// as it was filled) and the result is false after the last.
struct FragmentIndexReader {
  size_t Block = 0;
  size_t At = 0;
  int64_t Read = 0;
  int64_t MoofOffset = 0;
  uint64_t Time = 0;
};
bool ReadIndexEntry(const FragmentIndexList& index, FragmentIndexReader& reader, FragmentIndexEntry& entry);

// The rewrite walk's running state.
struct FragmentState {
  uint32_t MovieDuration = 0;
  uint32_t FragmentBaseTime = 0;
  uint64_t PendingDuration = 0;
  uint32_t TrexSampleFlags = 0;
  uint32_t TrexSampleDuration = 0;
  uint32_t CurrentSampleFlags = 0;
  uint32_t CurrentSampleDuration = 0;
  uint32_t TrafCount = 0;
  uint32_t TrunCount = 0;
  bool InVideoTraf = false;  // the current "traf" is the video track's
  int64_t DcmdPosition = 0;
  // A "dcmd" was met: its position may be 0, when it opens the output.
  bool DcmdFound = false;
};

extern RunSettings Settings;
extern MovieFacts Facts;
// Input positions of the "tfhd" atoms whose base data offset the A5504T mode
// folds into their runs' data offsets (analysis walk; read by the rewrite),
// in input order.
extern std::vector<int64_t> FoldedBaseOffsets;
// Where the data offsets of the current track fragment's runs count from
// (ISO/IEC 14496-12 8.8.7): the explicit base data offset, or the start of
// the "moof" (default-base-is-moof, or the first "traf" of the fragment).
// -1 when it cannot be told without sample sizes.
struct TrackRunBase {
  int64_t MoofPosition = -1;  // input position of the current "moof"
  uint32_t TrafsInMoof = 0;
  int64_t Base = -1;
};
extern TrackRunBase RunBase;
extern FragmentState Fragments;
extern FragmentIndexList FragmentIndex;
extern std::vector<ByteString> DeleteList;
extern std::vector<TInsertItem> InsertList;
// CreationTime as "YYYY/MM/DD HH:MM:SS", and as four %XX escapes.
extern ByteString TimestampText;
extern ByteString TimestampEscaped;
extern int32_t ExitStatus;
// Set when the rewrite met a change it cannot write (a container whose size
// no longer fits its 32-bit size field): what, in ASCII. The run then fails
// as a failed output check does.
extern std::string RewriteProblem;

// Start values of every record above and of the offset fix-up table.
void ResetRunState();
