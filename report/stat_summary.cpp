#include "report/stat_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "report/kept_list.h"
#include "report/weighted_median.h"

namespace {

// Stamp times that cannot be named one by one in a file.
constexpr int kImpossibleNamed = 20;

// A device's Stat file, row by row: its figures, and its chart's points.
class DeviceReader : public StatSink {
 public:
  DeviceReader(DeviceSummary* s, const std::vector<RunShape>& shapes,
               std::vector<StepRunChart>* charts, const std::string& fileName,
               std::vector<std::string>* problems)
      : s(*s), shapes(shapes), charts(charts), fileName(fileName), problems(problems) {}
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  void Header(int headerLine) override {
    CloseRun();
    ++s.runs;
    charts->push_back({headerLine, 0, 0, {}});
    const size_t run = charts->size() - 1;
    perPoint = RowsPerPoint(run < shapes.size() ? shapes[run].rows : 0);
    line = std::numeric_limits<int64_t>::min();
    validInRun = false;
  }

  void Row(const StepRow& row, const WrittenTime& written, int fileLine) override {
    StepRunChart& chart = charts->back();
    ++s.rows;
    s.frames += row.cnt;
    s.drops += row.drops;
    // A row that begins at a stamp of time 0, or before the row before, or
    // whose smallest step goes back (a stamp before the one before it)
    // cannot be: counted, but left out of every time and step.
    const char* impossible = row.filetime0.ticks == 0 ? "stamp time 0"
                             : validInRun && row.filetime0.ticks < lastOfRun.filetime0.ticks
                                 ? "stamp time before the row before's"
                             : row.cnt > 0 && row.mean + row.minStep < 0
                                 ? "a stamp time before the one before it"
                                 : nullptr;
    if (impossible != nullptr) {
      ++s.impossibleRows;
      if (s.impossibleRows <= kImpossibleNamed) {
        problems->push_back(fileName + ":" + std::to_string(fileLine) + ": " + impossible +
                            "; left out of rates and run lengths");
      }
      ++chart.rows;
      return;
    }
    if (!validInRun) {
      firstOfRun = row;
      validInRun = true;
    }
    if (chart.points.empty()) {
      chart.firstWrittenMs = WrittenMs(written);
      const int64_t zone = chart.firstWrittenMs - FileTimeMs(row.filetime0);
      firstZone = FloorDiv(zone + 30'000, 60'000) * 60'000;
    }
    lastOfRun = row;
    stepSum += static_cast<double>(row.mean) * row.cnt;
    stepFrames += row.cnt;
    median.Add(row.mean, row.cnt);
    const int64_t longest = row.mean + row.maxStep;
    if (longest > s.longestStep) s.longestStepLost = row.drops;
    s.longestStep = std::max(s.longestStep, longest);
    bool listed = false;
    if (row.drops > 0) {
      listed = List(&s.dropEvents, &s.dropEventsLeftOut,
                    DropEvent{WrittenTimeText(written), s.runs, row.rowNumber, row.drops, longest});
    }
    if (!s.worstRow || row.disp > s.worstRow->disp) {
      s.worstRow = row;
      s.worstRowAt = WrittenTimeText(written);
      s.worstRun = s.runs;
    }
    if (first) {
      s.lowestMin10q = s.highestMin10q = row.min10q;
      s.lowestMax10q = s.highestMax10q = row.max10q;
      first = false;
    }
    s.lowestMin10q = std::min(s.lowestMin10q, row.min10q);
    s.highestMin10q = std::max(s.highestMin10q, row.min10q);
    s.lowestMax10q = std::min(s.lowestMax10q, row.max10q);
    s.highestMax10q = std::max(s.highestMax10q, row.max10q);
    Draw(row, listed ? &s.dropEvents.back() : nullptr);
    ++chart.rows;
  }

  void Finish() {
    CloseRun();
    if (s.impossibleRows > kImpossibleNamed) {
      problems->push_back(fileName + ": " + std::to_string(s.impossibleRows - kImpossibleNamed) +
                          " more rows whose stamp time cannot be");
    }
    if (stepFrames > 0) {
      s.meanStep = stepSum / static_cast<double>(stepFrames);
      s.medianStep = median.Value();
      s.nominalRate = NominalRateFor(s.medianStep);
    }
  }

  // Each run's rows as read.
  std::vector<RunShape> Shapes() const {
    std::vector<RunShape> out;
    for (const StepRunChart& c : *charts) out.push_back({c.rows, 0, 0});
    return out;
  }

