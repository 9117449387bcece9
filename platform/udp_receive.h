// The kernel's side of a UDP socket that another library reads: its receive
// buffer, and its count of the datagrams it dropped because that buffer was
// full.
#pragma once

#include <cstddef>
#include <cstdint>

// Asks for a receive buffer of askedBytes on socket fd, past the system's
// limit where the process may (CAP_NET_ADMIN). Returns the size the kernel
// holds now, in the units asked (Linux reports twice what was asked, the
// second half for its bookkeeping; halved here); 0 when unknown. Two or
// four system calls.
int64_t SetReceiveBufferBytes(int fd, int64_t askedBytes);

// Makes the kernel attach its count of datagrams dropped on fd to each
// datagram read with control data (SO_RXQ_OVFL): it does so once the count
// is above 0. False when the system keeps no such count.
bool EnableDropCount(int fd);

// Whether the control message of `level` and `type` with `size` bytes of
// data is that count; *drops is then the socket's total as of the
// datagram it came with. Pure.
bool DecodeDropCount(int level, int type, const void* data, size_t size, int64_t* drops);
