#!/usr/bin/env bash
# Rewrites tests/gold/run, the report tests' run folder, with the simulated
# device server on simulated time (tests/support/make_gold_run.cpp says what it
# holds). The expected summary beside it is then the report's own text:
# check it against the figures make_gold_run.cpp sets before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIKLO_TEST_BUILD:-build-test}
cmake --build "$build" -j2 --target make_gold_run tiklo-report
rm -rf tests/gold/run
mkdir -p tests/gold/run
(cd tests/gold/run && "../../../$build/tests/make_gold_run")
TZ=UTC0 "$build/report/tiklo-report" tests/gold/run | sed -e '$d' -e '1s|.*|Tiklo run report: gold|' \
  > tests/gold/run-summary.txt
rm tests/gold/run/report.html
ls -l tests/gold/run tests/gold/run-summary.txt
