// Writes: gathered into vectored writes, patched while still gathered,
// flushed, and the disk space reserved for them.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/background_writer.h"
#include "platform/held_files.h"

using namespace held_files;

namespace {

// Parts of one vectored write (the kernel's IOV_MAX).
constexpr size_t kMaxParts = 1024;
// Bytes gathered before they are handed to the background writer: a batch
// stays well inside the mapped window of the input it points into.
constexpr int64_t kMaxBatch = 1 << 20;

int64_t PwriteAll(int fd, const char* p, int64_t count, int64_t position) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, p + done, size_t(count - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool IsOwnBytes(const HeldFile& f, const void* p) {
  const char* c = static_cast<const char*>(p);
  return !f.buffer.empty() && c >= f.buffer.data() && c < f.buffer.data() + kBufferSize;
}

// Makes the gathered parts continue at the position (flushing when they do
// not) and leaves room for one more part of `ownBytes` own bytes.
void PrepareGather(HeldFile& f, int64_t ownBytes) {
  if (f.pending > 0 && f.position != f.pendingStart + f.pending) FlushInBackground(f);
  if (f.parts.size() >= kMaxParts || f.gathered + ownBytes > kBufferSize || f.pending >= kMaxBatch)
    FlushInBackground(f);
  if (f.pending == 0) f.pendingStart = f.position;
  f.readable = 0;  // the buffer now holds bytes to be written
}

void AddPart(HeldFile& f, const char* p, int64_t count) {
  if (!f.parts.empty()) {
    iovec& last = f.parts.back();
    if (static_cast<const char*>(last.iov_base) + last.iov_len == p) {
      last.iov_len += size_t(count);
      f.pending += count;
      return;
    }
  }
  f.parts.push_back({const_cast<char*>(p), size_t(count)});
  f.pending += count;
}

// Changes gathered own bytes in place when [position, position + count)
// lies within one own part; false when it does not.
bool PatchGathered(HeldFile& f, int64_t position, const char* p, int64_t count) {
  if (f.pending == 0 || position < f.pendingStart || position + count > f.pendingStart + f.pending)
    return false;
  // Patches are mostly of bytes written shortly before: search from the end.
  int64_t end = f.pendingStart + f.pending;
  for (size_t i = f.parts.size(); i-- > 0;) {
    int64_t start = end - int64_t(f.parts[i].iov_len);
    if (position >= start) {
      if (position + count > end || !IsOwnBytes(f, f.parts[i].iov_base)) return false;
      std::memcpy(static_cast<char*>(f.parts[i].iov_base) + (position - start), p, size_t(count));
      return true;
    }
    end = start;
  }
  return false;
}

// Drops read bytes that a write to [position, position + count) changes.
void ForgetReadBytes(HeldFile& f, int64_t position, int64_t count) {
  if (f.readable > 0 && position < f.bufferStart + f.readable && f.bufferStart < position + count)
    f.readable = 0;
}

// A write made at once; one that fails marks the file, as a gathered one
// does, so that the run asks HadWriteFailure and not every caller.
bool WriteAt(HeldFile& f, int64_t position, const char* p, int64_t count) {
  WaitForWriter();
  int64_t done = PwriteAll(f.fd, p, count, position);
  if (done > 0) f.length = std::max(f.length, position + done);
  if (done != count) f.writeFailed = true;
  return done == count;
}

}  // namespace

namespace held_files {

// Writes `parts` at `at` with vectored writes; false when not all went out.
bool WriteParts(int fd, std::vector<iovec>& parts, int64_t at) {
  size_t i = 0;
  while (i < parts.size()) {
    size_t n = std::min(parts.size() - i, kMaxParts);
    ssize_t written = ::pwritev(fd, &parts[i], int(n), at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    // Step over what was written; a part written in part is shortened.
    while (written > 0 && i < parts.size()) {
      iovec& part = parts[i];
      if (size_t(written) >= part.iov_len) {
        written -= ssize_t(part.iov_len);
        ++i;
      } else {
        part.iov_base = static_cast<char*>(part.iov_base) + written;
        part.iov_len -= size_t(written);
        written = 0;
      }
    }
  }
  return true;
}

void ForgetGathered(HeldFile& f) {
  f.parts.clear();
  f.pending = 0;
  f.gathered = 0;
}

// Writes the gathered parts out now.
bool Flush(HeldFile& f) {
  WaitForWriter();
  if (f.pending == 0) return true;
  bool ok = WriteParts(f.fd, f.parts, f.pendingStart);
  if (!ok) f.writeFailed = true;
  ReleaseWrittenBehind(f.parts);
  ForgetGathered(f);
  return ok;
}

// Writes the bytes at the position now, after what is gathered, and moves
// the position past them; a failure marks the file.
void WriteNow(HeldFile& f, const char* p, int64_t count) {
  Flush(f);
  f.readable = 0;
  WriteAt(f, f.position, p, count);
  f.position += count;
}

// Gathers bytes that stay valid until the next flush (a mapped input's).
void GatherBorrowed(HeldFile& f, const char* p, int64_t count) {
  PrepareGather(f, 0);
  AddPart(f, p, count);
  f.position += count;
  f.length = std::max(f.length, f.position);
}

// Gathers the caller's bytes, copying them into the buffer.
void GatherOwn(HeldFile& f, const char* p, int64_t count) {
  PrepareGather(f, count);  // may hand the buffer to the writer
  AllocateBuffer(f);
  char* to = f.buffer.data() + f.gathered;
  std::memcpy(to, p, size_t(count));
  f.gathered += count;
  AddPart(f, to, count);
  f.position += count;
  f.length = std::max(f.length, f.position);
}

// Reserved blocks past the end go back: a truncation to the same length
// releases them. It also stamps the file's modification time, so it comes
// before a date is set.
void GiveBackReservedSpace(HeldFile& f) {
  if (!f.reserved) return;
  Flush(f);
  (void)::ftruncate(f.fd, f.length);
  f.reserved = false;
}

}  // namespace held_files

bool WriteBytes(FileHandle& file, const void* buffer, int64_t count) {
  if (count <= 0) return true;
  HeldFile* f = Held(file);
  if (!f || f->readOnly) return false;
  const auto* p = static_cast<const char*>(buffer);
  if (count >= kBufferSize)
    WriteNow(*f, p, count);
  else
    GatherOwn(*f, p, count);
  return !f->writeFailed;
}

bool WriteBytesAt(FileHandle& file, int64_t position, const void* buffer, int64_t count) {
  if (count <= 0) return true;
  HeldFile* f = Held(file);
  if (!f || f->readOnly || position < 0) return false;
  const auto* p = static_cast<const char*>(buffer);
  ForgetReadBytes(*f, position, count);
  // Still gathered (a container size patched soon after its header).
  if (PatchGathered(*f, position, p, count)) return !f->writeFailed;
  if (f->pending > 0 && position < f->pendingStart + f->pending && f->pendingStart < position + count)
    Flush(*f);
  return WriteAt(*f, position, p, count);
}

void ReserveFileSpace(FileHandle& file, int64_t length) {
  HeldFile* f = Held(file);
  struct stat st {};
  if (!f || f->readOnly || length <= 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Refused by some file systems, or for want of space: the writes then
  // allocate as they go, as without it.
  if (::fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) f->reserved = true;
}

bool PatchGatheredBytes(FileHandle& file, int64_t position, const void* buffer, int64_t count) {
  HeldFile* f = Held(file);
  return f && count > 0 && PatchGathered(*f, position, static_cast<const char*>(buffer), count);
}

bool HadWriteFailure(FileHandle& file) {
  HeldFile* f = Held(file);
  if (!f) return false;
  Flush(*f);
  return f->writeFailed;
}
