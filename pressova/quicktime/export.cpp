// Export through a component: the movie's first video and first sound
// stream decoded, the picture turned as the track shows it and scaled, the
// sound resampled, to the component's settings and encoded again (or
// copied), then muxed into the component's file format. AMR-NB is encoded
// with libopencore-amrnb, which Debian's FFmpeg lacks as an encoder, and
// muxed by libavformat like any other stream.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <opencore-amrnb/interf_enc.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "pressova/quicktime/codecs.h"
#include "pressova/quicktime/export.h"
#include "pressova/quicktime/h264_levels.h"
#include "pressova/quicktime/library_messages.h"
#include "pressova/quicktime/movie_input.h"
#include "pressova/quicktime/packets.h"
#include "pressova/quicktime/picture_turn.h"
#include "pressova/quicktime/writer.h"

namespace {

// AMR-NB frames: 20 ms of 160 samples (3GPP TS 26.071).
constexpr int kAmrFrameSamples = 160;
constexpr int kAmrMaxFrameBytes = 32;
// Block of PCM samples per packet for encoders that take any frame size.
constexpr int kPcmBlock = 1024;
// A gap in the video longer than this is skipped, not filled with repeats,
// so a crafted time stamp cannot make the export run for hours.
constexpr int kMaxRepeatSeconds = 10;
// Reference frames of handset H.264, as x264 uses by default, where the
// level's picture buffer holds them.
constexpr int kHandsetReferenceFrames = 3;

struct VideoPath {
  int inIndex = -1;
  bool copy = false;
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* out = nullptr;
  SwsContext* scaler = nullptr;
  PictureTurn turn;  // as the track is shown
  AVFrame* decoded = nullptr;
  AVFrame* unturned = nullptr;  // scaled, before the turn (only when there is one)
  AVFrame* scaled = nullptr;    // what the encoder takes
  AVRational rate{0, 1};
  int64_t nextIndex = 0;
};

struct SoundPath {
  int inIndex = -1;
  bool copy = false;
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;  // null for AMR-NB
  void* amr = nullptr;
  Mode amrMode = MR122;
  AVStream* out = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* converted = nullptr;
  AVFrame* block = nullptr;
  int rate = 0;
  AVChannelLayout layout{};
  AVSampleFormat format = AV_SAMPLE_FMT_S16;
  int frameSamples = 0;
  int64_t samplesOut = 0;
};

struct ExportJob {
  MovieRecord* movie = nullptr;
  const ExporterKind* kind = nullptr;
  std::string fileText;  // "the 3GPP file", for causes
  std::string destination;
  OutputFile output;
  VideoPath video;
  SoundPath sound;
  AVPacket* packet = nullptr;  // encoded output
  double startSeconds = 0;
};

// The AMR-NB mode of a bit rate (the settings hold one of the eight).
Mode AmrMode(uint32_t bitRate) {
  int mode = 0;
  while (mode + 1 < int(std::size(kAmrBitRates)) && kAmrBitRates[mode] < bitRate) ++mode;
  return Mode(mode);
}

// ": " and FFmpeg's reason, to close a cause, when FFmpeg gave one.
std::string Because() {
  std::string why = LastLibraryMessage();
  return why.empty() ? "" : ": " + why;
}

OSErr OpenDecoder(const AVStream* in, AVCodecContext*& context) {
  if (OSErr err = RefuseEncrypted(in)) return err;
  const AVCodec* codec = avcodec_find_decoder(in->codecpar->codec_id);
  if (codec) context = avcodec_alloc_context3(codec);
  if (!context) return FailWith(codecErr, StreamText(in) + " cannot be decoded");
  ForgetLibraryMessages();
  if (avcodec_parameters_to_context(context, in->codecpar) < 0) return codecErr;
  context->pkt_timebase = in->time_base;
  context->thread_count = 0;  // as many as the machine has
  if (avcodec_open2(context, codec, nullptr) < 0)
    return FailWith(codecErr, StreamText(in) + " cannot be decoded" + Because());
  return noErr;
}

// Opens an encoder set up in `context`; a refusal names what it refused.
OSErr OpenEncoder(AVCodecContext* context, const std::string& what) {
  const AVCodec* codec = context->codec;  // a failed open forgets it
  ForgetLibraryMessages();
  if (avcodec_open2(context, codec, nullptr) < 0)
    return FailWith(codecErr, std::string("the ") + codec->name + " encoder refused " + what + Because());
  return noErr;
}

bool AddEncodedStream(ExportJob& job, AVCodecContext* encoder, AVStream*& out) {
  out = avformat_new_stream(job.output.format, nullptr);
  if (!out || avcodec_parameters_from_context(out->codecpar, encoder) < 0) return false;
  out->time_base = encoder->time_base;
  return true;
}

AVRational SourceFrameRate(const AVStream* in) {
  if (in->avg_frame_rate.num > 0 && in->avg_frame_rate.den > 0) return in->avg_frame_rate;
  if (in->r_frame_rate.num > 0 && in->r_frame_rate.den > 0) return in->r_frame_rate;
  return {25, 1};
}

// How the track shows its picture, from its display matrix.
OSErr TurnOfStream(const AVStream* in, PictureTurn& turn) {
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!side || size < 9 * sizeof(int32_t)) return noErr;  // shown as coded
  int32_t matrix[9];
  std::memcpy(matrix, side, sizeof matrix);
  if (TurnOfDisplayMatrix(matrix, turn)) return noErr;
  return FailWith(codecErr, StreamText(in) +
                                " is shown through a display matrix that is no quarter turn or "
                                "mirror, which the export does not render");
}

