#pragma once
// The files this process holds, and the steps on them that the calls of
// platform/files.h share across their sources. Included by platform/ sources
// only; everything else uses platform/files.h.
//
// Where the calls live:
//   held_files.cpp         the table: opening without sharing, closing, positions
//   file_reads.cpp         reads from the mapping or the read cache
//   file_writes.cpp        gathered writes, patching them, flushing, reserved space
//   background_writer.cpp  the thread that writes a full batch of gathered parts
//   file_copies.cpp        copies between files (copy_file_range)
//   file_dates.cpp         DOS file dates
//   files.cpp              files by name: existence, deletion, renames, identity
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace held_files {

// Each file this process holds open: its identity (for the sharing rule), its
// position and length, and how its bytes travel.
//
// The walks read and write atoms a few bytes at a time: going to the kernel
// for each header, and asking it for the position with lseek, cost far more
// than the bytes moved. So the position and the length are kept here, and
// every transfer names its file offset (pread, pwritev, copy_file_range with
// offsets); the descriptor's own offset is never used.
//
// - A file opened for reading only is mapped into memory: reads copy from the
//   mapping, and a walk that passes over media data never touches its bytes.
// - Writes are gathered into one vectored write: bytes the caller hands over
//   are copied into `buffer`; bytes copied from a mapped input are only
//   pointed at, so media data is copied once, by the kernel, as cp does.
//   Large ranges go through copy_file_range when their blocks line up.
// - A file that is not mapped and is read uses `buffer` as a read cache
//   (filled 64 KiB at a time). The buffer holds either bytes read
//   (`readable`) or bytes still to be written, never both.
//
// The length is the one found at opening, followed through this process's
// writes: a file held without sharing is changed by nobody else.
struct HeldFile {
  int fd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t position = 0;
  int64_t length = 0;
  bool readOnly = false;      // opened for reading only: writes fail
  const char* map = nullptr;  // the whole file, when mapped
  int64_t released = 0;       // mapped pages before this were let go
  int64_t furthest = 0;       // the furthest position read through the mapping
  std::vector<char> buffer;   // kBufferSize bytes, allocated at first use
  int64_t bufferStart = 0;    // read cache: file position of buffer[0]
  int64_t readable = 0;       // read cache: buffer[0, readable)
  std::vector<iovec> parts;   // gathered for writing at pendingStart
  int64_t pendingStart = 0;
  int64_t pending = 0;       // bytes in `parts`
  int64_t gathered = 0;      // buffer[0, gathered): own bytes among `parts`
  bool writeFailed = false;  // a gathered write could not be written
  bool reserved = false;     // space reserved that may reach past the end
};

constexpr int64_t kBufferSize = 64 * 1024;

// The held files by descriptor: the walks name a file on every position,
// peek and write, so finding its record is one index, not a search.
inline std::vector<std::unique_ptr<HeldFile>>& HeldByDescriptor() {
  static std::vector<std::unique_ptr<HeldFile>> held;
  return held;
}

inline HeldFile* Held(const FileHandle& file) {
  auto& held = HeldByDescriptor();
  return file.fd >= 0 && size_t(file.fd) < held.size() ? held[size_t(file.fd)].get() : nullptr;
}

// Calls `visit` with every held file.
template <typename Visit>
void ForEachHeldFile(Visit visit) {
  for (auto& h : HeldByDescriptor())
    if (h) visit(*h);
}

inline void AllocateBuffer(HeldFile& f) {
  if (f.buffer.empty()) f.buffer.resize(size_t(kBufferSize));
}

// file_reads.cpp
void ReleaseMappedBehind(HeldFile& f);
void ReleaseWrittenBehind(const std::vector<iovec>& parts);
int64_t ReadView(HeldFile& f, const char*& at);
bool ReadCacheHolds(const HeldFile& f);

// file_writes.cpp
bool WriteParts(int fd, std::vector<iovec>& parts, int64_t at);
void ForgetGathered(HeldFile& f);
bool Flush(HeldFile& f);
void GatherBorrowed(HeldFile& f, const char* p, int64_t count);
void WriteNow(HeldFile& f, const char* p, int64_t count);
void GatherOwn(HeldFile& f, const char* p, int64_t count);
void GiveBackReservedSpace(HeldFile& f);

}  // namespace held_files
