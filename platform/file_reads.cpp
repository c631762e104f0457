// Reads: from the mapping of a file opened for reading only, or through the
// read cache of any other.
#include "platform/files.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/held_files.h"

using namespace held_files;

namespace {

// A mapped input's pages are let go once the position is this far past
// them, so the memory the process holds does not grow with the input.
constexpr int64_t kMappedWindow = 2 << 20;

int64_t PreadAll(int fd, char* p, int64_t count, int64_t position) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, p + done, size_t(count - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

namespace held_files {

// Lets go of the mapped pages well behind the position. They stay in the
// page cache, and whatever still points at them (gathered writes) reads them
// back in.
void ReleaseMappedBehind(HeldFile& f) {
  if (!f.map) return;
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  // A read that went back (a second pass over the file, another batch of
  // offsets checked) is followed from there: what the reads ahead touched is
  // let go now, and what this one touches once it is passed.
  if (f.position < f.released) {
    int64_t touched = (std::min(f.furthest, f.length) + page - 1) / page * page;
    if (touched > f.released)
      ::madvise(const_cast<char*>(f.map) + f.released, size_t(touched - f.released), MADV_DONTNEED);
    f.released = std::max<int64_t>(0, f.position) / page * page;
  }
  f.furthest = std::max(f.furthest, f.position);
  if (f.position - f.released < 2 * kMappedWindow) return;
  // Never past the mapping, whatever the position says.
  int64_t upTo = (std::min(f.position, f.length) - kMappedWindow) / page * page;
  if (upTo <= f.released) return;
  ::madvise(const_cast<char*>(f.map) + f.released, size_t(upTo - f.released), MADV_DONTNEED);
  f.released = upTo;
}

// Bytes readable at the position and where they are: in the mapping, or in
// the read cache, filled from the file when the position lies outside it;
// 0 at the end of the file.
int64_t ReadView(HeldFile& f, const char*& at) {
  if (f.map) {
    if (f.position >= f.length) return 0;
    ReleaseMappedBehind(f);
    at = f.map + f.position;
    return f.length - f.position;
  }
  if (!(f.readable > 0 && f.position >= f.bufferStart && f.position < f.bufferStart + f.readable)) {
    Flush(f);
    AllocateBuffer(f);
    f.bufferStart = f.position;
    f.readable = std::max<int64_t>(0, PreadAll(f.fd, f.buffer.data(), kBufferSize, f.position));
  }
  if (f.readable <= 0 || f.position >= f.bufferStart + f.readable) return 0;
  at = f.buffer.data() + (f.position - f.bufferStart);
  return f.bufferStart + f.readable - f.position;
}

bool ReadCacheHolds(const HeldFile& f) {
  return f.readable > 0 && f.position >= f.bufferStart && f.position < f.bufferStart + f.readable;
}

}  // namespace held_files

int64_t ReadBytes(FileHandle& file, void* buffer, int64_t count) {
  HeldFile* f = Held(file);
  if (!f) return 0;
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t want = count - done;
    if (!f->map && want >= kBufferSize && !ReadCacheHolds(*f)) {
      // A large read goes straight into the caller's memory.
      Flush(*f);
      int64_t got = PreadAll(f->fd, p + done, want, f->position);
      f->position += got;
      done += got;
      break;
    }
    const char* at = nullptr;
    int64_t available = ReadView(*f, at);
    if (available <= 0) break;
    int64_t n = std::min(available, want);
    std::memcpy(p + done, at, size_t(n));
    f->position += n;
    done += n;
  }
  return done;
}

int64_t PeekBytes(FileHandle& file, int64_t count, const char*& at) {
  HeldFile* f = Held(file);
  if (!f || count <= 0) return 0;
  int64_t available = ReadView(*f, at);
  if (!f->map && available < count && available < kBufferSize) {
    // The cache ends before the bytes asked for: fill it again from here.
    f->readable = 0;
    available = ReadView(*f, at);
  }
  return std::min(available, count);
}

int64_t ReadBytesAt(FileHandle& file, int64_t position, void* buffer, int64_t count) {
  HeldFile* f = Held(file);
  if (!f || position < 0 || count <= 0) return 0;
  if (f->map) {
    if (position >= f->length) return 0;
    int64_t n = std::min(count, f->length - position);
    std::memcpy(buffer, f->map + position, size_t(n));
    return n;
  }
  Flush(*f);
  return PreadAll(f->fd, static_cast<char*>(buffer), count, position);
}

int64_t MappedBytesAt(FileHandle& file, int64_t position, int64_t count, const char*& at) {
  HeldFile* f = Held(file);
  if (!f || !f->map || position < 0 || count <= 0 || position >= f->length) return 0;
  at = f->map + position;
  return std::min(count, f->length - position);
}

void LetGoOfMappedBytes(FileHandle& file, int64_t position, int64_t count) {
  HeldFile* f = Held(file);
  if (!f || !f->map || count <= 0) return;
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  // Whole pages around the bytes, never past the mapping: the kernel maps
  // the pages next to one it faulted in too, and reading them again later
  // only maps them again.
  int64_t from = std::max<int64_t>(0, position) / page * page;
  int64_t to = std::min((position + count + page - 1) / page * page, (f->length + page - 1) / page * page);
  if (to > from) ::madvise(const_cast<char*>(f->map) + from, size_t(to - from), MADV_DONTNEED);
}