// Planes of bytes that turn into planes of bytes: with a quarter turn the
// chroma planes must be subsampled alike both ways.
bool Turnable(AVPixelFormat format, const PictureTurn& turn) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)))
    return false;
  for (int i = 0; i < d->nb_components; ++i)
    if (d->comp[i].depth != 8 || d->comp[i].step != 1) return false;
  return !turn.SwapsSides() || d->log2_chroma_w == d->log2_chroma_h;
}

void TurnFrame(const AVFrame* from, AVFrame* to, const PictureTurn& turn) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(from->format));
  int planes = av_pix_fmt_count_planes(AVPixelFormat(from->format));
  for (int p = 0; p < planes; ++p) {
    bool chroma = p == 1 || p == 2;
    int width = chroma ? AV_CEIL_RSHIFT(from->width, d->log2_chroma_w) : from->width;
    int height = chroma ? AV_CEIL_RSHIFT(from->height, d->log2_chroma_h) : from->height;
    TurnPlane(from->data[p], from->linesize[p], width, height, to->data[p], to->linesize[p], turn);
  }
}

std::string PictureText(const AVCodecContext* e) {
  char text[96];
  std::snprintf(text, sizeof text, "%dx%d at %g fps and %lld bit/s", e->width, e->height,
                av_q2d(e->framerate), static_cast<long long>(e->bit_rate));
  return text;
}

// H.264 that handsets decode: Constrained Baseline at the lowest level that
// holds the picture, with its reference frames and its rate within the
// level's buffers.
OSErr SetUpHandsetH264(AVCodecContext* e) {
  const H264Level* level =
      LowestBaselineLevel(e->width, e->height, av_q2d(e->framerate), uint32_t(e->bit_rate));
  if (!level) return FailWith(codecErr, "no level of H.264 Constrained Baseline holds " + PictureText(e));
  // x264's "baseline" is Constrained Baseline: no B-slices, CAVLC, and
  // constraint_set1 written.
  if (av_opt_set(e->priv_data, "profile", "baseline", 0) < 0)
    e->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  e->level = level->idc;
  e->refs = std::min(kHandsetReferenceFrames, ReferenceFramesAt(*level, e->width, e->height));
  e->rc_max_rate = e->bit_rate;
  e->rc_buffer_size = int(std::min<int64_t>(e->bit_rate, int64_t(level->maxCodedPictureBuffer) * 1000));
  return noErr;
}

AVFrame* PictureFrame(AVPixelFormat format, int width, int height) {
  AVFrame* frame = av_frame_alloc();
  if (!frame) return nullptr;
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame, 0) < 0) av_frame_free(&frame);
  return frame;
}

