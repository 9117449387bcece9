// The run report of a day: 24 hours at a 1 s period, 8 devices (86,400
// rows per file), read, summarised and made into a page. Goal: under 5 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "bench/day_run.h"
#include "report/report_page.h"
#include "report/run_summary.h"
#include "report/summary_text.h"
#include "tests/support/test_support.h"

namespace {

void BM_ReportDay(benchmark::State& state) {
  PinTimeZone("UTC0");
  ScopedTempDir dir;
  if (!WriteDayRun(dir.path())) state.SkipWithError("cannot write the run folder");
  for (auto _ : state) {
    const RunReport report = ReadRun(dir.path());
    const std::string text = SummaryText(report.folder, report.summary);
    std::ofstream(dir.path() + "/report.html") << ReportPage(report, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReportDay)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
