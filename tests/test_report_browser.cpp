// The report page in a real browser (Debian's chromium, headless, no
// network): every chart is drawn without a script error, the charts of a
// run keep one time range when one is zoomed, drop events show their size.
// The browser is bounded in time and killed with all its processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/test_support.h"

namespace {

constexpr auto kBrowserLimit = std::chrono::seconds(150);

std::vector<std::string> Chromium(const std::string& profile) {
  return {"chromium",
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile};
}

// Pixels of each colour in a PNG, by "r,g,b".
std::map<std::string, long> Colours(const std::string& png, const std::string& scratch) {
  const std::string command =
      "/usr/bin/convert '" + png + "' -format %c histogram:info:- >'" + scratch + "/histogram.txt'";
  std::map<std::string, long> colours;
  if (std::system(command.c_str()) != 0) return colours;
  std::istringstream in(ReadFile(scratch + "/histogram.txt"));
  const std::regex entry(R"(^\s*(\d+): \((\d+),(\d+),(\d+)[,)])");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, entry)) {
      colours[m[2].str() + "," + m[3].str() + "," + m[4].str()] += std::stol(m[1].str());
    }
  }
  return colours;
}

// Every attribute value of `name` on the page, in page order.
std::vector<std::string> Attributes(const std::string& html, const std::string& name) {
  std::vector<std::string> values;
  const std::regex attribute(" " + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute);
       it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1].str());
  }
  return values;
}

class ReportInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    run = dir.path() + "/run";
    std::filesystem::copy(GOLD_RUN_DIR, run);
    const std::string report =
        "TZ=UTC0 '" + std::string(TIKLO_REPORT_PATH) + "' '" + run + "' >/dev/null";
    ASSERT_EQ(std::system(report.c_str()), 0);
  }

  // The DOM once the scripts ran, of the page opened at `fragment`.
  static std::vector<std::string> DumpDom(const std::string& profile, const std::string& page) {
    std::vector<std::string> args = Chromium(profile);
    args.insert(args.end(), {"--dump-dom", page});
    return args;
  }

  ScopedTempDir dir;
  std::string run;
};

TEST_F(ReportInABrowser, EveryChartIsDrawnWithTheDropsSizesOnOneTimeRange) {
  const std::string page = "file://" + run + "/report.html";
  // The page as opened, zoomed by its address, and a picture, side by side.
  std::vector<std::string> shot = Chromium(dir.path() + "/profile-shot");
  shot.insert(shot.end(),
              {"--window-size=1280,3600", "--screenshot=" + dir.path() + "/shot.png", page});
  const auto deadline = std::chrono::steady_clock::now() + kBrowserLimit;
  ChildProcess whole(DumpDom(dir.path() + "/profile-whole", page), dir.path() + "/whole.html",
                     "/dev/null");
  ChildProcess zoomed(DumpDom(dir.path() + "/profile-zoomed", page + "#run=1&from=60&to=120"),
                      dir.path() + "/zoomed.html", "/dev/null");
  ChildProcess shotBrowser(shot, dir.path() + "/shot.txt", "/dev/null");
  ASSERT_EQ(whole.Wait(deadline), 0);
  ASSERT_EQ(zoomed.Wait(deadline), 0);
  ASSERT_EQ(shotBrowser.Wait(deadline), 0);

  const std::string html = ReadFile(dir.path() + "/whole.html");
  // No script error, and nothing the page's policy had to block (a reach
  // for the network would be).
  EXPECT_NE(html.find("<pre id=\"errors\"></pre>"), std::string::npos)
      << html.substr(html.find("<pre id=\"errors\">"), 400);

  // One chart per device and the clocks of the one run, each drawn (the
  // time range is written when a chart is drawn), all on one time range:
  // the run's ten minutes.
  EXPECT_EQ(Attributes(html, "data-kind"),
            (std::vector<std::string>{"clocks", "steps", "steps", "steps"}));
  const std::vector<std::string> ranges = Attributes(html, "data-range");
  ASSERT_EQ(ranges.size(), 4u);
  for (const std::string& r : ranges) EXPECT_EQ(r, ranges.front());
  const long long start = std::stoll(ranges.front());
  const long long end = std::stoll(ranges.front().substr(ranges.front().find(',') + 1));
  EXPECT_GE(end - start, 599'000);
  EXPECT_LE(end - start, 601'000);
  // The step-over windows: one chart per file with windows.
  int windows = 0;
  for (size_t at = html.find("class=\"windows\""); at != std::string::npos;
       at = html.find("class=\"windows\"", at + 1)) {
    ++windows;
  }
  EXPECT_EQ(windows, 2);

  // The largest drop events carry their size: Input 2's four 18-frame
  // stalls, one of 17 and six of 2 frames before its single frames, Cam B's
  // single frames (12 per chart at most).
  std::map<std::string, int> sizes;
  const std::regex note(R"re(class="dygraph-annotation[^"]* drop" title="([^"]*)"[^>]*>(\d+)<)re");
  std::string stallTitle;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), note); it != std::sregex_iterator();
       ++it) {
    ++sizes[(*it)[2].str()];
    if ((*it)[2].str() == "17") stallTitle = (*it)[1].str();
  }
  EXPECT_EQ(sizes, (std::map<std::string, int>{{"1", 13}, {"2", 6}, {"17", 1}, {"18", 4}}));
  EXPECT_NE(stallTitle.find(": 17 frames lost, longest step"), std::string::npos) << stallTitle;

  // Zoomed by the address on the first chart: every chart of the run
  // followed it to the same minute.
  const std::string zoomedHtml = ReadFile(dir.path() + "/zoomed.html");
  EXPECT_NE(zoomedHtml.find("<pre id=\"errors\"></pre>"), std::string::npos);
  const std::string minute = std::to_string(start + 60'000) + "," + std::to_string(start + 120'000);
  EXPECT_EQ(Attributes(zoomedHtml, "data-range"), std::vector<std::string>(4, minute));
  // No value axis narrower than 10 units of the files: 10 ms for the
  // clocks, 0.001 ms for the steps.
  for (const std::string* dom : {&html, &zoomedHtml}) {
    const std::vector<std::string> values = Attributes(*dom, "data-values");
    ASSERT_EQ(values.size(), 4u);
    for (size_t i = 0; i < values.size(); ++i) {
      const double low = std::stod(values[i]);
      const double high = std::stod(values[i].substr(values[i].find(',') + 1));
      EXPECT_GE(high - low, (i == 0 ? 10 : 0.001) * 0.999) << values[i];
    }
  }

  // The lines are on the page in their colours.
  const std::map<std::string, long> colours = Colours(dir.path() + "/shot.png", dir.path());
  const std::map<std::string, long> least = {
      {"31,119,180", 2000},  // mean steps, time source - system time, window steps
      {"214,39,40", 200},    // the jump
  };
  for (const auto& [colour, pixels] : least) {
    const auto found = colours.find(colour);
    EXPECT_GE(found == colours.end() ? 0 : found->second, pixels) << colour;
  }
}

}  // namespace