OSErr SetUpVideo(ExportJob& job, const VideoSettings& settings) {
  VideoPath& v = job.video;
  const AVStream* in = job.movie->format->streams[v.inIndex];
  if (settings.codec == kCopy) {
    v.copy = true;
    return AddCopiedStream(job.output, in, job.fileText, v.out);
  }
  OSErr err = TurnOfStream(in, v.turn);
  if (err == noErr) err = OpenDecoder(in, v.decoder);
  if (err != noErr) return err;
  const AVCodec* codec = avcodec_find_encoder(EncoderCodecId(settings.codec));
  v.encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!v.encoder) return codecErr;
  AVCodecContext* e = v.encoder;
  // The picture as it is shown; the settings' size, or that one's.
  int shownWidth = v.turn.SwapsSides() ? in->codecpar->height : in->codecpar->width;
  int shownHeight = v.turn.SwapsSides() ? in->codecpar->width : in->codecpar->height;
  e->width = settings.width ? int(settings.width) : std::max(2, shownWidth & ~1);  // 4:2:0 needs even sizes
  e->height = settings.height ? int(settings.height) : std::max(2, shownHeight & ~1);
  v.rate = settings.framesPerSecond ? av_d2q(settings.framesPerSecond / 65536.0, 65535) : SourceFrameRate(in);
  if (v.rate.num <= 0 || v.rate.den <= 0) v.rate = SourceFrameRate(in);
  e->time_base = av_inv_q(v.rate);
  e->framerate = v.rate;
  e->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  e->sample_aspect_ratio = {1, 1};
  e->bit_rate = settings.bitRate;
  e->gop_size = int(settings.keyFrameInterval);
  e->max_b_frames = 0;  // handsets of the 3GPP profiles decode no B-frames
  e->thread_count = 0;
  if (job.output.format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (settings.codec == kAvc1 && job.kind->handsetH264 && (err = SetUpHandsetH264(e)) != noErr) return err;
  if ((err = OpenEncoder(e, PictureText(e))) != noErr) return err;
  if (!v.turn.Identity() && !Turnable(e->pix_fmt, v.turn))
    return FailWith(codecErr, std::string("the ") + codec->name + " encoder's pictures cannot be turned as " +
                                  StreamText(in) + " is shown");
  v.decoded = av_frame_alloc();
  v.scaled = PictureFrame(e->pix_fmt, e->width, e->height);
  if (!v.turn.Identity())
    v.unturned = PictureFrame(e->pix_fmt, v.turn.SwapsSides() ? e->height : e->width,
                              v.turn.SwapsSides() ? e->width : e->height);
  if (!v.decoded || !v.scaled || (!v.turn.Identity() && !v.unturned)) return codecErr;
  if (!AddEncodedStream(job, e, v.out)) return codecErr;
  v.out->avg_frame_rate = v.rate;
  return noErr;
}

// The nearest sample rate that the encoder takes, for the source's rate
// (a rate the settings name is one the encoder takes).
int SupportedRate(const AVCodec* codec, int wanted) {
  if (!codec->supported_samplerates) return wanted;
  int best = codec->supported_samplerates[0];
  for (const int* r = codec->supported_samplerates; *r; ++r)
    if (std::abs(*r - wanted) < std::abs(best - wanted)) best = *r;
  return best;
}

OSErr SetUpAmrNb(ExportJob& job, const SoundSettings& settings) {
  SoundPath& s = job.sound;
  s.rate = kAmrRate;
  s.format = AV_SAMPLE_FMT_S16;
  s.frameSamples = kAmrFrameSamples;
  s.amrMode = AmrMode(settings.bitRate);
  s.amr = Encoder_Interface_init(0);
  if (!s.amr) return FailWith(codecErr, "the AMR-NB encoder did not start");
  av_channel_layout_default(&s.layout, 1);
  s.out = avformat_new_stream(job.output.format, nullptr);
  if (!s.out) return codecErr;
  AVCodecParameters* par = s.out->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AMR_NB;
  par->sample_rate = kAmrRate;
  par->frame_size = kAmrFrameSamples;
  par->bit_rate = kAmrBitRates[s.amrMode];
  av_channel_layout_default(&par->ch_layout, 1);
  s.out->time_base = {1, kAmrRate};
  return noErr;
}

OSErr SetUpSoundEncoder(ExportJob& job, const SoundSettings& settings, int sourceRate, int channels) {
  SoundPath& s = job.sound;
  const AVCodec* codec = avcodec_find_encoder(EncoderCodecId(settings.codec));
  s.encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!s.encoder) return codecErr;
  AVCodecContext* e = s.encoder;
  s.rate = settings.rate ? int(settings.rate) : SupportedRate(codec, sourceRate);
  e->sample_rate = s.rate;
  e->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&e->ch_layout, std::max(1, channels));
  e->bit_rate = settings.bitRate;
  e->time_base = {1, s.rate};
  if (job.output.format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  char what[96];
  std::snprintf(what, sizeof what, "%d Hz, %d channels and %u bit/s", s.rate, channels, settings.bitRate);
  OSErr err = OpenEncoder(e, what);
  if (err != noErr) return err;
  s.format = e->sample_fmt;
  av_channel_layout_copy(&s.layout, &e->ch_layout);
  s.frameSamples = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || e->frame_size <= 0
                       ? kPcmBlock
                       : e->frame_size;
  return AddEncodedStream(job, e, s.out) ? noErr : codecErr;
}

