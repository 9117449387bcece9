// A run folder's files: "times.csv", every Stat file, every step-over
// file and every Latency file, found by name, and what could not be used of them. Devices are
// keyed by the name their files carry (blanks and characters a file name
// cannot hold made '_'). The rows themselves are not held here: the
// summary streams the files (run_summary.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "report/run_files.h"

// The windows of a step-over file that the page offers: the first ones,
// and the one whose step lies farthest from the device's nominal period;
// of each its first kStampsShown stamps (a window grows as long as steps
// keep deviating).
constexpr size_t kWindowsShown = 200;
constexpr size_t kStampsShown = 1501;

struct ShownWindow {
  size_t index = 0;   // in the file, from 0
  size_t stamps = 0;  // in the file; window.stamps holds at most kStampsShown
  StepOverWindow window;
};

struct StepOverFile {
  std::string fileName;
  int32_t thresholdMs = 0;
  size_t windows = 0;              // in the file
  std::vector<ShownWindow> shown;  // at most kWindowsShown, in file order
  size_t farthest = 0;             // the index of that window in the file
};

struct DeviceFiles {
  std::string statFile;  // "" when there is none
  size_t statRuns = 0;
  std::string latencyFile;                  // "" when there is none
  std::vector<StepOverFile> stepOverFiles;  // by threshold
};

struct RunFolder {
  std::string dir;
  bool hasTimes = false;
  std::vector<TimesHeader> timesRuns;
  std::map<std::string, DeviceFiles> devices;  // by file key
  // "FILE:LINE: what" or "FILE: what", in the order found.
  std::vector<std::string> problems;
};

// The key of the files of a device that "times.csv" shows under `label`.
std::string DeviceKey(const std::string& label);

// Where a run's files are read from; each may be read more than once.
class RunFiles {
 public:
  virtual ~RunFiles() = default;
  // The names of the files there, sorted; what could not be listed in *problems.
  virtual std::vector<std::string> Names(std::vector<std::string>* problems) const = 0;
  // The lines of one of them from its start; lines it cannot use go to
  // *problems. `name` must outlive the source, which names lines by it.
  virtual std::unique_ptr<LineSource> Open(const std::string& name,
                                           std::vector<std::string>* problems) const = 0;
};

// The run's journal, beside the other files (run_journal.h reads it).
constexpr const char* kJournalFileName = "events.jsonl";

// The files of a folder (not below it), read in chunks. An entry named like
// one of Tiklo's files that is no regular file (a folder, a FIFO) is named
// in the problems and left out.
class FolderFiles : public RunFiles {
 public:
  explicit FolderFiles(std::string dir) : dir(std::move(dir)) {}
  std::vector<std::string> Names(std::vector<std::string>* problems) const override;
  std::unique_ptr<LineSource> Open(const std::string& name,
                                   std::vector<std::string>* problems) const override;

 private:
  std::string dir;
};

// Texts in memory by name, which must outlive it.
class TextFiles : public RunFiles {
 public:
  explicit TextFiles(std::map<std::string, std::string_view> texts) : texts(std::move(texts)) {}
  std::vector<std::string> Names(std::vector<std::string>* problems) const override;
  std::unique_ptr<LineSource> Open(const std::string& name,
                                   std::vector<std::string>* problems) const override;

 private:
  std::map<std::string, std::string_view> texts;
};

// One pass of `read` over the lines of `name` in `files`: the lines it
// cannot use, and a read error that cut it short, into *problems.
void ReadPass(const RunFiles& files, const std::string& name, std::vector<std::string>* problems,
              const std::function<void(LineSource&)>& read);

// Whether `name` is one of Tiklo's files; for a Stat file or a step-over
// file, its device's key (and the threshold of a step-over file).
bool StatFileKey(const std::string& name, std::string* key);
bool LatencyFileKey(const std::string& name, std::string* key);
bool StepOverFileKey(const std::string& name, int32_t* thresholdMs, std::string* key);
