#pragma once
// What export and flattening share: streams copied into the output, packets
// copied, and the one pass over a movie's packets.
#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

#include "pressova/quicktime/service_state.h"
#include "pressova/quicktime/writer.h"

struct AVPacket;
struct AVStream;

// A time stamp in seconds (0 for none).
double Seconds(int64_t ts, AVRational timeBase);
// Where the movie's time starts, in seconds.
double StartSeconds(const MovieRecord& movie);
// "stream 1 (audio, opus)", for causes.
std::string StreamText(const AVStream* stream);

// Adds to `output` a stream that copies `in` as it is: codec parameters,
// timing, disposition, metadata and side data (the display matrix among
// them, so a turned picture is shown turned as before). codecErr, with the
// cause naming the stream and `fileText` ("the 3GPP file"), when the file
// cannot hold it.
// An encrypted stream (common encryption; FFmpeg is given no key) holds
// samples that are neither pictures nor sound: copying or decoding it never
// gives the movie. RefuseEncrypted fails (with the cause) for a stream that
// says so in its set-up; EncryptedStream fails for one whose samples say so.
OSErr RefuseEncrypted(const AVStream* in);
OSErr EncryptedStream(const AVStream* in);
OSErr AddCopiedStream(OutputFile& output, const AVStream* in, const std::string& fileText, AVStream*& out);
// Writes a packet of input stream `in` as a packet of output stream `out`.
OSErr WriteCopiedPacket(OutputFile& output, const AVStream* in, const AVStream* out, AVPacket* packet);

// Reads the movie's packets from where RewindMovie put it (its start) and
// hands each one of a stream that is not discarded to `handle`, showing the
// progress. Ends at the end
// of the movie, at the first error that `handle` returns, or with ioErr (and
// its cause) when the input cannot be read whole: a read that fails, or a
// file that another process changed under the pass.
using PacketHandler = std::function<OSErr(AVPacket* packet)>;
OSErr ForEachPacket(MovieRecord& movie, const PacketHandler& handle);
