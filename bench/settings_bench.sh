#!/usr/bin/env bash
# Settings files with many items, timed with /usr/bin/time (seconds, peak RSS):
#   rivetta  a one-second movie rewritten with N [InsertAtom] items, N
#            [DeleteAtom] items, and both at once;
#   pressova the same movie exported (-c) with a settings file of a tree of
#            sections, ten children to each (N leaves, 1.11 N sections), and
#            with N sections that are all children of section "0".
# Every run must exit with 0; the insert run's output must have grown by the
# eight bytes of each inserted atom.
# Usage: bench/settings_bench.sh [build folder] [N]      (defaults: build 100000)
set -euo pipefail
build=$(realpath "${1:-build}")
items=${2:-100000}
rivetta=$build/rivetta/rivetta
pressova=$build/pressova/pressova
TIME=/usr/bin/time
[ -x "$TIME" ] || { echo "settings_bench: needs $TIME (apt-get install time)" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "settings_bench: needs ffmpeg" >&2; exit 2; }
[ -x "$rivetta" ] || { echo "settings_bench: no rivetta in $build" >&2; exit 2; }
work=$(mktemp -d /tmp/settings-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=64x64:rate=10" -t 1 -c:v mpeg4 "$work/in.mp4"

# rivetta: inserts at the end of "moov" and of its "trak" (the atom is an empty
# "free"); deletes of N different types, the first of them "free".
awk -v n="$items" 'BEGIN {
  printf "[InsertAtom]\r\n"
  for (i = 0; i < n; i++) printf "Item%d=%s\r\n", i, (i % 2 ? "/moov/trak/free" : "/moov/free")
}' > "$work/insert.ini"
awk -v n="$items" 'BEGIN {
  printf "[DeleteAtom]\r\nItem0=free\r\n"
  for (i = 1; i < n; i++)
    printf "Item%d=z%%%02X%%%02X%%%02X\r\n", i, int(i / 65536) % 256, int(i / 256) % 256, i % 256
}' > "$work/delete.ini"
cat "$work/delete.ini" "$work/insert.ini" > "$work/both.ini"

# pressova: "childs" and "atom" in every section, "id", "size" and "data" in
# the leaves.
awk -v n="$items" 'BEGIN {
  printf "[0]\r\nchilds=10\r\n"
  count = 1; level[0] = "0"
  while (count < n) {
    next_count = 0
    for (p = 0; p < count; p++)
      for (j = 0; j < 10; j++) {
        name = level[p] ":" j
        below[next_count++] = name
        printf "[%s]\r\natom=%s\r\n", name, (count * 10 < n ? "cont\r\nchilds=10" : "leaf")
        if (count * 10 >= n) printf "id=%d\r\nsize=4\r\ndata=%08X\r\n", next_count, next_count
      }
    delete level
    for (k = 0; k < next_count; k++) level[k] = below[k]
    delete below
    count = next_count
  }
}' > "$work/tree.ini"
awk -v n="$items" 'BEGIN {
  printf "[0]\r\nchilds=%d\r\n", n
  for (j = 0; j < n; j++) printf "[0:%d]\r\natom=leaf\r\nid=%d\r\nsize=4\r\ndata=%08X\r\n", j, j + 1, j
}' > "$work/flat.ini"

# One timed run: prints "seconds peak-KiB"; fails when the program does.
timed() {
  local status=0
  "$TIME" -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" = 0 ] || { echo "settings_bench: exit $status from: $*" >&2; exit 1; }
  cat "$work/time"
}

in_size=$(stat -c %s "$work/in.mp4")
printf '%-28s %8s %9s %11s\n' case items seconds "peak KiB"
for kind in insert delete both; do
  read -r seconds kib < <(timed "$rivetta" "$work/in.mp4" "$work/$kind.mp4" "$work/$kind.ini")
  printf '%-28s %8d %9s %11s\n' "rivetta [${kind}]" "$items" "$seconds" "$kib"
done
out_size=$(stat -c %s "$work/insert.mp4")
[ "$out_size" = $((in_size + 8 * items)) ] ||
  { echo "settings_bench: the insert output has $out_size bytes, not $((in_size + 8 * items))" >&2; exit 1; }

if [ -x "$pressova" ]; then
  for kind in tree flat; do
    sections=$(grep -c '^\[' "$work/$kind.ini")
    read -r seconds kib < <(timed "$pressova" "$work/in.mp4" "$work/$kind.3gp" -c "$work/$kind.ini")
    printf '%-28s %8d %9s %11s\n' "pressova -c ($kind sections)" "$sections" "$seconds" "$kib"
  done
else
  echo "pressova not built in $build (LUNVIK_PRESSOVA=OFF): its cases skipped"
fi
