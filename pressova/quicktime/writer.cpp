/*
 * Writes a movie through libavformat into a partial file made with mkstemp beside the destination,
 * and renames it onto the destination only after the trailer and the close succeed. The calls go
 * OpenOutputFile, then WriteOutputHeader, any number of WriteOutputPacket, then FinishOutputFile
 * or AbandonOutputFile, and both of the last two reset the OutputFile. The partial name is
 * registered as a temporary file while stop signals are held. The progress bar keeps its own state
 * in one function-local static.
 */
#include "pressova/quicktime/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/signal_cleanup.h"
#include "platform/temporary_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// A write error of the output file, as opposed to a muxer that refused.
OSErr WriteFailure(const OutputFile& output, int averror) {
  // Checked first: an error left on the AVIO context means the disk write failed, whatever code
  // the muxer returned.
  if (output.format && output.format->pb && output.format->pb->error < 0) return ioErr;
  // These three codes are write failures in themselves: input/output error, full disk, file too
  // large.
  if (averror == AVERROR(EIO) || averror == AVERROR(ENOSPC) || averror == AVERROR(EFBIG)) return ioErr;
  return codecErr;
}

// libavformat takes "name:" as a protocol; "file:" keeps any path a path.
std::string FileUrl(const std::string& path) { return "file:" + path; }

struct ProgressState {
  bool shown = false;
  double total = 0;
  int drawn = -1;
};

ProgressState& Progress() {
  static ProgressState state;
  return state;
}

constexpr int kBarWidth = 40;

}  // namespace

OSErr OpenOutputFile(OutputFile& output, const std::string& destination, const char* muxer) {
  // Reset first so that AbandonOutputFile on an early failure finds no stale context or partial
  // name.
  output = OutputFile{};
  output.destination = destination;
  if (!OutputMayTakeName(destination, "")) return wrPermErr;
  std::string pattern = destination + ".XXXXXX";
  int fd = -1;
  {
    // Made and remembered in one step: a stop signal removes it.
    StopSignalsHeld held;
    // mkstemp replaces the six X's in place, so `pattern` then holds the real name, of the same
    // length.
    fd = ::mkstemp(pattern.data());
    if (fd >= 0) RememberTemporaryFile(pattern);
  }
  if (fd < 0) return wrPermErr;
  // mkstemp makes the file private; the movie gets the usual permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  // Stored only once the file exists, so AbandonOutputFile unlinks nothing it did not create.
  output.partial = pattern;
  if (avformat_alloc_output_context2(&output.format, nullptr, muxer, FileUrl(output.partial).c_str()) < 0) {
    AbandonOutputFile(output);
    return codecErr;
  }
  if (avio_open(&output.format->pb, FileUrl(output.partial).c_str(), AVIO_FLAG_WRITE) < 0) {
    AbandonOutputFile(output);
    return wrPermErr;
  }
  return noErr;
}

OSErr WriteOutputHeader(OutputFile& output, void* options) {
  int ret = avformat_write_header(output.format, static_cast<AVDictionary**>(options));
  return ret < 0 ? WriteFailure(output, ret) : noErr;
}

OSErr WriteOutputPacket(OutputFile& output, AVPacket* packet) {
  int ret = av_interleaved_write_frame(output.format, packet);
  return ret < 0 ? WriteFailure(output, ret) : noErr;
}

OSErr FinishOutputFile(OutputFile& output) {
  int ret = av_write_trailer(output.format);
  OSErr err = ret < 0 ? WriteFailure(output, ret) : noErr;
  // The close is checked too, since buffered data may only be flushed here; a failed flush must
  // not take the destination name.
  if (avio_closep(&output.format->pb) < 0 && err == noErr) err = ioErr;
  if (err == noErr) {
    StopSignalsHeld held;
    // Checked again because the destination may have changed while the movie was being written.
    if (!OutputMayTakeName(output.destination, ""))
      err = wrPermErr;
    else if (::rename(output.partial.c_str(), output.destination.c_str()) == 0)
      ForgetTemporaryFile(output.partial);
    else
      err = wrPermErr;
  }
  if (err != noErr) {
    AbandonOutputFile(output);
    return err;
  }
  // Freed directly rather than through AbandonOutputFile, which would unlink the partial name
  // after the rename.
  avformat_free_context(output.format);
  output = OutputFile{};
  return noErr;
}

void AbandonOutputFile(OutputFile& output) {
  if (output.format) {
    // Freeing the context also ends the muxer; no trailer is written into a
    // file that is thrown away.
    if (output.format->pb) avio_closep(&output.format->pb);
    avformat_free_context(output.format);
  }
  if (!output.partial.empty()) {
    ::unlink(output.partial.c_str());
    ForgetTemporaryFile(output.partial);
  }
  output = OutputFile{};
}

OSErr ReadError(int averror) {
  // End of file and damaged data both end a read without an error code; anything else is ioErr.
  if (averror == AVERROR_EOF || averror == AVERROR_INVALIDDATA) return noErr;
  return ioErr;
}

void ProgressStart(double totalSeconds) {
  ProgressState& p = Progress();
  p = ProgressState{};
  // A total of zero or less also turns the bar off, which keeps ProgressAt from dividing by zero.
  p.shown = ::isatty(STDERR_FILENO) == 1 && totalSeconds > 0;
  p.total = totalSeconds;
  ProgressAt(0);
}

void ProgressAt(double seconds) {
  ProgressState& p = Progress();
  if (!p.shown) return;
  // Example: 30 of 120 seconds gives 25 percent; values outside the total are clamped to 0 or 100.
  int percent = int(seconds / p.total * 100.0);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Redraws only when the whole percent changes; `drawn` starts at -1 so the first call always
  // draws.
  if (percent == p.drawn) return;
  p.drawn = percent;
  char bar[kBarWidth + 1];
  // Example: 25 percent fills 25 * 40 / 100 = 10 of the 40 cells.
  int filled = percent * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  // The carriage return draws each bar over the previous one on the same line.
  std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
  std::fflush(stderr);
}

void ProgressEnd() {
  ProgressState& p = Progress();
  if (!p.shown) return;
  // Forces the bar to 100 percent before the newline, even when the last position fell short of
  // the total.
  ProgressAt(p.total);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  p.shown = false;
}
