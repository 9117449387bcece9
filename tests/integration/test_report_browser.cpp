// The report page in a real browser (Debian's chromium, headless, no
// network): every chart is drawn without a script error, the charts of a
// run keep one time range when one is zoomed, drop events show their size,
// no label overlaps another, and a day of 8 devices is drawn in time.
// The browser is bounded in time and killed with all its processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/day_run.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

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

// A box on the page, px, from an element's style.
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  bool Overlaps(const Box& o) const {
    return left < o.left + o.width && o.left < left + width && top < o.top + o.height &&
           o.top < top + height;
  }
};

// The boxes of the shown elements that `pattern` finds (its group 1: the
// style), per chart of the page (each from its box to the next); `border`
// widens each, an element without a height gets `height`.
std::vector<std::vector<Box>> ShownBoxes(const std::string& html, const char* pattern,
                                         double border, double height) {
  std::vector<std::vector<Box>> charts;
  const std::regex element(pattern);
  const std::regex property(R"re(([a-z-]+): ([^;]+);)re");
  const std::regex start(R"re(class="(chart|windows))re");
  const auto next = [&](size_t from) {
    std::smatch m;
    if (!std::regex_search(html.begin() + static_cast<long>(from), html.end(), m, start)) {
      return std::string::npos;
    }
    return from + static_cast<size_t>(m.position(0));
  };
  for (size_t at = next(0); at != std::string::npos;) {
    const size_t following = next(at + 1);
    const std::string chart =
        html.substr(at, following == std::string::npos ? following : following - at);
    charts.emplace_back();
    for (auto e = std::sregex_iterator(chart.begin(), chart.end(), element);
         e != std::sregex_iterator(); ++e) {
      const std::string style = (*e)[1].str();
      std::map<std::string, std::string> p;
      for (auto q = std::sregex_iterator(style.begin(), style.end(), property);
           q != std::sregex_iterator(); ++q) {
        p[(*q)[1].str()] = (*q)[2].str();
      }
      if (p["display"] == "none") continue;
      const auto px = [&](const char* name) { return p.count(name) ? std::stod(p[name]) : 0.0; };
      charts.back().push_back({px("left"), px("top"), px("width") + border,
                               (p.count("height") ? px("height") : height) + border});
    }
    at = following;
  }
  return charts;
}

// Two shown boxes of one chart that overlap, as text; empty when none do.
std::string Overlapping(const std::vector<std::vector<Box>>& charts) {
  for (size_t c = 0; c < charts.size(); ++c) {
    for (size_t i = 0; i < charts[c].size(); ++i) {
      for (size_t k = i + 1; k < charts[c].size(); ++k) {
        if (charts[c][i].Overlaps(charts[c][k])) {
          return "chart " + std::to_string(c + 1) + ": at " + std::to_string(charts[c][i].left) +
                 " and " + std::to_string(charts[c][k].left);
        }
      }
    }
  }
  return "";
}

