// Copies between held files: pointed at in a mapped input and written from
// there in pieces, copied by the kernel (copy_file_range) where input and
// output positions lie alike in their blocks, through memory otherwise.
#include "platform/files.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/held_files.h"

using namespace held_files;

namespace {

// Ranges from a mapped input at least this long are copied by the kernel
// when it can share or move whole blocks: the input and output positions
// lie at the same place in their blocks. Otherwise the kernel copies byte by
// byte across block edges, and writing from the mapping in pieces measured
// faster (a 1.25 GB media atom moved by 100 bytes: 350 ms against 490-850
// ms; about equal when aligned), the more so with each piece mapped in one
// call first (the whole run 0.51 s before, 0.37-0.38 s after, cp 0.37 s). Such pieces are written at once,
// not handed to the background writer: the walk has nothing to do meanwhile, and the hand-over of each piece
// cost a tenth of the time in wake-ups.
constexpr int64_t kKernelCopyMinimum = 1 << 20;
constexpr int64_t kBlock = 4096;
constexpr int64_t kMappedPiece = 1 << 20;

// Maps a piece of the input's mapping in one call before it is written:
// the write would otherwise take a page fault for every few pages it reads.
void PopulateMapped(const HeldFile& in, int64_t position, int64_t count) {
#ifdef MADV_POPULATE_READ
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  int64_t from = position / page * page;
  ::madvise(const_cast<char*>(in.map) + from, size_t(position + count - from), MADV_POPULATE_READ);
#else
  (void)in, (void)position, (void)count;
#endif
}

bool BlocksAlike(const HeldFile& in, const HeldFile& out) {
  return in.position % kBlock == out.position % kBlock;
}

}  // namespace

int64_t CopyFileBytes(FileHandle& input, FileHandle& output, int64_t count) {
  HeldFile* in = Held(input);
  HeldFile* out = Held(output);
  if (!in || !out || out->readOnly || count <= 0) return 0;
  int64_t done = 0;
  if (in->map) {
    // From a mapped input: pointed at, and written by the kernel at the next
    // flush, a piece at a time; a large range whose blocks line up is copied
    // by the kernel at once.
    int64_t n = in->position < in->length ? std::min(count, in->length - in->position) : 0;
    if (n < kKernelCopyMinimum) {
      if (n > 0) GatherBorrowed(*out, in->map + in->position, n);
      in->position += n;
      ReleaseMappedBehind(*in);
      return n;
    }
    if (!BlocksAlike(*in, *out)) {
      for (int64_t piece; done < n; done += piece) {
        piece = std::min(n - done, kMappedPiece);
        PopulateMapped(*in, in->position, piece);
        WriteNow(*out, in->map + in->position, piece);
        in->position += piece;
        ReleaseMappedBehind(*in);
      }
      return done;
    }
    count = n;
  } else {
    // Bytes already read into the input's cache go out from there.
    while (done < count && ReadCacheHolds(*in)) {
      const char* at = nullptr;
      int64_t n = std::min(ReadView(*in, at), count - done);
      GatherOwn(*out, at, n);
      in->position += n;
      done += n;
    }
  }
  // A large range: the kernel copies (or shares) it without a user-space
  // buffer.
  if (count - done >= kBufferSize) {
    Flush(*in);
    Flush(*out);
    out->readable = 0;
    while (done < count) {
      loff_t from = in->position, to = out->position;
      ssize_t n = ::copy_file_range(in->fd, &from, out->fd, &to, size_t(count - done), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in->position += n;
      out->position += n;
      out->length = std::max(out->length, out->position);
      done += n;
    }
  }
  // Small ranges, and ranges the kernel refused (other file systems, pipes)
  // or ended early: through memory, which also tells a real end of input
  // apart.
  while (done < count) {
    const char* at = nullptr;
    int64_t available = ReadView(*in, at);
    if (available <= 0) break;
    int64_t n = std::min({available, count - done, kBufferSize});
    GatherOwn(*out, at, n);
    in->position += n;
    done += n;
    if (out->writeFailed) break;
  }
  return done;
}
