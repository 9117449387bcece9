// tiklo-report DIR: reads a run folder that Tiklo wrote ("times.csv", Stat
// and step-over files), prints a summary and writes DIR/report.html, a page
// that needs no network. Lines it cannot use are named with file and line,
// and the rest is reported all the same.
#include <cstdio>
#include <fstream>
#include <string>

#include "report/report_page.h"
#include "report/run_folder.h"
#include "report/run_summary.h"
#include "report/summary_text.h"

namespace {

constexpr const char* kUsage =
    "Usage: tiklo-report DIR\n"
    "Reads the files Tiklo wrote in DIR (times.csv, Stat_*.csv, Time*ms_*.csv),\n"
    "prints a summary and writes DIR/report.html.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const RunFolder folder = ReadRunFolder(dir);
  if (!folder.hasTimes && folder.devices.empty()) {
    std::fprintf(stderr,
                 "tiklo-report: %s: no times.csv, Stat_*.csv or Time*ms_*.csv: nothing to report\n",
                 dir.c_str());
    return 1;
  }
  const RunSummary summary = SummariseRun(folder);
  const std::string text = SummaryText(folder, summary);
  std::fputs(text.c_str(), stdout);
  for (const std::string& problem : folder.problems) {
    std::fprintf(stderr, "tiklo-report: %s\n", problem.c_str());
  }

  const std::string pagePath = dir + "/report.html";
  std::ofstream page(pagePath, std::ios::binary | std::ios::trunc);
  page << ReportPage(folder, summary, text);
  page.close();
  if (!page) {
    std::fprintf(stderr, "tiklo-report: cannot write %s\n", pagePath.c_str());
    return 1;
  }
  std::printf("Report: %s\n", pagePath.c_str());
  return 0;
}