// The drop notes (1 px of border each side) and the time axis' labels.
constexpr char kNote[] =
    R"re(<div class="dygraph-annotation[^"]* drop" title="[^"]*" style="([^"]*)")re";
constexpr char kTimeLabel[] =
    R"re(<div style="([^"]*)"><div class="dygraph-axis-label dygraph-axis-label-x")re";

class ReportInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    run = dir.path() + "/run";
    std::filesystem::copy(GOLD_RUN_DIR, run);
    // Cam A's server gave capture times: a Latency row per Stat row, at its
    // date and time, its delays rising with the rows.
    std::istringstream stat(ReadFile(run + "/Stat_Cam_A.csv"));
    std::string latency =
        "#;date;time;ms;captured;min_ms;median_ms;p90_ms;max_ms;offset_ms;against\r\n";
    int rows = 0;
    for (std::string line; std::getline(stat, line);) {
      if (line.empty() || line[0] == '#') continue;
      size_t at = 0;
      for (int field = 0; field < 4; ++field) at = line.find(';', at) + 1;
      const int ms = 20 + ++rows % 7;
      latency += line.substr(0, at) + "25;" + std::to_string(ms) + ".0000;" +
                 std::to_string(ms + 2) + ".0000;" + std::to_string(ms + 4) + ".0000;" +
                 std::to_string(ms + 9) + ".0000;-" + std::to_string(ms) + ".0000;NTP\r\n";
    }
    std::ofstream(run + "/Latency_Cam_A.csv", std::ios::binary) << latency;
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

  // One chart per device, Cam A's delays and the clocks of the one run,
  // each drawn (the time range is written when a chart is drawn), all on
  // one time range: the run's ten minutes.
  EXPECT_EQ(Attributes(html, "data-kind"),
            (std::vector<std::string>{"clocks", "steps", "steps", "steps", "latency"}));
  const std::vector<std::string> ranges = Attributes(html, "data-range");
  ASSERT_EQ(ranges.size(), 5u);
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
  // single frames (12 per chart at most), those not crowded by another.
  std::map<std::string, int> sizes;
  const std::regex note(
      R"re(class="dygraph-annotation[^"]* drop" title="([^"]*)" style="([^"]*)">(\d+)<)re");
  std::string stallTitle;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), note); it != std::sregex_iterator();
       ++it) {
    if ((*it)[2].str().find("display: none") != std::string::npos) continue;
    ++sizes[(*it)[3].str()];
    if ((*it)[3].str() == "17") stallTitle = (*it)[1].str();
  }
  EXPECT_EQ(sizes, (std::map<std::string, int>{{"1", 5}, {"2", 6}, {"17", 1}, {"18", 4}}));
  EXPECT_NE(stallTitle.find(": 17 frames lost, longest step"), std::string::npos) << stallTitle;
  // Notes crowded by a larger one are hidden; the time axis' labels keep
  // apart, each with its date under it, as the run passes midnight.
  EXPECT_EQ(Overlapping(ShownBoxes(html, kNote, 2, 0)), "");
  EXPECT_EQ(Overlapping(ShownBoxes(html, kTimeLabel, 0, 1)), "");
  EXPECT_NE(html.find("00:00<br>2024-03-06</div>"), std::string::npos);

  // Zoomed by the address on the first chart: every chart of the run
  // followed it to the same minute.
  const std::string zoomedHtml = ReadFile(dir.path() + "/zoomed.html");
  EXPECT_NE(zoomedHtml.find("<pre id=\"errors\"></pre>"), std::string::npos);
  const std::string minute = std::to_string(start + 60'000) + "," + std::to_string(start + 120'000);
  EXPECT_EQ(Attributes(zoomedHtml, "data-range"), std::vector<std::string>(5, minute));
  // No value axis narrower than 10 units of the files: 10 ms for the
  // clocks, 0.001 ms for the steps.
  for (const std::string* dom : {&html, &zoomedHtml}) {
    const std::vector<std::string> values = Attributes(*dom, "data-values");
    ASSERT_EQ(values.size(), 5u);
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

// A day of 8 devices (bench/day_run.h): drawn within 2 s of opening the
// page, as the page itself measures it (from its opening to its load
// event, which waits for the browser to fill every chart's canvas), on a
// machine as busy as CI's. Quiet here it takes about 0.3 s; the library's
// own bands took 4 s.
TEST(ReportDayInABrowser, IsDrawnWithinTwoSecondsWithDatesAndNoLabelOverLabel) {
  ScopedTempDir dir;
  const std::string run = dir.path() + "/day";
  std::filesystem::create_directory(run);
  ASSERT_TRUE(WriteDayRun(run));
  const std::string report =
      "TZ=UTC0 '" + std::string(TIKLO_REPORT_PATH) + "' '" + run + "' >/dev/null";
  ASSERT_EQ(std::system(report.c_str()), 0);
  std::vector<std::string> args = Chromium(dir.path() + "/profile");
  args.insert(args.end(),
              {"--window-size=1280,1024", "--dump-dom", "file://" + run + "/report.html"});
  ChildProcess browser(args, dir.path() + "/dom.html", "/dev/null");
  ASSERT_EQ(browser.Wait(std::chrono::steady_clock::now() + kBrowserLimit), 0);

  const std::string html = ReadFile(dir.path() + "/dom.html");
  EXPECT_NE(html.find("<pre id=\"errors\"></pre>"), std::string::npos);
  EXPECT_EQ(Attributes(html, "data-range").size(), 9u);  // the clocks, 8 devices: all drawn
  const std::vector<std::string> drawn = Attributes(html, "data-drawn-ms");
  ASSERT_EQ(drawn.size(), 1u);
  RecordProperty("drawn_ms", drawn.front());
  EXPECT_LT(std::stol(drawn.front()), 2000);
  // The run starts a moment before midnight and ends a day later: each
  // time on the axis has its date.
  EXPECT_NE(html.find("00:00<br>2024-03-05</div>"), std::string::npos);
  EXPECT_NE(html.find("12:00<br>2024-03-05</div>"), std::string::npos);
  EXPECT_EQ(Overlapping(ShownBoxes(html, kNote, 2, 0)), "");
  EXPECT_EQ(Overlapping(ShownBoxes(html, kTimeLabel, 0, 1)), "");
}

}  // namespace
