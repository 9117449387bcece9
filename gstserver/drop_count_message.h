// The kernel's count of datagrams it dropped on a socket that udpsrc reads.
// udpsrc reads each datagram with its control data when it is asked for
// receive times (socket-timestamp=realtime), and GIO offers every control
// message to each control-message class registered. The class registered
// here takes the drop count (SO_RXQ_OVFL) and keeps it for the thread that
// read the datagram, where a probe on udpsrc's pad collects it.
#pragma once

#include <cstdint>

// Registers the class, once per process; later calls do nothing. The
// server's library stays loaded from then on (its class functions are
// GIO's to call), which it does: it is linked -z nodelete.
void RegisterDropCountMessage();

// The count carried by the last datagram this thread read, and forgets it;
// 0 when it carried none (the kernel attaches one only once it dropped any).
int64_t TakeThreadDropCount();
