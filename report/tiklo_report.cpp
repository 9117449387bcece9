// tiklo-report [--json] [--fail-if COND]... [--rate NAME=RATE]... DIR:
// reads a run folder that Tiklo wrote ("times.csv", Stat and step-over
// files, the run's journal "events.jsonl"), prints a summary (text, or one JSON document) and writes
// DIR/report.html, a page that needs no network. Lines it cannot use are
// named with file and line, and the rest is reported all the same.
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "report/gates.h"
#include "report/report_page.h"
#include "report/run_folder.h"
#include "report/run_summary.h"
#include "report/summary_json.h"
#include "report/summary_text.h"

namespace {

constexpr const char* kUsage =
    "Usage: tiklo-report [--json] [--fail-if COND]... [--rate NAME=RATE]... DIR\n"
    "Reads the files Tiklo wrote in DIR (times.csv, Stat_*.csv, Time*ms_*.csv,\n"
    "Latency_*.csv, events.jsonl), prints a summary and writes DIR/report.html.\n"
    "  --json           the summary as one JSON document (the page's path goes to\n"
    "                   standard error)\n"
    "  --fail-if COND   exit 1 when COND holds for a run or device, naming it;\n"
    "                   COND is FIGURE OP VALUE, OP one of > >= < <=, FIGURE one of\n"
    "                   drop_rate (e.g. 0.1%), drops, missing_frames, silence (s),\n"
    "                   latency_min, latency_median, latency_p90, latency_max (ms),\n"
    "                   sender_offset (ms), sender_drift (ppm), offset (ms), jumps,\n"
    "                   frame_clock (ppm)\n"
    "  --rate NAME=RATE the frame rate device NAME was set to, in frames per second\n"
    "                   (NAME: a device's name or file key in DIR)\n"
    "Exit status: 0 reported, 1 nothing to report, page not written or a --fail-if\n"
    "condition held, 2 usage.\n";

// Returns the status for wrong usage, so callers can return its result directly. A null `problem`
// prints the usage text alone.
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "tiklo-report: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseRate(const std::string& text, GivenRates* rates) {
  // The last '=' splits the text, so a name may hold one itself: "cam=1=25" sets 25 for "cam=1".
  // An empty name is refused.
  const size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) return false;
  double rate = 0;
  const char* first = text.data() + equals + 1;
  const char* last = text.data() + text.size();
  const auto [next, ec] = std::from_chars(first, last, rate);
  // The number must reach the end of the text, which refuses "25fps". from_chars also reads "inf"
  // and "nan": isfinite stops the first, and the negated comparison stops nan, for which rate > 0
  // is false.
  if (ec != std::errc() || next != last || !(rate > 0) || !std::isfinite(rate)) return false;
  (*rates)[text.substr(0, equals)] = rate;
  return true;
}

// Reads the folder, prints the summary, writes the page and then checks the gates. The two checks
// that return early come before the first write to standard output and before the old page is
// truncated.
int Report(const std::string& dir, bool json, const std::vector<Gate>& gates,
           const GivenRates& rates) {
  const RunReport report = ReadRun(dir, rates);
  const RunFolder& folder = report.folder;
  const RunSummary& summary = report.summary;
  if (!folder.hasTimes && folder.devices.empty()) {
    for (const std::string& problem : folder.problems) {
      std::fprintf(stderr, "tiklo-report: %s\n", problem.c_str());
    }
    std::fprintf(stderr,
                 "tiklo-report: %s: no times.csv, Stat_*.csv or Time*ms_*.csv: nothing to report\n",
                 dir.c_str());
    return 1;
  }
  // Names can be checked only now that the folder has been read. Label or file key must match
  // exactly, and an unknown name counts as wrong usage, with status 2.
  for (const auto& [name, rate] : rates) {
    const bool named =
        std::any_of(summary.devices.begin(), summary.devices.end(),
                    [&](const DeviceSummary& d) { return d.label == name || d.key == name; });
    if (!named) {
      std::string devices;
      for (const DeviceSummary& d : summary.devices) {
        // The inner parentheses build a std::string first; the separator is a plain pointer and
        // could not be added to a literal.
        devices += (devices.empty() ? "" : ", ") + ("\"" + d.label + "\"");
      }
      return Usage(("--rate " + name + "=...: no device \"" + name + "\" in " + dir +
                    (devices.empty() ? " (none there)" : " (devices: " + devices + ")"))
                       .c_str());
    }
  }
  // Built with --json too, because the page is given this text.
  const std::string text = SummaryText(folder, summary);
  std::fputs(json ? SummaryJson(folder, summary).c_str() : text.c_str(), stdout);
  for (const std::string& problem : folder.problems) {
    std::fprintf(stderr, "tiklo-report: %s\n", problem.c_str());
  }

  int status = 0;
  const std::string pagePath = dir + "/report.html";
  std::ofstream page(pagePath, std::ios::binary | std::ios::trunc);
  page << ReportPage(report, text);
  // Closing flushes what is still buffered and records a failure in the stream, so the test has to
  // come after it to notice a disk that filled up.
  page.close();
  if (!page) {
    std::fprintf(stderr, "tiklo-report: cannot write %s\n", pagePath.c_str());
    status = 1;
  } else {
    // With --json the path stays off standard output, which would otherwise no longer parse as one
    // document.
    std::fprintf(json ? stderr : stdout, "Report: %s\n", pagePath.c_str());
  }
  // Gates are checked even when the page could not be written, and the loops go on after a hit, so
  // one call names every failure.
  for (const Gate& gate : gates) {
    for (const std::string& failed : CheckGate(gate, summary)) {
      std::fprintf(stderr, "tiklo-report: failed: %s\n", failed.c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"json", no_argument, nullptr, 'j'},
                                    {"fail-if", required_argument, nullptr, 'f'},
                                    {"rate", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  bool json = false;
  std::vector<Gate> gates;
  GivenRates rates;
  // Silences getopt's own messages; the cases below report through Usage instead.
  opterr = 0;
  // Options take effect in the order met: --help ends with 0 unless an earlier mistake has already
  // returned 2. The empty string means there are no short options.
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'j':
        json = true;
        break;
      case 'f': {
        Gate gate;
        std::string error;
        // Conditions are parsed here, so a mistyped one ends the call before the folder is read.
        if (!ParseGate(optarg, &gate, &error)) {
          return Usage(("--fail-if " + std::string(optarg) + ": " + error).c_str());
        }
        gates.push_back(gate);
        break;
      }
      case 'r':
        if (!ParseRate(optarg, &rates)) {
          return Usage(("--rate " + std::string(optarg) + ": not NAME=RATE (fps)").c_str());
        }
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        return Usage(("unknown option " + std::string(argv[optind - 1])).c_str());
    }
  }
  // Exactly one argument, DIR, must be left after the options.
  if (argc - optind != 1) return Usage(nullptr);
  try {
    return Report(argv[optind], json, gates, rates);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tiklo-report: %s: out of memory reading the folder\n", argv[optind]);
    return 1;
  }
}
