// Reads: from the mapping of a file opened for reading only, or through the
// read cache of any other.
#include "platform/files.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/held_files.h"

using namespace held_files;

namespace {

// A mapped input's pages are let go once the position is this far past
// them, so the memory the process holds does not grow with the input.
constexpr int64_t kMappedWindow = 2 << 20;

// A page fault maps more than the page asked for: the pages around it (64
// KiB), and all of a large page-cache folio, up to the size of a huge page
// (2 MiB on x86-64: a file written in large pieces has such folios; one
// byte read of a movie copied so mapped 2 MiB). Pages are let go in whole
// blocks of that size, aligned as the folios are: a read or a write just past
// a boundary inside a block would map again pages before it, already let go,
// that nothing would let go after, and memory would grow with the movie.
int64_t MappedBlock() {
  static const int64_t block = [] {
    int64_t size = 2 << 20;
    if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
      long long read = 0;
      if (std::fscanf(f, "%lld", &read) == 1 && read >= 4096 && read <= (1 << 30)) size = read;
      std::fclose(f);
    }
    return std::max<int64_t>({::sysconf(_SC_PAGESIZE), 64 * 1024, size});
  }();
  return block;
}

int64_t BlockDown(int64_t position) { return position / MappedBlock() * MappedBlock(); }
int64_t BlockUp(int64_t position) { return (position + MappedBlock() - 1) / MappedBlock() * MappedBlock(); }

// Lets go of the mapped pages of [from, to), which stay in the page cache.
// Never past the mapping's last page, whatever the blocks say (what follows
// may be another mapping).
void DropMapped(const HeldFile& f, int64_t from, int64_t to) {
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  from = std::max<int64_t>(0, from);
  to = std::min(to, (f.length + page - 1) / page * page);
  if (to > from) ::madvise(const_cast<char*>(f.map) + from, size_t(to - from), MADV_DONTNEED);
}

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
  // A read that went back (a second pass over the file, another batch of
  // offsets checked) is followed from there: what the reads ahead touched is
  // let go now, and what this one touches once it is passed.
  if (f.position < f.released) {
    DropMapped(f, f.released, BlockUp(std::min(f.furthest, f.length)));
    f.released = BlockDown(std::max<int64_t>(0, f.position));
  }
  f.furthest = std::max(f.furthest, f.position);
  if (f.position - f.released < 2 * kMappedWindow) return;
  // Never past the mapping, whatever the position says.
  int64_t upTo = BlockDown(std::min(f.position, f.length) - kMappedWindow);
  if (upTo <= f.released) return;
  DropMapped(f, f.released, upTo);
  f.released = upTo;
}

// Lets go, once parts are written, of the mapped pages they were written
// from that lie behind where their file's pages were let go already. A part
// points into the mapping until it is written, and the reader may have gone
// on past it: the write then maps those pages again, after they were let go,
// and nothing else would let them go, so memory grew with the movie (a
// fragment's media data of 270 KB pointed at, the position moved past it,
// batches of 1 MiB: 47 MB at 640 MB). One call per mapped file, over the
// parts' span.
void ReleaseWrittenBehind(const std::vector<iovec>& parts) {
  if (parts.empty()) return;
  ForEachHeldFile([&](HeldFile& f) {
    if (!f.map || f.released <= 0) return;
    int64_t low = INT64_MAX, high = 0;
    for (const iovec& part : parts) {
      const char* p = static_cast<const char*>(part.iov_base);
      if (p < f.map || p >= f.map + f.length) continue;
      low = std::min<int64_t>(low, p - f.map);
      high = std::max<int64_t>(high, p - f.map + int64_t(part.iov_len));
    }
    // The blocks the write mapped, as far as the pages let go already.
    if (low < high) DropMapped(f, BlockDown(low), std::min(BlockUp(high), f.released));
  });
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
  // The whole blocks around the bytes: the kernel mapped the pages next to
  // those read too.
  DropMapped(*f, BlockDown(std::max<int64_t>(0, position)), BlockUp(position + count));
}
