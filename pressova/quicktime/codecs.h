#pragma once
// The codecs that export settings name ("codc"), and the FFmpeg codec that
// encodes each.
#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "pressova/quicktime/quicktime.h"

constexpr OSType kMp4v = FourCharCode("mp4v");  // MPEG-4 Visual
constexpr OSType kH263 = FourCharCode("h263");
constexpr OSType kAvc1 = FourCharCode("avc1");  // H.264
constexpr OSType kMp4a = FourCharCode("mp4a");  // AAC
constexpr OSType kSamr = FourCharCode("samr");  // AMR-NB, encoded with libopencore-amrnb
constexpr OSType kLpcm = FourCharCode("lpcm");  // 16-bit PCM
constexpr OSType kCopy = FourCharCode("copy");  // the stream copied as it is

// AMR-NB: 8 kHz mono in one of eight modes, 4.75 to 12.2 kbit/s, in the
// order of the modes (3GPP TS 26.071).
constexpr uint32_t kAmrRate = 8000;
constexpr uint32_t kAmrBitRates[] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

// The FFmpeg codec that encodes `codec`; AV_CODEC_ID_NONE for 'copy', for
// AMR-NB (encoded outside FFmpeg) and for codes that name no codec.
AVCodecID EncoderCodecId(OSType codec);
// True when the linked libraries can produce the codec ('copy' always).
bool CodecAvailable(OSType codec);
