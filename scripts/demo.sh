#!/usr/bin/env bash
# The demo: makes a small 3GP with ffmpeg, rewrites it with the handset
# example settings, and shows what changed: rivetta's console, the atom
# trees of input and output in one list (lunvik-atoms), and that the media
# still reads the same.
# Then pressova exports the same sample as a 3GP with AMR-NB sound.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/demo-out"
rivetta="$root/$build/rivetta/rivetta"
viewer="$root/$build/viewer/lunvik-atoms"
mkdir -p "$out"
if [ ! -s "$out/sample.3gp" ]; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=15 \
    -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3 \
    -c:v mpeg4 -b:v 64k -c:a aac -b:a 24k -ac 1 -ar 16000 "$out/sample.3gp"
fi

echo "\$ rivetta demo-out/sample.3gp demo-out/handset.3gp examples/handset.ini"
# Shown in UTF-8 for this terminal; the programs write Shift_JIS by default.
LUNVIK_CODEPAGE=UTF-8 "$rivetta" "$out/sample.3gp" "$out/handset.3gp" "$root/examples/handset.ini" \
  | tr -d '\r' || echo "(exit status $?)"
echo
echo "\$ lunvik-atoms demo-out/sample.3gp demo-out/handset.3gp"
echo "(= same size and summary, ~ other size or summary, - only in the input, + only in the output)"
(cd "$root" && "$viewer" demo-out/sample.3gp demo-out/handset.3gp)
echo
if diff -q <(ffmpeg -nostdin -loglevel error -ignore_editlist 1 -i "$out/sample.3gp" -map 0 -c copy -f framemd5 - 2>/dev/null) \
           <(ffmpeg -nostdin -loglevel error -ignore_editlist 1 -i "$out/handset.3gp" -map 0 -c copy -f framemd5 - 2>/dev/null) >/dev/null; then
  echo "Every sample of the output reads the same as the input's (ffmpeg framemd5)."
else
  echo "The samples differ from the input's!"
  exit 1
fi
ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "$out/handset.3gp"

echo
echo "\$ pressova demo-out/sample.3gp demo-out/amr.3gp -c examples/pressova-3gpp-amr.ini"
LUNVIK_CODEPAGE=UTF-8 "$root/$build/pressova/pressova" "$out/sample.3gp" "$out/amr.3gp" \
  -c "$root/examples/pressova-3gpp-amr.ini" </dev/null | tr -d '\r' || echo "(exit status $?)"
ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of compact "$out/amr.3gp"
