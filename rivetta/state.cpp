/*
 * Defines the process-wide run records declared in state.h, plus ResetRunState, which puts each
 * back to its start values so that every run or test starts clean.
 */
#include "rivetta/state.h"

#include "atoms/offset_fixups.h"

RunSettings Settings;
MovieFacts Facts;
std::vector<int64_t> FoldedBaseOffsets;
TrackRunBase RunBase;
FragmentState Fragments;
FragmentIndexList FragmentIndex;
std::vector<ByteString> DeleteList;
std::vector<TInsertItem> InsertList;
ByteString TimestampText;
ByteString TimestampEscaped;
int32_t ExitStatus = 0;
std::string RewriteProblem;

void ResetRunState() {
  Settings = RunSettings{};
  Facts = MovieFacts{};
  FoldedBaseOffsets.clear();
  RunBase = TrackRunBase{};
  Fragments = FragmentState{};
  ClearIndex(FragmentIndex);
  DeleteList.clear();
  InsertList.clear();
  TimestampText.clear();
  TimestampEscaped.clear();
  ExitStatus = 0;
  RewriteProblem.clear();
  // The offset fix-up table is held outside these records, but it is reset here along with them.
  ResetOffsetFixups();
}
