/*
 * Supplies the file, text and directory helpers that tests share on both systems. ReadFile loads
 * raw bytes, Lines cuts them and StatRows passes each line to ParseStatRow, keeping what it
 * accepts. ScopedTempDir's constructor is written per platform; its destructor here relies on the
 * two paths set there.
 */
#include "tests/support/test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process_id.h"

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Leave the directory before removing it, as Windows refuses to delete a current directory. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::current_path(previous, ec);
  std::filesystem::remove_all(location, ec);
}

namespace {

// Names are UTF-8 on both systems; a narrow path would be read in Windows'
// 8-bit code page.
std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::string HeldByThisProgramText(const std::string& name) {
  return "in use by this Tiklo (" + ProgramFileName(name) + ", process " +
         std::to_string(ProcessId()) + ")";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) { return std::filesystem::exists(Utf8Path(path)); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Empty fields inside the line are kept, but a closing separator adds none: "a;;b;" gives "a", ""
// and "b".
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

std::vector<StepRow> StatRows(const std::string& text) {
  std::vector<StepRow> rows;
  for (const std::string& line : Lines(text)) {
    StepRow row;
    if (ParseStatRow(line, &row)) rows.push_back(row);
  }
  return rows;
}
