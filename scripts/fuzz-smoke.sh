#!/usr/bin/env bash
# A short fuzzing run of every harness in fuzz/, with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer: SECONDS seconds each
# (default 30), starting from the saved corpus. A finding fails the run and is
# kept under build-fuzz/findings/. Skipped when clang's libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz smoke run skipped: clang's libFuzzer is not installed"
  exit 0
fi
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DLUNVIK_FUZZ=ON -DLUNVIK_SANITIZE=ON -DLUNVIK_PRESSOVA=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target rivetta_fuzz >/dev/null
mkdir -p build-fuzz/findings build-fuzz/corpus
for harness in rivetta_fuzz; do
  echo "fuzzing $harness for $SECONDS_EACH s"
  # New inputs go to a scratch corpus; the saved one is only read.
  build-fuzz/fuzz/$harness build-fuzz/corpus fuzz/corpus -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="$SECONDS_EACH" -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 \
    2>build-fuzz/$harness.log || { tail -40 build-fuzz/$harness.log; exit 1; }
  grep -E "stat::number_of_executed_units|stat::new_units_added" build-fuzz/$harness.log
done
