#pragma once
// A movie's input: the demuxer reading the held movie file, and what
// happens to the file while it is read.
#include <string>

#include "pressova/quicktime/service_state.h"

// Opens the demuxer on `file` for `movie` and finds its streams: noErr, ioErr
// when the file cannot be read, noMovieFound when it holds no video or sound
// stream.
OSErr OpenMovieInput(MovieRecord& movie, MovieFileRecord& file);
void CloseMovieInput(MovieRecord& movie);
// Positions the movie at its start for another pass over its packets. Done
// before any of its streams is discarded: a seek made with the video stream
// discarded leaves the sound without the skip of its encoder's priming
// samples.
void RewindMovie(MovieRecord& movie);
// True once a read has found the file shorter than it was: cheap enough to
// ask after every packet.
bool InputCutShort(const MovieRecord& movie);
// Empty while the file reads as it did when the movie was made; otherwise
// what another process did to it (cut it short, made it longer). The file is
// read through the read cache, never mapped, so a file cut short is read
// short here rather than ending the process.
std::string InputChange(const MovieRecord& movie);
