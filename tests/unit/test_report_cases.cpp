// The run report on small folders whose truth is known, one per behaviour:
// each folder is written here (times.csv rows, Stat rows, a journal that
// follows docs/journal.md), read back, and its JSON checked at the places
// that hold the truth. The reading machine is in UTC; the logger's zone is
// each case's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/latency_stats.h"
#include "analysis/step_stats.h"
#include "report/gates.h"
#include "report/report_page.h"
#include "report/run_summary.h"
#include "report/summary_json.h"
#include "report/summary_text.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::json;

constexpr int64_t kTenAm = 36'000'000;                 // 10:00:00.000, ms of the day
constexpr int64_t kStatTicks = 133541148000000000;     // 2024-03-05 12:20:00 UTC, 100 ns
constexpr const char* kBerlinNoTime = "00:53:28.000";  // FILETIME 0 in Europe/Berlin
const std::string kStatHeader =
    "#;date;time;ms;cnt;drops; frame0;filetime0; avg_step;min_step;max_step;disp;min10q;max10q; "
    "----------------------\r\n";

std::string Time(int64_t msOfDay) { return TimeOfDayText(msOfDay); }

// A "times.csv" row: its clocks, the time source's cell (none: no column)
// and each device's cell (time text, frame number).
std::string Row(int64_t steadyMs, int64_t systemMs, const std::optional<std::string>& ntp,
                const std::vector<std::pair<std::string, int64_t>>& cells) {
  std::string row =
      std::to_string(steadyMs) + ";" + std::to_string(steadyMs) + ";" + Time(systemMs) + ";";
  if (ntp) row += " " + *ntp + ";";
  for (const auto& [text, frame] : cells) row += " " + text + ";" + std::to_string(frame) + ";";
  return row + "\r\n";
}

std::string Header(bool ntp, const std::vector<std::string>& devices) {
  std::string header = "GetTickCount;steady;sys_time; ";
  if (ntp) header += " NTP;";
  for (const std::string& d : devices) header += " " + d + ";#;";
  return header + "\r\n";
}

// A Stat row of `cnt` steps of `mean` (100 ns) beginning at `ticks`.
std::string StatRow(int32_t number, int32_t cnt, int32_t drops, int64_t frame0, int64_t ticks,
                    int64_t mean, int64_t maxStep = 0) {
  StepRow row;
  row.rowNumber = number;
  row.cnt = cnt;
  row.drops = drops;
  row.frame0 = frame0;
  row.filetime0 = FileTime{ticks};
  row.mean = mean;
  row.maxStep = maxStep;
  std::string line = FormatStatRow(row);
  return line.insert(line.size() - 1, "\r");
}

// One row a second of a 25 fps camera, its last frame 10 ms before the row.
std::pair<std::string, int64_t> Cam25(int64_t atMs) {
  const int64_t frameMs = atMs - 10;
  return {Time(kTenAm + frameMs), 1 + frameMs / 40};
}

struct Case {
  const char* what;
  std::map<std::string, std::string> files;
  // JSON pointer into the summary, and what it must hold there.
  std::vector<std::pair<const char*, Json>> truth;
  std::vector<std::string> problems;  // each must be among the problems
  std::vector<std::string> texts;     // each must be in the text summary
};

// A Berlin folder read in UTC: its time source gave no time in some rows.
Case BerlinWithoutJournal() {
  Case c{"a Berlin folder with rows without time, no journal", {}, {}, {}, {}};
  std::string times = Header(true, {"Cam"});
  for (int i = 0; i < 20; ++i) {
    const bool noTime = i < 3 || i == 10 || i == 11;
    times +=
        Row(i * 1000, kTenAm + i * 1000,
            noTime ? std::string(kBerlinNoTime) : Time(kTenAm + i * 1000 + 25), {Cam25(i * 1000)});
  }
  c.files = {{"times.csv", times}};
  c.truth = {{"/journal", false},
             {"/runs/0/jumps", Json::array()},
             {"/runs/0/time_source_gaps/0/rows", 3},
             {"/runs/0/time_source_gaps/1/line", 12},
             {"/runs/0/time_source_gaps/1/rows", 2},
             {"/runs/0/offset_ms/min", 25},
             {"/runs/0/offset_ms/mean", 25},
             {"/devices/0/lost/unknown", 0}};
  c.texts = {"No journal (events.jsonl): not known here are\n"};
  return c;
}

