// The report page in a real browser (Debian's chromium, headless, no
// network): every chart is drawn. The browser is bounded in time and
// killed with all its processes.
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

constexpr auto kBrowserLimit = std::chrono::seconds(40);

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

TEST(ReportInABrowser, EveryChartIsDrawn) {
  ScopedTempDir dir;
  const std::string run = dir.path() + "/run";
  std::filesystem::copy(GOLD_RUN_DIR, run);
  const std::string report =
      "TZ=UTC0 '" + std::string(TIKLO_REPORT_PATH) + "' '" + run + "' >/dev/null";
  ASSERT_EQ(std::system(report.c_str()), 0);
  const std::string page = "file://" + run + "/report.html";

  // The DOM once the scripts ran, and a picture, side by side.
  std::vector<std::string> dom = Chromium(dir.path() + "/profile-dom");
  dom.insert(dom.end(), {"--dump-dom", page});
  std::vector<std::string> shot = Chromium(dir.path() + "/profile-shot");
  shot.insert(shot.end(),
              {"--window-size=1280,3600", "--screenshot=" + dir.path() + "/shot.png", page});
  const auto deadline = std::chrono::steady_clock::now() + kBrowserLimit;
  ChildProcess domBrowser(dom, dir.path() + "/dom.html", "/dev/null");
  ChildProcess shotBrowser(shot, dir.path() + "/shot.txt", "/dev/null");
  ASSERT_EQ(domBrowser.Wait(deadline), 0);
  ASSERT_EQ(shotBrowser.Wait(deadline), 0);

  // One chart per clock run, per device with rows and per step-over file
  // with windows; Chart.js sizes a canvas when it draws it.
  const std::string html = ReadFile(dir.path() + "/dom.html");
  const std::regex canvas(R"re(<canvas width="(\d+)" height="(\d+)" style="display: block;)re");
  int charts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), canvas);
       it != std::sregex_iterator(); ++it) {
    EXPECT_GT(std::stoi((*it)[1].str()), 100);
    EXPECT_EQ((*it)[2].str(), "320");
    ++charts;
  }
  EXPECT_EQ(charts, 1 + 3 + 2);
  int canvases = 0;
  for (size_t at = html.find("<canvas"); at != std::string::npos;
       at = html.find("<canvas", at + 1)) {
    ++canvases;
  }
  EXPECT_EQ(canvases, charts);  // none left undrawn

  // The lines are on the page in their colours; the legend shows each only
  // as a thin border, far from these counts.
  const std::map<std::string, long> colours = Colours(dir.path() + "/shot.png", dir.path());
  const std::map<std::string, long> least = {
      {"31,119,180", 2000},   // mean steps, time source - system time, window steps
      {"214,39,40", 1000},    // largest steps, the jump
      {"44,160,44", 1000},    // lower 10 % quantiles, system time - monotonic
      {"148,103,189", 1000},  // smallest steps, tick counter - monotonic
  };
  for (const auto& [colour, pixels] : least) {
    const auto found = colours.find(colour);
    EXPECT_GE(found == colours.end() ? 0 : found->second, pixels) << colour;
  }
}

}  // namespace
