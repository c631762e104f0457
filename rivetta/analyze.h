#pragma once
// The analysis walk: a read-only walk over the input's atom tree that fills
// MovieFacts, replaces the movie title with one stored in the file, and records
// every offset field a later change of size would make wrong.
//
// A run walks the whole input once for its facts before it writes anything
// (the track report and the title must be known first), and records the
// offset fields as the rewrite goes, one top-level atom ahead of it: the
// fields of a fragment are then held only while the rewrite is near it, not
// for the whole movie.
#include <cstdint>
#include <functional>

#include "atoms/bytes.h"
#include "atoms/offset_fixups.h"
#include "platform/files.h"

// Walks `length` bytes from the file's current position as the level `path`,
// for facts and offset fields alike.
void AnalyzeAtoms(FileHandle& file, ByteString& title, const ByteString& path, int64_t length, int depth = 0);

// Walks the whole file from its start for the facts and the title only.
void AnalyzeFacts(FileHandle& file, ByteString& title, int64_t length);

// The walk of offset fields of a file `length` bytes long, top-level atom by
// top-level atom: started once, then asked to record the fields of every
// top-level atom that starts before `limit` and was not walked yet. Track
// fragments whose headers lie before `behind` are forgotten. The file's
// position is kept.
void BeginFieldWalk(int64_t length);
void WalkFieldsUpTo(FileHandle& file, int64_t limit, int64_t behind);

// Walks the offset fields of the whole file again, into `batch` rather than
// the run's table, one top-level atom at a time: `visit` is called after
// each, until it returns false, with `full` set when the batch holds at
// least `entries` entries or the walk has reached the end (top-level atoms
// are never split); the batch is emptied after each call with `full` set.
void ForEachFieldBatch(FileHandle& file, int64_t length, OffsetFixupTable& batch, size_t entries,
                       const std::function<bool(bool full)>& visit);