OSErr SetUpSound(ExportJob& job, const SoundSettings& settings) {
  SoundPath& s = job.sound;
  const AVStream* in = job.movie->format->streams[s.inIndex];
  if (settings.codec == kCopy) {
    s.copy = true;
    return AddCopiedStream(job.output, in, job.fileText, s.out);
  }
  OSErr err = OpenDecoder(in, s.decoder);
  if (err != noErr) return err;
  int sourceRate = in->codecpar->sample_rate > 0 ? in->codecpar->sample_rate : 44100;
  int sourceChannels = in->codecpar->ch_layout.nb_channels > 0 ? in->codecpar->ch_layout.nb_channels : 2;
  int channels = int(settings.channels ? settings.channels : uint32_t(sourceChannels));
  err = settings.codec == kSamr ? SetUpAmrNb(job, settings)
                                : SetUpSoundEncoder(job, settings, sourceRate, channels);
  if (err != noErr) return err;
  s.fifo = av_audio_fifo_alloc(s.format, s.layout.nb_channels, s.frameSamples * 4);
  s.decoded = av_frame_alloc();
  s.converted = av_frame_alloc();
  s.block = av_frame_alloc();
  if (!s.fifo || !s.decoded || !s.converted || !s.block) return codecErr;
  return noErr;
}

void FreeJob(ExportJob& job) {
  VideoPath& v = job.video;
  avcodec_free_context(&v.decoder);
  avcodec_free_context(&v.encoder);
  sws_freeContext(v.scaler);
  av_frame_free(&v.decoded);
  av_frame_free(&v.unturned);
  av_frame_free(&v.scaled);
  SoundPath& s = job.sound;
  avcodec_free_context(&s.decoder);
  avcodec_free_context(&s.encoder);
  if (s.amr) Encoder_Interface_exit(s.amr);
  swr_free(&s.resampler);
  if (s.fifo) av_audio_fifo_free(s.fifo);
  av_frame_free(&s.decoded);
  av_frame_free(&s.converted);
  av_frame_free(&s.block);
  av_channel_layout_uninit(&s.layout);
  av_packet_free(&job.packet);
}

