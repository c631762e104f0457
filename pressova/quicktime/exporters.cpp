// The movie export components and their defaults.
extern "C" {
#include <libavformat/avformat.h>
}

#include "pressova/quicktime/codecs.h"
#include "pressova/quicktime/exporters.h"

namespace {

// The initialisers follow member order: enabled, codec, width, height, frames per second, bit rate
// and key frame interval for video; enabled, codec, rate, channels and bit rate for sound.
ExportSettings Defaults(VideoSettings video, SoundSettings sound) { return {video, sound}; }

std::vector<ExporterKind> BuildKinds() {
  // The 3GPP handset classic: QCIF MPEG-4 Visual at 15 fps with mono AAC.
  ExportSettings handset =
      Defaults({true, kMp4v, 176, 144, 15 << 16, 64000, 15}, {true, kMp4a, 16000, 1, 24000});
  // ExporterKinds returns the kinds in this order. The QuickTime movie's defaults copy both
  // streams, with width, height, frame rate, sample rate and channels left at 0, the source's.
  return {
      {FourCharCode("3gpp"),
       "3GPP",
       ".3gp",
       "3gp",
       true,
       true,
       {kMp4v, kH263, kAvc1, kCopy},
       {kMp4a, kSamr, kCopy},
       handset},
      {FourCharCode("3gp2"),
       "3GPP2",
       ".3g2",
       "3g2",
       true,
       true,
       {kMp4v, kH263, kAvc1, kCopy},
       {kMp4a, kSamr, kCopy},
       handset},
      {FourCharCode("mpg4"),
       "MPEG-4",
       ".mp4",
       "mp4",
       true,
       false,
       {kMp4v, kAvc1, kCopy},
       {kMp4a, kCopy},
       Defaults({true, kMp4v, 320, 240, 15 << 16, 256000, 15}, {true, kMp4a, 44100, 2, 128000})},
      {FourCharCode("MooV"),
       "QuickTime Movie",
       ".mov",
       "mov",
       true,
       false,
       {kAvc1, kCopy},
       {kMp4a, kCopy},
       Defaults({true, kCopy, 0, 0, 0, 1000000, 30}, {true, kCopy, 0, 0, 128000})},
      {FourCharCode("WAVE"),
       "Wave",
       ".wav",
       "wav",
       false,
       false,
       {},
       {kLpcm},
       Defaults({false, 0, 0, 0, 0, 0, 0}, {true, kLpcm, 44100, 2, 0})},
  };
}

}  // namespace

const std::vector<ExporterKind>& ExporterKinds() {
  // Built once on the first call and kept for the rest of the program, so the references it
  // returns stay valid.
  static const std::vector<ExporterKind> kinds = BuildKinds();
  return kinds;
}

bool ExporterAvailable(const ExporterKind& kind) {
  // Looks up the muxer by its short name and checks only the default codecs; a sound-only kind
  // skips the video codec check.
  if (!av_guess_format(kind.muxer, nullptr, nullptr)) return false;
  if (kind.hasVideo && !CodecAvailable(kind.defaults.video.codec)) return false;
  return CodecAvailable(kind.defaults.sound.codec);
}
