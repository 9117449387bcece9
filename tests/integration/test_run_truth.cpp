// Runs of tiklo-cli whose truth is known, one case each: the simulator, the
// hostile server or the live-media server with a GStreamer sender on
// loopback, stalled, slowed, moved across a zone change or robbed of its
// folder. Each case checks that every line of the run's journal is JSON
// with the events the run must have, and tiklo-report --json of the folder
// against the truth. Cases whose files other tests check end to end
// (tests/integration/test_tiklo_cli.cpp) check here only the journal and the report.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/live_test_support.h"
#include "tests/support/sntp_test_server.h"

namespace {

using json = nlohmann::json;

enum class Server { kSimulator, kHostile, kLive };

// What a run left: its exit code and standard error, its journal (every
// line of which parsed as a JSON object) and the report of its folder.
struct Outcome {
  int exitCode = -1;
  std::string err;
  std::vector<json> journal;
  json report;  // null when the folder is gone
  std::string reportErr;
  std::vector<std::string> times;  // times.csv's lines
};

struct RunningCli;

struct TruthCase {
  const char* name;
  Server server;
  const char* hostile;  // $TIKLO_HOSTILE
  // The simulator's configuration, or the live-media server's for a
  // sender on `port`; made when the case runs, as some depend on the clocks.
  std::function<std::string(uint16_t port)> config;
  std::function<std::string()> zone;        // TZ of the run; "" for the machine's
  const char* reportZone;                   // TZ of the report
  int seconds;                              // --duration; 0: ended by `during`
  std::function<void(RunningCli&)> during;  // while tiklo-cli runs
  std::function<void(const Outcome&)> truth;
  int exitStatus = 0;
  std::string journalCopy = "";  // where `during` keeps the journal, when the folder goes
  bool withoutJournal = false;   // reported once more with the journal taken away
};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::vector<json> Named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> found;
  for (const json& e : events) {
    if (e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

std::vector<json> ParsedLines(const std::string& path) {
  std::vector<json> events;
  for (const std::string& line : Lines(ReadFile(path))) {
    json event = json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << line;
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

// Rows tiklo-cli has shown so far.
size_t RowsShown(const std::string& out) {
  size_t rows = 0;
  for (size_t at = 0; (at = out.find("System Time", at)) != std::string::npos; ++at) ++rows;
  return rows;
}

struct RunningCli {
  CliProcess& cli;
  const std::string& runDir;
  const std::string& dir;
  // Waits until `rows` rows are shown, at most 20 s.
  bool Rows(size_t rows) {
    return cli.WaitFor(
        [rows](const std::string& out, const std::string&) { return RowsShown(out) >= rows; },
        20000);
  }
};

// A 320x240 raw picture at 25 fps: a frame is 84 packets, a second 2.9 MB.
std::string LiveConfig(uint16_t port) {
  return "frame \"Cam\" source='udpsrc address=127.0.0.1 port=" + std::to_string(port) +
         " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,"
         "sampling=YCbCr-4:2:0,depth=(string)8,width=(string)320,height=(string)240\"' rtp "
         "rate=25\n";
}

std::vector<std::string> LiveSender(uint16_t port) {
  return {"gst-launch-1.0",
          "-q",
          "videotestsrc",
          "is-live=true",
          "!",
          "video/x-raw,format=I420,width=320,height=240,framerate=25/1",
          "!",
          "rtpvrawpay",
          "!",
          "udpsink",
          "host=127.0.0.1",
          "port=" + std::to_string(port)};
}

// Tiklo stopped for `stallMs` amid a live stream: no frame of it is the
// device's, only the kernel's drops are lost (as the host's), and the
// stall is journaled and reported.
TruthCase LiveStall(const char* name, int stallMs) {
  return {name,
          Server::kLive,
          "",
          LiveConfig,
          [] { return ""; },
          "",
          0,
          [stallMs](RunningCli& run) {
            ASSERT_TRUE(run.Rows(3)) << run.cli.Out() << run.cli.Err();
            run.cli.Signal(SIGSTOP);
            usleep(static_cast<useconds_t>(stallMs) * 1000);
            run.cli.Signal(SIGCONT);
            ASSERT_TRUE(run.Rows(RowsShown(run.cli.Out()) + 3));
            run.cli.Signal(SIGINT);
          },
          [stallMs](const Outcome& o) {
            const double seconds = stallMs / 1000.0;
            size_t stalls = 0;
            for (const json& s : Named(o.journal, "tiklo_stall")) {
              if (s["seconds"].get<double>() < seconds - 0.15) continue;
              ++stalls;
              EXPECT_LT(s["seconds"].get<double>(), seconds + 1.5);
              EXPECT_EQ(s["devices"][0]["device"], "Cam");
            }
            EXPECT_EQ(stalls, 1u);
            int64_t overflowed = 0;
            for (const json& e : Named(o.journal, "receive_overflow")) {
              overflowed += e["datagrams"].get<int64_t>();
            }
            for (const json& e : Named(o.journal, "frames_lost")) {
              EXPECT_EQ(e["cause"], "host") << e.dump();
            }
            const json& device = o.report["devices"][0];
            EXPECT_EQ(device["lost"]["network"], 0);
            EXPECT_EQ(device["lost"]["sender"], 0);
            EXPECT_EQ(device["lost"]["unknown"], 0);
            EXPECT_EQ(device["drops"], device["lost"]["host"]);
            EXPECT_EQ(device["device_drops"], 0);
            EXPECT_EQ(device["missing_frames"], 0);
            // A frame the host lost is a datagram the kernel dropped.
            if (device["lost"]["host"].get<int64_t>() > 0) {
              EXPECT_GT(overflowed, 0);
            }
            size_t reported = 0;
            for (const json& s : o.report["runs"][0]["tiklo_stalls"]) {
              if (s["seconds"].get<double>() >= seconds - 0.15) ++reported;
            }
            EXPECT_EQ(reported, 1u) << o.report["runs"][0]["tiklo_stalls"].dump();
            EXPECT_EQ(o.report["runs"][0]["devices"][0]["frames_due"], 0);
          }};
}

// A POSIX rule whose daylight time (UTC+2, from UTC+1) begins `inSeconds`
// from now, ending half a year on.
std::string ZoneChangingIn(int inSeconds) {
  const time_t change = time(nullptr) + inSeconds + 3600;
  tm at{};
  gmtime_r(&change, &at);
  char rule[128];
  std::snprintf(rule, sizeof rule, "XST-1XDT,%d/%02d:%02d:%02d,%d/00:00:00", at.tm_yday, at.tm_hour,
                at.tm_min, at.tm_sec, (at.tm_yday + 180) % 365);
  return rule;
}

// A simulated device at 25 fps that delivers nothing for `pauseMs` from
// `inMs` on (monotonic clock): the stall of every stall_every_ms placed so.
std::string PausingIn(int64_t inMs, int64_t pauseMs) {
  const int64_t endMs = MonotonicMs() + inMs + pauseMs;
  const int64_t periods = (endMs + 29'999) / 30'000;
  char line[160];
  std::snprintf(line, sizeof line, "frame \"Cam\" rate=25 stall_every_ms=%.6f stall_ms=%lld\n",
                static_cast<double>(endMs) / static_cast<double>(periods),
                static_cast<long long>(pauseMs));
  return line;
}

std::vector<TruthCase> Table() {
  return {
      LiveStall("LiveStall0_5s", 500),
      LiveStall("LiveStall3s", 3000),
      // Each poll of the device takes 5 s: its rows go on, their tick count
      // read after the poll as the monotonic clock is.
      {"SlowCall5s", Server::kHostile, "stamps-sleep-5s", nullptr, [] { return ""; }, "", 8,
       nullptr,
       [](const Outcome& o) {
         ASSERT_GE(o.times.size(), 8u);
         const std::vector<std::string> first = Split(o.times[1], ';');
         const int64_t lead = std::stoll(first[0]) - std::stoll(first[1]);
         for (size_t i = 2; i < o.times.size(); ++i) {
           const std::vector<std::string> f = Split(o.times[i], ';');
           EXPECT_NEAR(std::stoll(f[0]) - std::stoll(f[1]), lead, 20) << o.times[i];
         }
         EXPECT_FALSE(Named(o.journal, "server_call_stuck").empty());
         bool returned = false;
         for (const json& e : Named(o.journal, "server_call_returned")) {
           EXPECT_EQ(e["call"], "GetFrameStamps");
           returned = returned || e["ms"].get<double>() >= 4900;
         }
         EXPECT_TRUE(returned);
         for (const json& jump : o.report["runs"][0]["jumps"]) {
           EXPECT_NE(jump["clock"], "tick counter") << jump.dump();
         }
       }},
      // Daylight time begins 3 s into the run: the rows change zone whole,
      // the offset of the time source (2.5 s behind) stays, the frame clock
      // keeps time (measured from 30 rows at least).
      {"ZoneChange", Server::kSimulator, "",
       [](uint16_t) { return "time \"Clock\" offset_ms=-2500\nframe \"Cam\" rate=25\n"; },
       [] { return ZoneChangingIn(3); }, "UTC", 32, nullptr,
       [](const Outcome& o) {
         const std::vector<json> changes = Named(o.journal, "zone_change");
         ASSERT_EQ(changes.size(), 1u);
         EXPECT_EQ(changes[0]["before_min"], 60);
         EXPECT_EQ(changes[0]["after_min"], 120);
         const json& run = o.report["runs"][0];
         ASSERT_EQ(run["zone_changes"].size(), 1u) << run["zone_changes"].dump();
         EXPECT_EQ(run["zone_changes"][0]["size_ms"], 3600000);
         EXPECT_TRUE(run["jumps"].empty()) << run["jumps"].dump();
         EXPECT_NEAR(run["offset_ms"]["mean"].get<double>(), -2500, 50);
         const json& clock = o.report["devices"][0]["frame_clock_ppm"];
         ASSERT_TRUE(clock.is_object()) << o.report["devices"][0].dump();
         // Truth 0: within the figure's uncertainty, which a loaded machine
         // widens (each row's last frame lags it by up to a frame period);
         // zones mixed in a row would give tens of thousands.
         const double ppm = std::fabs(clock["value"].get<double>());
         EXPECT_LE(ppm, clock["uncertainty"].get<double>() + 100) << clock.dump();
         EXPECT_LT(ppm, 2000) << clock.dump();
         EXPECT_TRUE(o.report["devices"][0]["silences"].empty());
       }},
      // A folder of Berlin whose time source never answered, read in UTC:
      // "no time" is Berlin's, with or without the journal.
      {"BerlinNoTimeReadInUtc", Server::kHostile, "ntp-hang", nullptr,
       [] { return "Europe/Berlin"; }, "UTC", 4, nullptr,
       [](const Outcome& o) {
         const json& run = o.report["runs"][0];
         if (o.report["journal"].get<bool>()) {
           EXPECT_EQ(run["zone"]["name"], "Europe/Berlin");
           EXPECT_EQ(run["zone"]["utc_offset_min"], 60);
         }
         EXPECT_TRUE(run["jumps"].empty()) << run["jumps"].dump();
         EXPECT_TRUE(run["offset_ms"].is_null()) << run["offset_ms"].dump();
         EXPECT_FALSE(run["time_source_gaps"].empty());
       },
       0, "", true},
      // The camera's first frame comes 5 s after set-up: no silence before it.
      {"DeviceStarts5sLate", Server::kHostile, "stamps-late-5s", nullptr, [] { return ""; }, "", 9,
       nullptr,
       [](const Outcome& o) {
         const json& device = o.report["devices"][0];
         EXPECT_TRUE(device["silences"].empty()) << device["silences"].dump();
         const json& age = o.report["runs"][0]["devices"][0]["last_frame_age"];
         ASSERT_TRUE(age.is_number()) << o.report["runs"][0].dump();
         EXPECT_GE(age.get<double>(), 0);
         EXPECT_LT(age.get<double>(), 2);
         EXPECT_NEAR(device["nominal_rate"].get<double>(), 240, 0.5);
       }},
      // A camera that never delivers: no frame, so no age and no silence.
      {"DeviceNeverDelivers", Server::kHostile, "stamps-never", nullptr, [] { return ""; }, "", 4,
       nullptr,
       [](const Outcome& o) {
         const json& device = o.report["devices"][0];
         EXPECT_EQ(device["frames"], 0);
         EXPECT_TRUE(device["silences"].empty()) << device["silences"].dump();
         EXPECT_TRUE(o.report["runs"][0]["devices"][0]["last_frame_age"].is_null())
             << o.report["runs"][0].dump();
       }},
      // A pause of 4 s at 25 fps (as 40 s would be, scaled): 100 frames not
      // delivered, numbered as drops, the rate still 25 fps, one silence of
      // 4.04 s (last frame before to first after). times.csv shows each
      // row's last frame only, so the silence ends at the first row after
      // the pause: up to a period late.
      {"Pause4s", Server::kSimulator, "", [](uint16_t) { return PausingIn(3000, 4000); },
       [] { return ""; }, "", 10, nullptr,
       [](const Outcome& o) {
         const json& device = o.report["devices"][0];
         EXPECT_EQ(device["drops"], 100);
         EXPECT_EQ(device["lost"]["unknown"], 100);
         EXPECT_EQ(device["nominal_rate"], 25);
         EXPECT_EQ(device["median_step_ms"], 40);
         ASSERT_EQ(device["silences"].size(), 1u) << device["silences"].dump();
         const json& silence = device["silences"][0];
         EXPECT_GE(silence["seconds"].get<double>(), 4.03) << silence.dump();
         EXPECT_LE(silence["seconds"].get<double>(), 4.04 + 1.05) << silence.dump();
         // Its frames are the drops, not due a second time.
         EXPECT_EQ(silence["frames_due"], 0) << silence.dump();
         EXPECT_FALSE(silence["to_end"].get<bool>());
       }},
      // One poll's stamps, 1.5 s into the run, lie 10 s back: said once in
      // the journal; the Stat row holding them (the run's second, line 3)
      // named and left out of the run's length and rate.
      {"StampsGoBackwards", Server::kHostile, "stamps-time-back", nullptr, [] { return ""; }, "", 5,
       nullptr,
       [](const Outcome& o) {
         const std::vector<json> faults = Named(o.journal, "device_fault");
         ASSERT_EQ(faults.size(), 1u);
         EXPECT_EQ(faults[0]["reason"], "stamp_time_backwards");
         EXPECT_EQ(faults[0]["device"], "Cam");
         EXPECT_EQ(Named(o.journal, "device_recovered").size(), 1u);
         size_t named = 0;
         for (const json& problem : o.report["problems"]) {
           const std::string text = problem.get<std::string>();
           if (text.rfind("Stat_Cam.csv:", 0) == 0) {
             ++named;
             EXPECT_EQ(text,
                       "Stat_Cam.csv:3: a stamp time before the one before it; left out of rates "
                       "and run lengths");
           }
         }
         EXPECT_EQ(named, 1u) << o.report["problems"].dump();
         EXPECT_EQ(o.report["devices"][0]["impossible_rows"], 1);
         const json& device = o.report["devices"][0];
         EXPECT_NEAR(device["nominal_rate"].get<double>(), 240, 0.5);
         EXPECT_GT(device["seconds"].get<double>(), 2);
         EXPECT_LT(device["seconds"].get<double>(), 5.5);
       }},
      // The folder removed after the first row: each file's loss said once,
      // in the journal too (kept here through a second link), exit status 3.
      {"FolderDeleted", Server::kSimulator, "", [](uint16_t) { return "frame \"Cam\" rate=25\n"; },
       [] { return ""; }, "", 0,
       [](RunningCli& run) {
         ASSERT_TRUE(run.Rows(1));
         ASSERT_EQ(
             link((run.runDir + "/events.jsonl").c_str(), (run.dir + "/events.jsonl").c_str()), 0);
         std::filesystem::remove_all(run.runDir);
         ASSERT_TRUE(run.Rows(3));
         run.cli.Signal(SIGTERM);
       },
       [](const Outcome& o) {
         for (const char* file : {"times.csv", "Stat_Cam.csv"}) {
           const std::string line = std::string("Can't write file '") + file + "': file deleted";
           EXPECT_EQ(Occurrences(o.err, line + "\n"), 1u) << o.err;
           size_t said = 0;
           for (const json& e : Named(o.journal, "write_failed")) {
             if (e["file"] != file) continue;
             ++said;
             EXPECT_EQ(e["reason"], "file deleted");
             EXPECT_EQ(e["text"], line);
           }
           EXPECT_EQ(said, 1u) << file;
         }
         EXPECT_TRUE(Named(o.journal, "message").empty());
         ASSERT_FALSE(o.journal.empty());
         EXPECT_EQ(o.journal.back()["event"], "stop");
         EXPECT_EQ(o.journal.back()["exit_status"], 3);
       },
       3, "events.jsonl"},
  };
}

class RunTruth : public testing::TestWithParam<TruthCase> {
 protected:
  void UseServer(const std::string& library) const {
    const std::string classes = env.dir() + "/config/tiklo/classes";
    std::filesystem::create_directories(classes);
    std::ofstream(classes + "/{5A1C7E20-3B94-4D61-9E0A-7C2F18D4B6E3}") << library << "\n";
  }

  // tiklo-report --json of `folder` in the zone `zone`.
  void Report(const std::string& folder, const std::string& zone, Outcome* o) const {
    const std::string report = env.dir() + "/report.json";
    const std::string errFile = env.dir() + "/report.err";
    const std::string command = "TZ='" + zone + "' '" + TIKLO_REPORT_PATH + "' --json '" + folder +
                                "' >'" + report + "' 2>'" + errFile + "'";
    EXPECT_EQ(RunShell(command), 0) << ReadFile(errFile);
    o->report = json::parse(ReadFile(report), nullptr, false);
    o->reportErr = ReadFile(errFile);
    ASSERT_TRUE(o->report.is_object()) << ReadFile(report) << o->reportErr;
    ASSERT_FALSE(o->report["devices"].empty()) << o->report.dump();
    ASSERT_FALSE(o->report["runs"].empty()) << o->report.dump();
  }

  LiveServerEnvironment env;
};

TEST_P(RunTruth, FilesJournalAndReportHoldTheTruth) {
  const TruthCase& c = GetParam();
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> sender;
  switch (c.server) {
    case Server::kSimulator:
      UseServer(SIMSERVER_PATH);
      std::ofstream(env.dir() + "/config/tiklo/simserver.conf") << c.config(0);
      break;
    case Server::kHostile:
      UseServer(HOSTILE_SERVER_PATH);
      setenv("TIKLO_HOSTILE", c.hostile, 1);
      break;
    case Server::kLive:
      port = FreeUdpPort();
      env.WriteConfig(c.config(port));
      sender = std::make_unique<ChildProcess>(LiveSender(port), env.dir() + "/sender.log");
      break;
  }
  const std::string zone = c.zone();
  if (!zone.empty()) setenv("TZ", zone.c_str(), 1);
  std::vector<std::string> args{"--period", "1"};
  if (c.seconds > 0) {
    args.push_back("--duration");
    args.push_back(std::to_string(c.seconds));
  }
  Outcome o;
  {
    CliProcess cli(env.RunDir(), args);
    if (!zone.empty()) unsetenv("TZ");
    if (c.during) {
      RunningCli run{cli, env.RunDir(), env.dir()};
      c.during(run);
      if (HasFatalFailure()) return;
    }
    o.exitCode = cli.Finish((c.seconds + 20) * 1000);
    o.err = cli.Err();
  }
  unsetenv("TIKLO_HOSTILE");
  if (sender) sender->End();
  EXPECT_EQ(o.exitCode, c.exitStatus) << o.err;
  const std::string journal =
      c.journalCopy.empty() ? env.RunDir() + "/events.jsonl" : env.dir() + "/" + c.journalCopy;
  o.journal = ParsedLines(journal);
  ASSERT_GE(o.journal.size(), 2u);
  EXPECT_EQ(o.journal.front()["event"], "start");
  EXPECT_EQ(o.journal.back()["event"], "stop");
  if (!std::filesystem::exists(env.RunDir())) {
    c.truth(o);
  } else {
    o.times = Lines(env.RunFile("times.csv"));
    std::vector<std::string> folders{env.RunDir()};
    if (c.withoutJournal) {
      // The same folder, its journal taken away.
      folders.push_back(env.dir() + "/without-journal");
      std::filesystem::copy(env.RunDir(), folders.back());
      std::filesystem::remove(folders.back() + "/events.jsonl");
    }
    for (const std::string& folder : folders) {
      SCOPED_TRACE(folder);
      ASSERT_NO_FATAL_FAILURE(Report(folder, c.reportZone, &o));
      c.truth(o);
      if (HasFailure()) std::cerr << "the report:\n" << o.report.dump(1) << "\n" << o.reportErr;
    }
  }
  if (HasFailure())
    std::cerr << "tiklo-cli said:\n" << o.err << "\njournal:\n" << ReadFile(journal);
}

void PrintTo(const TruthCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, RunTruth, testing::ValuesIn(Table()),
                         [](const testing::TestParamInfo<TruthCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