// Sends a frame (null: the end) to an encoder and writes what comes out.
OSErr Encode(ExportJob& job, AVCodecContext* encoder, AVStream* out, AVFrame* frame) {
  if (avcodec_send_frame(encoder, frame) < 0) return codecErr;
  for (;;) {
    int ret = avcodec_receive_packet(encoder, job.packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return noErr;
    if (ret < 0) return codecErr;
    av_packet_rescale_ts(job.packet, encoder->time_base, out->time_base);
    job.packet->stream_index = out->index;
    OSErr err = WriteOutputPacket(job.output, job.packet);
    if (err != noErr) return err;
  }
}

// Encodes the decoded picture once for every output frame time it covers.
OSErr EmitVideoFrame(ExportJob& job) {
  VideoPath& v = job.video;
  AVFrame* d = v.decoded;
  const AVStream* in = job.movie->format->streams[v.inIndex];
  double t = Seconds(d->best_effort_timestamp, in->time_base) - job.startSeconds;
  int64_t target = d->best_effort_timestamp == AV_NOPTS_VALUE ? v.nextIndex : std::llrint(t * av_q2d(v.rate));
  if (target < v.nextIndex) return noErr;  // a frame between two output times
  if (target - v.nextIndex > kMaxRepeatSeconds * av_q2d(v.rate)) v.nextIndex = target;

  // Scaled to the size that, turned as the track is shown, is the
  // encoder's; turning the smaller picture costs less than turning the
  // decoded one and gives the same.
  AVFrame* to = v.unturned ? v.unturned : v.scaled;
  v.scaler =
      sws_getCachedContext(v.scaler, d->width, d->height, AVPixelFormat(d->format), to->width, to->height,
                           AVPixelFormat(to->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
  // The encoder may still hold the previous picture.
  if (!v.scaler || av_frame_make_writable(v.scaled) < 0) return codecErr;
  sws_scale(v.scaler, d->data, d->linesize, 0, d->height, to->data, to->linesize);
  if (v.unturned) TurnFrame(v.unturned, v.scaled, v.turn);
  for (; v.nextIndex <= target; ++v.nextIndex) {
    v.scaled->pts = v.nextIndex;
    OSErr err = Encode(job, v.encoder, v.out, v.scaled);
    if (err != noErr) return err;
  }
  return noErr;
}

OSErr DecodeVideo(ExportJob& job, AVPacket* packet) {
  VideoPath& v = job.video;
  if (avcodec_send_packet(v.decoder, packet) < 0 && packet) return noErr;  // a damaged packet is skipped
  for (;;) {
    int ret = avcodec_receive_frame(v.decoder, v.decoded);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return noErr;
    if (ret < 0) return noErr;
    OSErr err = EmitVideoFrame(job);
    av_frame_unref(v.decoded);
    if (err != noErr) return err;
  }
}

OSErr EncodeAmrBlock(ExportJob& job, AVFrame* block) {
  SoundPath& s = job.sound;
  uint8_t frame[kAmrMaxFrameBytes];
  int bytes =
      Encoder_Interface_Encode(s.amr, s.amrMode, reinterpret_cast<const short*>(block->data[0]), frame, 0);
  if (bytes <= 0) return codecErr;
  if (av_new_packet(job.packet, bytes) < 0) return codecErr;
  std::copy(frame, frame + bytes, job.packet->data);
  job.packet->pts = job.packet->dts = block->pts;
  job.packet->duration = kAmrFrameSamples;
  av_packet_rescale_ts(job.packet, AVRational{1, kAmrRate}, s.out->time_base);
  job.packet->stream_index = s.out->index;
  return WriteOutputPacket(job.output, job.packet);
}

// Encodes whole blocks from the FIFO; at the end also the last partial one.
OSErr DrainSoundFifo(ExportJob& job, bool atEnd) {
  SoundPath& s = job.sound;
  for (;;) {
    int available = av_audio_fifo_size(s.fifo);
    if (available == 0 || (available < s.frameSamples && !atEnd)) return noErr;
    int count = std::min(available, s.frameSamples);
    av_frame_unref(s.block);
    s.block->format = s.format;
    s.block->sample_rate = s.rate;
    av_channel_layout_copy(&s.block->ch_layout, &s.layout);
    // AMR-NB frames are always whole: the last one is padded with silence.
    s.block->nb_samples = s.amr ? s.frameSamples : count;
    if (av_frame_get_buffer(s.block, 0) < 0) return codecErr;
    if (s.amr) av_samples_set_silence(s.block->data, 0, s.frameSamples, s.layout.nb_channels, s.format);
    if (av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(s.block->data), count) != count) return codecErr;
    s.block->pts = s.samplesOut;
    s.samplesOut += s.block->nb_samples;
    OSErr err = s.amr ? EncodeAmrBlock(job, s.block) : Encode(job, s.encoder, s.out, s.block);
    if (err != noErr) return err;
  }
}

// Resamples `frame` (null: what the resampler still holds) into the FIFO.
OSErr Resample(ExportJob& job, const AVFrame* frame) {
  SoundPath& s = job.sound;
  if (!s.resampler) {
    if (!frame) return noErr;
    if (swr_alloc_set_opts2(&s.resampler, &s.layout, s.format, s.rate,
                            const_cast<AVChannelLayout*>(&frame->ch_layout), AVSampleFormat(frame->format),
                            frame->sample_rate, 0, nullptr) < 0 ||
        swr_init(s.resampler) < 0)
      return codecErr;
  }
  int room = swr_get_out_samples(s.resampler, frame ? frame->nb_samples : 0);
  if (room <= 0) return noErr;
  if (s.converted->nb_samples < room) {
    av_frame_unref(s.converted);
    s.converted->format = s.format;
    s.converted->nb_samples = room;
    av_channel_layout_copy(&s.converted->ch_layout, &s.layout);
    if (av_frame_get_buffer(s.converted, 0) < 0) return codecErr;
  }
  int made = swr_convert(s.resampler, s.converted->data, room,
                         frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                         frame ? frame->nb_samples : 0);
  if (made < 0) return codecErr;
  if (made > 0 && av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(s.converted->data), made) != made)
    return codecErr;
  return noErr;
}

OSErr DecodeSound(ExportJob& job, AVPacket* packet) {
  SoundPath& s = job.sound;
  if (avcodec_send_packet(s.decoder, packet) < 0 && packet) return noErr;
  for (;;) {
    int ret = avcodec_receive_frame(s.decoder, s.decoded);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return noErr;
    if (ret < 0) return noErr;
    OSErr err = Resample(job, s.decoded);
    av_frame_unref(s.decoded);
    if (err == noErr) err = DrainSoundFifo(job, false);
    if (err != noErr) return err;
  }
}

OSErr ConvertPacket(ExportJob& job, AVPacket* packet) {
  int index = packet->stream_index;
  const AVStream* in = job.movie->format->streams[index];
  if (index == job.video.inIndex)
    return job.video.copy ? WriteCopiedPacket(job.output, in, job.video.out, packet)
                          : DecodeVideo(job, packet);
  if (index == job.sound.inIndex)
    return job.sound.copy ? WriteCopiedPacket(job.output, in, job.sound.out, packet)
                          : DecodeSound(job, packet);
  return noErr;
}

OSErr ReadAndConvert(ExportJob& job) {
  OSErr err = ForEachPacket(*job.movie, [&](AVPacket* packet) { return ConvertPacket(job, packet); });
  if (err != noErr) return err;

  // The end: what the decoders, the resampler and the encoders still hold.
  if (job.video.encoder) {
    err = DecodeVideo(job, nullptr);
    if (err == noErr) err = Encode(job, job.video.encoder, job.video.out, nullptr);
    if (err != noErr) return err;
  }
  if (job.sound.decoder) {
    err = DecodeSound(job, nullptr);
    if (err == noErr) err = Resample(job, nullptr);
    if (err == noErr) err = DrainSoundFifo(job, true);
    if (err == noErr && job.sound.encoder) err = Encode(job, job.sound.encoder, job.sound.out, nullptr);
  }
  return err;
}

OSErr RunExport(ExportJob& job, const ExporterKind& kind, const ExportSettings& settings) {
  AVFormatContext* input = job.movie->format;
  if (kind.hasVideo && settings.video.enabled)
    job.video.inIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (settings.sound.enabled)
    job.sound.inIndex = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (job.video.inIndex < 0) job.video.inIndex = -1;
  if (job.sound.inIndex < 0) job.sound.inIndex = -1;
  if (job.video.inIndex < 0 && job.sound.inIndex < 0)
    return FailWith(codecErr, std::string("the movie has no ") + (kind.hasVideo ? "video or " : "") +
                                  "sound stream that the " + kind.name + " component writes");
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (int(i) != job.video.inIndex && int(i) != job.sound.inIndex)
      input->streams[i]->discard = AVDISCARD_ALL;

  OSErr err = OpenOutputFile(job.output, job.destination, kind.muxer);
  if (err != noErr) return err;
  job.packet = av_packet_alloc();
  if (!job.packet) return codecErr;
  if (job.video.inIndex >= 0 && (err = SetUpVideo(job, settings.video)) != noErr) return err;
  if (job.sound.inIndex >= 0 && (err = SetUpSound(job, settings.sound)) != noErr) return err;
  // A new movie is made now, as its header says.
  av_dict_set(&job.output.format->metadata, "creation_time", "now", 0);
  err = WriteOutputHeader(job.output, nullptr);
  if (err == noErr) err = ReadAndConvert(job);
  return err == noErr ? FinishOutputFile(job.output) : err;
}

}  // namespace

OSErr ExportMovie(MovieRecord& movie, const ExporterKind& kind, const ExportSettings& settings,
                  const std::string& destination) {
  if (destination == movie.path || SameFile(destination, movie.path)) return wrPermErr;
  // Settings the component cannot export with are refused, never replaced.
  std::string fault = SettingsFault(kind, settings);
  if (!fault.empty()) return FailWith(paramErr, fault);
  RewindMovie(movie);
  ExportJob job;
  job.movie = &movie;
  job.kind = &kind;
  job.fileText = std::string("the ") + kind.name + " file";
  job.destination = destination;
  job.startSeconds = StartSeconds(movie);
  OSErr err = RunExport(job, kind, settings);
  if (err != noErr) AbandonOutputFile(job.output);
  for (unsigned i = 0; i < movie.format->nb_streams; ++i)
    movie.format->streams[i]->discard = AVDISCARD_DEFAULT;
  FreeJob(job);
  return err;
}
