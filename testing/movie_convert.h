#pragma once
// Test support: byte-level conversions of whole movies into forms that the
// ffmpeg command does not write itself (64-bit chunk offsets, a 64-bit media
// data size, encryption information in every track fragment), and a parser
// that reads 64-bit atom sizes.
//
// A conversion rebuilds the atom tree, keeping every leaf's bytes, and then
// moves each file offset it knows ("stco", "co64", "tfhd" base data offsets,
// "trun" data offsets, "saio" offsets, "tfra" moof offsets, the "mfro" size)
// to where its target went. Segment indexes ("sidx") and item locations are
// not corrected: the conversions are for movies without them.
#include <cstdint>
#include <string>
#include <vector>

#include "atoms/bytes.h"

// An atom as found in a movie: `header` is 8, or 16 for a 64-bit size.
struct MovieAtom {
  ByteString type;
  int64_t offset = 0;
  int64_t size = 0;
  int header = 8;
  std::vector<MovieAtom> children;
  int64_t Body() const { return offset + header; }
  int64_t End() const { return offset + size; }
};

// The atom tree of a movie. The containers walked are those a movie's
// offsets live in: moov, trak, mdia, minf, stbl, edts, dinf, mvex, moof,
// traf and mfra. A size of 0 runs to the end of its level; a size that
// cannot be (below its header, past its level) ends the level.
std::vector<MovieAtom> ParseMovie(const ByteString& bytes);
// Every atom of the type path ("moov/trak/mdia/minf/stbl/stco").
std::vector<const MovieAtom*> FindMovieAtoms(const std::vector<MovieAtom>& atoms, const std::string& path);
// True when every walked container is filled exactly by its children and
// the top level by the file.
bool MovieLevelsExact(const std::vector<MovieAtom>& atoms, int64_t length);

// Every "stco" rewritten as a "co64" with the same offsets, 64 bits wide.
// The containers above grow; chunk offsets behind a grown "moov" (a movie
// whose "moov" comes first) move with the growth.
ByteString WithCo64ChunkOffsets(const ByteString& movie);
// Every top-level "mdat" written with a 16-byte header: size field 1 and a
// 64-bit size. Every offset behind the header moves by 8.
ByteString WithLargeMdatSizes(const ByteString& movie);
// Every "senc" of a sample table moved behind its "saio" and "saiz", so that
// a reader takes the initialisation vectors through the "saio" offset
// rather than from the "senc" it meets first.
ByteString WithSencAfterSaio(const ByteString& movie);
// For a fragmented movie that ffmpeg encrypted (scheme "cenc") with
// -fflags +bitexact but wrote without per-fragment encryption information:
// "saiz", "saio" and "senc" appended to every "traf", in this order. The
// 8-byte initialisation vectors are what ffmpeg used: from 0, one up per
// sample of each track. The "saio" offset counts from the fragment's base
// to the first vector in the "senc".
ByteString WithFragmentEncryptionInfo(const ByteString& movie);
