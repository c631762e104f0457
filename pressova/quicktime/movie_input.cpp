/*
 * Feeds FFmpeg's demuxer from the held movie file through a custom I/O context, whose read and
 * seek callbacks work on an InputReader holding the file's length from when the movie was opened.
 * A read that comes up short before that length marks the reader cut short and fails with EIO,
 * which callers can poll through InputCutShort after each packet. InputChange compares the kept
 * length with the length on disk to describe a file changed mid-read. CloseMovieInput frees the
 * demuxer, then the reader, buffer and context.
 */
#include "pressova/quicktime/movie_input.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

// Size of the read buffer between the input file and the demuxer.
constexpr int kInputBufferSize = 256 * 1024;

struct InputReader {
  FileHandle file;
  // Reads are judged against this length, and AVSEEK_SIZE answers with it.
  int64_t length = 0;  // when the movie was made
  int64_t position = 0;
  bool cutShort = false;  // a read ended before the length
};

int ReadInput(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<InputReader*>(opaque);
  int64_t got = ReadBytesAt(reader->file, reader->position, buffer, size);
  // With length 1000 and position 900, a read of 256 that gets 50 ends at 950, short of 1000, so
  // the file was cut short. Getting 100 reaches 1000, which is the normal end. A negative result
  // counts as 0 bytes.
  if (got < size && reader->position + std::max<int64_t>(got, 0) < reader->length) {
    // The file ends before the length it had: it was cut short under us.
    reader->cutShort = true;
    return AVERROR(EIO);
  }
  // Nothing read at or past the kept length is end of file, including after a seek past the end.
  if (got <= 0) return AVERROR_EOF;
  reader->position += got;
  return int(got);
}

int64_t SeekInput(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<InputReader*>(opaque);
  // AVSEEK_FORCE is ignored, and positions are not checked against the length.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return reader->length;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += reader->position;
      break;
    case SEEK_END:
      offset += reader->length;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  reader->position = offset;
  return offset;
}

bool HasMovieStream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if ((par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO) &&
        par->codec_id != AV_CODEC_ID_NONE)
      return true;
  }
  return false;
}

InputReader* ReaderOf(const MovieRecord& movie) {
  return movie.io ? static_cast<InputReader*>(movie.io->opaque) : nullptr;
}

}  // namespace

OSErr OpenMovieInput(MovieRecord& movie, MovieFileRecord& file) {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kInputBufferSize));
  // The reader is reached only through the context's opaque pointer and is deleted in
  // CloseMovieInput.
  auto* reader = new InputReader{file.file, FileLength(file.file)};
  movie.io = buffer ? avio_alloc_context(buffer, kInputBufferSize, 0, reader, ReadInput, nullptr, SeekInput)
                    : nullptr;
  // No context owns the reader or buffer yet, so both are freed here.
  if (!movie.io) {
    delete reader;
    av_free(buffer);
    return ioErr;
  }
  movie.format = avformat_alloc_context();
  // movie.io stays set on this failure, so CloseMovieInput still frees it.
  if (!movie.format) return ioErr;
  movie.format->pb = movie.io;
  int ret = avformat_open_input(&movie.format, nullptr, nullptr, nullptr);
  if (ret < 0) {
    // Set to null so that CloseMovieInput does not close it a second time.
    movie.format = nullptr;  // freed by avformat_open_input
    // EIO is the read callback's sign of a cut-short file, so it is reported as ioErr rather than
    // as a file with no movie.
    if (ret == AVERROR(EIO)) return ioErr;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(ret, text, sizeof text);
    return FailWith(noMovieFound, std::string("the file is no movie the movie service reads: ") + text);
  }
  if (avformat_find_stream_info(movie.format, nullptr) < 0)
    return FailWith(noMovieFound, "the file's streams could not be read");
  // A file of text or data streams only (subtitles, timed metadata) holds
  // nothing to show or play.
  if (!HasMovieStream(movie.format))
    return FailWith(noMovieFound, "the file holds no picture or sound stream");
  return noErr;
}

void CloseMovieInput(MovieRecord& movie) {
  if (movie.format) avformat_close_input(&movie.format);
  if (movie.io) {
    // The reader goes first because ReaderOf reaches it through movie.io, which is freed next.
    delete ReaderOf(movie);
    av_freep(&movie.io->buffer);
    avio_context_free(&movie.io);
  }
}

void RewindMovie(MovieRecord& movie) {
  // A movie fresh from NewMovieFromFile still holds its first packets.
  if (movie.packetsRead) {
    AVFormatContext* format = movie.format;
    // A container that declares no start is taken to start at 0.
    int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
    // The seek uses any stream, in AV_TIME_BASE units, with the target no later than the start.
    avformat_seek_file(format, -1, INT64_MIN, start, start, 0);
  }
  // The first call only sets the flag, so the first pass reads the already buffered packets
  // without a seek; every later call seeks.
  movie.packetsRead = true;
}

bool InputCutShort(const MovieRecord& movie) {
  InputReader* reader = ReaderOf(movie);
  return reader && reader->cutShort;
}

std::string InputChange(const MovieRecord& movie) {
  InputReader* reader = ReaderOf(movie);
  if (!reader) return "";
  int64_t now = FileLengthOnDisk(reader->file);
  // A cut-short read or a length on disk that differs now, longer or shorter, both count as a
  // change.
  if (!reader->cutShort && now == reader->length) return "";
  return movie.path + " changed while it was read: " + std::to_string(reader->length) + " bytes long, now " +
         std::to_string(now);
}
