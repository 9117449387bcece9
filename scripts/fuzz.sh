#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz/ and runs
# each in turn, one job at a time, for SECONDS (default 15) on its corpus.
#   bash scripts/fuzz.sh [SECONDS [NAME...]]   # NAME: sim_config, gst_config,
#                                              # sntp_reply, logger, report; default all
# The repository's corpus fuzz/corpus/NAME/ is only read; what the run finds
# goes to build-fuzz/corpus/NAME/. A failure prints the fuzzer's report and
# leaves the input that caused it in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift $(($# > 0 ? 1 : 0))
build=${TIKLO_FUZZ_BUILD:-build-fuzz}
bash scripts/setup.sh  # clang and libFuzzer, when missing
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTIKLO_FUZZ=ON -DTIKLO_WERROR=ON -DTIKLO_TESTS=OFF \
  -DTIKLO_BENCH=OFF -DTIKLO_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
if (($# > 0)); then
  names=("$@")
else
  names=()
  for dir in fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi
mkdir -p "$build/artifacts"
failed=0
for name in "${names[@]}"; do
  binary=$build/fuzz/fuzz_$name
  if [ ! -x "$binary" ]; then
    echo "fuzz_$name: not built (the live-media server's parts need GStreamer)"
    continue
  fi
  mkdir -p "$build/corpus/$name"
  log=$build/fuzz-$name.log
  # -close_fd_mask=2: the logger's debug output is not wanted, the
  # sanitizers' reports still are.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 '^Done' "$log"), $(grep -m1 'DONE' "$log" | grep -o 'cov: [0-9]*')"
  else
    tail -n 80 "$log"
    echo "fuzz_$name FAILED (log $log, input in $build/artifacts/)"
    failed=1
  fi
done
exit $failed
