#!/usr/bin/env bash
# The manual pages: groff, warnings all on, reports nothing on them (the
# pages hold the Japanese messages in UTF-8, so they are read with -K utf8 and
# set for a UTF-8 terminal, as man shows them); and every [Config] key that
# rivetta's source reads is an entry of rivetta.1, with its default.
#
#   check_pages.sh PAGE_FOLDER RIVETTA_RUN_CPP
set -euo pipefail
pages=$1
source=$2
failed=0

for page in "$pages"/rivetta.1 "$pages"/pressova.1; do
  report=$(groff -K utf8 -Tutf8 -man -ww -z "$page" 2>&1)
  if [ -n "$report" ]; then
    echo "groff reports on $page:"
    echo "$report"
    failed=1
  fi
done

# Every ReadText/ReadInteger/ReadBoolean(ini, "Config", "KEY", DEFAULT) of
# the source: the key and its default as the page writes it (integers as
# they are, false 0, true 1, "" empty).
keys=$(grep -oE 'Read(Text|Integer|Boolean)\([a-zA-Z_]+, "Config", "[^"]+", [^)]*\)' "$source" |
  sed -E 's/Read[A-Za-z]+\([a-zA-Z_]+, "Config", "([^"]+)", (.*)\)/\1 \2/')
if [ -z "$keys" ]; then
  echo "no [Config] key found in $source: the pattern no longer matches how keys are read"
  exit 1
fi
while read -r key default; do
  case $default in
    false) default=0 ;;
    true) default=1 ;;
    '""') default=empty ;;
  esac
  # The entry: ".TP", ".B KEY", then "(type, default D)".
  if ! awk -v key="$key" -v default="$default" '
      prev2 == ".TP" && prev1 == ".B " key && $0 ~ ("^\\([a-z]+, default " default "\\)$") { found = 1 }
      { prev2 = prev1; prev1 = $0 }
      END { exit !found }' "$pages/rivetta.1"; then
    echo "rivetta.1 has no entry for the [Config] key $key with its default $default"
    echo "  (expected the lines: .TP / .B $key / (type, default $default))"
    failed=1
  fi
done <<< "$keys"

exit $failed
