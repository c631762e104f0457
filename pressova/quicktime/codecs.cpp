/*
 * Maps the codec codes of export settings to FFmpeg encoder ids and answers whether the linked
 * libraries can produce each, with 'copy' and AMR-NB always counted as available.
 */
#include "pressova/quicktime/codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

AVCodecID EncoderCodecId(OSType codec) {
  switch (codec) {
    case kMp4v:
      return AV_CODEC_ID_MPEG4;
    case kH263:
      return AV_CODEC_ID_H263;
    case kAvc1:
      return AV_CODEC_ID_H264;
    case kMp4a:
      return AV_CODEC_ID_AAC;
    case kLpcm:
      return AV_CODEC_ID_PCM_S16LE;
    default:
      return AV_CODEC_ID_NONE;
  }
}

bool CodecAvailable(OSType codec) {
  if (codec == kCopy || codec == kSamr) return true;  // libopencore-amrnb is linked in
  AVCodecID id = EncoderCodecId(codec);
  // A codec id that FFmpeg names but has no encoder built for counts as unavailable.
  return id != AV_CODEC_ID_NONE && avcodec_find_encoder(id) != nullptr;
}
