/*
 * Keeps FFmpeg's log messages of error severity or worse in one process-wide string guarded by a
 * mutex, each one replacing the one before, so that the last can be read as the cause of a
 * failure.
 */
#include "pressova/quicktime/library_messages.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Encoders log from their own threads.
std::mutex& Guard() {
  static std::mutex guard;
  return guard;
}

std::string& Kept() {
  static std::string kept;
  return kept;
}

extern "C" void KeepMessage(void*, int level, const char* format, va_list arguments) {
  // Greater levels are less severe, so warnings and milder messages are dropped.
  if (level > AV_LOG_ERROR) return;
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  std::string line;
  // Messages past 511 characters are cut short; control characters such as the trailing newline
  // become blanks and are then trimmed.
  for (const char* c = buffer; *c; ++c) line.push_back(*c >= ' ' && *c <= '~' ? *c : ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return;
  std::lock_guard<std::mutex> lock(Guard());
  Kept() = line;
}

}  // namespace

void KeepLibraryMessages() { av_log_set_callback(KeepMessage); }

void ForgetLibraryMessages() {
  std::lock_guard<std::mutex> lock(Guard());
  Kept().clear();
}

std::string LastLibraryMessage() {
  std::lock_guard<std::mutex> lock(Guard());
  return Kept();
}
