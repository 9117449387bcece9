#include "report/latency_summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/latency_stats.h"
#include "report/kept_list.h"
#include "report/weighted_median.h"

namespace {

constexpr double k100nsPerMs = 1e4;

// A row with captured frames, held until the next row says whether the
// sender's clock stepped during it.
struct HeldRow {
  LatencyRow row;
  WrittenTime written;
  int64_t x = 0;  // WrittenMs
};

class LatencyReader {
 public:
  LatencyReader(LatencySummary* s, std::vector<int64_t> breaks, const std::vector<size_t>& runRows,
                std::vector<LatencyRunChart>* charts, const std::string& fileName,
                std::vector<std::string>* problems)
      : s(*s),
        breaks(std::move(breaks)),
        runRows(runRows),
        charts(charts),
        report(fileName, problems) {
    std::sort(this->breaks.begin(), this->breaks.end());
  }

  void Header(int headerLine) {
    EndRun();
    ++s.runs;
    charts->push_back({headerLine, 0, {}});
    const size_t run = charts->size() - 1;
    perPoint = RowsPerPoint(run < runRows.size() ? runRows[run] : 0);
    inRun = true;
    lastRowNumber = 0;
    line = std::numeric_limits<int64_t>::min();
  }

  void Line(const TextLine& text) {
    if (IsLatencyHeader(text.text)) return Header(text.number);
    LatencyRow row;
    LocalTime local;
    WrittenTime written;
    if (!inRun) return report.Add(text.number, "not under a Latency header; left out");
    if (!ParseLatencyRow(text.text, &row, &local) || !ToWrittenTime(local, &written)) {
      return report.Add(text.number, "not a Latency row; left out");
    }
    if (row.rowNumber < 1 ||
        (row.captured > 0 && !(row.minDelay <= row.medianDelay && row.medianDelay <= row.p90Delay &&
                               row.p90Delay <= row.maxDelay))) {
      return report.Add(text.number, "figures out of order; left out");
    }
    const HeldRow next{row, written, WrittenMs(written)};
    ++s.rows;
    // Rows missing between two rows: the offsets on each side are no stretch.
    const bool gap = lastRowNumber > 0 && row.rowNumber != lastRowNumber + 1;
    lastRowNumber = row.rowNumber;
    Draw(next);
    if (row.captured == 0) {
      ++s.rowsWithout;
      Release(nullptr, true);
      return;
    }
    Count(row);
    Release(&next, gap);
    held = next;
  }

  void Finish() {
    EndRun();
    if (s.captured > 0) {
      s.medianMs = medians.Value() / k100nsPerMs;
      s.p90Ms = p90s.Value() / k100nsPerMs;
    }
    s.driftPpm = all.Slope(1e3);
  }

 private:
  void Count(const LatencyRow& row) {
    const double minMs = static_cast<double>(row.minDelay) / k100nsPerMs;
    const double maxMs = static_cast<double>(row.maxDelay) / k100nsPerMs;
    s.minMs = s.captured == 0 ? minMs : std::min(s.minMs, minMs);
    s.maxMs = s.captured == 0 ? maxMs : std::max(s.maxMs, maxMs);
    s.captured += row.captured;
    medians.Add(row.medianDelay, row.captured);
    p90s.Add(row.p90Delay, row.captured);
  }

  // Per point: least to greatest delay of its rows, their medians between.
  void Draw(const HeldRow& r) {
    LatencyRunChart& chart = charts->back();
    if (chart.rows++ % perPoint == 0 || chart.points.empty()) {
      // In order for the charting library, whatever the written times do.
      line = std::max(line, r.x);
      chart.points.push_back({line, {}});
    }
    if (r.row.captured > 0) {
      chart.points.back().delay.Add(static_cast<double>(r.row.minDelay) / k100nsPerMs,
                                    static_cast<double>(r.row.medianDelay) / k100nsPerMs,
                                    static_cast<double>(r.row.maxDelay) / k100nsPerMs,
                                    r.row.captured);
    }
  }

  // The held row is done with: into the stretch unless the sender's clock
  // stepped while it ran (before `next` began); the stretch ends there, at
  // a gap, or where `next` is against another reference.
  void Release(const HeldRow* next, bool gap) {
    if (!held) return;
    const int64_t end = next ? next->x : std::numeric_limits<int64_t>::max();
    const auto step = std::lower_bound(breaks.begin(), breaks.end(), held->x);
    const bool stepped = step != breaks.end() && *step < end;
    if (!stepped) AddToStretch(*held);
    if (stepped || gap || !next || next->row.against != held->row.against) CloseStretch();
    held.reset();
  }

  void AddToStretch(const HeldRow& r) {
    if (stretch.rows == 0) {
      stretch.from = WrittenTimeText(r.written);
      stretch.against = OffsetReferenceText(r.row.against);
      stretchStart = r.x;
    }
    stretch.to = WrittenTimeText(r.written);
    ++stretch.rows;
    const double x = static_cast<double>(r.x - stretchStart) / 1e3;
    const double y = static_cast<double>(r.row.offset) / k100nsPerMs;
    fit.Add(x, y);
    // Every stretch on one time line for the slope they share.
    all.Add(static_cast<double>(r.x - firstX.value_or(r.x)) / 1e3, y);
    if (!firstX) firstX = r.x;
  }

  void CloseStretch() {
    if (stretch.rows == 0) return;
    stretch.offsetMs = fit.Level();
    stretch.driftPpm = fit.Slope(1e3);
    s.offsetMs = stretch.offsetMs;
    s.offsetAgainst = stretch.against;
    List(&s.stretches, &s.stretchesLeftOut, std::move(stretch));
    stretch = SenderStretch{};
    fit = StretchFit{};
    all.Break();
  }

  void EndRun() {
    Release(nullptr, true);
    inRun = false;
  }

  LatencySummary& s;
  std::vector<int64_t> breaks;
  const std::vector<size_t>& runRows;
  std::vector<LatencyRunChart>* charts;
  FileProblems report;
  size_t perPoint = 1;
  bool inRun = false;
  int32_t lastRowNumber = 0;
  int64_t line = 0;  // the x of the run's last point
  std::optional<HeldRow> held;
  SenderStretch stretch;
  int64_t stretchStart = 0;
  StretchFit fit;  // the open stretch's
  StretchFit all;  // every stretch's, each a line of its own, one slope
  std::optional<int64_t> firstX;
  WeightedMedian medians;
  WeightedMedian p90s;
};

}  // namespace

void SummariseLatency(const RunFiles& files, const std::string& name, std::vector<int64_t> breaks,
                      LatencySummary* s, std::vector<LatencyRunChart>* charts,
                      std::vector<std::string>* problems) {
  // The quick look: rows per run, for the chart's points.
  std::vector<size_t> runRows;
  std::vector<std::string> scratch;  // the full pass tells them
  ReadPass(files, name, &scratch, [&](LineSource& lines) {
    for (TextLine line; lines.Next(&line);) {
      if (IsLatencyHeader(line.text)) {
        runRows.push_back(0);
      } else if (!runRows.empty()) {
        ++runRows.back();
      }
    }
  });
  LatencyReader reader(s, std::move(breaks), runRows, charts, name, problems);
  ReadPass(files, name, problems, [&](LineSource& lines) {
    for (TextLine line; lines.Next(&line);) reader.Line(line);
  });
  reader.Finish();
}
