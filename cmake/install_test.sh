#!/usr/bin/env bash
# The installed tree, from a temporary DESTDIR with the prefix /usr: the
# programs are real files in lib/lunvik/ with relative links in bin/; rivetta
# started through its link finds a relative settings name in lib/lunvik/ and
# its default settings file there; the manual pages render.
#
#   install_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1
cmake=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

DESTDIR="$root/dest" "$cmake" --install "$build" --prefix /usr >"$root/install.log" || {
  cat "$root/install.log"
  exit 1
}
usr=$root/dest/usr

programs=(rivetta)
[ -e "$build/pressova/pressova" ] && programs+=(pressova)
for program in "${programs[@]}"; do
  [ -f "$usr/lib/lunvik/$program" ] && [ ! -L "$usr/lib/lunvik/$program" ] && [ -x "$usr/lib/lunvik/$program" ] ||
    fail "lib/lunvik/$program is not an executable file"
  [ "$(readlink "$usr/bin/$program")" = "../lib/lunvik/$program" ] ||
    fail "bin/$program is not the link ../lib/lunvik/$program"
  [ -f "$usr/lib/lunvik/$program.ini" ] || fail "lib/lunvik/$program.ini is missing"
  [ -s "$usr/share/man/man1/$program.1.gz" ] || fail "share/man/man1/$program.1.gz is missing"
done
if [ -e "$build/viewer/lunvik-atoms" ]; then
  [ "$(readlink "$usr/bin/lunvik-atoms")" = "../lib/lunvik/lunvik-atoms" ] && [ -x "$usr/lib/lunvik/lunvik-atoms" ] ||
    fail "lunvik-atoms is not installed as lib/lunvik/lunvik-atoms with its link in bin/"
fi
for file in share/doc/lunvik/README.md share/lunvik/examples/handset.ini; do
  [ -s "$usr/$file" ] || fail "$file is missing"
done

# rivetta through its link, from another working folder, with a relative
# settings name: the file is found in lib/lunvik/, so its title is printed
# and no missing-file warning follows.
printf '[Config]\r\nTitle=Settings found beside the real program\r\n' >"$usr/lib/lunvik/x.ini"
printf '\0\0\0\x10ftypisom\0\0\0\0\0\0\0\x08free' >"$root/in.mp4"
mkdir "$root/elsewhere"
run_rivetta() {
  (cd "$root/elsewhere" && LUNVIK_CODEPAGE=UTF-8 "$usr/bin/rivetta" "$@" | tr -d '\r')
}
status=0
output=$(run_rivetta ../in.mp4 ../out.mp4 x.ini) || status=$?
[ "$status" -eq 0 ] || fail "rivetta through bin/ with x.ini exited with $status"
[ "$(sed -n 1p <<<"$output")" = "rivetta for Lunvik Version 0.21" ] || fail "banner: $(sed -n 1p <<<"$output")"
[ "$(sed -n 3p <<<"$output")" = "Settings found beside the real program" ] ||
  fail "the title of lib/lunvik/x.ini was not printed; the output was:"$'\n'"$output"
grep -q 'A>' <<<"$output" && fail "a message where none was due:"$'\n'"$output"
cmp -s "$root/in.mp4" "$root/out.mp4" || fail "the output is not a copy of the input"

# Without a settings name: the installed default settings file, all
# defaults, so an empty title line and no warning.
status=0
output=$(run_rivetta ../in.mp4 ../out2.mp4) || status=$?
[ "$status" -eq 0 ] || fail "rivetta through bin/ with its default settings exited with $status"
[ -z "$(sed -n 3p <<<"$output")" ] && ! grep -q 'A>' <<<"$output" ||
  fail "the default settings file gave:"$'\n'"$output"

if [ -e "$usr/bin/pressova" ]; then
  status=0
  output=$(LUNVIK_CODEPAGE=UTF-8 "$usr/bin/pressova" </dev/null | tr -d '\r') || status=$?
  [ "$status" -eq 1 ] && [ "$(sed -n 1p <<<"$output")" = "pressova for Lunvik Version 0.08" ] ||
    fail "pressova through bin/ without arguments: status $status,"$'\n'"$output"
fi

# The pages as a UTF-8 terminal shows them, without a word from groff.
for program in "${programs[@]}"; do
  page=$usr/share/man/man1/$program.1.gz
  rendered=$(zcat "$page" | groff -K utf8 -Tutf8 -P-cbou -man -ww 2>"$root/groff.log") || fail "groff failed on $page"
  [ -s "$root/groff.log" ] && fail "groff reports on $page: $(cat "$root/groff.log")"
  upper=$(tr '[:lower:]' '[:upper:]' <<<"$program")
  grep -q "^$upper(1)" <<<"$rendered" && grep -q 'EXIT STATUS' <<<"$rendered" ||
    fail "$page does not render as the page of $program"
done

exit $failed
