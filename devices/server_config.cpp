/*
 * Walks configuration text line by line for a parser supplied by the caller, and loads a whole
 * file through such a parser, sending its errors to the debug output.
 */
#include "devices/server_config.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/debug_output.h"

void ForEachConfigLine(
    const std::string& text,
    const std::function<bool(const std::string& line, std::string* error)>& parseLine,
    std::vector<ConfigError>* errors) {
  std::istringstream in(text);
  std::string line;
  // Counting in the loop header keeps numbers true to the file even when a line is skipped: a bad
  // line after two comments is reported as 3.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string error;
    if (!parseLine(line, &error)) errors->push_back({number, error});
  }
}

bool LoadConfigFile(const std::string& path, const char* who,
                    const std::function<std::vector<ConfigError>(const std::string& text)>& parse) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer iterators leave the stream's state alone, so an empty file passes here and reaches
  // parse as empty text.
  if (!in) {
    DebugPrintf("%s: cannot read %s\n", who, path.c_str());
    return false;
  }
  const std::vector<ConfigError> errors = parse(text);
  for (const ConfigError& e : errors) {
    DebugPrintf("%s: %s:%d: %s\n", who, path.c_str(), e.line, e.what.c_str());
  }
  return errors.empty();
}
