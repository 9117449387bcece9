/*
 * Splits a listen text at its last colon into host and port, and joins an address and a port back
 * into the same form.
 */
#include "metrics/listen_address.h"

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  // At most five digits get past this check, so the sum below stays at or under 99999 and cannot
  // overflow an int.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5) {
    return std::nullopt;
  }
  ListenAddress parsed;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    parsed.port = parsed.port * 10 + (text[i] - '0');
  }
  const std::string host = text.substr(0, colon);
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  if (parsed.port > 65535) return std::nullopt;
  if (bracketed) {
    parsed.host = host.substr(1, host.size() - 2);
    if (parsed.host.find_first_of("[] ") != std::string::npos) return std::nullopt;
  } else {
    // A colon left in an unbracketed host is refused: in "::1:9464" nothing marks where the
    // address ends.
    if (host.find_first_of(":[] ") != std::string::npos) return std::nullopt;
    parsed.host = host;
  }
  return parsed;
}

bool IsListenAddress(const std::string& text) { return ParseListenAddress(text).has_value(); }

std::string EndpointText(const std::string& address, int port) {
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return host + ":" + std::to_string(port);
}
