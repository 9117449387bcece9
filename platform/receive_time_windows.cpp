#include "platform/receive_time.h"

// Winsock keeps no receive time of a datagram.
bool LastReceiveTimeNs(int, int64_t*) { return false; }