// A camera that starts 5 s late and one that never delivers: their cells
// show frame 0 and FILETIME 0 in the logger's zone until then.
Case LateAndDeadCameras() {
  Case c{"a camera 5 s late and one that never delivers", {}, {}, {}, {}};
  // "Primed": the server's first stamp it gave before any frame came,
  // numbered 7 and stamped at FILETIME 0.
  std::string times = Header(false, {"Late", "Dead", "Primed"});
  for (int i = 0; i < 30; ++i) {
    const auto late = i < 5 ? std::pair{std::string(kBerlinNoTime), int64_t{0}} : Cam25(i * 1000);
    const auto primed = i < 5 ? std::pair{std::string(kBerlinNoTime), int64_t{7}} : Cam25(i * 1000);
    times += Row(i * 1000, kTenAm + i * 1000, std::nullopt, {late, {kBerlinNoTime, 0}, primed});
  }
  c.files = {{"times.csv", times}};
  c.truth = {
      {"/runs/0/devices/0/silences", Json::array()}, {"/runs/0/devices/0/last_frame_age", 0.01},
      {"/runs/0/devices/0/frames_due", 0},           {"/runs/0/devices/1/last_frame_age", nullptr},
      {"/runs/0/devices/1/silences", Json::array()}, {"/runs/0/devices/2/silences", Json::array()},
      {"/runs/0/devices/2/last_frame_age", 0.01}};
  return c;
}

