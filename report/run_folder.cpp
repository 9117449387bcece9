/*
 * Recognises a run's output files by name, lists the ones in a folder, and opens them as line
 * sources for the parsers. Names gives sorted names, Open turns one of them into a LineSource, and
 * ReadPass wraps a whole pass: open, hand the lines to a callback, then report what ended them
 * early. A folder on disk and texts held in memory serve the same two calls, so a caller need not
 * know which it has. Failures go into the caller's problems list as text.
 */
#include "report/run_folder.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "analysis/device_file.h"

namespace {

// The size test must come first: with a tail longer than s the unsigned subtraction would wrap,
// and compare would throw for a position past the end.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// "Stat_<key>.csv": the key.
bool StatFileKey(const std::string& name, std::string* key) {
  // 9 is "Stat_" (5) plus ".csv" (4), so an empty key is refused. "Stat_A1.csv" has 11 characters
  // and gives substr(5, 2), "A1". On false *key is left as it was.
  if (name.rfind("Stat_", 0) != 0 || !EndsWith(name, ".csv") || name.size() <= 9) return false;
  *key = name.substr(5, name.size() - 9);
  return true;
}

// "Latency_<key>.csv": the key.
bool LatencyFileKey(const std::string& name, std::string* key) {
  if (name.rfind("Latency_", 0) != 0 || !EndsWith(name, ".csv") || name.size() <= 12) return false;
  *key = name.substr(8, name.size() - 12);
  return true;
}

// "Time<N>ms_<key>.csv": the threshold and the key.
bool StepOverFileKey(const std::string& name, int32_t* thresholdMs, std::string* key) {
  // On false *thresholdMs may already have been overwritten, since the number is parsed before the
  // rest of the name is checked; *key is set on success only.
  if (name.rfind("Time", 0) != 0 || !EndsWith(name, ".csv")) return false;
  const char* first = name.data() + 4;
  const char* last = name.data() + name.size();
  const auto [next, error] = std::from_chars(first, last, *thresholdMs);
  // from_chars takes a minus sign, hence the test for a positive value; a number too large for
  // int32_t comes back as an error.
  if (error != std::errc() || next == first || *thresholdMs <= 0) return false;
  const std::string rest(next, last);
  // 7 is "ms_" plus ".csv". For "Time20ms_A.csv" rest is "ms_A.csv", 8 characters, so the key is
  // substr(3, 1), "A".
  if (rest.rfind("ms_", 0) != 0 || rest.size() <= 7) return false;
  *key = rest.substr(3, rest.size() - 7);
  return true;
}

namespace {

bool IsRunFileName(const std::string& name) {
  std::string key;
  int32_t thresholdMs = 0;
  return name == "times.csv" || StatFileKey(name, &key) || LatencyFileKey(name, &key) ||
         StepOverFileKey(name, &thresholdMs, &key);
}

}  // namespace

std::string DeviceKey(const std::string& label) { return DeviceFileKey(label); }

std::vector<std::string> FolderFiles::Names(std::vector<std::string>* problems) const {
  std::vector<std::string> names;
  std::vector<std::string> unreadable;  // sorted with the names
  // Every error is named, none thrown: the iterator is advanced with an
  // error code, and an entry that cannot be followed (a loop of symbolic
  // links, a link to nothing) is told for what it is.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) problems->push_back(dir + ": cannot be read: " + ec.message());
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statError;
    // status follows symbolic links, so a link to a regular file is listed like the file itself.
    const std::filesystem::file_status status = std::filesystem::status(it->path(), statError);
    if (statError) {
      if (IsRunFileName(name)) {
        unreadable.push_back(name + ": cannot be read: " +
                             (statError == std::errc::too_many_symbolic_link_levels
                                  ? std::string("a loop of symbolic links")
                                  : statError.message()));
      }
      continue;
    }
    if (std::filesystem::is_regular_file(status)) {
      names.push_back(name);
    } else if (IsRunFileName(name) || name == kJournalFileName) {
      // Named like one of Tiklo's files, but none: said, not read.
      const char* what = std::filesystem::is_directory(status) ? "a folder"
                         : std::filesystem::is_fifo(status)    ? "a FIFO"
                                                               : "not a regular file";
      unreadable.push_back(name + ": " + what + ", not a file; left out");
    }
  }
  if (ec && !names.empty()) problems->push_back(dir + ": listing cut short: " + ec.message());
  // A directory iterator promises no order; sorting makes the names and the messages come out
  // alike on each call.
  std::sort(names.begin(), names.end());
  std::sort(unreadable.begin(), unreadable.end());
  problems->insert(problems->end(), unreadable.begin(), unreadable.end());
  return names;
}

std::unique_ptr<LineSource> FolderFiles::Open(const std::string& name,
                                              std::vector<std::string>* problems) const {
  // FileLines holds the name by reference, so the caller's string must outlive the returned
  // source.
  return std::make_unique<FileLines>((std::filesystem::path(dir) / name).string(), name, problems);
}

void ReadPass(const RunFiles& files, const std::string& name, std::vector<std::string>* problems,
              const std::function<void(LineSource&)>& read) {
  const std::unique_ptr<LineSource> lines = files.Open(name, problems);
  read(*lines);
  // Asked only after the pass, because a failed open or read just looks like the end of the lines
  // to the callback; rows handed on before it stay with the sink.
  if (!lines->Error().empty()) problems->push_back(name + ": cannot be read: " + lines->Error());
}

std::vector<std::string> TextFiles::Names(std::vector<std::string>*) const {
  std::vector<std::string> names;
  for (const auto& [name, text] : texts) names.push_back(name);
  return names;
}

std::unique_ptr<LineSource> TextFiles::Open(const std::string& name,
                                            std::vector<std::string>* problems) const {
  // The name outlives the source: it is the map's key.
  const auto text = texts.find(name);
  // The name must be one of those in texts, as the lookup is not checked. The source views the
  // stored text, so texts must stay unchanged while it is read.
  return std::make_unique<TextLines>(text->second, text->first, problems);
}
