#include "pressova/quicktime/packets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstring>

#include "pressova/quicktime/library_messages.h"
#include "pressova/quicktime/movie_input.h"

namespace {

// Whether `format` takes a stream of these parameters: a header written with
// that stream alone, into memory. Muxers refuse some codecs only there
// ("opus only supported in MP4"); the reason is kept in `why`.
bool FormatHolds(const AVOutputFormat* format, const AVCodecParameters* par, std::string& why) {
  if (avformat_query_codec(format, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) return false;
  AVFormatContext* trial = nullptr;
  if (avformat_alloc_output_context2(&trial, format, nullptr, nullptr) < 0) return false;
  AVStream* stream = avformat_new_stream(trial, nullptr);
  bool holds =
      stream && avcodec_parameters_copy(stream->codecpar, par) >= 0 && avio_open_dyn_buf(&trial->pb) >= 0;
  if (holds) {
    stream->codecpar->codec_tag = 0;
    stream->time_base = {1, 90000};
    ForgetLibraryMessages();
    holds = avformat_write_header(trial, nullptr) >= 0;
    if (!holds) why = LastLibraryMessage();
  }
  if (trial->pb) {
    uint8_t* bytes = nullptr;
    avio_close_dyn_buf(trial->pb, &bytes);
    av_free(bytes);
    trial->pb = nullptr;
  }
  avformat_free_context(trial);
  return holds;
}

void CopySideData(const AVStream* in, AVStream* out) {
  for (int i = 0; i < in->nb_side_data; ++i) {
    const AVPacketSideData& side = in->side_data[i];
    uint8_t* copy = av_stream_new_side_data(out, side.type, side.size);
    if (copy) std::memcpy(copy, side.data, side.size);
  }
}

}  // namespace

double Seconds(int64_t ts, AVRational timeBase) {
  return ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(timeBase);
}

double StartSeconds(const MovieRecord& movie) { return Seconds(movie.format->start_time, AV_TIME_BASE_Q); }

std::string StreamText(const AVStream* stream) {
  const char* type = av_get_media_type_string(stream->codecpar->codec_type);
  return "stream " + std::to_string(stream->index) + " (" + (type ? type : "data") + ", " +
         avcodec_get_name(stream->codecpar->codec_id) + ")";
}

OSErr RefuseEncrypted(const AVStream* in) {
  for (int i = 0; i < in->nb_side_data; ++i)
    if (in->side_data[i].type == AV_PKT_DATA_ENCRYPTION_INIT_INFO) return EncryptedStream(in);
  return noErr;
}

OSErr EncryptedStream(const AVStream* in) {
  return FailWith(codecErr, StreamText(in) + " is encrypted: its samples cannot be read without the key");
}

OSErr AddCopiedStream(OutputFile& output, const AVStream* in, const std::string& fileText, AVStream*& out) {
  if (OSErr err = RefuseEncrypted(in)) return err;
  std::string why;
  if (!FormatHolds(output.format->oformat, in->codecpar, why))
    return FailWith(codecErr,
                    StreamText(in) + " cannot go into " + fileText + (why.empty() ? "" : ": " + why));
  out = avformat_new_stream(output.format, nullptr);
  if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return codecErr;
  // The muxer picks the sample entry tag that its file uses for the codec.
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  out->avg_frame_rate = in->avg_frame_rate;
  out->r_frame_rate = in->r_frame_rate;
  out->sample_aspect_ratio = in->sample_aspect_ratio;
  out->disposition = in->disposition;
  av_dict_copy(&out->metadata, in->metadata, 0);
  CopySideData(in, out);
  return noErr;
}

OSErr WriteCopiedPacket(OutputFile& output, const AVStream* in, const AVStream* out, AVPacket* packet) {
  av_packet_rescale_ts(packet, in->time_base, out->time_base);
  packet->stream_index = out->index;
  packet->pos = -1;
  ForgetLibraryMessages();
  OSErr err = WriteOutputPacket(output, packet);
  if (err == noErr) return noErr;
  // The muxer's own reason ("input is not a single packet" for the several
  // AMR frames a 3GPP sample may hold) names what the file cannot take. The
  // packet that failed may be another stream's, written now to interleave.
  std::string why = LastLibraryMessage();
  return FailWith(err, "the packets could not be written" + (why.empty() ? "" : ": " + why));
}

OSErr ForEachPacket(MovieRecord& movie, const PacketHandler& handle) {
  AVFormatContext* input = movie.format;
  AVPacket* packet = av_packet_alloc();
  if (!packet) return codecErr;
  double start = StartSeconds(movie);
  ProgressStart(Seconds(input->duration, AV_TIME_BASE_Q));
  OSErr err = noErr;
  for (;;) {
    int ret = av_read_frame(input, packet);
    if (InputCutShort(movie)) break;
    if (ret < 0) {
      err = ReadError(ret);
      if (err != noErr) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof text);
        err = FailWith(err, movie.path + " could not be read: " + text);
      }
      break;
    }
    const AVStream* in = input->streams[packet->stream_index];
    if (in->discard != AVDISCARD_ALL) {
      ProgressAt(Seconds(packet->dts, in->time_base) - start);
      // An encrypted sample (common encryption, no key given) is no picture
      // or sound: copied, it would be written as if it were plain; decoded,
      // it gives noise. Either way the output would not be the movie. Most
      // such streams are refused when they are set up (their "pssh"
      // information); this catches those that say so only per sample.
      if (av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, nullptr))
        err = EncryptedStream(in);
      else
        err = handle(packet);
    }
    av_packet_unref(packet);
    if (err != noErr) break;
  }
  av_packet_free(&packet);
  ProgressEnd();
  // A file changed under the pass gives a movie of what was read, which is
  // not the input: it is never written as if it were.
  std::string change = InputChange(movie);
  if (change.empty()) return err;
  ForgetCause();  // what a cut-short read made a decoder or encoder meet comes after this
  return FailWith(ioErr, change);
}
