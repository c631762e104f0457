// The table of held files: opening without sharing, closing, positions and
// lengths.
#include "platform/held_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

using namespace held_files;

namespace {

bool IsHeld(uint64_t device, uint64_t inode) {
  bool held = false;
  ForEachHeldFile([&](const HeldFile& h) { held = held || (h.device == device && h.inode == inode); });
  return held;
}

// Opens with `flags` (never O_TRUNC), refuses directories and files already
// held, then truncates when asked. An empty file is left alone: on ext4 a
// truncation to zero marks the file as "replaced", and closing it then writes
// the whole new content out to the disk at once (about a second for 1 GiB)
// where a fresh file's pages would be written back in the background.
FileHandle OpenHeld(const std::string& path, int flags, bool truncate, bool mapped = true) {
  FileHandle file;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return file;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || IsHeld(st.st_dev, st.st_ino)) {
    ::close(fd);
    return file;
  }
  if (truncate && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return file;
  }
  file.fd = fd;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  HeldFile held;
  held.fd = fd;
  held.device = file.device;
  held.inode = file.inode;
  held.length = truncate ? 0 : int64_t(st.st_size);
  held.readOnly = (flags & O_ACCMODE) == O_RDONLY;
  if (mapped && held.readOnly && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) held.map = static_cast<const char*>(map);
  }
  auto& table = HeldByDescriptor();
  if (table.size() <= size_t(fd)) table.resize(size_t(fd) + 1);
  table[size_t(fd)] = std::make_unique<HeldFile>(std::move(held));
  return file;
}

}  // namespace

FileHandle OpenForReading(const std::string& path) { return OpenHeld(path, O_RDONLY, false); }
FileHandle OpenForReadingUnmapped(const std::string& path) { return OpenHeld(path, O_RDONLY, false, false); }
FileHandle OpenForReadWrite(const std::string& path) { return OpenHeld(path, O_RDWR, false); }
FileHandle CreateForReadWrite(const std::string& path) { return OpenHeld(path, O_RDWR | O_CREAT, true); }
FileHandle CreateNewForReadWrite(const std::string& path) {
  return OpenHeld(path, O_RDWR | O_CREAT | O_EXCL, false);
}

void CloseFile(FileHandle& file) {
  if (!IsOpen(file)) return;
  // Gathered writes may point into this file's mapping: all go out first.
  ForEachHeldFile([](HeldFile& h) { Flush(h); });
  if (HeldFile* f = Held(file)) {
    GiveBackReservedSpace(*f);
    if (f->map) ::munmap(const_cast<char*>(f->map), size_t(f->length));
    HeldByDescriptor()[size_t(file.fd)].reset();
  }
  ::close(file.fd);
  file = FileHandle{};
}

int64_t SeekTo(FileHandle& file, int64_t position) {
  HeldFile* f = Held(file);
  if (!f || position < 0) return -1;
  f->position = position;
  return position;
}

int64_t SeekBy(FileHandle& file, int64_t delta) {
  HeldFile* f = Held(file);
  return f ? SeekTo(file, f->position + delta) : -1;
}

int64_t SeekToEnd(FileHandle& file) {
  HeldFile* f = Held(file);
  return f ? SeekTo(file, f->length) : -1;
}

int64_t CurrentPosition(FileHandle& file) {
  HeldFile* f = Held(file);
  return f ? f->position : -1;
}

int64_t FileLength(FileHandle& file) {
  HeldFile* f = Held(file);
  return f ? f->length : -1;
}

int64_t FileLengthOnDisk(FileHandle& file) {
  struct stat st {};
  return IsOpen(file) && ::fstat(file.fd, &st) == 0 ? int64_t(st.st_size) : -1;
}
