// Configuration file of the live-media device server:
// $XDG_CONFIG_HOME/tiklo/gstserver.conf ($HOME/.config/tiklo/gstserver.conf).
// The server has exactly the devices it lists (none without the file); a
// file with any bad line is refused as a whole (each bad line is reported
// on the debug output as "gstserver: FILE:LINE: what") and the server is
// then not created.
//
// One device per line; blank lines and lines starting with '#' are ignored.
// A device's position in its class is its order among the lines of that
// class.
//
//   time  "NAME" server=HOST[:PORT] [type=TYPE]
//   frame "NAME" source="DESCRIPTION" [rate=FPS] [rtp] [type=TYPE]
//
//   time        a device of the time-source class (24), an SNTP client of
//               the NTP server HOST (name, IPv4 address or [IPv6 address]),
//               PORT 1 to 65535, default 123; type defaults to QVNTP.
//   frame       a device of the frame-source class (1); type defaults to QVCAP.
//   NAME        display name in double quotes, UTF-8, 1 to 127 characters.
//   DESCRIPTION a GStreamer pipeline description (gst-launch syntax) whose
//               last element's output is the stream, e.g.
//               "v4l2src device=/dev/video0"; the server attaches its
//               sink after it. In double or single quotes; inside,
//               a backslash takes the next character as it stands.
//   rate        nominal frames per second, a decimal ("25", "29.97") or a
//               fraction ("30000/1001"), above 0 and at most 1000. Used when
//               the stream's caps carry no frame rate (RTP and RTSP); a
//               stream with neither is refused when it starts.
//   rtp         the stream must be RTP (application/x-rtp); needs rate.
//               RTP streams are recognised by their caps without it.
//   TYPE        type name, no blanks, 1 to 131 characters.
#include "gstserver/gst_config.h"

#include <cctype>
#include <filesystem>

#include "platform/config_dirs.h"
#include "platform/utf16.h"

namespace {

// The blank-separated words of a line; a quoted part (double or single
// quotes, backslash escapes) belongs to its word without the quotes.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return true;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i++];
      if (c != '"' && c != '\'') {
        word += c;
        continue;
      }
      bool closed = false;
      while (i < line.size()) {
        char inner = line[i++];
        if (inner == c) {
          closed = true;
          break;
        }
        if (inner == '\\' && i < line.size()) inner = line[i++];
        word += inner;
      }
      if (!closed) {
        *error = std::string("missing closing ") + c;
        return false;
      }
    }
    words->push_back(word);
  }
}

