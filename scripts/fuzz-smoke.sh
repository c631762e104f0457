#!/usr/bin/env bash
# A short fuzzing run of every harness in fuzz/, with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer: SECONDS seconds each
# (default 30), each starting from its saved corpus (fuzz/corpus for
# rivetta_fuzz, fuzz/corpus-NAME for NAME_fuzz). Harness names after the
# seconds run only those. A finding fails the run (after the other harnesses
# had their turn) and is kept under BUILD/findings/, named for its harness;
# new inputs go to BUILD/corpus (rivetta_fuzz) and BUILD/corpus-NAME. BUILD is
# build-fuzz, or $LUNVIK_FUZZ_BUILD. Skipped when clang's libFuzzer is
# missing; settings_file_fuzz, which needs pressova, is skipped without
# FFmpeg's development files.
#
#   scripts/fuzz-smoke.sh [SECONDS [HARNESS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
BUILD=${LUNVIK_FUZZ_BUILD:-build-fuzz}
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz smoke run skipped: clang's libFuzzer is not installed"
  exit 0
fi

harnesses=(rivetta_fuzz ini_fuzz decode_value_fuzz header_times_fuzz)
if pkg-config --exists libavformat libavcodec libavutil libswscale libswresample 2>/dev/null &&
   [ -e /usr/include/opencore-amrnb/interf_enc.h ]; then
  pressova=ON
  harnesses+=(settings_file_fuzz)
else
  pressova=OFF
  echo "settings_file_fuzz skipped: pressova needs FFmpeg's and opencore-amrnb's development files"
fi
if [ $# -gt 0 ]; then
  for wanted in "$@"; do
    case " ${harnesses[*]} " in
      *" $wanted "*) ;;
      *) echo "no harness $wanted here (there are: ${harnesses[*]})"; exit 1 ;;
    esac
  done
  harnesses=("$@")
fi

CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DLUNVIK_FUZZ=ON -DLUNVIK_SANITIZE=ON -DLUNVIK_PRESSOVA=$pressova \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target "${harnesses[@]}" >/dev/null
mkdir -p "$BUILD/findings"

failed=()
for harness in "${harnesses[@]}"; do
  if [ "$harness" = rivetta_fuzz ]; then
    saved=fuzz/corpus scratch=$BUILD/corpus
  else
    saved=fuzz/corpus-${harness%_fuzz} scratch=$BUILD/corpus-${harness%_fuzz}
  fi
  mkdir -p "$scratch"
  echo "fuzzing $harness for $SECONDS_EACH s"
  # New inputs go to the scratch corpus; the saved one is only read.
  if "$BUILD/fuzz/$harness" "$scratch" "$saved" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -max_total_time="$SECONDS_EACH" -artifact_prefix="$BUILD/findings/$harness-" -print_final_stats=1 \
      2>"$BUILD/$harness.log"; then
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$BUILD/$harness.log"
    grep -E "^#[0-9]+.*(DONE|cov:)" "$BUILD/$harness.log" | tail -1
  else
    tail -40 "$BUILD/$harness.log"
    failed+=("$harness")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (see $BUILD/findings/)"
  exit 1
fi
