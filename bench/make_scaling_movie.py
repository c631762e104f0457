#!/usr/bin/env python3
"""Movies for rivetta's scaling benchmarks, written straight to disk.

  make_scaling_movie.py chunks N OUT      one video track of N one-sample
                                          chunks: an "stco" of N entries and
                                          an "stsz" of N sizes, moov first
  make_scaling_movie.py fragments N OUT [BYTES]
                                          an empty-moov movie of N fragments,
                                          each a moof (mfhd, traf: tfhd with a
                                          base data offset, tfdt, trun with a
                                          data offset) and an mdat of one
                                          sample of BYTES bytes (16)

The bytes are what a muxer would write for such a movie (sizes, offsets and
counts all hold), but the samples are filler: the movies are for timing the
atom rewrite, not for playing.
"""
import struct
import sys

SAMPLE = 16  # bytes of every sample


def atom(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def full(version, flags):
    return struct.pack(">I", (version << 24) | flags)


def video_trak(samples, table_atoms):
    tkhd = full(0, 7) + struct.pack(">IIIII", 0, 0, 1, 0, samples) + bytes(8) + struct.pack(">hhhh", 0, 0, 0, 0)
    tkhd += struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000) + struct.pack(">II", 176 << 16, 144 << 16)
    mdhd = full(0, 0) + struct.pack(">IIII", 0, 0, 25, samples) + struct.pack(">HH", 0x55C4, 0)
    hdlr = full(0, 0) + struct.pack(">I", 0) + b"vide" + bytes(12) + b"video\0"
    entry = bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HH", 176, 144)
    entry += struct.pack(">II", 0x480000, 0x480000) + bytes(4) + struct.pack(">H", 1) + bytes(32)
    entry += struct.pack(">Hh", 24, -1)
    stsd = full(0, 0) + struct.pack(">I", 1) + atom(b"mp4v", entry)
    stts = full(0, 0) + struct.pack(">III", 1, samples, 1)
    stbl = atom(b"stsd", stsd) + atom(b"stts", stts) + table_atoms
    vmhd = full(0, 1) + bytes(8)
    dref = full(0, 0) + struct.pack(">I", 1) + atom(b"url ", full(0, 1))
    minf = atom(b"vmhd", vmhd) + atom(b"dinf", atom(b"dref", dref)) + atom(b"stbl", stbl)
    mdia = atom(b"mdhd", mdhd) + atom(b"hdlr", hdlr) + atom(b"minf", minf)
    return atom(b"trak", atom(b"tkhd", tkhd) + atom(b"mdia", mdia))


def mvhd(duration):
    body = full(0, 0) + struct.pack(">IIII", 0, 0, 25, duration) + struct.pack(">IH", 0x10000, 0x100) + bytes(10)
    body += struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000) + bytes(24) + struct.pack(">I", 2)
    return atom(b"mvhd", body)


FTYP = atom(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41")


def write_chunks(n, path):
    # Sizes of the atoms around the two big tables, to place the mdat.
    stsc = atom(b"stsc", full(0, 0) + struct.pack(">IIII", 1, 1, 1, 1))
    stsz_size = 8 + 12 + 4 * n
    stco_size = 8 + 8 + 4 * n
    probe = video_trak(n, stsc)
    moov_size = 8 + len(mvhd(n)) + len(probe) + stsz_size + stco_size
    first = len(FTYP) + moov_size + 8
    with open(path, "wb") as f:
        f.write(FTYP)
        f.write(struct.pack(">I", moov_size) + b"moov" + mvhd(n))
        trak = video_trak(n, stsc + b"\0" * (stsz_size + stco_size))
        head = trak[: len(trak) - stsz_size - stco_size]  # every header up to the tables
        f.write(head)
        f.write(struct.pack(">I", stsz_size) + b"stsz" + full(0, 0) + struct.pack(">II", 0, n))
        block = 1 << 16
        size_block = struct.pack(">I", SAMPLE) * block
        for i in range(0, n, block):
            f.write(size_block[: 4 * min(block, n - i)])
        f.write(struct.pack(">I", stco_size) + b"stco" + full(0, 0) + struct.pack(">I", n))
        for i in range(0, n, block):
            count = min(block, n - i)
            f.write(struct.pack(">%dI" % count, *range(first + i * SAMPLE, first + (i + count) * SAMPLE, SAMPLE)))
        mdat = 8 + n * SAMPLE
        if mdat > 0xFFFFFFFF:
            sys.exit("too many chunks for a 32-bit mdat")
        f.write(struct.pack(">I", mdat) + b"mdat")
        filler = b"S" * (SAMPLE * block)
        for i in range(0, n, block):
            f.write(filler[: SAMPLE * min(block, n - i)])


def write_fragments(n, path, sample=SAMPLE):
    trex = atom(b"trex", full(0, 0) + struct.pack(">IIIII", 1, 1, 1, sample, 0))
    stsc = atom(b"stsc", full(0, 0) + struct.pack(">I", 0))
    empty = atom(b"stsz", full(0, 0) + struct.pack(">II", 0, 0)) + atom(b"stco", full(0, 0) + struct.pack(">I", 0))
    moov = atom(b"moov", mvhd(0) + video_trak(0, stsc + empty) + atom(b"mvex", trex))
    position = len(FTYP) + len(moov)
    with open(path, "wb") as f:
        f.write(FTYP)
        f.write(moov)
        out = []
        for i in range(n):
            tfhd = atom(b"tfhd", full(0, 1) + struct.pack(">IQ", 1, position))
            tfdt = atom(b"tfdt", full(1, 0) + struct.pack(">Q", i))
            trun_size = 8 + 12 + 4
            traf_size = 8 + len(tfhd) + len(tfdt) + trun_size
            moof_size = 8 + 16 + traf_size
            trun = atom(b"trun", full(0, 0x201) + struct.pack(">Ii", 1, moof_size + 8) + struct.pack(">I", sample))
            moof = atom(b"moof", atom(b"mfhd", full(0, 0) + struct.pack(">I", i + 1)) + atom(b"traf", tfhd + tfdt + trun))
            out.append(moof + atom(b"mdat", b"F" * sample))
            position += len(out[-1])
            if len(out) >= 4096 or len(out) * sample >= 1 << 24:
                f.write(b"".join(out))
                out = []
        f.write(b"".join(out))


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("chunks", "fragments"):
        sys.exit(__doc__)
    if sys.argv[1] == "chunks" and len(sys.argv) == 4:
        write_chunks(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "fragments":
        write_fragments(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else SAMPLE)
    else:
        sys.exit(__doc__)