bool ParseDigits(const std::string& text, int64_t limit, int64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  int64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// "25", "29.97" or "30000/1001", kept exact.
bool ParseRate(const std::string& text, FrameRate* rate) {
  size_t slash = text.find('/');
  size_t dot = text.find('.');
  int64_t num = 0;
  int64_t den = 1;
  if (slash != std::string::npos) {
    if (!ParseDigits(text.substr(0, slash), 1'000'000'000, &num) ||
        !ParseDigits(text.substr(slash + 1), 1'000'000'000, &den) || den == 0) {
      return false;
    }
  } else if (dot != std::string::npos) {
    const std::string fraction = text.substr(dot + 1);
    if (fraction.size() > 6 ||
        !ParseDigits(text.substr(0, dot) + fraction, 1'000'000'000'000, &num)) {
      return false;
    }
    for (size_t k = 0; k < fraction.size(); ++k) den *= 10;
  } else if (!ParseDigits(text, 1'000'000'000, &num)) {
    return false;
  }
  if (num <= 0 || num > 1000 * den) return false;
  rate->num = num;
  rate->den = den;
  return true;
}

bool ParseServer(const std::string& text, std::string* host, uint16_t* port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
      if (portText.empty()) return false;
    }
  } else {
    size_t colon = text.find(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) {
      portText = text.substr(colon + 1);
      if (portText.empty() || portText.find(':') != std::string::npos) return false;
    }
    if (host->empty()) return false;
  }
  int64_t value = 123;
  if (!portText.empty() && (!ParseDigits(portText, 65535, &value) || value == 0)) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The device of one non-blank line, or the reason it is not one.
bool ParseLine(const std::string& line, LiveDevice* device, std::string* error) {
  std::vector<std::string> words;
  if (!SplitWords(line, &words, error)) return false;
  const std::string& kind = words[0];
  if (kind == "time") {
    device->deviceClass = kTimeSourceClass;
    device->type = u"QVNTP";
  } else if (kind == "frame") {
    device->deviceClass = kFrameSourceClass;
    device->type = u"QVCAP";
  } else {
    *error = "expected time or frame, found '" + kind + "'";
    return false;
  }
  size_t open = line.find_first_not_of(" \t", line.find(kind) + kind.size());
  if (open == std::string::npos || line[open] != '"' || words.size() < 2) {
    *error = "expected a device name in double quotes";
    return false;
  }
  device->utf8Name = words[1];
  if (!Utf8ToUtf16(device->utf8Name, &device->name)) {
    *error = "device name is not UTF-8";
    return false;
  }
  if (device->name.empty() || device->name.size() > kDisplayNameUnits - 1) {
    *error = "device name must have 1 to 127 characters";
    return false;
  }

  const bool timeSource = device->deviceClass == kTimeSourceClass;
  bool haveServer = false;
  for (size_t k = 2; k < words.size(); ++k) {
    const std::string& field = words[k];
    if (!timeSource && field == "rtp") {
      device->rtp = true;
      continue;
    }
    size_t equals = field.find('=');
    if (equals == std::string::npos) {
      *error = "expected key=value, found '" + field + "'";
      return false;
    }
    std::string key = field.substr(0, equals);
    std::string value = field.substr(equals + 1);
    bool good = true;
    if (key == "type") {
      std::u16string type;
      good = Utf8ToUtf16(value, &type) && !type.empty() && type.size() < kTypeNameUnits &&
             value.find_first_of(" \t") == std::string::npos;
      device->type = type;
    } else if (timeSource && key == "server") {
      good = ParseServer(value, &device->host, &device->port);
      haveServer = good;
    } else if (!timeSource && key == "source") {
      good = value.find_first_not_of(" \t") != std::string::npos;
      device->source = value;
    } else if (!timeSource && key == "rate") {
      good = ParseRate(value, &device->rate);
    } else {
      *error = "unknown key '" + key + "' for a " + kind + " device";
      return false;
    }
    if (!good) {
      *error = "bad value for " + key + ": '" + value + "'";
      return false;
    }
  }
  if (timeSource && !haveServer) {
    *error = "a time device needs server=HOST[:PORT]";
    return false;
  }
  if (!timeSource && device->source.empty()) {
    *error = "a frame device needs source=\"DESCRIPTION\"";
    return false;
  }
  if (device->rtp && !device->rate.Known()) {
    *error = "an RTP stream carries no frame rate: give rate=";
    return false;
  }
  return true;
}

}  // namespace

std::vector<LiveDevice> ParseGstConfig(const std::string& text, std::vector<ConfigError>* errors) {
  return ParseConfigDevices<LiveDevice>(text, ParseLine, errors);
}

std::string GstConfigPath() {
  std::string dir = UserConfigDir();
  return dir.empty() ? "" : dir + "/tiklo/gstserver.conf";
}

bool LoadLiveDevices(std::vector<LiveDevice>* devices, ServerEvents& events) {
  devices->clear();
  std::string path = GstConfigPath();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    events.Message(FormatLine("gstserver: no configuration file %s; no devices\n",
                              path.empty() ? "(no user directory)" : path.c_str()));
    return true;
  }
  return LoadConfigFile(path, "gstserver", [&](const std::string& text) {
    std::vector<ConfigError> errors;
    *devices = ParseGstConfig(text, &errors);
    return errors;
  });
}
