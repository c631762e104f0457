// Flattening: a self-contained QuickTime movie with every stream copied
// packet for packet, the movie header before the media data when asked.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <vector>

#include "pressova/quicktime/flatten.h"
#include "pressova/quicktime/movie_input.h"
#include "pressova/quicktime/packets.h"
#include "pressova/quicktime/writer.h"

namespace {

// The streams a movie's tracks are made of; data streams (time codes,
// camera metadata) and attachments are not copied.
bool IsTrackStream(const AVStream* stream) {
  AVMediaType type = stream->codecpar->codec_type;
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
}

OSErr WriteFlattened(MovieRecord& movie, OutputFile& output, bool movieHeaderFirst) {
  AVFormatContext* input = movie.format;
  std::vector<AVStream*> outputStream(input->nb_streams, nullptr);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (!IsTrackStream(input->streams[i])) {
      input->streams[i]->discard = AVDISCARD_ALL;
      continue;
    }
    OSErr err = AddCopiedStream(output, input->streams[i], "the QuickTime movie", outputStream[i]);
    if (err != noErr) return err;
  }
  if (output.format->nb_streams == 0) return FailWith(codecErr, "the movie has no stream to copy");
  // The movie keeps its own creation time, title and the like.
  av_dict_copy(&output.format->metadata, input->metadata, 0);

  AVDictionary* options = nullptr;
  if (movieHeaderFirst) av_dict_set(&options, "movflags", "faststart", 0);
  OSErr err = WriteOutputHeader(output, &options);
  av_dict_free(&options);
  if (err != noErr) return err;
  err = ForEachPacket(movie, [&](AVPacket* packet) {
    int index = packet->stream_index;
    return WriteCopiedPacket(output, input->streams[index], outputStream[size_t(index)], packet);
  });
  return err == noErr ? FinishOutputFile(output) : err;
}

}  // namespace

OSErr FlattenMovie(MovieRecord& movie, bool movieHeaderFirst, const std::string& destination) {
  if (destination == movie.path || SameFile(destination, movie.path)) return wrPermErr;
  RewindMovie(movie);
  OutputFile output;
  OSErr err = OpenOutputFile(output, destination, "mov");
  if (err == noErr) err = WriteFlattened(movie, output, movieHeaderFirst);
  if (err != noErr) AbandonOutputFile(output);
  for (unsigned i = 0; i < movie.format->nb_streams; ++i)
    movie.format->streams[i]->discard = AVDISCARD_DEFAULT;
  return err;
}
