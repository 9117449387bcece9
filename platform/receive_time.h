// When the kernel received the datagram last read from a socket: the
// arrival of a packet however late its reader ran.
#pragma once

#include <cstdint>

// The receive time (system clock, ns since 1970) of the last datagram read
// from socket `fd`; false when the system keeps none. The first call on a
// socket turns the stamping on and may answer false. One system call.
bool LastReceiveTimeNs(int fd, int64_t* realtimeNs);
