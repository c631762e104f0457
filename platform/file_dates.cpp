// DOS file dates: a file's local modification date and time at two-second
// resolution, read and set.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/held_files.h"

using namespace held_files;

std::optional<DosDateTime> ReadFileDate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct tm local {};
  time_t t = st.st_mtime;
  if (!::localtime_r(&t, &local)) return std::nullopt;
  DosDateTime date;
  date.year = local.tm_year + 1900;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  date.hour = local.tm_hour;
  date.minute = local.tm_min;
  date.second = local.tm_sec / 2 * 2;  // a DOS date holds seconds in steps of two
  return date;
}

namespace {
// The fields of a DOS date as a broken-down time, its zone left to the caller.
struct tm TimeFields(const DosDateTime& date) {
  struct tm fields {};
  fields.tm_year = date.year - 1900;
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  fields.tm_hour = date.hour;
  fields.tm_min = date.minute;
  fields.tm_sec = date.second;
  return fields;
}

bool LocalToTimespec(const DosDateTime& date, struct timespec times[2]) {
  struct tm local = TimeFields(date);
  local.tm_isdst = -1;
  time_t t = ::mktime(&local);
  if (t == time_t(-1)) return false;
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  return true;
}
}  // namespace

bool SetFileDate(FileHandle& file, const DosDateTime& date) {
  // Gathered bytes go out first: writing them later would move the date.
  if (HeldFile* f = Held(file)) {
    Flush(*f);
    GiveBackReservedSpace(*f);
  }
  struct timespec times[2];
  return LocalToTimespec(date, times) && ::futimens(file.fd, times) == 0;
}

bool SetFileDate(const std::string& path, const DosDateTime& date) {
  struct timespec times[2];
  return LocalToTimespec(date, times) && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int64_t WallClockSecondsSince1970(const DosDateTime& date) {
  struct tm wall = TimeFields(date);
  return int64_t(::timegm(&wall));
}
