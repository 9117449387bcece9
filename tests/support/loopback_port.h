// Ports on 127.0.0.1 for a process a test starts, which must bind them
// itself. A port found free by binding port 0 and closing it again is one the
// kernel may hand to the next socket that binds port 0 (another test's relay
// or sender, beside this one under ctest -j), which then receives this test's
// datagrams. So the ports come from below the kernel's ephemeral range, and
// each is claimed with a lock file that the process holds until it exits:
// no two tests at once get the same port. Linux only.
#pragma once

#include <cstdint>

enum class PortParity { kAny, kOdd };

// A port on 127.0.0.1, free for both UDP and TCP when claimed, and no other
// test's while this process lives. Throws when none is left.
uint16_t ClaimLoopbackPort(PortParity parity = PortParity::kAny);
// An even port claimed with the one after it (RTP and its RTCP).
uint16_t ClaimLoopbackPortPair();