 private:
  // The row on the chart: per point the step band (smallest to largest
  // step around the mean) and the 10 % quantile band, in ms; the frames
  // its drop events lost; the text of the event if it is listed.
  void Draw(const StepRow& r, const DropEvent* event) {
    StepRunChart& chart = charts->back();
    if (chart.rows % perPoint == 0 || chart.points.empty()) {
      // The x of every point kept no smaller than the one before: the
      // charting library needs them in order, and a device's stamps may
      // step back with the system time.
      line = std::max(line, FileTimeMs(r.filetime0) + firstZone);
      chart.points.push_back({line, {}, {}, 0, {}});
    }
    StepPoint& point = chart.points.back();
    if (r.cnt > 0) {
      const double m = static_cast<double>(r.mean) / 1e4;
      point.steps.Add(m + static_cast<double>(r.minStep) / 1e4, m,
                      m + static_cast<double>(r.maxStep) / 1e4, r.cnt);
      point.quantiles.Add(m + static_cast<double>(r.min10q) / 1e4, m,
                          m + static_cast<double>(r.max10q) / 1e4, r.cnt);
    }
    point.lost += r.drops;
    if (event != nullptr) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %d frame%s lost, longest step %.3f ms",
                    event->at.c_str(), event->frames, event->frames == 1 ? "" : "s",
                    static_cast<double>(event->longestStep) / 1e4);
      if (!point.events.empty()) point.events += "; ";
      point.events += text;
    }
  }

  void CloseRun() {
    if (!validInRun) return;
    const StepRow& last = lastOfRun;
    // The last row ends about its steps and drops after it began. The
    // readers bound every figure, so these cannot overflow.
    s.seconds += (static_cast<double>(last.filetime0.ticks - firstOfRun.filetime0.ticks) +
                  (static_cast<double>(last.cnt) + last.drops) * static_cast<double>(last.mean)) /
                 1e7;
  }

  DeviceSummary& s;
  const std::vector<RunShape>& shapes;
  std::vector<StepRunChart>* charts;
  size_t perPoint = 1;
  int64_t firstZone = 0;
  int64_t line = 0;  // the x of the run's last point
  StepRow firstOfRun, lastOfRun;
  double stepSum = 0;
  int64_t stepFrames = 0;  // of the rows whose steps count
  // The rows' mean steps' median, each weighted by its steps.
  WeightedMedian median;
  bool validInRun = false;  // the run has a row whose steps count
  const std::string& fileName;
  std::vector<std::string>* problems;
  bool first = true;
};

// A step-over file's windows: counted, the first ones kept, and the one
}  // namespace

std::optional<double> NominalRateFor(double meanStep) {
  static constexpr double kRates[] = {1,
                                      2,
                                      5,
                                      6,
                                      10,
                                      12,
                                      12.5,
                                      15,
                                      20,
                                      24000.0 / 1001,
                                      24,
                                      25,
                                      30000.0 / 1001,
                                      30,
                                      48,
                                      50,
                                      60000.0 / 1001,
                                      60,
                                      100,
                                      120000.0 / 1001,
                                      120,
                                      240};
  if (!(meanStep > 0)) return std::nullopt;
  const double rate = 1e7 / meanStep;
  std::optional<double> best;
  for (double r : kRates) {
    const double off = std::fabs(rate / r - 1);
    if (off <= kNominalRateTolerance && (!best || off < std::fabs(rate / *best - 1))) best = r;
  }
  return best;
}

void SummariseStat(const RunFiles& files, const std::string& name, DeviceSummary* d,
                   std::vector<StepRunChart>* charts, std::vector<std::string>* problems) {
  // What the quick look finds wrong: the full pass tells it.
  std::vector<std::string> scratch;
  std::vector<RunShape> shapes = GuessStatShapes(*files.Open(name, &scratch));
  for (int pass = 0; pass < 2; ++pass) {
    DeviceSummary s = *d;
    std::vector<StepRunChart> runCharts;
    std::vector<std::string> told;
    DeviceReader reader(&s, shapes, &runCharts, name, &told);
    ReadPass(files, name, &told,
             [&](LineSource& lines) { ReadStatLines(lines, name, &told, &reader); });
    reader.Finish();
    const std::vector<RunShape> read = reader.Shapes();
    if (read != shapes && pass == 0) {  // faulty lines: again, with the rows as read
      shapes = read;
      continue;
    }
    problems->insert(problems->end(), told.begin(), told.end());
    *charts = std::move(runCharts);
    *d = std::move(s);
    return;
  }
}
