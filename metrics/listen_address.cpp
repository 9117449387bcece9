/*
 * Splits the text at its last colon, so that the colons inside a bracketed IPv6 address stay with
 * the address.
 */
#include "metrics/metrics_server.h"

bool IsListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5) {
    return false;
  }
  // At most five digits get here, so the sum stays within 99999 and cannot overflow.
  long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  const std::string address = text.substr(0, colon);
  const bool bracketed = address.front() == '[' && address.back() == ']' && address.size() > 2;
  return port <= 65535 && (bracketed || address.find_first_of(":[] ") == std::string::npos);
}
