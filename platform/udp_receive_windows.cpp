#include "platform/udp_receive.h"

// Winsock keeps no count of datagrams dropped for a full buffer, and the
// live-media server, the only reader, is not built for Windows.
int64_t SetReceiveBufferBytes(int, int64_t) { return 0; }

bool EnableDropCount(int) { return false; }

bool DecodeDropCount(int, int, const void*, size_t, int64_t*) { return false; }