// A 40 s pause at 25 fps: frames up to 20.000 s, the next at 60.040 s,
// numbered on. The Stat row that holds it has a mean step of 1.64 s.
Case PauseAt25Fps() {
  Case c{"a 40 s pause at 25 fps", {}, {}, {}, {}};
  auto frameAt = [](int64_t ms) {  // the last frame by `ms`: its time and number
    if (ms < 20'000) return std::pair{ms / 40 * 40, 1 + ms / 40};
    if (ms < 60'040) return std::pair{int64_t{20'000}, int64_t{501}};
    return std::pair{60'040 + (ms - 60'040) / 40 * 40, 502 + (ms - 60'040) / 40};
  };
  std::string times = Header(false, {"Cam"});
  for (int i = 0; i < 80; ++i) {
    const auto [frameMs, frame] = frameAt(i * 1000 - 5);
    times += Row(i * 1000, kTenAm + i * 1000, std::nullopt,
                 {{Time(kTenAm + std::max<int64_t>(frameMs, 0)), frame}});
  }
  std::string stat = kStatHeader;
  int64_t frame0 = 1, ticks = kStatTicks;
  for (int32_t r = 1; r <= 60; ++r) {
    const bool pause = r == 20;
    stat += StatRow(r, 25, 0, frame0, ticks, pause ? 16'400'000 : 400'000,
                    pause ? 400'400'000 - 16'400'000 : 0);
    frame0 += 25;
    ticks += pause ? 410'000'000 : 10'000'000;
  }
  c.files = {{"times.csv", times}, {"Stat_Cam.csv", stat}};
  c.truth = {{"/devices/0/nominal_rate", 25},
             {"/devices/0/rate_from", "median step"},
             {"/devices/0/median_step_ms", 40},
             // The last frame before it at 20.000 s, the next shown at 60.960 s.
             {"/runs/0/devices/0/silences/0/seconds", 40.96},
             {"/runs/0/devices/0/silences/0/frames_due", 1000},
             {"/devices/0/missing_frames", 1000}};
  c.texts = {"nominal 40.000 ms (25 fps)", "41.0 s, 1000 frames due\n"};
  return c;
}

// A device whose stamps run 2 s ahead of the system time, silent for the
// run's last 10 rows: no negative age, the silence kept.
Case StampsAhead() {
  Case c{"stamps ahead of the system time, then 10 s without a frame", {}, {}, {}, {}};
  std::string times = Header(false, {"Cam"});
  for (int i = 0; i < 40; ++i) {
    const int64_t shown = std::min(i, 29) * 1000;
    times += Row(i * 1000, kTenAm + i * 1000, std::nullopt,
                 {{Time(kTenAm + shown - 10 + 2000), Cam25(shown).second}});
  }
  c.files = {{"times.csv", times}};
  c.truth = {{"/runs/0/devices/0/last_frame_age", 10},
             {"/runs/0/devices/0/silences/0/seconds", 10},
             {"/runs/0/devices/0/silences/0/to_end", true}};
  return c;
}

// Stamps whose time is 0, or earlier than the one before: named with their
// lines and left out of rates and run lengths.
Case ImpossibleStamps() {
  Case c{"stamps of time 0 and going backwards", {}, {}, {}, {}};
  std::string stat = kStatHeader;
  for (int32_t r = 1; r <= 12; ++r) {
    int64_t ticks = kStatTicks + (r - 1) * 10'000'000;
    if (r == 5) ticks = 0;
    if (r == 8) ticks -= 50'000'000;
    stat += StatRow(r, 25, 0, 1 + 25 * (r - 1), ticks, 400'000);
  }
  std::string times = Header(false, {"Cam"});
  for (int i = 0; i < 12; ++i) {
    auto [text, frame] = Cam25(i * 1000);
    if (i == 6) text = Time(kTenAm + i * 1000 - 5000);  // its frame 5 s before the one before
    times += Row(i * 1000, kTenAm + i * 1000, std::nullopt, {{text, frame}});
  }
  c.files = {{"times.csv", times}, {"Stat_Cam.csv", stat}};
  c.truth = {{"/devices/0/impossible_rows", 2},
             {"/devices/0/rows", 12},
             {"/devices/0/frames", 300},
             {"/devices/0/seconds", 12},
             {"/devices/0/nominal_rate", 25}};
  c.problems = {"Stat_Cam.csv:6: stamp time 0; left out of rates and run lengths",
                "Stat_Cam.csv:9: stamp time before the row before's; left out of rates and run "
                "lengths",
                "times.csv:8: Cam: frame 150 stamped 3.990 s before frame 125; left out of its "
                "figures"};
  return c;
}

// Tiklo stood still 80 s (rows that much later) without a journal; a
// device silent across it is missing only the frames due outside it.
Case StallFromRows() {
  Case c{"an 80 s stall told by the rows", {}, {}, {}, {}};
  std::string times = Header(false, {"Cam", "Quiet"});
  for (int i = 0; i < 30; ++i) {
    const int64_t ms = i * 1000 + (i > 10 ? 80'000 : 0);
    const int64_t quietMs = i <= 9 ? ms - 10 : i == 10 || i == 11 ? 8990 : ms - 10;
    const int64_t quietFrame = i <= 9               ? 1 + quietMs / 40
                               : i == 10 || i == 11 ? 225
                                                    : 226 + (quietMs - 91'990) / 40;
    times += Row(ms, kTenAm + ms, std::nullopt, {Cam25(ms), {Time(kTenAm + quietMs), quietFrame}});
  }
  c.files = {{"times.csv", times}};
  c.truth = {{"/runs/0/tiklo_stalls/0/at", "10:00:11.000"},
             {"/runs/0/tiklo_stalls/0/seconds", 80},
             {"/runs/0/tiklo_stalls/0/from", "rows"},
             {"/runs/0/tiklo_stalls/0/line", 13},
             {"/runs/0/jumps", Json::array()},
             {"/runs/0/devices/1/silences/0/seconds", 83},
             // 83 s of silence, 80 of them in the stall: 3 s at 25 fps, less the frame that came.
             {"/runs/0/devices/1/silences/0/frames_due", 74}};
  c.texts = {"  Tiklo's stalls (it did not run; frames due in them are not the devices'): 1\n"};
  return c;
}

// A journal as docs/journal.md has it: a Berlin run at 30 fps with a stall,
// frames lost by cause, events, a zone change at row 20, a line that is no
// JSON, an event of a later version and a last line cut short.
Case WithJournal() {
  Case c{"a journal", {}, {}, {}, {}};
  const int64_t berlin = 3'600'000;  // the logger's local time less UTC
  std::string times = Header(true, {"Cam 1"});
  for (int i = 0; i < 30; ++i) {
    const int64_t ms = i * 1000 + (i > 10 ? 3000 : 0);  // a 3 s stall after row 10
    const int64_t zone = i >= 20 ? 3'600'000 : 0;       // summer time from line 22
    const std::string ntp = i < 2 ? std::string(kBerlinNoTime) : Time(kTenAm + ms + zone + 25);
    const int64_t frame = 1 + (ms - 10) * 30 / 1000;
    times += Row(ms, kTenAm + ms + zone, ntp, {{Time(kTenAm + ms - 10 + zone), frame}});
  }
  std::string stat = kStatHeader;
  for (int32_t r = 1; r <= 30; ++r) {
    stat += StatRow(r, 30, r == 12 ? 10 : 0, 1 + 30 * (r - 1), kStatTicks + (r - 1) * 10'000'000,
                    333'333);
  }
  auto utc = [&](int64_t sinceStartMs) {
    const int64_t ms = kTenAm - berlin + sinceStartMs;
    return "2024-03-05T" + Time(ms) + "Z";
  };
  auto mono = [](int64_t sinceStartMs) {
    return std::to_string(5'000'000'000 + sinceStartMs * 1'000'000);
  };
  const std::string journal =
      "{\"t\":\"" + utc(0) + "\",\"mono_ns\":" + mono(0) +
      ",\"event\":\"start\",\"journal_version\":1,\"program\":\"tiklo-cli\",\"version\":\"1.4.0\","
      "\"host\":\"lab\",\"pid\":42,\"settings\":{\"period_ms\":1000,\"threshold_ms\":10,"
      "\"check_step\":true},\"zone\":{\"name\":\"Europe/Berlin\",\"utc_offset_min\":60,"
      "\"no_time_text\":\"00:53:28.000\",\"no_frame_text\":\"00:53:28.000\"},\"server\":{"
      "\"class\":\"{0}\",\"library\":\"libsim.so\",\"kind\":\"simulator\",\"result\":"
      "\"0x00000000\"},\"time_source\":{\"present\":true},\"devices\":[{\"name\":\"Cam 1\","
      "\"label\":\"Cam 1\",\"key\":\"Cam_1\",\"stat_file\":\"Stat_Cam_1.csv\","
      "\"step_over_pattern\":\"Time<N>ms_Cam_1.csv\",\"nominal_rate\":30,\"kind\":\"Sim\"}]}\r\n"
      "{\"t\":\"" +
      utc(5000) + "\",\"mono_ns\":" + mono(5000) +
      ",\"event\":\"source_error\",\"device\":\"Cam 1\",\"message\":\"Internal data stream "
      "error.\",\"text\":\"Cam 1: Internal data stream error.\"}\r\n"
      "{\"t\":\"" +
      utc(14000) + "\",\"mono_ns\":" + mono(14000) +
      ",\"event\":\"tiklo_stall\",\"start_mono_ns\":" + mono(11000) +
      ",\"seconds\":3.0,\"devices\":[{\"device\":\"Cam 1\",\"frames_due\":90,\"delivered\":85}]}"
      "\r\n"
      "{\"t\":\"" +
      utc(14000) + "\",\"mono_ns\":" + mono(14000) +
      ",\"event\":\"frames_lost\",\"device\":\"Cam 1\",\"cause\":\"host\",\"frames\":5,"
      "\"after_frame\":330}\r\n"
      "{\"t\":\"" +
      utc(15000) + "\",\"mono_ns\":" + mono(15000) +
      ",\"event\":\"frames_lost\",\"device\":\"Cam 1\",\"cause\":\"network\",\"frames\":2,"
      "\"after_frame\":420}\r\n"
      "this is no JSON\r\n"
      "{\"t\":\"" +
      utc(16000) + "\",\"mono_ns\":" + mono(16000) +
      ",\"event\":\"from_a_later_version\",\"what\":[1,2]}\r\n"
      "{\"t\":\"" +
      utc(17000) + "\",\"mono_ns\":" + mono(17000) +
      ",\"event\":\"write_failed\",\"file\":\"Stat_Cam_1.csv\",\"errno\":28,\"reason\":\"No "
      "space left on device\"}\r\n"
      "{\"t\":\"" +
      utc(18000) + "\",\"mono_ns\":" + mono(18000) +
      ",\"event\":\"time_source_stale\",\"text\":\"Time source: no time read\"}\r\n"
      "{\"t\":\"" +
      utc(23000) + "\",\"mono_ns\":" + mono(23000) +
      ",\"event\":\"zone_change\",\"before_min\":60,\"after_min\":120,\"line\":22}\r\n"
      "{\"t\":\"" +
      utc(33000) + "\",\"mono_ns\":" + mono(33000) +
      ",\"event\":\"stop\",\"reason\":\"esc\",\"seconds\":33.0,\"rows\":30,\"exit_status\":0,"
      "\"devices\":[{\"device\":\"Cam 1\",\"frames\":900,\"drops\":10,\"lost\":{\"network\":2,"
      "\"host\":5,\"sender\":0,\"unknown\":3}}]}\r\n"
      "{\"t\":\"" +
      utc(33001) + "\",\"mono_ns\":" + mono(33001) + ",\"event\":\"mess";
  c.files = {{"times.csv", times}, {"Stat_Cam_1.csv", stat}, {"events.jsonl", journal}};
  c.truth = {{"/journal", true},
             {"/cannot_know", Json::array()},
             {"/runs/0/journal", true},
             {"/runs/0/zone", {{"name", "Europe/Berlin"}, {"utc_offset_min", 60}}},
             {"/runs/0/jumps", Json::array()},
             {"/runs/0/time_source_gaps/0/rows", 2},
             {"/runs/0/zone_changes/0/line", 22},
             {"/runs/0/zone_changes/0/size_ms", 3'600'000},
             {"/runs/0/tiklo_stalls/0/at", "10:00:11.000"},
             {"/runs/0/tiklo_stalls/0/seconds", 3},
             {"/runs/0/tiklo_stalls/0/from", "journal"},
             {"/runs/0/tiklo_stalls/0/devices/0/frames_due", 90},
             {"/runs/0/tiklo_stalls/0/devices/0/delivered", 85},
             {"/runs/0/events/0/event", "source_error"},
             {"/runs/0/events/0/at", "10:00:05.000"},
             {"/runs/0/events/0/device", "Cam 1"},
             {"/runs/0/events/0/detail", "Internal data stream error."},
             {"/runs/0/events/1/event", "write_failed"},
             {"/runs/0/events/1/detail", "Stat_Cam_1.csv, No space left on device"},
             {"/runs/0/events/2/event", "time_source_stale"},
             {"/runs/0/events/3/event", "zone_change"},
             {"/runs/0/events/3/at", "11:00:23.000"},
             {"/runs/0/devices/0/silences", Json::array()},
             {"/devices/0/nominal_rate", 30},
             {"/devices/0/rate_from", "journal"},
             {"/devices/0/drops", 10},
             {"/devices/0/device_drops", 5},  // the host's 5 are not the camera's
             {"/devices/0/lost", {{"network", 2}, {"host", 5}, {"sender", 0}, {"unknown", 3}}}};
  c.problems = {"events.jsonl:6: not a JSON object; left out",
                "events.jsonl:12: last line cut short (no line end); left out"};
  c.texts = {"  lost by cause: network 2, host 5, sender 0, unknown 3\n",
             "  the logger's zone (from the journal): Europe/Berlin, UTC+60 min\n",
             "    10:00:05.000 (events.jsonl line 2, 5.0 s): source_error Cam 1: Internal data "
             "stream error.\n"};
  return c;
}

// A frame call stuck for 6.5 s: the devices it left unpolled are not
// missing the frames due meanwhile; a device that was polled is.
Case StuckFrameCall() {
  Case c{"a frame call stuck for 6.5 s", {}, {}, {}, {}};
  std::string times = Header(false, {"Cam A", "Cam B", "Cam C"});
  for (int i = 0; i < 30; ++i) {
    // Frames every 40 ms up to 9 s, none shown from 10 s to 15 s, then
    // numbered on from where they stopped (the one that came at 15.990 s).
    const int64_t ms = i < 10 ? i * 1000 : i < 16 ? 9000 : i * 1000;
    const int64_t frame = i < 10   ? Cam25(ms).second
                          : i < 16 ? Cam25(9000).second
                                   : 226 + (i * 1000 - 15'990) / 40;
    const std::pair<std::string, int64_t> cell{Time(kTenAm + ms - 10), frame};
    times += Row(i * 1000, kTenAm + i * 1000, std::nullopt, {cell, cell, cell});
  }
  auto event = [](int64_t ms, const std::string& rest) {
    return "{\"t\":\"2024-03-05T" + Time(kTenAm + ms) +
           "Z\",\"mono_ns\":" + std::to_string(ms * 1'000'000) + "," + rest + "}\r\n";
  };
  std::string devices;
  for (const char* name : {"Cam A", "Cam B", "Cam C"}) {
    devices += std::string(devices.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"label\":\"" +
               name + "\",\"nominal_rate\":25}";
  }
  const std::string journal =
      event(0,
            "\"event\":\"start\",\"journal_version\":1,\"zone\":{\"name\":\"UTC\","
            "\"utc_offset_min\":0,\"no_time_text\":\"00:00:00.000\",\"no_frame_text\":"
            "\"00:00:00.000\"},\"devices\":[" +
                devices + "]") +
      event(10'000,
            "\"event\":\"server_call_stuck\",\"call\":\"GetFrameStamps\",\"device\":\"Cam "
            "A\",\"ms\":500,\"not_polled\":[\"Cam B\"]") +
      event(16'000,
            "\"event\":\"server_call_returned\",\"call\":\"GetFrameStamps\",\"device\":"
            "\"Cam A\",\"ms\":6500");
  c.files = {{"times.csv", times}, {"events.jsonl", journal}};
  // 7 s from the last frame (8.990 s) to the next (15.990 s): 174 frames
  // due (the next came); 6.49 s of them (162 frames) Cam A and Cam B were
  // not polled (from 9.5 s, when the call began, to 16 s).
  c.truth = {{"/runs/0/devices/0/silences/0/seconds", 7},
             {"/runs/0/devices/0/silences/0/frames_due", 12},
             {"/runs/0/devices/1/silences/0/frames_due", 12},
             {"/runs/0/devices/2/silences/0/frames_due", 174},
             {"/runs/0/events/0/event", "server_call_stuck"},
             {"/runs/0/events/0/detail", "GetFrameStamps, 500 ms"}};
  return c;
}

// A device name that is not UTF-8: the JSON stays valid.
Case NameNotUtf8() {
  Case c{"a name that is not UTF-8", {}, {}, {}, {}};
  c.files = {{"times.csv", Header(false, {"Cam\xff"}) + Row(0, kTenAm, std::nullopt, {Cam25(0)})}};
  c.truth = {{"/runs/0/devices/0/name", "Cam\xef\xbf\xbd"}};
  return c;
}

// A small drop rate by its digits, counts with their nouns.
Case Wording() {
  Case c{"wording", {}, {}, {}, {}};
  c.files = {{"times.csv", Header(false, {"Cam"}) + Row(0, kTenAm, std::nullopt, {Cam25(0)})},
             {"Stat_Cam.csv", kStatHeader + StatRow(1, 14'999'981, 19, 1, kStatTicks, 400'000) +
                                  StatRow(2, 1, 1, 15'000'001, kStatTicks + 1, 400'000)}};
  c.truth = {{"/devices/0/drops", 20}, {"/runs/0/rows", 1}};
  c.texts = {"): 1 row over 0 s from", "14999982 frames, 20 drops (20 in 15,000,002)"};
  return c;
}

const std::string kLatencyHeader =
    "#;date;time;ms;captured;min_ms;median_ms;p90_ms;max_ms;offset_ms;against\r\n";

// A Latency row a second after kStatTicks' minute (12:20:00 UTC): its
// delays and offset in ms.
std::string LatencyLine(int32_t number, int32_t captured, double minMs, double medianMs,
                        double p90Ms, double maxMs, double offsetMs,
                        OffsetReference against = OffsetReference::kTimeSource) {
  LatencyRow row;
  row.rowNumber = number;
  row.filetime0 = FileTime{kStatTicks + int64_t{number} * 10'000'000};
  row.captured = captured;
  auto units = [](double ms) { return static_cast<int64_t>(std::llround(ms * 1e4)); };
  row.minDelay = units(minMs);
  row.medianDelay = units(medianMs);
  row.p90Delay = units(p90Ms);
  row.maxDelay = units(maxMs);
  row.offset = units(offsetMs);
  row.against = against;
  std::string line = FormatLatencyRow(row);
  return line.insert(line.size() - 1, "\r");
}

// A sender whose clock is 2 s ahead and runs 500 ppm fast: the offset
// grows 0.5 ms a second, without scatter. Rows of 25 frames; one row's
// greatest delay 140 ms, one of 15 frames with a median of 28 ms, one
// without a capture time (its stretch ends), the last against the system
// clock (a stretch of its own).
Case SenderAheadAndFast() {
  Case c{"a sender 2 s ahead and 500 ppm fast", {}, {}, {}, {}};
  std::string latency = kLatencyHeader;
  for (int32_t i = 1; i <= 80; ++i) {
    const double offset = 2000 + 0.5 * i;
    if (i == 41) {
      latency += LatencyLine(i, 0, 0, 0, 0, 0, 0);
    } else if (i == 80) {
      latency += LatencyLine(i, 25, 20, 25, 30, 40, offset + 3, OffsetReference::kSystem);
    } else {
      latency += LatencyLine(i, i == 7 ? 15 : 25, 20 + i % 3, i == 7 ? 28 : 25, 30,
                             i == 50 ? 140 : 40, offset);
    }
  }
  c.files = {{"Latency_Cam.csv", latency}};
  c.truth = {{"/devices/0/latency_file", "Latency_Cam.csv"},
             {"/devices/0/latency_rows", 80},
             {"/devices/0/captured_frames", 79 * 25 - 10},
             // Least of the least, greatest of the greatest; a median over
             // rows weighted by their frames: the 28 ms row moves it not.
             {"/devices/0/latency_ms", {{"min", 20}, {"median", 25}, {"p90", 30}, {"max", 140}}},
             {"/devices/0/sender_clock/stretches/0/rows", 40},
             {"/devices/0/sender_clock/stretches/0/from", "2024-03-05 12:20:01.000"},
             {"/devices/0/sender_clock/stretches/0/offset_ms/value", 2010.25},
             {"/devices/0/sender_clock/stretches/0/drift_ppm/value", 500},
             {"/devices/0/sender_clock/stretches/0/drift_ppm/uncertainty", 0},
             {"/devices/0/sender_clock/stretches/1/rows", 38},
             {"/devices/0/sender_clock/stretches/1/against", "NTP"},
             {"/devices/0/sender_clock/stretches/2/rows", 1},
             {"/devices/0/sender_clock/stretches/2/against", "sys_time"},
             {"/devices/0/sender_clock/stretches/2/offset_ms", nullptr},
             {"/devices/0/sender_clock/offset_ms", nullptr},
             {"/devices/0/sender_clock/against", "sys_time"},
             {"/devices/0/sender_clock/drift_ppm/value", 500}};
  c.texts = {
      "  capture to arrival (Latency_Cam.csv): 1965 frames with a capture time in 79 rows, "
      "1 row without\n",
      "    delay: least 20.000 ms, median of the rows' medians 25.000 ms, of their 90 % "
      "30.000 ms, greatest 140.000 ms\n"};
  return c;
}

// The journal says the sender's clock stepped during row 30: that row is
// in neither stretch.
Case SenderClockStep() {
  Case c{"a step of the sender's clock", {}, {}, {}, {}};
  std::string latency = kLatencyHeader;
  for (int32_t i = 1; i <= 60; ++i) {
    latency += LatencyLine(i, 25, 10, 12, 14, 16, (i < 30 ? 100 : 1100) + 0.001 * i);
  }
  const std::string journal =
      "{\"t\":\"2024-03-05T12:20:00.000Z\",\"mono_ns\":0,\"event\":\"start\",\"zone\":{"
      "\"name\":\"UTC\",\"utc_offset_min\":0,\"no_time_text\":\"00:00:00.000\",\"no_frame_"
      "text\":\"00:00:00.000\"},\"devices\":[{\"name\":\"Cam\",\"label\":\"Cam\"}]}\r\n"
      "{\"t\":\"2024-03-05T12:20:30.500Z\",\"mono_ns\":30500000000,\"event\":\"sender_"
      "clock\",\"device\":\"Cam\",\"state\":\"step\",\"size_ms\":1000}\r\n";
  c.files = {{"Latency_Cam.csv", latency}, {"events.jsonl", journal}};
  c.truth = {{"/devices/0/sender_clock/stretches/0/rows", 29},
             {"/devices/0/sender_clock/stretches/0/to", "2024-03-05 12:20:29.000"},
             {"/devices/0/sender_clock/stretches/1/rows", 30},
             {"/devices/0/sender_clock/stretches/1/from", "2024-03-05 12:20:31.000"},
             {"/devices/0/sender_clock/stretches/0/drift_ppm/value", 1},
             {"/devices/0/sender_clock/offset_ms/value", 1100.0455},
             {"/devices/0/sender_clock/drift_ppm/value", 1},
             {"/runs", Json::array()}};
  return c;
}

TEST(ReportCases, EachFolderGivesItsTruth) {
  PinTimeZone("UTC0");
  for (const Case& c : {BerlinWithoutJournal(), LateAndDeadCameras(), PauseAt25Fps(), StampsAhead(),
                        ImpossibleStamps(), StallFromRows(), WithJournal(), StuckFrameCall(),
                        NameNotUtf8(), Wording(), SenderAheadAndFast(), SenderClockStep()}) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    for (const auto& [name, text] : c.files) {
      std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
    }
    const RunReport report = ReadRun(dir.path());
    const std::string json = SummaryJson(report.folder, report.summary);
    const Json j = Json::parse(json, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json;
    for (const auto& [pointer, expected] : c.truth) {
      const Json::json_pointer at(pointer);
      ASSERT_TRUE(j.contains(at)) << pointer << "\n" << json;
      EXPECT_EQ(j[at], expected) << pointer;
    }
    for (const std::string& p : c.problems) {
      EXPECT_NE(std::find(report.folder.problems.begin(), report.folder.problems.end(), p),
                report.folder.problems.end())
          << p << "\n"
          << j["problems"].dump(2);
    }
    const std::string text = SummaryText(report.folder, report.summary);
    for (const std::string& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << t << text;
    EXPECT_EQ(text.find("-0.000"), std::string::npos) << text;
  }
}

// The page shades Tiklo's stalls on the charts of their run.
TEST(ReportCases, TheJournalsStallsAreShadedOnThePage) {
  PinTimeZone("UTC0");
  ScopedTempDir dir;
  for (const auto& [name, text] : WithJournal().files) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
  }
  const RunReport report = ReadRun(dir.path());
  const std::string page = ReportPage(report, SummaryText(report.folder, report.summary));
  EXPECT_NE(page.find("\"stalls\":[{\"kind\":\"stall\""), std::string::npos);
  EXPECT_NE(page.find("\"text\":\"Tiklo stalled 3.0 s\"}"), std::string::npos);
}

// Entries named like Tiklo's files that are none, and an empty times.csv.
TEST(ReportCases, WhatCannotBeReadIsSaid) {
  ScopedTempDir dir;
  std::ofstream(dir.path() + "/times.csv");
  std::filesystem::create_directory(dir.path() + "/Stat_Dir.csv");
  ASSERT_EQ(mkfifo((dir.path() + "/Stat_Fifo.csv").c_str(), 0600), 0);
  const RunFolder folder = ReadRun(dir.path()).folder;
  EXPECT_EQ(folder.problems,
            (std::vector<std::string>{"Stat_Dir.csv: a folder, not a file; left out",
                                      "Stat_Fifo.csv: a FIFO, not a file; left out",
                                      "times.csv: empty; the report has no clocks"}));
}

TEST(ReportCases, CountsAndSharesAreWordedForReading) {
  const std::pair<std::pair<int64_t, int64_t>, const char*> shares[] = {
      {{0, 100}, "0 %"},
      {{0, 0}, "0 %"},
      {{39, 17981}, "0.217 %"},
      {{1, 1000}, "0.100 %"},
      {{19, 15'000'000}, "19 in 15,000,000"},
      {{1, 200'001}, "1 in 200,001"}};
  for (const auto& [counts, text] : shares) {
    EXPECT_EQ(ShareText(counts.first, counts.second), text);
  }
  EXPECT_EQ(CountText(1, "drop"), "1 drop");
  EXPECT_EQ(CountText(0, "drop"), "0 drops");
  EXPECT_EQ(CountText(2, "row"), "2 rows");
}

// Offsets with the scatter a least-delay estimate has: the drift and the
// offset within their uncertainty of the truth, and that small.
TEST(ReportCases, SenderClockDriftIsRecoveredWithItsUncertainty) {
  PinTimeZone("UTC0");
  ScopedTempDir dir;
  std::string latency = kLatencyHeader;
  uint32_t noise = 12345;
  for (int32_t i = 1; i <= 60; ++i) {
    noise = noise * 1103515245u + 12345u;
    const double scatter = static_cast<double>((noise >> 16) % 1001) / 1000 - 0.5;  // +-0.5 ms
    latency += LatencyLine(i, 25, 10, 12, 14, 16, 2000 + 0.5 * i + scatter);
  }
  std::ofstream(dir.path() + "/Latency_Cam.csv", std::ios::binary) << latency;
  const RunReport report = ReadRun(dir.path());
  ASSERT_EQ(report.summary.devices.size(), 1u);
  const LatencySummary& l = *report.summary.devices[0].latency;
  ASSERT_TRUE(l.driftPpm && l.offsetMs);
  EXPECT_NEAR(l.driftPpm->value, 500, 20);
  EXPECT_GT(l.driftPpm->uncertainty, 0);
  EXPECT_LT(l.driftPpm->uncertainty, 20);
  EXPECT_LE(std::fabs(l.driftPpm->value - 500), l.driftPpm->uncertainty);
  EXPECT_NEAR(l.offsetMs->value, 2015.25, 0.5);  // the truth at the middle, 30.5 s
  EXPECT_GT(l.offsetMs->uncertainty, 0);
  EXPECT_LE(std::fabs(l.offsetMs->value - 2015.25), l.offsetMs->uncertainty);

  // Gates: the delay's figures per device with a Latency file only.
  std::ofstream(dir.path() + "/Stat_Other.csv", std::ios::binary) << kStatHeader;
  const RunSummary summary = ReadRun(dir.path()).summary;
  char offsetText[64];  // the offset the fit gives, with its scatter
  std::snprintf(offsetText, sizeof offsetText, "sender_offset>2s: Cam: %.3f ms", l.offsetMs->value);
  const std::pair<const char*, std::vector<std::string>> gates[] = {
      {"latency_p90>150ms", {}},
      {"latency_p90>13.5ms", {"latency_p90>13.5ms: Cam: 14.000 ms"}},
      {"latency_max>=0.016s", {"latency_max>=0.016s: Cam: 16.000 ms"}},
      {"latency_min<10ms", {}},
      {"sender_drift>600ppm", {}},
      {"sender_offset>2s", {offsetText}}};
  for (const auto& [text, failed] : gates) {
    SCOPED_TRACE(text);
    Gate gate;
    std::string error;
    ASSERT_TRUE(ParseGate(text, &gate, &error)) << error;
    EXPECT_EQ(CheckGate(gate, summary), failed);
  }
}

}  // namespace
